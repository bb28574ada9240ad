/*
 * One object stands in for the whole shell layer: its constructor swaps a table of lambdas into
 * the global operations slot and its destructor puts the real table back, so only one may be alive
 * at a time. A test sets the public answer fields, runs the app code, then reads back the calls,
 * the log lines, the saved settings and the exit code. Nearly all state-changing operations pass
 * through one recording function, which notes the call, runs the test's hook for it and then looks
 * up a planned error.
 */
#pragma once

// Recording fakes of everything the shell calls below it: each call appends
// its name (with its arguments where they matter) to one list, and answers what
// the test set. The fake settings and corporate record live in memory.

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/shell_ops.h"
#include "common/log.h"
#include "corp/status.h"
#include "session/share_runtime.h"

namespace velmora::app::testing {

class FakeShell {
 public:
  // What the fakes answer; tests change them before the run.
  config::AppSettings settings;
  config::Corp corp;
  // The defaults make index 0 of 1 valid. Setting active to -1 or servers to 0 drives the app into
  // its "no active server" paths.
  int active = 0;
  int servers = 1;
  std::map<std::string, std::string> failing;  // call name -> error text
  bool assetsMatch = true;
  // A successful applyPrimary changes this to "active"; stopCore only records its call and leaves
  // the value as it is.
  std::string coreState = "inactive";
  std::vector<gateway::LanInfo> lanAnswers;  // one per readyLAN call; the last repeats
  gateway::Outcome forwarder{true, ""};
  std::vector<std::string> vpnStatuses;  // one per vpnStatusVerified call; the last repeats
  bool splitOn = false;
  bool effectiveRoutes = false;
  corp::Outcome dial{true, "подключено"};
  corp::Outcome activeRoutes{true, ""};
  corp::PlaneState plane;
  // Called inside a named call, after it is recorded (to cancel at a point).
  std::map<std::string, std::function<void()>> during;

