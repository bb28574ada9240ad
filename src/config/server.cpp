#include "config/server.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/crypto.h"
#include "common/log.h"
#include "common/text.h"
#include "config/secrets.h"
#include "config/store.h"
#include "platform/files.h"

namespace velmora::config {
namespace {

// Guards nothing in memory: held by whoever loads, changes and saves the
// profile list (see LockServerList).
std::mutex serverListMu;

// What a decoded list was read from: the file and its version.
struct ViewKey {
  std::string path;
  FileVersion version;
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

// The secret fields of a record, each with the stored form kept for it.
std::array<std::pair<std::string*, std::string*>, 4> secretFields(Server& s) {
  return {{{&s.uuid, &s.kept.uuid},
           {&s.username, &s.kept.username},
           {&s.password, &s.kept.password},
           {&s.quic_key, &s.kept.quic_key}}};
}

// Overwrites whatever plain secrets a working copy still holds.
void wipeSecrets(Server& s) {
  for (auto [field, kept] : secretFields(s)) crypto::SecureZero(*field);
}

// The stored form of one record on its own: `stored`, a copy of the record,
// with its secret fields replaced by `standIn(field, kept)`, encoded. A
// failure wipes the plain secrets the copy still holds.
template <class StandIn>
Result<std::string> encodeStoredInPlace(Server& stored, StandIn standIn) {
  for (auto [field, kept] : secretFields(stored)) {
    if (auto p = standIn(*field, *kept); !p) {
      wipeSecrets(stored);
      return Fail(p.error());
    }
  }
  return json::EncodeIndent(stored);
}
// The same with `scratch` made the copy of `s`, reusing the room it has from
// earlier records.
template <class StandIn>
Result<std::string> encodeStored(const Server& s, Server& scratch, StandIn standIn) {
  scratch = s;
  return encodeStoredInPlace(scratch, standIn);
}

// Inside the stored list a record starts on a new line two spaces in (after a
// comma unless it comes first), and every line of it is indented two spaces
// more than on its own; the list is these between "[" and "\n]". Records are
// encoded one at a time, so that a long list is never copied whole.
constexpr std::string_view kListOpen = "[", kListClose = "\n]";
// The list's own bytes, besides the records as sizeInList counts them: the
// brackets, less the comma that the first record goes without.
constexpr size_t kListFrame = kListOpen.size() + kListClose.size() - 1;

size_t sizeInList(std::string_view alone) {
  return alone.size() + 2 * static_cast<size_t>(std::count(alone.begin(), alone.end(), '\n')) + 4;
}

void appendInList(std::string& list, std::string_view alone, bool first) {
  list += first ? "\n  " : ",\n  ";
  for (size_t lf; (lf = alone.find('\n')) != std::string_view::npos;) {
    list += alone.substr(0, lf + 1);
    list += "  ";
    alone.remove_prefix(lf + 1);
  }
  list += alone;
}

// The empty list is stored as null, which reads back as an empty list.
Result<std::string> emptyList() {
  return json::EncodeIndent(std::optional<std::vector<Server>>());
}

// Puts a text of `length` characters in the place of `field`'s plain secret
// (kept forms stand for fields left empty); protected values are the prefix
// and Base64 text, which JSON writes as it stands.
void replaceSecret(std::string& field, const std::string& kept, size_t length) {
  if (field.empty()) {
    field = kept;
    return;
  }
  crypto::SecureZero(field);
  field.assign(kSecretPrefix);
  field.resize(std::max(length, field.size()), 'A');
}

}  // namespace

Result<std::vector<Server>> LoadServers() {
  std::vector<Server> servers;
  if (auto loaded = LoadJSON(kServersFile, servers); !loaded) return Fail(loaded.error());
  for (Server& s : servers) {
    for (auto [field, kept] : secretFields(s)) UnprotectField(*field, *kept);
  }
  return servers;
}

std::shared_ptr<const std::vector<Server>> ServersView() {
  // The key is taken before the file is read: a write in between leaves a
  // newer list under an older key, which the next reader reads again.
  ViewKey key{Path(kServersFile), Version(kServersFile)};
  if (auto view = viewFor(key)) return view;
  std::lock_guard reload(serversViewReloadMu);
  if (auto view = viewFor(key)) return view;
  auto view = std::make_shared<const std::vector<Server>>(GetServers());
  std::lock_guard lock(serversViewMu);
  serversView = view;
  serversViewKey = std::move(key);
  return view;
}

void ServerListLock::unlock() {
  shared_.reset();
  if (local_.owns_lock()) local_.unlock();
}

ServerListLock LockServerList() {
  std::unique_lock local(serverListMu);
  auto shared = LockDataFile(kServersLockFile);
  if (!shared) {
    log::Printf("server list: no lock across processes ({}): {}", kServersLockFile,
                shared.error().message());
    return ServerListLock(std::move(local), std::nullopt);
  }
  return ServerListLock(std::move(local), std::move(*shared));
}

std::vector<Server> GetServers() {
  auto servers = LoadServers();
  if (!servers) return {};
  return std::move(*servers);
}

Status SaveServers(const std::vector<Server>& servers) {
  return SaveServers(servers, {});
}

Status SaveServers(const std::vector<Server>& servers, const std::vector<Server>& more) {
  const size_t count = servers.size() + more.size();
  if (count == 0) {
    auto bytes = emptyList();
    if (!bytes) return Fail(bytes.error());
    return SaveBytes(kServersFile, *bytes);
  }
  // One thread does it all: protecting a secret takes about a microsecond, and
  // threads started for a list cost more in memory first touched and in locks
  // than they save.
  Server scratch;
  std::string list;
  for (size_t i = 0; i < count; ++i) {
    const Server& s = i < servers.size() ? servers[i] : more[i - servers.size()];
    auto record = encodeStored(s, scratch, ProtectField);
    if (!record) return Fail(record.error());
    if (i == 0) {
      // Room for every record as large as the first and a half again: the
      // list grows once at most, and room never written costs no memory.
      list.reserve(kListFrame + count * sizeInList(*record) * 3 / 2);
      list += kListOpen;
    }
    appendInList(list, *record, i == 0);
  }
  list += kListClose;
  return SaveBytes(kServersFile, list);
}

Result<size_t> StoredServersSize(const std::vector<Server>& servers) {
  return StoredServersSize(servers, {});
}

Result<size_t> StoredServersSize(const std::vector<Server>& servers,
                                 const std::vector<Server>& more) {
  if (servers.empty() && more.empty()) {
    auto bytes = emptyList();
    if (!bytes) return Fail(bytes.error());
    return bytes->size();
  }
  // The protected length of every plain length met so far: each length is
  // protected once, with a dummy text; the real secrets are protected only by
  // the save itself.
  std::unordered_map<size_t, size_t> protectedLength;
  const auto standIn = [&](std::string& field, const std::string& kept) -> Status {
    auto known = protectedLength.find(field.size());
    if (!field.empty() && known == protectedLength.end()) {
      auto sample = ProtectSecret(std::string(field.size(), 'x'));
      if (!sample) return Fail(sample.error());
      known = protectedLength.emplace(field.size(), sample->size()).first;
    }
    replaceSecret(field, kept, field.empty() ? 0 : known->second);
    return Ok();
  };
  size_t total = kListFrame;
  Server scratch;
  for (const std::vector<Server>* part : {&servers, &more}) {
    for (const Server& s : *part) {
      auto record = encodeStored(s, scratch, standIn);
      if (!record) return Fail(record.error());
      total += sizeInList(*record);
    }
  }
  return total;
}

size_t StoredServerSizeAtLeast(Server server) {
  // A protected value is the prefix and the Base64 text of a blob at least as
  // long as the plain text.
  const auto standIn = [](std::string& field, const std::string& kept) -> Status {
    replaceSecret(field, kept, kSecretPrefix.size() + (field.size() + 2) / 3 * 4);
    return Ok();
  };
  auto record = encodeStoredInPlace(server, standIn);
  return record ? sizeInList(*record) : 0;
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
