#pragma once

// The template half of the JSON codec; include common/json.h, not this file.
//
// Encoding writes straight into one string. Decoding first parses the whole text
// into a flat document (nodes in document order, object members kept in order with
// their duplicates, number literals kept as written) and only then assigns into
// the target, so a syntax error never leaves a half-decoded target behind.

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace velmora::json::detail {

// ---------------------------------------------------------------------------
// Kinds of values

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept Record = requires(const T* p) {
  velmoraJsonFields(p);
};

template <class T>
concept Tree = std::is_same_v<T, Value> || std::is_same_v<T, OrderedValue>;

// Integer types other than bool and the character types.
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
                  !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

template <class T>
inline constexpr bool kUnsupported = false;

// What a record declared with VELMORA_JSON looks like to the codec.
template <class T>
struct RecordInfo {
  static constexpr auto fields = velmoraJsonFields(static_cast<const T*>(nullptr));
  static constexpr std::size_t size = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;
  static constexpr const char* name = velmoraJsonName(static_cast<const T*>(nullptr));
  static constexpr std::array<std::string_view, size> names = std::apply(
      [](const auto&... f) {
        return std::array<std::string_view, size>{std::string_view(f.name)...};
      },
      fields);
};

// The type's name in decoding errors ("int", "int64", "float64", "string",
// "[]string", "map[string]int", the record's name).
template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (Integer<T>) {
    std::string base = std::is_signed_v<T> ? "int" : "uint";
    if constexpr (std::is_same_v<T, int> || std::is_same_v<T, unsigned>) return base;
    return base + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (Tree<T>) {
    return "interface {}";
  } else if constexpr (Record<T>) {
    return RecordInfo<T>::name;
  } else {
    static_assert(kUnsupported<T>, "type not supported by the JSON codec");
  }
}

// ---------------------------------------------------------------------------
// Encoding

// The output of one encoding: one buffer, grown as needed and cut to length at
// the end.
struct Writer {
  std::string buf;  // its size is the capacity in use; [0, pos) is written
  std::size_t pos = 0;
  bool indent = false;
  int depth = 0;
  // The first failure; the rest of the value is still written but discarded.
  std::optional<Error> error;

  // Room for `n` more bytes at the returned pointer; advance `pos` after writing.
  char* Reserve(std::size_t n) {
    if (buf.size() - pos < n) Grow(n);
    return buf.data() + pos;
  }
  void Grow(std::size_t n);
  // Sets the capacity to `n` before anything is written.
  void Start(std::size_t n);
  void Put(char c) {
    *Reserve(1) = c;
    ++pos;
  }
  void Put(std::string_view s) {
    std::memcpy(Reserve(s.size()), s.data(), s.size());
    pos += s.size();
  }
  // A separator (when `comma`), then in indented form a line break and the indent.
  void Separate(bool comma) {
    const std::size_t n = (comma ? 1 : 0) + (indent ? 1 + static_cast<std::size_t>(depth) * 2 : 0);
    char* p = Reserve(n);
    if (comma) *p++ = ',';
    if (indent) {
      *p++ = '\n';
      std::memset(p, ' ', static_cast<std::size_t>(depth) * 2);
    }
    pos += n;
  }
  void Fail(std::string text) {
    if (!error) error.emplace(std::move(text));
  }
  std::string Take() {
    buf.resize(pos);
    if (buf.capacity() - pos > pos / 4 + 4096) buf.shrink_to_fit();
    return std::move(buf);
  }
};

// `s` as a JSON string, quotes included.
void AppendQuoted(Writer& w, std::string_view s);

// The field names as written before their values, "name": and in the indented
// form "name": followed by a blank; made once per record.
template <class T>
const std::array<std::string, RecordInfo<T>::size>& QuotedKeys(bool indent) {
  static const auto keys = [] {
    std::array<std::array<std::string, RecordInfo<T>::size>, 2> k;
    for (std::size_t i = 0; i < RecordInfo<T>::size; ++i) {
      Writer w;
      AppendQuoted(w, RecordInfo<T>::names[i]);
      w.Put(':');
      k[0][i] = std::string(w.buf.data(), w.pos);
      w.Put(' ');
      k[1][i] = w.Take();
    }
    return k;
  }();
  return keys[indent ? 1 : 0];
}

void AppendDouble(Writer& w, double v);
void WriteTree(Writer& w, const Value& v);
void WriteTree(Writer& w, const OrderedValue& v);

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value ||
                       IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (Tree<T>) {
    return v.is_null();
  } else {
    return false;
  }
}

