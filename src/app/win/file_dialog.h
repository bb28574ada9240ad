#pragma once

// The executable picker's dialog on Windows: the shell's open-file dialog
// (IFileOpenDialog), with the title and the one filter asked for. The process
// may quit while one is open: CloseFileDialogs ends it as cancelled, so that
// neither the request waiting for it nor the dialog outlives the program.

#include <cstddef>
#include <string>

#include "api/hooks.h"
#include "common/error.h"

namespace velmora::app::win_shell {

// Shows the dialog on a thread of its own and waits until it is closed: the
// chosen file's full path, "" when the user cancelled (or the process is
// quitting), an error when the dialog could not be shown. `owner` is the
// window it is shown over (the program's window, disabled meanwhile); without
// one it gets an invisible topmost owner of its own, so that it opens above
// other windows (the browser's window the page is in).
Result<std::string> OpenFile(const api::OpenFileDialog& settings, void* owner = nullptr);

// From now on OpenFile answers "" at once, and every dialog it shows is asked
// to close as cancelled. Returns how many are still open (a dialog being made
// is asked again by the next call): the caller calls again until none is.
size_t CloseFileDialogs();

namespace detail {
// Test-only: OpenFile shows dialogs again.
void ReopenFileDialogsForTest();
}  // namespace detail

}  // namespace velmora::app::win_shell
