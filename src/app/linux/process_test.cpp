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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/headless.h"
#include "app/headless_test_util.h"
#include "app/linux/raw_connection_test_util.h"
#include "app/local_server.h"
#include "config/active.h"
#include "config/app_settings.h"
#include "config/server.h"
#include "config/store.h"
#include "platform/sim/programs/netsh/firewall_state.h"
#include "platform/sim/sim_test_util.h"
#include "proxy/quic_block.h"
#include "proxy/system_proxy.h"
#include "testing/linux/runtime_folder.h"
#include "testing/status_matchers.h"
#include "testing/wait.h"
#include "winutil/autostart.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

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
    runtime_ = runtimeFolder_.path();
    env_ = {{"VELMORA_SIM_ROOT", root_.path()}, {"XDG_RUNTIME_DIR", runtime_}};
  }
  std::string lockPath() const {
    return runtime_ + "/velmora/" + std::string(kSingleInstanceId) + ".lock";
  }
  // The address the headless program prints, once it printed it.
  static std::string pageUrl(Program& program) { return HeadlessPageUrl(program.Output()); }

  platform::sim::TestRoot root_;
  ::velmora::testing::RuntimeFolder runtimeFolder_;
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
  // The log names the page without the token, which only the address line
  // printed at start carries.
  const std::string output = first.Output();
  const std::string token = HeadlessToken(pageUrl(first));
  ASSERT_FALSE(token.empty()) << output;
  const size_t shown = output.find("show window");
  const std::string line = output.substr(shown, output.find('\n', shown) - shown);
  EXPECT_EQ(line.find(token), std::string::npos) << line;
  EXPECT_EQ(output.find(token), output.rfind(token)) << output;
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

// The port in the program's printed address.
int portOf(const std::string& url) {
  const size_t colon = url.find(':', url.find("//"));
  return colon == std::string::npos ? -1 : std::atoi(url.c_str() + colon + 1);
}

