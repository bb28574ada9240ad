#include "common/json.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/text.h"

namespace velmora::json::detail {
namespace {

// Offsets in a document are 32-bit; the arena may grow to three times the input.
constexpr std::size_t kMaxInput = std::size_t{1} << 30;

constexpr std::string_view kHex = text::kLowerHexDigits;

// Eight bytes at a time: tests that find whether any byte of a word needs a
// closer look, so that long plain runs are skipped quickly.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
inline std::uint64_t load8(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
// High bit set in the result when some byte of `w` is below `n` (n <= 128).
constexpr std::uint64_t anyBelow(std::uint64_t w, unsigned n) {
  return (w - kOnes * n) & ~w & kHighs;
}
// High bit set in the result when some byte of `w` equals `c`.
constexpr std::uint64_t anyEqual(std::uint64_t w, unsigned char c) {
  return anyBelow(w ^ (kOnes * c), 1);
}
// The position in memory order of the first byte marked in a nonzero result of
// the tests above (only the first mark is exact).
inline int firstMarked(std::uint64_t marks) {
  if constexpr (std::endian::native == std::endian::little) {
    return std::countr_zero(marks) / 8;
  } else {
    return std::countl_zero(marks) / 8;
  }
}

// The length of the well-formed UTF-8 sequence at p, or 0 when the byte at p does
// not start one (overlong forms, surrogates and values above U+10FFFF included).
std::size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  const unsigned c0 = p[0];
  const std::size_t left = static_cast<std::size_t>(end - p);
  const auto cont = [](unsigned c, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return c >= lo && c <= hi;
  };
  if (c0 < 0xC2) return 0;
  if (c0 < 0xE0) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (c0 < 0xF0) {
    const unsigned lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c0 == 0xED ? 0x9F : 0xBF;
    return left >= 3 && cont(p[1], lo, hi) && cont(p[2]) ? 3 : 0;
  }
  if (c0 < 0xF5) {
    const unsigned lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c0 == 0xF4 ? 0x8F : 0xBF;
    return left >= 4 && cont(p[1], lo, hi) && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

struct ByteTables {
  // Written as they are inside an encoded string.
  bool plainOut[256] = {};
  // Taken as they are inside a string being parsed (ASCII only).
  bool plainIn[256] = {};
  // JSON white space.
  bool space[256] = {};
};

constexpr ByteTables makeTables() {
  ByteTables t;
  for (int c = 0x20; c < 0x80; ++c) {
    t.plainOut[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    t.plainIn[c] = c != '"' && c != '\\';
  }
  t.space[' '] = t.space['\t'] = t.space['\n'] = t.space['\r'] = true;
  return t;
}
constexpr ByteTables kTables = makeTables();

// The first byte from p on that a string needs to look at: a quote, a
// backslash, a control character or a byte of a multi-byte sequence, and when
// writing (`out`) also < > &. Returns `end` when there is none.
template <bool out>
const unsigned char* skipPlain(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed: bytes from 0x80 up compare below 0x20 along with the controls.
    __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    if constexpr (out) {
      stop = _mm_or_si128(stop, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                             _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))));
      stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    }
    if (const int mask = _mm_movemask_epi8(stop); mask != 0)
      return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (end - p >= 8) {
    const std::uint64_t w = load8(p);
    std::uint64_t stop = anyEqual(w, '"') | anyEqual(w, '\\') | anyBelow(w, 0x20) | (w & kHighs);
    if constexpr (out) stop |= anyEqual(w, '<') | anyEqual(w, '>') | anyEqual(w, '&');
    if (stop != 0) return p + firstMarked(stop);
    p += 8;
  }
  const bool* plain = out ? kTables.plainOut : kTables.plainIn;
  while (p != end && plain[*p]) ++p;
  return p;
}

// A byte as the syntax errors show it: quoted, and read as a Latin-1 character
// (so the first byte of a byte-order mark shows as 'ï').
std::string quoteByte(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string s = "'";
  switch (c) {
    case '\a':
      s += "\\a";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\v':
      s += "\\v";
      break;
    case '\\':
      s += "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c < 0xA0 || c == 0xAD) {  // not printable
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else {
        appendUtf8(s, c);
      }
  }
  s += "'";
  return s;
}

int hexValue(unsigned char c) {
  return text::HexValue(static_cast<char>(c));
}

// Reads the four hexadecimal digits of a \u escape at p (p[0] == '\\', p[1] ==
// 'u'); -1 when they are not all there.
int readU4(const unsigned char* p, const unsigned char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  int r = 0;
  for (int j = 2; j < 6; ++j) {
    const int h = hexValue(p[j]);
    if (h < 0) return -1;
    r = r * 16 + h;
  }
  return r;
}

// A single pass over the text that checks it, builds the document and reports the
// first fault in text order, with the standard syntax error texts.
class Parser {
 public:
  Parser(std::string_view input, Document& doc)
      : begin_(reinterpret_cast<const unsigned char*>(input.data())),
        p_(begin_),
        end_(begin_ + input.size()),
        doc_(doc) {}