template <class T>
void Write(Writer& w, const T& v);

// About the number of bytes `v` takes when written (escapes not counted), so
// that the output is allocated once.
template <class T>
std::size_t SizeHint(const T& v, bool indent, std::size_t depth);

template <class T, std::size_t... I>
std::size_t FieldsSizeHint(const T& v, bool indent, std::size_t depth, std::index_sequence<I...>) {
  [[maybe_unused]] const std::size_t sep = 1 + (indent ? 2 + depth * 2 : 0);
  std::size_t n = 0;
  (
      [&] {
        constexpr auto& f = std::get<I>(RecordInfo<T>::fields);
        const auto& m = v.*(f.member);
        if (f.omitempty && IsEmptyValue(m)) return;
        n += sep + RecordInfo<T>::names[I].size() + 4 + SizeHint(m, indent, depth + 1);
      }(),
      ...);
  return n;
}

template <class T>
std::size_t SizeHint(const T& v, bool indent, std::size_t depth) {
  // The separator of an item inside a container at this depth.
  [[maybe_unused]] const std::size_t sep = 1 + (indent ? 2 + depth * 2 : 0);
  if constexpr (std::is_same_v<T, bool>) {
    return 5;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return 20;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return v.size() + 2;
  } else if constexpr (IsVector<T>::value) {
    std::size_t n = 2 + sep;
    for (const auto& e : v) {
      n += sep + SizeHint(static_cast<const typename T::value_type&>(e), indent, depth + 1);
    }
    return n;
  } else if constexpr (IsStringMap<T>::value) {
    std::size_t n = 2 + sep;
    for (const auto& [key, e] : v) n += sep + key.size() + 4 + SizeHint(e, indent, depth + 1);
    return n;
  } else if constexpr (IsOptional<T>::value) {
    return v ? SizeHint(*v, indent, depth) : 4;
  } else if constexpr (Record<T>) {
    return 2 + sep +
           FieldsSizeHint(v, indent, depth, std::make_index_sequence<RecordInfo<T>::size>{});
  } else {
    return 64;  // trees: grown as they are written
  }
}

// Opens a member or element: the separator and, indented, a new line.
inline void BeginItem(Writer& w, bool& any) {
  w.Separate(any);
  any = true;
}
inline void EndContainer(Writer& w, bool any, char close) {
  --w.depth;
  if (any && w.indent) w.Separate(false);
  w.Put(close);
}

template <class T, std::size_t I>
void WriteField(Writer& w, const T& v, bool& any) {
  constexpr auto& f = std::get<I>(RecordInfo<T>::fields);
  const auto& m = v.*(f.member);
  if (f.omitempty && IsEmptyValue(m)) return;
  BeginItem(w, any);
  w.Put(QuotedKeys<T>(w.indent)[I]);
  Write(w, m);
}

template <class T, std::size_t... I>
void WriteFields(Writer& w, const T& v, bool& any, std::index_sequence<I...>) {
  (WriteField<T, I>(w, v, any), ...);
}

