#pragma once

// Test fixture of the corporate VPN: a fresh sim root with the stand-in tools
// installed, the status caches emptied, and the real clock restored after each
// test. The simulated corporate network starts as a machine on a home LAN
// ("Ethernet", interface 12, default route through 192.168.1.1) with no VPN.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "corp/plane_cache.h"
#include "corp/status.h"
#include "platform/sim/corp_network.h"
#include "platform/sim/sim_test_util.h"
#include "platform/sim/standins.h"
#include "testing/linux/file_anew.h"
#include "winutil/process.h"

namespace velmora::corp {

namespace corpnet = platform::sim::corpnet;

class CorpVpnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::sim::InstallStandInsForRoot(root_.path()));
    detail::ResetStatusCachesForTest();
    invalidatePlaneState("");
  }
  void TearDown() override {
    clock::UseRealForTest();
    detail::ResetStatusCachesForTest();
    invalidatePlaneState("");
  }

  // A profile of the user's phone book with its server.
  static corpnet::Profile profile(std::string name, std::string server = "vpn.corp.example") {
    corpnet::Profile p;
    p.name = std::move(name);
    p.server = std::move(server);
    return p;
  }
  static void addProfile(corpnet::Profile p) { ASSERT_TRUE(corpnet::AddProfileForTest(std::move(p))); }
  static void connect(std::string_view name) { ASSERT_TRUE(corpnet::ConnectForTest(name)); }
  static corpnet::Network network() {
    auto net = corpnet::LoadForTest();
    EXPECT_TRUE(net) << net.error().message();
    return net ? *net : corpnet::Network{};
  }

  // The interface a connected profile runs on, 0 when none.
  static uint32_t interfaceOf(std::string_view profileName) {
    corpnet::Network net = network();
    const corpnet::Connection* conn = corpnet::FindConnection(net, profileName);
    return conn != nullptr ? conn->interface_index : 0;
  }

  // Puts a shell script with `body` in place of a tool below System32, to act
  // out what the real tool does in cases its stand-in never shows. Written
  // anew and renamed over: the stand-in may be a link to the built program.
  static void replaceTool(std::initializer_list<std::string_view> path, const std::string& body) {
    auto program = winutil::System32Program(path);
    ASSERT_TRUE(program);
    const Status put = ::velmora::testing::PutScriptAnew(*program, body);
    ASSERT_TRUE(put) << put.error().message();
  }

  // A file's whole content ("" when it cannot be read), and a file written
  // whole with its folders.
  static std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void writeBytes(const std::string& path, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string hostsPath() const { return corpnet::HostsPath(root_.path()); }

  // Runs `call` on a thread of its own while the fake clock moves on by `step`
  // every few real milliseconds, until it returns: for waits whose length
  // matters but whose real time would slow the suite.
  static void runWhileTimePasses(const std::function<void()>& call,
                                 clock::Duration step = std::chrono::seconds(1)) {
    clock::UseFakeForTest(1'700'000'000, false);
    std::atomic<bool> done{false};
    std::thread worker([&] {
      call();
      done = true;
    });
    while (!done) {
      clock::AdvanceFakeForTest(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    worker.join();
  }

  platform::sim::TestRoot root_;
};

}  // namespace velmora::corp