int threadCount(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// Each request is judged by its head as it came, before any of its body: a
// body that is announced and never sent does not hold up the refusal, a head
// the HTTP library would read as allowed is refused, a method without a
// handler of its own and a long target are refused at once, and a request
// without a length has an empty body at once.
TEST_F(AppProcess, JudgesEachRequestByItsHeadBeforeItsBody) {
  Program program({}, env_);
  ASSERT_TRUE(::velmora::testing::WaitUntil([&] { return !pageUrl(program).empty(); }, kWait))
      << program.Output();
  const std::string url = pageUrl(program);
  const int port = portOf(url);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string token = std::string(kTokenHeader) + ": " + HeadlessToken(url) + "\r\n";
  auto ask = [&](const std::string& head) {
    RawConnection c(port);
    EXPECT_TRUE(c.connected());
    c.Send(head);
    return c.Reply();
  };
  struct Case {
    const char* name;
    std::string head;
    const char* replyStart;
  };
  const std::vector<Case> cases = {
      {"a body announced, no token",
       "POST /api/settings HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\n"
           "Content-Length: 1048576\r\n\r\n",
       "HTTP/1.1 403 "},
      {"a POST without a length", "POST /api/status HTTP/1.1\r\n" + host + token + "\r\n",
       "HTTP/1.1 200 "},
      {"a second Host after a bare LF",
       "GET /api/status HTTP/1.1\r\n" + host + token + "Host: evil.example\n\r\n", "HTTP/1.1 400 "},
      {"a foreign Origin after a bare LF",
       "GET /api/status HTTP/1.1\r\n" + host + token + "Origin: http://evil.example\n\r\n",
       "HTTP/1.1 400 "},
      {"a second, empty Host", "GET /api/status HTTP/1.1\r\n" + host + token + "Host:\r\n\r\n",
       "HTTP/1.1 403 "},
      // A method without a handler had its body read without bound.
      {"a method without a handler, chunked",
       "PRI / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 501 "},
      {"a page path's POST", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1000000\r\n\r\n",
       "HTTP/1.1 405 "},
      {"a long target", "GET /" + std::string(8000, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 414 "},
  };
  for (const Case& c : cases) {
    const std::string reply = ask(c.head);
    EXPECT_EQ(reply.rfind(c.replyStart, 0), 0u) << c.name << ":\n" << reply;
  }
  EXPECT_NE(ask(cases[1].head).find("\"service\":"), std::string::npos);

  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(kWait), 0) << program.Output();
}

// The connections opened to the listener on 127.0.0.1:`port` that it has not
// accepted yet (/proc/net/tcp), -1 when it is not found.
int acceptQueue(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  char local[32];
  std::getline(table, line);
  while (std::getline(table, line)) {
    unsigned state = 0, tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*d: %31s %*s %x %x:%x", local, &state, &tx, &rx) == 4 &&
        state == 0x0A && std::string(local) == "0100007F:" + fmt::format("{:04X}", port)) {
      return static_cast<int>(rx);
    }
  }
  return -1;
}

// A head that does not come in time ends its connection, even one that
// trickles in; and connections that send nothing hold at most the server's
// bound of threads: once its places are all held, a newer connection takes
// the place of the one that has sent nothing longest.
TEST_F(AppProcess, CutsSlowHeadsAndBoundsTheConnectionsItServes) {
  Program program({}, env_);
  ASSERT_TRUE(::velmora::testing::WaitUntil([&] { return !pageUrl(program).empty(); }, kWait))
      << program.Output();
  const int port = portOf(pageUrl(program));

  RawConnection dripping(port);
  ASSERT_TRUE(
      dripping.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: "));
  // One more byte of the head at each look: no single wait for a byte is long.
  ASSERT_TRUE(::velmora::testing::WaitUntil(
      [&] { return dripping.ClosedByPeer() || !dripping.Send("a"); }, kWait));

  const int before = threadCount(program.Pid());
  int most = before;
  std::vector<std::unique_ptr<RawConnection>> idle;
  while (idle.size() < 100) {
    idle.push_back(std::make_unique<RawConnection>(port, 3s));
    if (!idle.back()->connected()) break;
    // Once it is accepted, or once the program accepts no more.
    (void)::velmora::testing::WaitUntil([&] { return acceptQueue(port) == 0; }, 300ms);
    most = std::max(most, threadCount(program.Pid()));
  }
  EXPECT_GE(idle.size(), static_cast<size_t>(kMaxConnections));
  EXPECT_LE(most, before + kMaxConnections + 10) << idle.size() << " connections opened";
  idle.clear();

  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(kWait), 0) << program.Output();
}

// The connection autostart runs the stand-in core on the fixed ports.
class CorePortsHeadless : public AppProcess {
 protected:
  // The QUIC rules in the simulated firewall of the program.
  int quicRules() const {
    int n = 0;
    for (const auto& rule : platform::sim::firewall::LoadRules(root_.path())
                                .value_or(std::vector<platform::sim::firewall::Rule>{})) {
      n += rule.name == proxy::kQUICRuleName;
    }
    return n;
  }
};

// A quit signal, the terminal's hang-up among them, ends the run with the
// network clean-up: the system proxy does not stay on a program that is gone.
TEST_F(CorePortsHeadless, ServesWithTheTokenOnlyAndCleansUpOnEveryQuitSignal) {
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

  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE("signal " + std::to_string(signal));
    Program program({}, env_);
    ASSERT_TRUE(::velmora::testing::WaitUntil([&] { return !pageUrl(program).empty(); }, kWait))
        << program.Output();
    if (signal == SIGTERM) {
      ASSERT_NO_FATAL_FAILURE(ExpectServesWithTheTokenOnly(pageUrl(program)));
    }

    // The autostart connects as a switch-on does: the core runs, the system
    // proxy points at it and QUIC is blocked.
    ASSERT_TRUE(::velmora::testing::WaitUntil(
        [&] { return proxy::Get().enabled && accepts(22081) && quicRules() == 1; }, kWait))
        << program.Output();

    program.Signal(signal);
    EXPECT_EQ(program.Wait(kWait), 0) << program.Output();
    EXPECT_TRUE(program.OutputHas("network cleanup: finished in"));
    EXPECT_FALSE(proxy::Get().enabled);
    EXPECT_FALSE(accepts(22081));
    EXPECT_EQ(quicRules(), 0);
  }
}

}  // namespace
}  // namespace velmora::app