template <class T>
void Write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Put(v ? std::string_view("true") : std::string_view("false"));
  } else if constexpr (Integer<T>) {
    char* p = w.Reserve(24);
    w.pos += static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - p);
  } else if constexpr (std::is_same_v<T, double>) {
    AppendDouble(w, v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    AppendQuoted(w, v);
  } else if constexpr (IsVector<T>::value) {
    w.Put('[');
    ++w.depth;
    bool any = false;
    for (const auto& e : v) {
      BeginItem(w, any);
      Write(w, static_cast<const typename T::value_type&>(e));
    }
    EndContainer(w, any, ']');
  } else if constexpr (IsStringMap<T>::value) {
    w.Put('{');
    ++w.depth;
    bool any = false;
    for (const auto& [key, e] : v) {
      BeginItem(w, any);
      AppendQuoted(w, key);
      w.Put(w.indent ? std::string_view(": ") : std::string_view(":"));
      Write(w, e);
    }
    EndContainer(w, any, '}');
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      Write(w, *v);
    } else {
      w.Put("null");
    }
  } else if constexpr (Tree<T>) {
    WriteTree(w, v);
  } else if constexpr (Record<T>) {
    w.Put('{');
    ++w.depth;
    bool any = false;
    WriteFields(w, v, any, std::make_index_sequence<RecordInfo<T>::size>{});
    EndContainer(w, any, '}');
  } else {
    static_assert(kUnsupported<T>, "type not supported by the JSON codec");
  }
}

// ---------------------------------------------------------------------------
// Parsed documents

enum class NodeKind : std::uint8_t { kNull, kTrue, kFalse, kNumber, kString, kArray, kObject };

// Node flags.
inline constexpr std::uint8_t kIntegerLiteral = 1;  // a number without fraction or exponent
inline constexpr std::uint8_t kInArena = 2;         // a text unescaped into Document::arena

// One value of a parsed document. Nodes are stored in document order; a container
// is followed by its contents, an object's as key node, value nodes, key node, ...
struct Node {
  NodeKind kind;
  std::uint8_t flags;
  std::uint32_t end;  // index one past this value's last node
  std::uint32_t off;  // texts and numbers: where the text starts
  std::uint32_t len;  // texts and numbers: its length; containers: member count
};

struct Document {
  std::string_view input;
  std::string arena;  // texts that needed unescaping or mending
  std::vector<Node> nodes;

  // A text's value, or a number's literal.
  std::string_view Text(const Node& n) const {
    const char* base = (n.flags & kInArena) ? arena.data() : input.data();
    return {base + n.off, n.len};
  }
  std::string_view Text(std::uint32_t i) const { return Text(nodes[i]); }
};

// Parses one JSON value filling the whole of `input` (white space around it
// allowed). The document refers to `input`, which must outlive it.
Status Parse(std::string_view input, Document& doc);

// ---------------------------------------------------------------------------
// Decoding

using TypeNameFn = std::string (*)();

struct DecodeState {
  const Document* doc = nullptr;
  bool disallowUnknownFields = false;
  // The first error; later ones are dropped.
  std::optional<Error> error;
  // The innermost record being decoded and the path of field names to the value,
  // for error texts.
  const char* structName = nullptr;
  std::vector<std::string_view> path;

  // Records that node `i` has a kind `type` cannot take; returns false.
  bool Mismatch(std::uint32_t i, TypeNameFn type);
  // Records that number node `i` does not fit `type`; returns false.
  bool BadNumber(std::uint32_t i, TypeNameFn type);
  void UnknownField(std::string_view key);
};

// Reads a number literal as a double; false when it is beyond the double range.
bool ParseDouble(std::string_view literal, double& out);
// The index of the field named `key` (exactly, else under case folding), or
// `count` when none. The exact search starts at `hint`, where the next field of
// a file written in field order is.
std::size_t FindField(const std::string_view* names, std::size_t count, std::string_view key,
                      std::size_t hint);
void ReadTree(DecodeState& s, std::uint32_t i, Value& out);
void ReadTree(DecodeState& s, std::uint32_t i, OrderedValue& out);

template <class T>
bool Read(DecodeState& s, std::uint32_t i, T& out);

template <class T, std::size_t I>
void ReadField(DecodeState& s, std::uint32_t i, T& obj) {
  Read(s, i, obj.*(std::get<I>(RecordInfo<T>::fields).member));
}

