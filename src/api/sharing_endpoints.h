#pragma once

// The two modes that ride on the connection: device sharing (/api/tun, also
// served as /api/share: the gateway instance plus the forwarder) and Smart PC
// (/api/pc_tun: the TUN mode of the primary instance); the Npcap install that
// sharing needs (/api/npcap_install); and what the sharing screen shows for
// setting a device up by hand (/api/share_info). The two switches hold the
// network-change mutex for their change and answer before releasing it.

#include "api/handler.h"

namespace velmora::api {

void AddSharingRoutes(RouteTable& table);

}  // namespace velmora::api
