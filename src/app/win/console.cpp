#include "app/win/console.h"

#include <windows.h>

#include <atomic>
#include <cstdio>

namespace velmora::app::win_shell {

namespace {

std::atomic<bool> attached = false;

bool leadsNowhere(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  return handle == nullptr || handle == INVALID_HANDLE_VALUE ||
         GetFileType(handle) == FILE_TYPE_UNKNOWN;
}

}  // namespace

void AttachParentConsole() {
  const bool out = leadsNowhere(STD_OUTPUT_HANDLE);
  const bool err = leadsNowhere(STD_ERROR_HANDLE);
  if (!out && !err) return;  // a pipe or a file of the parent's
  if (attached || !AttachConsole(ATTACH_PARENT_PROCESS)) return;
  attached = true;
  // The C runtime's streams were opened on the missing handles at start.
  if (out) (void)std::freopen("CONOUT$", "w", stdout);
  if (err) (void)std::freopen("CONOUT$", "w", stderr);
}

void DetachParentConsole() {
  if (!attached.exchange(false)) return;
  std::fflush(stdout);
  std::fflush(stderr);
  FreeConsole();
}

}  // namespace velmora::app::win_shell
