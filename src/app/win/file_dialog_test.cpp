// The executable picker's dialog under wine: it opens with the title and the
// filter asked for, and a dismissed dialog answers the picker ok false
// without msg.

#include "app/win/file_dialog.h"

#include <windows.h>

#include <chrono>
#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/endpoints.h"
#include "api/hooks.h"
#include "app/win/window_test_util.h"
#include "common/json.h"
#include "testing/wait.h"

namespace velmora::app::win_shell {
namespace {

using namespace std::chrono_literals;
using ::velmora::testing::WaitUntil;

constexpr auto kDialogWait = 60s;

// The texts of the combo boxes inside `dialog` (the file-type list among them).
std::vector<std::wstring> comboTexts(HWND dialog) {
  std::vector<std::wstring> texts;
  EnumChildWindows(
      dialog,
      [](HWND child, LPARAM param) -> BOOL {
        wchar_t cls[32] = {};
        GetClassNameW(child, cls, 32);
        if (std::wstring_view(cls) != L"ComboBox") return TRUE;
        auto& out = *reinterpret_cast<std::vector<std::wstring>*>(param);
        const LRESULT count = SendMessageW(child, CB_GETCOUNT, 0, 0);
        for (LRESULT i = 0; i < count; ++i) {
          const LRESULT length = SendMessageW(child, CB_GETLBTEXTLEN, i, 0);
          if (length <= 0) continue;
          std::wstring text(static_cast<size_t>(length) + 1, L'\0');
          SendMessageW(child, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text.data()));
          text.resize(static_cast<size_t>(length));
          out.push_back(text);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&texts));
  return texts;
}

TEST(WinFileDialog, OpensWithTheTitleAndFilterAndADismissedDialogAnswersOkFalseWithoutMsg) {
  if (!WindowsCanBeMade()) GTEST_SKIP() << "wine has no display here: no dialog";
  api::ResetHooksForTest();
  detail::ReopenFileDialogsForTest();
  api::SetAppContext(api::AppContext{
      .openFile = [](const api::OpenFileDialog& settings) { return OpenFile(settings); }});
  const api::RequestHandler handler = api::Handler();
  std::future<api::Reply> reply = std::async(std::launch::async, [&] {
    return handler(api::Request{.method = "POST", .path = "/api/pick_exe"});
  });

  HWND dialog = nullptr;
  ASSERT_TRUE(WaitUntil(
      [&] { return (dialog = TopLevelWindow(GetCurrentProcessId(), L"", L"Выберите приложение")); },
      kDialogWait))
      << "no dialog titled as asked";
  std::vector<std::wstring> filters;
  EXPECT_TRUE(WaitUntil(
      [&] {
        filters = comboTexts(dialog);
        return !filters.empty();
      },
      kDialogWait));
  EXPECT_NE(std::find(filters.begin(), filters.end(), L"Программы (*.exe)"), filters.end());

  PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  if (reply.wait_for(kDialogWait) != std::future_status::ready) {
    // The reply's thread is still in the dialog: it cannot be left behind.
    FAIL() << "the dialog did not close on its cancel button";
  }
  const api::Reply answer = reply.get();
  EXPECT_EQ(json::Value::parse(answer.body), (json::Value{{"ok", false}})) << answer.body;
  api::ResetHooksForTest();
}

}  // namespace
}  // namespace velmora::app::win_shell
