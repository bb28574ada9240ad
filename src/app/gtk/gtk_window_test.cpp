// The GTK window under Xvfb: the window's size, the page from the custom
// scheme, a screenshot, and /api/status answered through the scheme; and the
// window program quit while it starts. Skipped, saying why, where Xvfb or a
// display is missing.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "api/endpoints.h"
#include "app/app.h"
#include "app/gtk/gtk_window.h"
#include "platform/sim/sim_test_util.h"
#include "testing/linux/runtime_folder.h"
#include "testing/wait.h"

namespace velmora::app::gtk {
namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";

// A child starts with the signals that the window blocks for its own waiter
// (a test that ran the window blocked them) unblocked again.
// A child forked from this process, which has GTK's and WebKit's threads, only
// opens, duplicates and executes: another thread may have held the allocator's
// or the environment's lock at the fork, and the child would wait on it
// forever. What it needs is made before the fork.
void unblockSignals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// An X server of its own on a free display; its number, or -1.
struct Xvfb {
  pid_t pid = -1;
  int display = -1;
  Xvfb() {
    int ready[2];
    if (access(kXvfb, X_OK) != 0 || pipe(ready) != 0) return;
    const std::string fd = std::to_string(ready[1]);
    pid = fork();
    if (pid == 0) {
      unblockSignals();
      close(ready[0]);
      // -noreset: the server resets whenever its last client leaves, which
      // here is between two runs of the window program; a start-up that
      // connected during such a reset waited for an answer that never came.
      execl(kXvfb, kXvfb, "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten",
            "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    std::string number;
    char c = 0;
    while (read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    close(ready[0]);
    if (!number.empty()) display = std::stoi(number);
  }
  ~Xvfb() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

struct Seen {
  int width = 0, height = 0;
  std::string uri;
  std::string title;
  std::string status;
  bool screenshot = false;
};

TEST(GtkWindow, OpensAtItsSizeWithThePageFromTheSchemeAndAnswersTheApi) {
  Xvfb x;
  if (x.display < 0) GTEST_SKIP() << "Xvfb is not installed (" << kXvfb << "): no window test";
  setenv("DISPLAY", (":" + std::to_string(x.display)).c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  platform::sim::TestRoot root;
  ::velmora::testing::RuntimeFolder runtimeFolder;
  const std::string& runtime = runtimeFolder.path();
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  if (!DisplayAvailable()) GTEST_SKIP() << "GTK cannot open the Xvfb display";

  const char* artifacts = std::getenv("VELMORA_GTK_ARTIFACTS");
  const std::string shotDir = artifacts != nullptr ? artifacts : root.path();
  std::filesystem::create_directories(shotDir);
  const std::string shot = shotDir + "/window.png";
  std::filesystem::remove(shot);

  App app;
  WindowOptions options = windowOptions(app, api::Handler());
  WindowContextPtr context;
  bool startupDone = false;
  options.startup = [&](WindowContextPtr c) {
    context = c;
    startupDone = true;
  };
  options.shutdown = [](WindowContextPtr) {};
  Seen seen;
  bool pageBeforeStartup = false;

  detail::SetPageLoadedHookForTest([&](void* window, void* view) {
    pageBeforeStartup = !startupDone;
    gtk_window_get_size(GTK_WINDOW(window), &seen.width, &seen.height);
    seen.uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
    // /api/status as the page asks for it, then a screenshot, then quit.
    webkit_web_view_call_async_javascript_function(
        WEBKIT_WEB_VIEW(view), "const r = await fetch('/api/status'); return await r.text();", -1,
        nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* state = static_cast<std::pair<Seen*, std::string>*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (value != nullptr) {
            char* text = jsc_value_to_string(value);
            state->first->status = text;
            g_free(text);
            g_object_unref(value);
          } else if (error != nullptr) {
            state->first->status = std::string("error: ") + error->message;
            g_error_free(error);
          }
          webkit_web_view_get_snapshot(
              WEBKIT_WEB_VIEW(source), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
              nullptr,
              [](GObject* view, GAsyncResult* shotResult, gpointer data) {
                auto* state = static_cast<std::pair<Seen*, std::string>*>(data);
                cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(
                    WEBKIT_WEB_VIEW(view), shotResult, nullptr);
                if (surface != nullptr) {
                  state->first->screenshot =
                      cairo_surface_write_to_png(surface, state->second.c_str()) ==
                      CAIRO_STATUS_SUCCESS;
                  cairo_surface_destroy(surface);
                }
                delete state;
                gtk_main_quit();
              },
              data);
        },
        new std::pair<Seen*, std::string>(&seen, shot));
  });

  ASSERT_TRUE(gtk::Run(options).has_value());
  detail::SetPageLoadedHookForTest(nullptr);

  EXPECT_FALSE(pageBeforeStartup);
  EXPECT_EQ(seen.width, 1100);
  EXPECT_EQ(seen.height, 760);
  EXPECT_EQ(seen.uri, "velmora://app/index.html");
  EXPECT_NE(seen.status.find("\"service\":"), std::string::npos) << seen.status;
  EXPECT_TRUE(seen.screenshot);
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);
}

// The window program, run with `env` added, its output written to `output`.
pid_t startWindowProgram(const std::vector<std::string>& env, const std::string& output) {
  // This process's environment with `env` in the place of what it names.
  std::vector<std::string> entries = env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& added : env) replaced = replaced || added.starts_with(name);
    if (!replaced) entries.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = VELMORA_WINDOW_PATH;
  char* argv[] = {program.data(), nullptr};
  const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return -1;

  const pid_t pid = fork();
  if (pid == 0) {
    unblockSignals();
    dup2(out, 1);
    dup2(out, 2);
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  close(out);
  return pid;
}

// What a start-up that never made its mark had done and where its threads
// stood: the sim root's files, and the stacks of the program and of the X
// server where gdb is there (a start-up has been seen waiting for the server's
// answer to its connection).
std::string stuckStartUp(pid_t pid, pid_t server, const std::string& root) {
  namespace fs = std::filesystem;
  std::string text = "the sim root holds:\n";
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    text += "  " + fs::relative(it->path(), root, ec).string() + "\n";
  }
  // The processes of earlier runs that are still there (the web view's own
  // processes among them) are other clients of the same server.
  if (FILE* ps = popen("ps -eo pid,ppid,stat,etime,args | grep -i -e webkit -e velmora 2>&1", "r")) {
    text += "processes:\n";
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, ps)) > 0) text.append(buffer, n);
    pclose(ps);
  }
  if (access("/usr/bin/gdb", X_OK) != 0) return text + "(no gdb for the program's stacks)\n";
  for (const pid_t stuck : {pid, server}) {
    const std::string command =
        "/usr/bin/gdb -batch -nx -p " + std::to_string(stuck) + " -ex 'thread apply all bt' 2>&1";
    if (FILE* gdb = popen(command.c_str(), "r")) {
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, gdb)) > 0) text.append(buffer, n);
      pclose(gdb);
    }
  }
  return text;
}