  bool Run() {
    bool wantValue = true;
    for (;;) {
      skipSpace();
      if (wantValue) {
        if (p_ == end_) return eof();
        if (!open_.empty() && doc_.nodes[open_.back()].kind == NodeKind::kArray) {
          ++doc_.nodes[open_.back()].len;
        }
        const unsigned char c = *p_;
        switch (c) {
          case '{':
          case '[': {
            if (open_.size() >= kMaxDepth) return syntax(c, "exceeded max depth");
            const bool object = c == '{';
            open_.push_back(push(object ? NodeKind::kObject : NodeKind::kArray, 0, 0, 0));
            ++p_;
            skipSpace();
            if (p_ == end_) return eof();
            if (*p_ == (object ? '}' : ']')) {
              ++p_;
              close();
              wantValue = false;
            } else if (object) {
              if (!member()) return false;
            }
            break;
          }
          case '"':
            if (!string()) return false;
            wantValue = false;
            break;
          case 't':
            if (!literal("true", NodeKind::kTrue)) return false;
            wantValue = false;
            break;
          case 'f':
            if (!literal("false", NodeKind::kFalse)) return false;
            wantValue = false;
            break;
          case 'n':
            if (!literal("null", NodeKind::kNull)) return false;
            wantValue = false;
            break;
          default:
            if (c == '-' || (c >= '0' && c <= '9')) {
              if (!number()) return false;
              wantValue = false;
              break;
            }
            return syntax(c, "looking for beginning of value");
        }
        continue;
      }
      // After a complete value.
      if (open_.empty()) {
        if (p_ != end_) return syntax(*p_, "after top-level value");
        return true;
      }
      if (p_ == end_) return eof();
      const unsigned char c = *p_;
      if (doc_.nodes[open_.back()].kind == NodeKind::kObject) {
        if (c == ',') {
          ++p_;
          skipSpace();
          if (!member()) return false;
          wantValue = true;
        } else if (c == '}') {
          ++p_;
          close();
        } else {
          return syntax(c, "after object key:value pair");
        }
      } else {
        if (c == ',') {
          ++p_;
          wantValue = true;
        } else if (c == ']') {
          ++p_;
          close();
        } else {
          return syntax(c, "after array element");
        }
      }
    }
  }

 private:
  bool eof() {
    error_ = Error("unexpected end of JSON input");
    return false;
  }
  bool syntax(unsigned char c, const char* context) {
    error_ = Error("invalid character " + quoteByte(c) + " " + context);
    return false;
  }

  void skipSpace() {
    while (p_ != end_ && kTables.space[*p_]) ++p_;
  }

  [[gnu::always_inline]] std::uint32_t push(NodeKind kind, std::uint8_t flags, std::size_t off,
                                            std::size_t len) {
    const auto index = static_cast<std::uint32_t>(doc_.nodes.size());
    doc_.nodes.push_back(Node{kind, flags, index + 1, static_cast<std::uint32_t>(off),
                              static_cast<std::uint32_t>(len)});
    return index;
  }

  void close() {
    doc_.nodes[open_.back()].end = static_cast<std::uint32_t>(doc_.nodes.size());
    open_.pop_back();
  }

  // An object member's key and colon; the value follows.
  bool member() {
    if (p_ == end_) return eof();
    if (*p_ != '"') return syntax(*p_, "looking for beginning of object key string");
    ++doc_.nodes[open_.back()].len;
    if (!string()) return false;
    skipSpace();
    if (p_ == end_) return eof();
    if (*p_ != ':') return syntax(*p_, "after object key");
    ++p_;
    return true;
  }