  // The lambdas and the log sink capture this object's address, so it must outlive every thread
  // that may still call an operation or log.
  FakeShell() {
    detail::SetShellOpsForTest(table());
    log::SetSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      logLines_.emplace_back(line);
    });
  }
  // The app is reset while the fakes are still installed, so operations it calls through the table
  // on the way down do not reach the real system. The log sink goes last and still collects lines
  // written by the earlier steps.
  ~FakeShell() {
    detail::ResetAppForTest();
    detail::SetShellOpsForTest(detail::RealShellOps());
    session::detail::ResetShareRuntimeForTest();
    log::SetSinkForTest(nullptr);
  }

  // Returns a copy taken under the lock, so a test can search it while other threads go on
  // appending.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Compares the whole entry: "applyPrimary" does not match a recorded "applyPrimary 0".
  bool called(const std::string& name) {
    const auto all = calls();
    return std::find(all.begin(), all.end(), name) != all.end();
  }
  int count(const std::string& name) {
    const auto all = calls();
    return static_cast<int>(std::count(all.begin(), all.end(), name));
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(mu_);
    return logLines_;
  }
  bool logged(const std::string& part) {
    for (const std::string& line : logLines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // The saved settings as app_settings.json would hold them now.
  config::AppSettings saved() {
    std::lock_guard lock(mu_);
    return settings;
  }
  int exitCode() {
    std::lock_guard lock(mu_);
    return exitCode_;
  }

 private:
  // The lock is dropped while the hook runs, because the mutex is not recursive and a hook may
  // itself call calls() or another operation. The error is looked up after the hook, so a hook can
  // still make the very call it runs in fail.
  Status record(const std::string& name) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(name);
      if (auto found = during.find(name); found != during.end()) hook = found->second;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    if (auto found = failing.find(name); found != failing.end()) return Fail(found->second);
    return Ok();
  }
  // Removes the front answer only while another remains. With answers A and B, successive calls
  // give A, B, B and so on; an empty list gives the fallback each time.
  template <class T>
  T next(std::vector<T>& answers, T fallback) {
    std::lock_guard lock(mu_);
    if (answers.empty()) return fallback;
    T answer = answers.front();
    if (answers.size() > 1) answers.erase(answers.begin());
    return answer;
  }

  ShellOps table() {
    ShellOps o;
    o.initJobObject = [this] { return record("initJobObject"); };
    o.setUpdateServer = [this](const std::string&) { (void)record("setUpdateServer"); };
    o.ensureDirs = [this] { return record("ensureDirs"); };
    o.migrateAutostart = [this] { return record("migrateAutostart"); };
    o.cleanupLegacyCorpTask = [this] { return record("cleanupLegacyCorpTask"); };
    o.setSystemProxy = [this](bool on, const std::string& server) {
      return record(on ? "proxyOn " + server : "proxyOff");
    };
    o.unblockQUIC = [this] { return record("unblockQUIC"); };
    o.startQUICBlock = [this] { (void)record("startQUICBlock"); };
    o.disableLANShare = [this] { return record("disableLANShare"); };
    o.stopCore = [this] { return record("stopCore"); };
    o.removeTunBypass = [this] { return record("removeTunBypass"); };
    o.disableForwarder = [this] { (void)record("disableForwarder"); };
    o.extractAssets = [this] {
      (void)record("extractAssets");
      return assetsMatch;
    };
    o.startMonitor = [this] { (void)record("startMonitor"); };
    o.stopMonitor = [this] { (void)record("stopMonitor"); };
    o.appSettings = [this] {
      std::lock_guard lock(mu_);
      return settings;
    };
    // The change is laid onto the settings as they are once the call's hook
    // (another writer) has run.
    o.updateAppSettings = [this](const std::function<void(config::AppSettings&)>& change) {
      Status saved = record("updateAppSettings");
      // A planned failure skips the change entirely, so the settings stay as they were, as after a
      // failed write.
      if (saved) {
        std::lock_guard lock(mu_);
        change(settings);
      }
      return saved;
    };
    o.activeIndex = [this] { return active; };
    o.serverCount = [this] { return servers; };
    o.effectiveRouting = [] { return std::vector<json::Value>{}; };
    o.applyPrimary = [this](int index, const std::vector<json::Value>&) {
      Status applied = record("applyPrimary " + std::to_string(index));
      // Besides a key with the index, such as "applyPrimary 0", the bare name fails the call for
      // every index. It returns before the core state is set to "active".
      if (failing.count("applyPrimary")) return Status(Fail(failing["applyPrimary"]));
      if (applied) coreState = "active";
      return applied;
    };
    o.coreStatus = [this] { return coreState; };
    // Running is read from the call history: it turns true with the first recorded startGateway.
    o.gatewayRunning = [this] { return called("startGateway"); };
    o.forwarderRunning = [this] { return called("enableForwarder") && forwarder.ok; };
    o.readyLAN = [this] {
      (void)record("readyLAN");
      return next(lanAnswers, gateway::LanInfo{});
    };
    o.startGateway = [this](int, const std::vector<json::Value>&) {
      return record("startGateway");
    };
    o.stopGateway = [this] { (void)record("stopGateway"); };
    // Two entries are recorded per call: one with the port for tests that check it, and the bare
    // name, which forwarderRunning looks for.
    o.enableForwarder = [this](const std::string& port) {
      (void)record("enableForwarder " + port);
      (void)record("enableForwarder");
      return forwarder;
    };
    o.corpSettings = [this] {
      std::lock_guard lock(mu_);
      return corp;
    };
    o.vpnStatusVerified = [this](const std::string&) {
      (void)record("vpnStatus");
      return next(vpnStatuses, std::string(corp::kStatusDisconnected));
    };
    o.ensureTunBypass = [this](const config::Corp&) { return record("ensureTunBypass"); };
    o.stopSplitWatchdog = [this] { (void)record("stopSplitWatchdog"); };
    o.isSplitOn = [this](const std::string&) { return splitOn; };
    o.hasEffectiveRoutes = [this](const config::Corp&) { return effectiveRoutes; };
    o.setFullTunnelChecked = [this](const config::Corp&) { return record("setFullTunnel"); };
    o.vpnConnect = [this](const config::Corp&) {
      (void)record("vpnConnect");
      return dial;
    };
    o.refreshCorpDiscoveryForStartup = [this](const config::Corp& c) {
      (void)record("refreshCorpDiscovery");
      return CorpDiscoveryRefresh{false, "", c};
    };
    o.ensureActiveRoutes = [this](const config::Corp&) {
      (void)record("ensureActiveRoutes");
      return activeRoutes;
    };
    o.activePlane = [this](const config::Corp&) {
      (void)record("activePlane");
      return plane;
    };
    o.startCorpBridge = [this](const std::string& source) {
      return record("startCorpBridge " + source);
    };
    o.stopCorpBridge = [this] { (void)record("stopCorpBridge"); };
    o.stopIPRefresh = [this] { (void)record("stopIPRefresh"); };
    // Unlike a real exit, this returns to its caller, so code after the call still runs in a test.
    o.exitProcess = [this](int code) {
      (void)record("exitProcess");
      std::lock_guard lock(mu_);
      exitCode_ = code;
    };
    return o;
  }

  // Guards every member the fakes read and write from the shell's threads.
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> logLines_;
  // Stays -1 until exitProcess is called, which tells "never exited" from an exit with code 0.
  int exitCode_ = -1;
};

}  // namespace velmora::app::testing
