#pragma once

// The corporate VPN endpoints: /api/corp (the snapshot the page polls),
// /api/corp_save, /api/corp_disconnect, /api/corp_setup_task, and the
// multi-step /api/corp_connect, /api/corp_apply and /api/corp_discover. Every
// changing one runs as one corporate operation (corp_operation.h); connect,
// disconnect, apply and discover hold the network-change mutex from their
// "waiting_network" phase until their reply is written, a save only around its
// core rebuild.

#include "api/handler.h"

namespace velmora::api {

void AddCorpRoutes(RouteTable& table);

}  // namespace velmora::api
