/*
 * Supplies a rebuild that returns success and a cancel with no effect.
 */
#include "api/keep_corp_pending.h"

namespace velmora::api {

Status rebuildActiveFullKeepingCorpLocked() {
  return Ok();
}

void cancelCorpTransitionRecovery() {}

}  // namespace velmora::api
