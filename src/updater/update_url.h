#pragma once

// Addresses of the self-updater: the update server base and the addresses of
// update resources (the installer and every redirect on the way to it). Both
// are parsed the way the update service's own tools parse them and written back
// out in their normal form.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velmora::updater {

// An absolute address taken apart. Texts marked decoded have their %-escapes
// resolved.
struct ParsedURL {
  std::string scheme;  // lower case
  // What follows "scheme:" when no "/" does ("mailto:x" has opaque "x").
  std::string opaque;
  bool hasUser = false;     // "user@" (even an empty one) came before the host
  std::string host;         // decoded, with its port and IPv6 brackets
  std::string path;         // decoded
  std::string rawPath;      // as written
  bool forceQuery = false;  // a "?" with nothing after it
  std::string rawQuery;
  bool hasFragment = false;  // a "#" came anywhere

  // The host without port and brackets.
  std::string Hostname() const;
  // The address written out: the host and the path escaped where needed, the
  // query as it came, no user and no fragment.
  std::string String() const;
};

// The update server base: an https address with a host and nothing else but a
// path in clean form (trailing slashes aside). Answers the address with the
// scheme in lower case and the path without trailing slashes, or nothing when
// it is refused.
std::optional<std::string> normalizeHTTPSBase(std::string_view raw);

// An address an update may be fetched from: https only, with a host, no user
// and no fragment (a query is allowed). Answers the parsed address with its
// scheme in lower case, or the refusal the user is shown.
Result<ParsedURL> validateUpdateResourceURL(std::string_view raw);

// `value` escaped for a query component (a space becomes "+").
std::string queryEscape(std::string_view value);

}  // namespace velmora::updater