  bool literal(std::string_view word, NodeKind kind) {
    ++p_;
    for (std::size_t j = 1; j < word.size(); ++j, ++p_) {
      if (p_ == end_) return eof();
      if (*p_ != static_cast<unsigned char>(word[j])) {
        std::string context = "in literal ";
        context += word;
        context += " (expecting '";
        context += word[j];
        context += "')";
        return syntax(*p_, context.c_str());
      }
    }
    push(kind, 0, 0, 0);
    return true;
  }

  bool number() {
    const unsigned char* start = p_;
    const auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
    std::uint8_t flags = kIntegerLiteral;
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_) return eof();
    }
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && digit(*p_)) ++p_;
    } else {
      return syntax(*p_, "in numeric literal");
    }
    if (p_ != end_ && *p_ == '.') {
      flags = 0;
      ++p_;
      if (p_ == end_) return eof();
      if (!digit(*p_)) return syntax(*p_, "after decimal point in numeric literal");
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      flags = 0;
      ++p_;
      if (p_ == end_) return eof();
      if (*p_ == '+' || *p_ == '-') ++p_;
      if (p_ == end_) return eof();
      if (!digit(*p_)) return syntax(*p_, "in exponent of numeric literal");
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    push(NodeKind::kNumber, flags, start - begin_, p_ - start);
    return true;
  }

  // A string at p_ (on its opening quote). Texts without escapes or invalid bytes
  // stay where they are in the input; others are unescaped into the arena, each
  // invalid UTF-8 byte becoming U+FFFD.
  bool string() {
    ++p_;
    const unsigned char* start = p_;
    const unsigned char* pending = p_;  // not yet copied to the arena
    std::string& arena = doc_.arena;
    bool inArena = false;
    std::size_t arenaStart = 0;
    const auto toArena = [&] {
      if (!inArena) {
        inArena = true;
        arenaStart = arena.size();
      }
      arena.append(reinterpret_cast<const char*>(pending), static_cast<std::size_t>(p_ - pending));
    };
    for (;;) {
      p_ = skipPlain<false>(p_, end_);
      if (p_ == end_) return eof();
      const unsigned char c = *p_;
      if (c == '"') break;
      if (c >= 0x80) {
        if (const std::size_t n = utf8Length(p_, end_)) {
          p_ += n;
          continue;
        }
        toArena();
        arena += "\xEF\xBF\xBD";
        pending = ++p_;
        continue;
      }
      if (c != '\\') return syntax(c, "in string literal");
      toArena();
      if (!escape(arena)) return false;
      pending = p_;
    }
    if (inArena) {
      toArena();
      push(NodeKind::kString, kInArena, arenaStart, arena.size() - arenaStart);
    } else {
      push(NodeKind::kString, 0, start - begin_, p_ - start);
    }
    ++p_;
    return true;
  }

  // The escape at p_ (on its backslash), appended to `out` decoded. A lone or
  // misordered surrogate reads as U+FFFD.
  bool escape(std::string& out) {
    if (end_ - p_ < 2) return eof();
    const unsigned char c = p_[1];
    char plain = 0;
    switch (c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return syntax(c, "in string escape code");
    }
    if (plain != 0) {
      out.push_back(plain);
      p_ += 2;
      return true;
    }
    for (int j = 2; j < 6; ++j) {
      if (p_ + j == end_) return eof();
      if (hexValue(p_[j]) < 0) return syntax(p_[j], "in \\u hexadecimal character escape");
    }
    char32_t r = static_cast<char32_t>(readU4(p_, end_));
    p_ += 6;
    if (r >= 0xD800 && r < 0xE000) {
      const int low = readU4(p_, end_);
      if (r < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
        r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        p_ += 6;
      } else {
        r = 0xFFFD;
      }
    }
    appendUtf8(out, r);
    return true;
  }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  Document& doc_;
  std::vector<std::uint32_t> open_;  // containers not yet closed, outermost first

 public:
  Error error_;  // why Run() failed
};