template <class T, std::size_t... I>
constexpr auto MakeFieldReaders(std::index_sequence<I...>) {
  return std::array<void (*)(DecodeState&, std::uint32_t, T&), sizeof...(I)>{&ReadField<T, I>...};
}

template <class T>
void ReadRecord(DecodeState& s, std::uint32_t i, T& obj) {
  using Info = RecordInfo<T>;
  static constexpr auto readers = MakeFieldReaders<T>(std::make_index_sequence<Info::size>{});
  const Document& doc = *s.doc;
  const std::uint32_t end = doc.nodes[i].end;
  const char* outerStruct = s.structName;
  std::size_t hint = 0;
  for (std::uint32_t k = i + 1; k < end;) {
    const std::string_view key = doc.Text(k);
    const std::uint32_t v = k + 1;
    k = doc.nodes[v].end;
    // A file written from the record has its keys in field order.
    const std::size_t f = hint < Info::size && Info::names[hint] == key
                              ? hint
                              : FindField(Info::names.data(), Info::size, key, hint);
    if (f == Info::size) {
      if (s.disallowUnknownFields) s.UnknownField(key);
      continue;
    }
    hint = f + 1;
    s.structName = Info::name;
    s.path.push_back(Info::names[f]);
    readers[f](s, v, obj);
    s.path.pop_back();
    s.structName = outerStruct;
  }
}

// Decodes node `i` into `out`. Returns false when the node's kind does not fit
// (the error is recorded and `out` keeps its value).
template <class T>
bool Read(DecodeState& s, std::uint32_t i, T& out) {
  const Document& doc = *s.doc;
  const Node& n = doc.nodes[i];
  if constexpr (std::is_same_v<T, bool>) {
    if (n.kind == NodeKind::kTrue || n.kind == NodeKind::kFalse) {
      out = n.kind == NodeKind::kTrue;
      return true;
    }
  } else if constexpr (Integer<T>) {
    if (n.kind == NodeKind::kNumber) {
      if (!(n.flags & kIntegerLiteral)) return s.BadNumber(i, &TypeName<T>);
      const std::string_view text = doc.Text(n);
      T v{};
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || ptr != text.data() + text.size()) {
        return s.BadNumber(i, &TypeName<T>);
      }
      out = v;
      return true;
    }
  } else if constexpr (std::is_same_v<T, double>) {
    if (n.kind == NodeKind::kNumber) {
      double v = 0;
      if (!ParseDouble(doc.Text(n), v)) return s.BadNumber(i, &TypeName<T>);
      out = v;
      return true;
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (n.kind == NodeKind::kString) {
      const std::string_view text = doc.Text(n);
      if (out.capacity() >= text.size()) {
        out.assign(text);
      } else {
        out = std::string(text);  // cheaper than growing in place
      }
      return true;
    }
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    if (n.kind == NodeKind::kArray) {
      out.clear();
      out.reserve(n.len);
      for (std::uint32_t k = i + 1; k < n.end; k = doc.nodes[k].end) {
        if constexpr (std::is_same_v<E, bool>) {
          bool e = false;
          Read(s, k, e);
          out.push_back(e);
        } else {
          Read(s, k, out.emplace_back());
        }
      }
      return true;
    }
    if (n.kind == NodeKind::kNull) {
      out.clear();
      return true;
    }
  } else if constexpr (IsStringMap<T>::value) {
    if (n.kind == NodeKind::kObject) {
      for (std::uint32_t k = i + 1; k < n.end;) {
        const std::uint32_t v = k + 1;
        typename T::mapped_type e{};
        Read(s, v, e);
        out.insert_or_assign(std::string(doc.Text(k)), std::move(e));
        k = doc.nodes[v].end;
      }
      return true;
    }
    if (n.kind == NodeKind::kNull) {
      out.clear();
      return true;
    }
  } else if constexpr (IsOptional<T>::value) {
    if (n.kind == NodeKind::kNull) return true;
    if (out) return Read(s, i, *out);
    out.emplace();
    if (!Read(s, i, *out)) {
      out.reset();
      return false;
    }
    return true;
  } else if constexpr (Tree<T>) {
    ReadTree(s, i, out);
    return true;
  } else if constexpr (Record<T>) {
    if (n.kind == NodeKind::kObject) {
      ReadRecord(s, i, out);
      return true;
    }
  } else {
    static_assert(kUnsupported<T>, "type not supported by the JSON codec");
  }
  if (n.kind == NodeKind::kNull) return true;
  return s.Mismatch(i, &TypeName<T>);
}

