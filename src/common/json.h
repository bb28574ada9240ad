#pragma once

// The JSON codec. It writes and reads exactly as Go's encoding/json does, because
// the stored files and the replies to the page rely on that form.
//
// A record declares its fields once, in the order they are written:
//
//   struct HostEntry { std::string domain; std::string ip; };
//   VELMORA_JSON(HostEntry, F("domain", &HostEntry::domain),
//                           Opt("ip", &HostEntry::ip))   // Opt = omitempty
//
// The macro must stand in the record's namespace (it is found by argument-
// dependent lookup).
//
// Supported value types: bool; signed and unsigned integers; double; std::string;
// std::vector<T>; std::map<std::string, T> (keys written in ascending byte order);
// std::optional<T> (null when empty); declared records; json::Value (a free-form
// tree, keys written in ascending byte order); json::OrderedValue (keys written in
// insertion order).
//
// Encoding: records in field order; `<`, `>`, `&`, U+2028, U+2029 written as
// \u003c, \u003e, \u0026, \u2028, \u2029; invalid UTF-8 written as \ufffd;
// omitempty leaves out false, 0, "", empty lists and maps, empty optionals and
// null trees (a record is never left out).
// An empty std::vector is written as [] (write null explicitly where a file wants
// it). Non-finite numbers are an encoding error.
//
// Decoding: a byte-order mark, a syntax error or trailing data is refused (nesting
// deeper than kMaxDepth levels too); invalid UTF-8 inside texts reads as U+FFFD; keys
// match fields exactly first, else ignoring case (simple Unicode folding); when a
// key occurs twice the last one wins; unknown keys are ignored (refused in strict
// mode); absent keys keep the target's value; null leaves a scalar, record or
// optional as it was, empties a list or map and makes a tree null; a value of the
// wrong type is skipped, decoding goes on and the first such error is returned at
// the end ("json: cannot unmarshal string into Go struct field Server.port of type
// int"); integer fields take only integer literals within the field type's range;
// a list is replaced (its elements decoded afresh), a map is merged into; a tree
// takes the value whole, integer literals as integers and other numbers as
// doubles.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace velmora::json {

using Value = nlohmann::json;
using OrderedValue = nlohmann::ordered_json;

// The deepest nesting of objects and lists that decoding takes: 10,000 levels;
// a deeper document is refused, so that no reader or writer of a document
// runs out of stack. Code that walks a decoded tree, the tests' own included,
// must take this depth.
inline constexpr std::size_t kMaxDepth = 10000;

// One field of a record: its JSON key, the member, and whether it is left out
// when empty.
template <class T, class M>
struct Field {
  const char* name;
  M T::*member;
  bool omitempty;
};

// A field that is always written.
template <class T, class M>
constexpr Field<T, M> F(const char* name, M T::*member) {
  return {name, member, false};
}
// A field left out when empty (omitempty).
template <class T, class M>
constexpr Field<T, M> Opt(const char* name, M T::*member) {
  return {name, member, true};
}

struct DecodeOptions {
  // Refuse keys that the target record does not declare.
  bool disallowUnknownFields = false;
};

// Two-space indented, no line feed at the end: the form of every stored file.
template <class T>
Result<std::string> EncodeIndent(const T& value);

// Compact, followed by one line feed: the form of every reply.
template <class T>
Result<std::string> EncodeCompact(const T& value);

// Decodes `bytes` into `target` (see the rules above). A syntax error leaves
// `target` untouched; a wrong-typed value is skipped and the first such error is
// returned once everything else has been decoded.
template <class T>
Status Decode(std::string_view bytes, T& target, DecodeOptions options = {});

// Decodes a free-form tree into `target` under the same rules, as if the tree had
// been written out and read back (a request body's sub-object into a record).
template <class T>
Status DecodeTree(const Value& tree, T& target, DecodeOptions options = {});

// Turns any supported value into an ordered tree (records keep field order and
// omitempty), for replies that combine records with other keys.
template <class T>
OrderedValue ToTree(const T& value);

}  // namespace velmora::json

#define VELMORA_JSON(Type, ...)                                         \
  [[maybe_unused]] constexpr auto velmoraJsonFields(const Type*) {      \
    using ::velmora::json::F;                                           \
    using ::velmora::json::Opt;                                         \
    return std::make_tuple(__VA_ARGS__);                                \
  }                                                                     \
  [[maybe_unused]] constexpr const char* velmoraJsonName(const Type*) { \
    return #Type;                                                       \
  }

#include "common/json_impl.h"  // IWYU pragma: export
