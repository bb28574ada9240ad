#include "api/helpers.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <system_error>

namespace velmora::api {

namespace {

const json::Value& nullValue() {
  static const json::Value none;
  return none;
}

template <class N>
bool fitsInt(N n) {
  return n >= static_cast<N>(std::numeric_limits<int>::min()) &&
         n <= static_cast<N>(std::numeric_limits<int>::max());
}

// A decimal integer with an optional sign and nothing else.
bool parseDecimal(std::string_view text, int& out) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // Parsed with the sign so that the most negative int still fits.
  std::string withSign = negative ? "-" : "";
  withSign.append(digits);
  int value = 0;
  auto [end, ec] = std::from_chars(withSign.data(), withSign.data() + withSign.size(), value);
  if (ec != std::errc() || end != withSign.data() + withSign.size()) return false;
  out = value;
  return true;
}

bool jsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The length of the leading white space and the object that `text` begins
// with, or npos when it begins with anything else or the object never closes.
// Only brackets and texts are followed; the decoder checks the rest.
size_t leadingObjectLength(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && jsonSpace(text[i])) ++i;
  if (i == text.size() || text[i] != '{') return std::string_view::npos;
  size_t depth = 0;
  bool inText = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inText) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        inText = false;
      }
      continue;
    }
    if (c == '"') {
      inText = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<Body> readBodyObject(const Request& request) {
  if (bodyTooLarge(request)) return std::nullopt;
  const size_t length = leadingObjectLength(request.body);
  if (length == std::string_view::npos) return std::nullopt;
  Body body;
  // The decoder refuses invalid JSON inside the object.
  if (!json::Decode(std::string_view(request.body).substr(0, length), body)) return std::nullopt;
  return body;
}

Body readBody(const Request& request) {
  return readBodyObject(request).value_or(Body{});
}

const json::Value& field(const Body& body, std::string_view key) {
  auto it = body.find(key);
  return it == body.end() ? nullValue() : it->second;
}

const json::Value& member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullValue();
  auto it = object.find(key);
  return it == object.end() ? nullValue() : *it;
}

int toInt(const json::Value& value, int fallback) {
  switch (value.type()) {
    case json::Value::value_t::number_integer: {
      const auto n = value.get<std::int64_t>();
      return fitsInt(n) ? static_cast<int>(n) : fallback;
    }
    case json::Value::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      return n <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? static_cast<int>(n)
                                                                              : fallback;
    }
    case json::Value::value_t::number_float: {
      const double d = std::trunc(value.get<double>());
      return std::isfinite(d) && fitsInt(d) ? static_cast<int>(d) : fallback;
    }
    case json::Value::value_t::string: {
      int n = 0;
      return parseDecimal(value.get_ref<const std::string&>(), n) ? n : fallback;
    }
    default:
      return fallback;
  }
}

bool toBool(const json::Value& value, bool fallback) {
  return value.is_boolean() ? value.get<bool>() : fallback;
}

std::string str(const json::Value& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace velmora::api