const char* describe(NodeKind kind) {
  switch (kind) {
    case NodeKind::kString:
      return "string";
    case NodeKind::kNumber:
      return "number";
    case NodeKind::kTrue:
    case NodeKind::kFalse:
      return "bool";
    case NodeKind::kArray:
      return "array";
    case NodeKind::kObject:
      return "object";
    case NodeKind::kNull:
      break;
  }
  return "null";
}

// Shortest text that reads back as `v`, in the plain form for magnitudes from
// 1e-6 up to 1e21 and in exponent form (exponent without leading zeros after a
// minus) outside it.
void formatDouble(Writer& w, double v) {
  char* start = w.Reserve(32);
  char* out = start;
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    const std::size_t n = sci.size();
    std::memcpy(out, sci.data(), n);
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out[n - 2] = sci[n - 1];
      w.pos += n - 1;
    } else {
      w.pos += n;
    }
    return;
  }
  // Plain form from the shortest digits: d[.ddd]e±XX.
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  if (!mantissa.empty() && mantissa[0] == '-') {
    *out++ = '-';
    mantissa.remove_prefix(1);
  }
  char digits[20];
  std::size_t count = 0;
  for (const char c : mantissa) {
    if (c != '.') digits[count++] = c;
  }
  // Here 1e-7 < |v| < 1e21: at most 17 digits and 27 characters in all.
  if (exponent < 0) {
    *out++ = '0';
    *out++ = '.';
    for (int j = -1; j > exponent; --j) *out++ = '0';
    std::memcpy(out, digits, count);
    out += count;
  } else {
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (count <= whole) {
      std::memcpy(out, digits, count);
      out += count;
      for (std::size_t j = count; j < whole; ++j) *out++ = '0';
    } else {
      std::memcpy(out, digits, whole);
      out += whole;
      *out++ = '.';
      std::memcpy(out, digits + whole, count - whole);
      out += count - whole;
    }
  }
  w.pos += static_cast<std::size_t>(out - start);
}

// Writes the tree without recursion: trees nest up to kMaxDepth levels, more
// frames than a thread's stack holds in an unoptimized build (or on Windows,
// whose threads have 1 MB).
template <class J>
void writeTree(Writer& w, const J& root) {
  struct Open {
    typename J::const_iterator next, end;
    bool object;
    bool any = false;
  };
  std::vector<Open> open;
  const J* v = &root;
  while (v != nullptr) {
    switch (v->type()) {
      case nlohmann::json::value_t::null:
        w.Put("null");
        break;
      case nlohmann::json::value_t::boolean:
        Write(w, v->template get<bool>());
        break;
      case nlohmann::json::value_t::number_integer:
        Write(w, v->template get<std::int64_t>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        Write(w, v->template get<std::uint64_t>());
        break;
      case nlohmann::json::value_t::number_float:
        AppendDouble(w, v->template get<double>());
        break;
      case nlohmann::json::value_t::string:
        AppendQuoted(w, *v->template get_ptr<const typename J::string_t*>());
        break;
      case nlohmann::json::value_t::array:
      case nlohmann::json::value_t::object: {
        // Its items follow, one per turn of the loop.
        const bool object = v->is_object();
        w.Put(object ? '{' : '[');
        ++w.depth;
        open.push_back({v->cbegin(), v->cend(), object});
        break;
      }
      case nlohmann::json::value_t::binary:
        w.Fail("json: unsupported type: binary");
        w.Put("null");
        break;
      case nlohmann::json::value_t::discarded:
        w.Fail("json: unsupported value: discarded");
        w.Put("null");
        break;
    }
    // The next value: the next item of the innermost container still open,
    // once the ones written to their end are closed.
    v = nullptr;
    while (v == nullptr && !open.empty()) {
      Open& top = open.back();
      if (top.next == top.end) {
        EndContainer(w, top.any, top.object ? '}' : ']');
        open.pop_back();
        continue;
      }
      BeginItem(w, top.any);
      if (top.object) {
        AppendQuoted(w, top.next.key());
        w.Put(w.indent ? std::string_view(": ") : std::string_view(":"));
      }
      v = &*top.next;
      ++top.next;
    }
  }
}

// Builds the free-form tree of node `root` without recursion (documents may nest
// up to kMaxDepth levels).
template <class J>
void readTree(DecodeState& s, std::uint32_t root, J& out) {
  const Document& doc = *s.doc;
  struct Frame {
    J* target;
    std::uint32_t end;
    bool object;
    bool haveKey;  // an object's key was read, its value comes next
    std::string_view key;
  };
  std::vector<Frame> stack;
  J result;
  const std::uint32_t stop = doc.nodes[root].end;
  for (std::uint32_t k = root; k < stop; ++k) {
    while (!stack.empty() && k >= stack.back().end) stack.pop_back();
    if (!stack.empty() && stack.back().object && !stack.back().haveKey) {
      stack.back().key = doc.Text(k);
      stack.back().haveKey = true;
      continue;
    }
    const Node& n = doc.nodes[k];
    J value;
    switch (n.kind) {
      case NodeKind::kNull:
        break;
      case NodeKind::kTrue:
        value = true;
        break;
      case NodeKind::kFalse:
        value = false;
        break;
      case NodeKind::kString:
        value = std::string(doc.Text(n));
        break;
      case NodeKind::kNumber: {
        const std::string_view t = doc.Text(n);
        const char* first = t.data();
        const char* last = t.data() + t.size();
        if (n.flags & kIntegerLiteral) {
          std::int64_t i = 0;
          if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) {
            value = i;
            break;
          }
          std::uint64_t u = 0;
          if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
            value = u;
            break;
          }
        }
        double d = 0;
        if (ParseDouble(t, d)) {
          value = d;
        } else {
          s.BadNumber(k, [] { return std::string("float64"); });
        }
        break;
      }
      case NodeKind::kArray:
        value = J::array();
        break;
      case NodeKind::kObject:
        value = J::object();
        break;
    }
    J* placed;
    if (stack.empty()) {
      result = std::move(value);
      placed = &result;
    } else if (Frame& top = stack.back(); top.object) {
      J& slot = (*top.target)[std::string(top.key)];
      slot = std::move(value);
      placed = &slot;
      top.haveKey = false;
    } else {
      top.target->push_back(std::move(value));
      placed = &top.target->back();
    }
    if (n.kind == NodeKind::kArray || n.kind == NodeKind::kObject) {
      stack.push_back(Frame{placed, n.end, n.kind == NodeKind::kObject, false, {}});
    }
  }
  out = std::move(result);
}

}  // namespace

