#pragma once

// Looking a host name up in the system's resolver.

#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace velmora::platform {

// The IPv4 addresses of the host name `host` as the resolver gives them, in its
// order. A name without IPv4 addresses, or a lookup that outlasts `limit`, is an
// error ("lookup <host>: no such host", "lookup <host>: i/o timeout").
Result<std::vector<std::string>> LookupIPv4(std::string_view host, clock::Duration limit);

}  // namespace velmora::platform
