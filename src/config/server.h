#pragma once

// Server profiles: servers.json holds them as one ordered list, addressed by
// position from 0.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "platform/files.h"

namespace velmora::config {

inline constexpr std::string_view kServersFile = "servers.json";
// The lock file of the data folder that holds the profile list's
// read-modify-write against other processes (LockServerList).
inline constexpr std::string_view kServersLockFile = "servers.json.lock";

// Stored forms of secret fields that could not be unprotected when the record was
// read (the plain field then reads as empty). A save writes them back for fields
// still empty, so saving an unchanged record never erases a stored credential.
// Not part of the JSON form.
struct KeptSecrets {
  std::string uuid, username, password, quic_key;
  bool operator==(const KeptSecrets&) const = default;
};

struct Server {
  std::string name;
  std::string address;
  int port = 0;
  std::string protocol;
  std::string uuid;      // secret
  std::string username;  // secret
  std::string password;  // secret
  std::string method;
  std::string encryption;
  int alter_id = 0;
  std::string type;
  std::string security;
  std::string sni;
  std::string fp;
  std::vector<std::string> alpn;
  bool allow_insecure = false;
  std::string host;
  std::string path;
  std::string service_name;
  std::string authority;
  std::string header_type;
  std::string mode;
  std::string seed;
  std::string quic_security;
  std::string quic_key;  // secret
  std::string pbk;
  std::string sid;
  std::string spx;
  std::string flow;
  std::string cc;
  std::string flag;

  KeptSecrets kept;

  bool operator==(const Server&) const = default;
};

VELMORA_JSON(Server, F("name", &Server::name), F("address", &Server::address),
             F("port", &Server::port), Opt("protocol", &Server::protocol),
             Opt("uuid", &Server::uuid), Opt("username", &Server::username),
             Opt("password", &Server::password), Opt("method", &Server::method),
             Opt("encryption", &Server::encryption), Opt("alter_id", &Server::alter_id),
             Opt("type", &Server::type), Opt("security", &Server::security),
             Opt("sni", &Server::sni), Opt("fp", &Server::fp), Opt("alpn", &Server::alpn),
             Opt("allow_insecure", &Server::allow_insecure), Opt("host", &Server::host),
             Opt("path", &Server::path), Opt("service_name", &Server::service_name),
             Opt("authority", &Server::authority), Opt("header_type", &Server::header_type),
             Opt("mode", &Server::mode), Opt("seed", &Server::seed),
             Opt("quic_security", &Server::quic_security), Opt("quic_key", &Server::quic_key),
             Opt("pbk", &Server::pbk), Opt("sid", &Server::sid), Opt("spx", &Server::spx),
             Opt("flow", &Server::flow), Opt("cc", &Server::cc), Opt("flag", &Server::flag))

// The profiles with secrets unprotected; empty when servers.json cannot be read.
// For display and lookups only.
std::vector<Server> GetServers();
// The profiles, or the load error. Every read-modify-write of the list uses this,
// so that an unreadable file is never overwritten with a shorter list.
Result<std::vector<Server>> LoadServers();
// The profiles as GetServers reads them, shared and never changed. The list is
// decoded again only when servers.json has changed since the last read: written
// through the store by this process, or of another size, time or identity
// (another process's save, which gives the file a time of its own, included).
// For replies that are polled often:
// decoding and unprotecting thousands of profiles on every poll would cost
// far more than the reply itself. Callers that change the list use LoadServers.
std::shared_ptr<const std::vector<Server>> ServersView();
// What LockServerList holds: this process's lock of the profile list and with
// it the lock file (kServersLockFile) that holds the list against every other
// process on the data folder. Move-only; released when destroyed or unlocked.
class [[nodiscard]] ServerListLock {
 public:
  ServerListLock(ServerListLock&&) noexcept = default;
  ServerListLock& operator=(ServerListLock&&) noexcept = default;
  ServerListLock(const ServerListLock&) = delete;
  ServerListLock& operator=(const ServerListLock&) = delete;
  ~ServerListLock() { unlock(); }

  // Releases the other processes first, then this process's threads.
  void unlock();
  bool owns_lock() const { return local_.owns_lock(); }

 private:
  friend ServerListLock LockServerList();
  ServerListLock(std::unique_lock<std::mutex> local, std::optional<platform::FileLock> shared)
      : local_(std::move(local)), shared_(std::move(shared)) {}
  std::unique_lock<std::mutex> local_;
  std::optional<platform::FileLock> shared_;
};

// Serialises every read-modify-write of the profile list, among this process's
// threads and against other processes on the same data folder (each signed-in
// user runs an instance): an import, a deletion with its renumbering of
// active.json and the reserve pool, and any other step that loads the list,
// changes it and saves it. Hold the lock from LoadServers to the last save of
// the sequence, so that two such steps never save over each other (a deleted
// profile coming back, an index naming another profile, a paste lost). Single
// reads and writes need no lock. Taken after the network-change mutex, never
// before it; no download or other wait for the network runs under it. When the
// lock file cannot be had (the data folder cannot be made), this process's
// lock alone is held and the failure logged.
[[nodiscard]] ServerListLock LockServerList();
// Protects the secrets on a copy and writes servers.json (an empty list as null).
Status SaveServers(const std::vector<Server>& servers);
// SaveServers of `servers` followed by `more`, without joining the two: an
// import that appends thousands of profiles to thousands would otherwise move
// every stored one into a list allocated afresh.
Status SaveServers(const std::vector<Server>& servers, const std::vector<Server>& more);
// The exact size in bytes of the servers.json that SaveServers would write for
// `servers`, so that a list too large to load again can be refused before it is
// saved. A protected value's length depends only on the length of the plain
// text, so each length is protected once, with a dummy text, and no real secret
// is protected here.
Result<size_t> StoredServersSize(const std::vector<Server>& servers);
// The same for `servers` followed by `more`.
Result<size_t> StoredServersSize(const std::vector<Server>& servers,
                                 const std::vector<Server>& more);
// A lower bound of the bytes `server` adds to servers.json, found without
// protecting anything (each secret counts as short as its protected form can
// be), so that a list sure to be too large can be refused while it grows: a
// list takes at least 2 bytes plus this for each of its profiles.
size_t StoredServerSizeAtLeast(Server server);

// 64 lower-case hexadecimal digits identifying a profile by its connection fields
// (name, cc and flag excluded).
std::string ServerStableID(const Server& server);

}  // namespace velmora::config