void Writer::Grow(std::size_t n) {
  // The bytes past `pos` are always written before they are read.
  buf.resize_and_overwrite(std::max(buf.size() * 2, pos + n) + 256,
                           [](char*, std::size_t size) { return size; });
}

void Writer::Start(std::size_t n) {
  buf.resize_and_overwrite(n, [](char*, std::size_t size) { return size; });
}

void AppendQuoted(Writer& w, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  // Room for the text as it is and the quotes; each escape makes room for itself
  // and the rest of the text.
  char* out = w.Reserve(text.size() + 2);
  *out++ = '"';
  const unsigned char* run = p;  // start of bytes still to be copied as they are
  while (p != end) {
    p = skipPlain<true>(p, end);
    if (p == end) break;
    const unsigned char c = *p;
    const std::size_t n = c >= 0x80 ? utf8Length(p, end) : 0;
    // U+2028 and U+2029 are escaped: they end lines in scripts that embed JSON.
    const bool lineSeparator =
        n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
    if (n != 0 && !lineSeparator) {
      p += n;
      continue;
    }
    if (p != run) {
      std::memcpy(out, run, static_cast<std::size_t>(p - run));
      out += p - run;
    }
    w.pos = static_cast<std::size_t>(out - w.buf.data());
    out = w.Reserve(6 + static_cast<std::size_t>(end - p) + 1);
    std::string_view escape;
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      default:
        if (lineSeparator) {
          escape = p[2] == 0xA8 ? "\\u2028" : "\\u2029";
          p += 2;
        } else if (c >= 0x80) {
          escape = "\\ufffd";
        } else {  // other control characters and < > &
          *out++ = '\\';
          *out++ = 'u';
          *out++ = '0';
          *out++ = '0';
          *out++ = kHex[c >> 4];
          *out++ = kHex[c & 0xF];
        }
    }
    if (!escape.empty()) {
      std::memcpy(out, escape.data(), escape.size());
      out += escape.size();
    }
    run = ++p;
  }
  if (p != run) {
    std::memcpy(out, run, static_cast<std::size_t>(p - run));
    out += p - run;
  }
  *out++ = '"';
  w.pos = static_cast<std::size_t>(out - w.buf.data());
}

