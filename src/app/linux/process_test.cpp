// The built program run as a real process: helper modes, the single instance
// and the headless mode with its token and its exit on SIGTERM.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/headless.h"
#include "app/headless_test_util.h"
#include "config/active.h"
#include "config/app_settings.h"
#include "config/server.h"
#include "config/store.h"
#include "platform/sim/sim_test_util.h"
#include "proxy/system_proxy.h"
#include "testing/status_matchers.h"
#include "testing/wait.h"
#include "winutil/autostart.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 60s;

// One run of the built program with its own sim root and runtime folder and no
// display, its output collected from a pipe.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(out[1], 2);
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv;
      std::string path = VELMORA_APP_PATH;
      argv.push_back(path.data());
      std::vector<std::string> copies = args;
      for (std::string& a : copies) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      (void)Wait(kWait);
    }
    if (out_ >= 0) close(out_);
  }

  // The output so far.
  std::string Output() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      output_.append(buffer, static_cast<size_t>(n));
    }
    return output_;
  }
  bool OutputHas(const std::string& part) { return Output().find(part) != std::string::npos; }

  // The exit code, or -1 when it did not end within `limit`.
  int Wait(std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended = ::velmora::testing::WaitUntil(
        [&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return -1;
    exited_ = true;
    Output();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void Signal(int signal) { kill(pid_, signal); }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string output_;
};

class AppProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = root_.path() + "/run";
    std::filesystem::create_directories(runtime_);
    chmod(runtime_.c_str(), 0700);
    env_ = {{"VELMORA_SIM_ROOT", root_.path()}, {"XDG_RUNTIME_DIR", runtime_}};
  }
  std::string lockPath() const {
    return runtime_ + "/velmora/" + std::string(kSingleInstanceId) + ".lock";
  }
  // The address the headless program prints, once it printed it.
  static std::string pageUrl(Program& program) { return HeadlessPageUrl(program.Output()); }

  platform::sim::TestRoot root_;
  std::string runtime_;
  std::map<std::string, std::string> env_;
};

TEST_F(AppProcess, HelperModesNeverTakeTheLockAndEndWithTheirCode) {
  // The lock is held and nobody listens: a helper that reached the single
  // instance would wait for a hand-off that never comes and fail.
  std::filesystem::create_directories(runtime_ + "/velmora");
  chmod((runtime_ + "/velmora").c_str(), 0700);
  const int lock = open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);

  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const std::vector<Case> cases = {
      {{std::string(winutil::kAutostartHelperEnable)}, 1},  // not the installed program
      {{std::string(winutil::kAutostartHelperDisable)}, 0},
      {{"--velmora-private-autostart-v1=maybe"}, 2},
      {{"--velmora-update-helper", "not-a-pid"}, 0},
      {{"--corp-split-watchdog", "!!"}, 0},
  };
  for (const Case& c : cases) {
    Program helper(c.args, env_);
    EXPECT_EQ(helper.Wait(kWait), c.code) << c.args[0] << "\n" << helper.Output();
    EXPECT_FALSE(helper.OutputHas("already runs")) << c.args[0];
    EXPECT_FALSE(helper.OutputHas("network cleanup")) << c.args[0];
  }
  close(lock);
}

TEST_F(AppProcess, ASecondStartShowsTheFirstWindowAndEnds) {
  Program first({}, env_);
  ASSERT_TRUE(::velmora::testing::WaitUntil([&] { return !pageUrl(first).empty(); }, kWait))
      << first.Output();

  Program second({}, env_);
  EXPECT_EQ(second.Wait(kWait), 0) << second.Output();
  EXPECT_TRUE(second.OutputHas("already runs"));
  EXPECT_FALSE(second.OutputHas(std::string(kHeadlessAddressLine)));
  EXPECT_TRUE(::velmora::testing::WaitUntil([&] { return first.OutputHas("show window"); }, kWait));

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(kWait), 0) << first.Output();
}

// What the running process `pid` has mapped (/proc/<pid>/maps).
std::string mappedFiles(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  return std::string(std::istreambuf_iterator<char>(maps), {});
}

TEST_F(AppProcess, OnlyARunWithADisplayLoadsTheToolkit) {
  const std::filesystem::path window =
      std::filesystem::path(VELMORA_APP_PATH).parent_path() / "velmora-window";
  if (!std::filesystem::exists(window)) {
    GTEST_SKIP() << "built without GTK 3 and WebKitGTK: there is no window program";
  }
  {
    Program headless({}, env_);
    ASSERT_TRUE(::velmora::testing::WaitUntil([&] { return !pageUrl(headless).empty(); }, kWait))
        << headless.Output();
    EXPECT_EQ(mappedFiles(headless.Pid()).find("libgtk-3"), std::string::npos);
    headless.Signal(SIGTERM);
    EXPECT_EQ(headless.Wait(kWait), 0) << headless.Output();
  }
  // A display is named but nothing serves it: the window program takes over,
  // cannot open it, and runs without a window.
  std::map<std::string, std::string> env = env_;
  env["DISPLAY"] = ":4242";
  Program named({}, env);
  ASSERT_TRUE(::velmora::testing::WaitUntil([&] { return !pageUrl(named).empty(); }, kWait))
      << named.Output();
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(named.Pid()) + "/exe", ec)
                .filename(),
            "velmora-window");
  EXPECT_NE(mappedFiles(named.Pid()).find("libgtk-3"), std::string::npos);
  named.Signal(SIGTERM);
  EXPECT_EQ(named.Wait(kWait), 0) << named.Output();
}

bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// The connection autostart runs the stand-in core on the fixed ports.
class CorePortsHeadless : public AppProcess {};

TEST_F(CorePortsHeadless, ServesWithTheTokenOnlyAndCleansUpOnSIGTERM) {
  config::AppSettings settings;
  settings.autoconnect_proxy = true;
  settings.onboarding_done = true;
  ASSERT_OK(config::SaveJSON(config::kAppSettingsFile, settings));
  config::Server server;
  server.name = "Local";
  server.address = "127.0.0.1";
  server.port = 1080;
  server.protocol = "socks";
  ASSERT_OK(config::SaveServers({server}));
  ASSERT_OK(config::SetActiveIndex(0));

  Program program({}, env_);
  ASSERT_TRUE(::velmora::testing::WaitUntil([&] { return !pageUrl(program).empty(); }, kWait))
      << program.Output();
  ASSERT_NO_FATAL_FAILURE(ExpectServesWithTheTokenOnly(pageUrl(program)));

  // The autostart connects: the core runs and the system proxy points at it.
  ASSERT_TRUE(::velmora::testing::WaitUntil(
      [] { return proxy::Get().enabled && accepts(22081); }, kWait))
      << program.Output();

  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(kWait), 0) << program.Output();
  EXPECT_TRUE(program.OutputHas("network cleanup: finished in"));
  EXPECT_FALSE(proxy::Get().enabled);
  EXPECT_FALSE(accepts(22081));
}

}  // namespace
}  // namespace velmora::app