// ---------------------------------------------------------------------------
// Trees

template <class T>
OrderedValue MakeTree(const T& v);

template <class T, std::size_t... I>
void AddFields(OrderedValue& obj, const T& v, std::index_sequence<I...>) {
  (
      [&] {
        constexpr auto& f = std::get<I>(RecordInfo<T>::fields);
        const auto& m = v.*(f.member);
        if (f.omitempty && IsEmptyValue(m)) return;
        obj[std::string(RecordInfo<T>::names[I])] = MakeTree(m);
      }(),
      ...);
}

template <class T>
OrderedValue MakeTree(const T& v) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double> ||
                std::is_same_v<T, std::string>) {
    return OrderedValue(v);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      return OrderedValue(static_cast<std::int64_t>(v));
    } else {
      return OrderedValue(static_cast<std::uint64_t>(v));
    }
  } else if constexpr (IsVector<T>::value) {
    OrderedValue a = OrderedValue::array();
    for (const auto& e : v) a.push_back(MakeTree(static_cast<const typename T::value_type&>(e)));
    return a;
  } else if constexpr (IsStringMap<T>::value) {
    OrderedValue o = OrderedValue::object();
    for (const auto& [key, e] : v) o[key] = MakeTree(e);
    return o;
  } else if constexpr (IsOptional<T>::value) {
    return v ? MakeTree(*v) : OrderedValue();
  } else if constexpr (std::is_same_v<T, Value>) {
    return OrderedValue(v);
  } else if constexpr (std::is_same_v<T, OrderedValue>) {
    return v;
  } else if constexpr (Record<T>) {
    OrderedValue o = OrderedValue::object();
    AddFields(o, v, std::make_index_sequence<RecordInfo<T>::size>{});
    return o;
  } else {
    static_assert(kUnsupported<T>, "type not supported by the JSON codec");
  }
}

}  // namespace velmora::json::detail

namespace velmora::json {

template <class T>
Result<std::string> EncodeIndent(const T& value) {
  detail::Writer w;
  w.indent = true;
  w.Start(detail::SizeHint(value, true, 0));
  detail::Write(w, value);
  if (w.error) return std::unexpected(std::move(*w.error));
  return w.Take();
}

template <class T>
Result<std::string> EncodeCompact(const T& value) {
  detail::Writer w;
  w.Start(detail::SizeHint(value, false, 0) + 1);
  detail::Write(w, value);
  if (w.error) return std::unexpected(std::move(*w.error));
  w.Put('\n');
  return w.Take();
}

template <class T>
Status Decode(std::string_view bytes, T& target, DecodeOptions options) {
  detail::Document doc;
  if (auto parsed = detail::Parse(bytes, doc); !parsed) return parsed;
  detail::DecodeState s;
  s.doc = &doc;
  s.disallowUnknownFields = options.disallowUnknownFields;
  detail::Read(s, 0, target);
  if (s.error) return std::unexpected(std::move(*s.error));
  return {};
}

template <class T>
Status DecodeTree(const Value& tree, T& target, DecodeOptions options) {
  auto bytes = EncodeCompact(tree);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return Decode(*bytes, target, options);
}

template <class T>
OrderedValue ToTree(const T& value) {
  return detail::MakeTree(value);
}

}  // namespace velmora::json
