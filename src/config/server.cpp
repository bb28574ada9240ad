#include "config/server.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/crypto.h"
#include "common/text.h"
#include "config/secrets.h"
#include "config/store.h"
#include "platform/files.h"

namespace velmora::config {
namespace {

// Guards nothing in memory: held by whoever loads, changes and saves the
// profile list (see LockServerList).
std::mutex serverListMu;

// What a decoded list was read from: the file, its write count and its size.
struct ViewKey {
  std::string path;
  uint64_t writes = 0;
  int64_t size = -1;  // -1: no file
  bool operator==(const ViewKey&) const = default;
};

// Guards the shared list below and its key; a leaf lock.
std::mutex serversViewMu;
std::shared_ptr<const std::vector<Server>> serversView;
ViewKey serversViewKey;

// Held by the one reader that decodes the list again, so that readers arriving
// meanwhile wait for its result instead of decoding it once each.
std::mutex serversViewReloadMu;

std::shared_ptr<const std::vector<Server>> viewFor(const ViewKey& key) {
  std::lock_guard lock(serversViewMu);
  return serversView && serversViewKey == key ? serversView : nullptr;
}

std::string trimLower(std::string_view s) {
  return text::ToLower(text::TrimSpace(s));
}

// Length-prefixed, so that text moving from one field to its neighbour changes
// the identity.
void appendField(std::string& out, std::string_view value) {
  out += std::to_string(value.size());
  out += ':';
  out += value;
}

// Runs `work(first, last)` over [0, count) in contiguous chunks on several threads
// when the list is long: data protection costs microseconds per secret, and a
// list of thousands of profiles holds tens of thousands of them. Returns the
// failure of the lowest chunk that failed, so the first failing profile in list
// order is the one reported.
template <class Work>
Status forEachChunk(size_t count, Work work) {
  constexpr size_t kMinPerThread = 256;
  const size_t threads = std::clamp<size_t>(count / kMinPerThread, 1,
                                            std::max(1u, std::thread::hardware_concurrency()));
  if (threads == 1) return work(0, count);
  std::vector<Status> results(threads);
  {
    std::vector<std::jthread> workers;
    workers.reserve(threads);
    for (size_t t = 0; t < threads; ++t) {
      const size_t first = count * t / threads, last = count * (t + 1) / threads;
      workers.emplace_back([&results, &work, t, first, last] { results[t] = work(first, last); });
    }
  }
  for (Status& r : results) {
    if (!r) return r;
  }
  return Ok();
}

// The secret fields of a record, each with the stored form kept for it.
std::array<std::pair<std::string*, std::string*>, 4> secretFields(Server& s) {
  return {{{&s.uuid, &s.kept.uuid},
           {&s.username, &s.kept.username},
           {&s.password, &s.kept.password},
           {&s.quic_key, &s.kept.quic_key}}};
}

}  // namespace

Result<std::vector<Server>> LoadServers() {
  std::vector<Server> servers;
  if (auto loaded = LoadJSON(kServersFile, servers); !loaded) return Fail(loaded.error());
  (void)forEachChunk(servers.size(), [&servers](size_t first, size_t last) -> Status {
    for (size_t i = first; i < last; ++i) {
      for (auto [field, kept] : secretFields(servers[i])) UnprotectField(*field, *kept);
    }
    return Ok();
  });
  return servers;
}

std::shared_ptr<const std::vector<Server>> ServersView() {
  // The key is taken before the file is read: a write in between leaves a
  // newer list under an older key, which the next reader reads again.
  ViewKey key{Path(kServersFile), WriteCount(kServersFile)};
  if (auto info = platform::StatPath(key.path)) key.size = static_cast<int64_t>(info->size);
  if (auto view = viewFor(key)) return view;
  std::lock_guard reload(serversViewReloadMu);
  if (auto view = viewFor(key)) return view;
  auto view = std::make_shared<const std::vector<Server>>(GetServers());
  std::lock_guard lock(serversViewMu);
  serversView = view;
  serversViewKey = std::move(key);
  return view;
}

std::unique_lock<std::mutex> LockServerList() {
  return std::unique_lock(serverListMu);
}

std::vector<Server> GetServers() {
  auto servers = LoadServers();
  if (!servers) return {};
  return std::move(*servers);
}

Status SaveServers(const std::vector<Server>& servers) {
  if (servers.empty()) {
    // An empty list is stored as null, which reads back as an empty list.
    return SaveJSON(kServersFile, std::optional<std::vector<Server>>());
  }
  std::vector<Server> stored = servers;
  auto protectedAll = forEachChunk(stored.size(), [&stored](size_t first, size_t last) -> Status {
    for (size_t i = first; i < last; ++i) {
      for (auto [field, kept] : secretFields(stored[i])) {
        if (auto p = ProtectField(*field, *kept); !p) return p;
      }
    }
    return Ok();
  });
  if (!protectedAll) return protectedAll;
  return SaveJSON(kServersFile, stored);
}

Result<size_t> StoredServersSize(const std::vector<Server>& servers) {
  if (servers.empty()) {
    auto bytes = json::EncodeIndent(std::optional<std::vector<Server>>());
    if (!bytes) return Fail(bytes.error());
    return bytes->size();
  }
  // The protected length of every plain length met so far: each length is
  // protected once, with a dummy text; the real secrets are protected only by
  // the save itself.
  std::unordered_map<size_t, size_t> protectedLength;
  const auto standIn = [&](std::string& field, const std::string& kept) -> Status {
    if (field.empty()) {
      field = kept;
      return Ok();
    }
    auto known = protectedLength.find(field.size());
    if (known == protectedLength.end()) {
      auto sample = ProtectSecret(std::string(field.size(), 'x'));
      if (!sample) return Fail(sample.error());
      known = protectedLength.emplace(field.size(), sample->size()).first;
    }
    crypto::SecureZero(field);
    // Protected values are the prefix and Base64 text, which JSON writes as it stands.
    field.assign(kSecretPrefix);
    field.resize(std::max(known->second, field.size()), 'A');
    return Ok();
  };
  std::vector<Server> stored = servers;
  for (Server& s : stored) {
    for (auto [field, kept] : secretFields(s)) {
      if (auto p = standIn(*field, *kept); !p) return Fail(p.error());
    }
  }
  auto bytes = json::EncodeIndent(stored);
  if (!bytes) return Fail(bytes.error());
  return bytes->size();
}

std::string ServerStableID(const Server& s) {
  std::string protocol = trimLower(s.protocol);
  if (protocol.empty()) protocol = "vless";

  std::string data;
  data.reserve(256);
  appendField(data, protocol);
  appendField(data, trimLower(s.address));
  appendField(data, std::to_string(s.port));
  appendField(data, s.uuid);
  appendField(data, s.username);
  appendField(data, s.password);
  appendField(data, trimLower(s.method));
  appendField(data, s.encryption);
  appendField(data, std::to_string(s.alter_id));
  appendField(data, trimLower(s.type));
  appendField(data, trimLower(s.security));
  appendField(data, trimLower(s.sni));
  appendField(data, s.fp);
  appendField(data, text::Join(s.alpn, ","));
  appendField(data, s.allow_insecure ? "true" : "false");
  appendField(data, s.host);
  appendField(data, s.path);
  appendField(data, s.service_name);
  appendField(data, s.authority);
  appendField(data, s.header_type);
  appendField(data, s.mode);
  appendField(data, s.seed);
  appendField(data, s.quic_security);
  appendField(data, s.quic_key);
  appendField(data, s.pbk);
  appendField(data, s.sid);
  appendField(data, s.spx);
  appendField(data, s.flow);
  std::string id = crypto::Sha256Hex(data);
  // The text held secrets in the clear.
  crypto::SecureZero(data);
  return id;
}

}  // namespace velmora::config