// A quit that comes while the start-up still runs ends the GTK loop before the
// start-up has loaded the page: what the start-up and the requests still
// running then hand to the GTK thread must be dropped, never run on their own
// threads (which aborted inside WebKit). Each run is quit at a later point of
// its start-up, told by what the start-up has left in the sim root.
TEST(GtkWindowProgram, QuitDuringStartUpCleansUpAndEndsWithCodeZero) {
  using namespace std::chrono_literals;
  Xvfb x;
  if (x.display < 0) GTEST_SKIP() << "Xvfb is not installed (" << kXvfb << "): no window test";
  setenv("DISPLAY", (":" + std::to_string(x.display)).c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  if (!DisplayAvailable()) GTEST_SKIP() << "GTK cannot open the Xvfb display";

  // In the order the start-up makes them: the data folder, the firewall
  // clean-up, then the carried files one by one.
  const std::vector<std::string> marks = {
      "ProgramData/Velmora", "sim-state/firewall.lock", "ProgramData/Velmora/bin/xray.exe",
      "ProgramData/Velmora/bin/geosite.dat", "ProgramData/Velmora/bin/npcap-installer.exe"};
  for (int run = 0; run < 20; ++run) {
    const std::string& mark = marks[run % marks.size()];
    SCOPED_TRACE("run " + std::to_string(run) + ", quit once " + mark + " is there");
    platform::sim::TestRoot root;
    ::velmora::testing::RuntimeFolder runtimeFolder;
    const std::string& runtime = runtimeFolder.path();
    const std::string output = root.path() + "/output.txt";
    const pid_t pid = startWindowProgram(
        {"VELMORA_SIM_ROOT=" + root.path(), "XDG_RUNTIME_DIR=" + runtime}, output);
    ASSERT_GT(pid, 0);
    const bool marked = ::velmora::testing::WaitUntil(
        [&] { return std::filesystem::exists(root.path() + "/" + mark); }, 60s);
    const std::string stuck = marked ? "" : stuckStartUp(pid, x.pid, root.path());
    kill(pid, SIGTERM);
    int status = 0;
    const bool ended =
        ::velmora::testing::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    std::ifstream in(output);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(marked) << log << stuck;
    ASSERT_TRUE(ended) << log;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                : "exit code " + std::to_string(WEXITSTATUS(status)))
        << "\n"
        << log;
    EXPECT_NE(log.find("network cleanup: finished in"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace velmora::app::gtk
