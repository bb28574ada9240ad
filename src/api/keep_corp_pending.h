#pragma once

// TEMPORARY until the corp-keeping switch lands: the two declarations the
// corporate endpoints use, with stand-in definitions. Removed at that merge.

#include "common/error.h"

namespace velmora::api {

Status rebuildActiveFullKeepingCorpLocked();
void cancelCorpTransitionRecovery();

}  // namespace velmora::api
