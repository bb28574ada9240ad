#include "config/active.h"

#include "config/store.h"

namespace velmora::config {

int GetActiveIndex() {
  int index = -1;
  (void)LoadJSON(kActiveFile, index);
  return index;
}

Status SetActiveIndex(int index) {
  return SaveJSON(kActiveFile, index);
}

}  // namespace velmora::config
