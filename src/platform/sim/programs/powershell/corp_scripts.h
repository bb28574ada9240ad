#pragma once

// The corporate VPN's script kinds: the VPN status and interface queries and
// the VPN server bypass routes, answered from and acted out on the simulated
// corporate network (platform/sim/corp_network.h).

#include <span>

#include "script_kind.h"

namespace velmora::standin::powershell {

std::span<const ScriptKind> CorpScriptKinds();

}  // namespace velmora::standin::powershell