void AppendDouble(Writer& w, double v) {
  if (std::isnan(v)) {
    w.Fail("json: unsupported value: NaN");
  } else if (std::isinf(v)) {
    w.Fail(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  } else {
    formatDouble(w, v);
    return;
  }
  w.Put("null");
}

void WriteTree(Writer& w, const Value& v) {
  writeTree(w, v);
}
void WriteTree(Writer& w, const OrderedValue& v) {
  writeTree(w, v);
}

Status Parse(std::string_view input, Document& doc) {
  if (input.size() > kMaxInput) return Fail("json: input too large");
  doc.input = input;
  doc.arena.clear();
  doc.nodes.clear();
  doc.nodes.reserve(input.size() / 16 + 4);
  Parser parser(input, doc);
  if (!parser.Run()) return std::unexpected(std::move(parser.error_));
  return Ok();
}

bool ParseDouble(std::string_view literal, double& out) {
  const char* first = literal.data();
  const char* last = first + literal.size();
  const auto r = std::from_chars(first, last, out);
  if (r.ec == std::errc() && r.ptr == last) return true;
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range: beyond the largest double (refused) or below the smallest one,
  // which reads as zero. The literal's decimal magnitude tells which.
  const bool negative = *first == '-';
  if (negative) ++first;
  long long magnitude = 0;  // position of the first significant digit
  bool seenDigit = false;
  bool afterPoint = false;
  const char* p = first;
  for (; p != last && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      afterPoint = true;
    } else if (!seenDigit && *p == '0') {
      if (afterPoint) --magnitude;
    } else {
      if (!seenDigit) seenDigit = true;
      if (!afterPoint) ++magnitude;
    }
  }
  if (!seenDigit) {
    out = negative ? -0.0 : 0.0;
    return true;
  }
  long long exponent = 0;
  if (p != last) {
    ++p;
    const bool negativeExponent = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    for (; p != last; ++p) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
    }
    if (negativeExponent) exponent = -exponent;
  }
  if (magnitude + exponent > 0) return false;
  out = negative ? -0.0 : 0.0;
  return true;
}

std::size_t FindField(const std::string_view* names, std::size_t count, std::string_view key,
                      std::size_t hint) {
  if (hint >= count) hint = 0;
  for (std::size_t j = hint; j < count; ++j) {
    if (names[j] == key) return j;
  }
  for (std::size_t j = 0; j < hint; ++j) {
    if (names[j] == key) return j;
  }
  for (std::size_t j = 0; j < count; ++j) {
    if (text::EqualFold(names[j], key)) return j;
  }
  return count;
}

void ReadTree(DecodeState& s, std::uint32_t i, Value& out) {
  readTree(s, i, out);
}
void ReadTree(DecodeState& s, std::uint32_t i, OrderedValue& out) {
  readTree(s, i, out);
}

namespace {

std::string typeError(const DecodeState& s, std::string_view value, TypeNameFn type) {
  std::string msg = "json: cannot unmarshal ";
  msg += value;
  if (s.structName != nullptr || !s.path.empty()) {
    msg += " into Go struct field ";
    if (s.structName != nullptr) msg += s.structName;
    msg += '.';
    for (std::size_t j = 0; j < s.path.size(); ++j) {
      if (j > 0) msg += '.';
      msg += s.path[j];
    }
  } else {
    msg += " into Go value";
  }
  msg += " of type ";
  msg += type();
  return msg;
}

}  // namespace

bool DecodeState::Mismatch(std::uint32_t i, TypeNameFn type) {
  if (!error) error.emplace(typeError(*this, describe(doc->nodes[i].kind), type));
  return false;
}

bool DecodeState::BadNumber(std::uint32_t i, TypeNameFn type) {
  if (!error) {
    std::string value = "number ";
    value += doc->Text(i);
    error.emplace(typeError(*this, value, type));
  }
  return false;
}

void DecodeState::UnknownField(std::string_view key) {
  if (!error) error.emplace("json: unknown field " + text::Quote(key));
}

}  // namespace velmora::json::detail
