#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "platform/paths.h"
#include "platform/sim/sim.h"

// The simulated current-user registry. The state file holds, per simulated
// user, an object of keys (by path, spelled as first created) whose members are
// the key's values, each {"type": "REG_SZ" | "REG_DWORD", "data": ...}:
//
//   {"users": {"alice": {"Software\\Microsoft\\...\\Internet Settings":
//       {"ProxyEnable": {"type": "REG_DWORD", "data": 1}}}}}
//
// A key exists when it is stored or is the parent of a stored key. Every change
// is a read-modify-write of the whole file under an in-process mutex and an
// advisory lock on registry.lock, so that other processes of the simulation
// that touch the registry never lose an update. Reads take neither lock: the
// file is only ever replaced in one step, so a read sees it whole, and a read
// never waits for a change being written to the disk.

namespace velmora::platform {
namespace {

using nlohmann::json;

constexpr const char* kRegSz = "REG_SZ";
constexpr const char* kRegDword = "REG_DWORD";

// The keys a fresh Windows account already has.
constexpr const char* kDefaultKeys[] = {
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
    "Software\\Microsoft\\Windows\\CurrentVersion\\Run",
};

// Serialises the read-modify-write sequences of the state file between the
// threads of this process (the file lock does so between processes).
std::mutex g_registryMu;

std::atomic<intptr_t> g_nextHandle{1};

Error notFound() {
  return Error("The system cannot find the file specified.",
               std::make_error_code(std::errc::no_such_file_or_directory));
}

Error accessDenied() {
  return Error("Access is denied.", std::make_error_code(std::errc::permission_denied));
}

Error wrongType() {
  return Error("unexpected key value type", std::make_error_code(std::errc::invalid_argument));
}

Error invalidHandle() {
  return Error("The handle is invalid.", std::make_error_code(std::errc::bad_file_descriptor));
}

// The path's elements without empty ones, joined with single backslashes.
std::string normalizeKeyPath(std::string_view path) {
  std::string out;
  for (const std::string& part : text::Split(path, "\\")) {
    if (part.empty()) continue;
    if (!out.empty()) out += '\\';
    out += part;
  }
  return out;
}

// Checks the operation's injected fault, then the one for the value alone.
Status checkFaults(std::string_view operation, std::string_view valueName) {
  if (auto fault = sim::CheckFault(operation); !fault) return fault;
  return sim::CheckFault(std::string(operation) + " " + std::string(valueName));
}

// The state file, locked for the life of the object (in-process mutex plus an
// advisory file lock for other processes) when it is opened for a change.
class LockedState {
 public:
  static Result<LockedState> Open() { return load(true); }
  // The state as it is now, for reading only: no lock is taken, and save()
  // must not be called.
  static Result<LockedState> Snapshot() { return load(false); }

 private:
  static Result<LockedState> load(bool forChange) {
    LockedState s;
    if (forChange) s.guard_ = std::unique_lock(g_registryMu);
    auto dir = sim::StateDir();
    if (!dir) return Fail(dir.error());
    s.path_ = JoinPath({*dir, "registry.json"});
    if (forChange) {
      const std::string lockPath = JoinPath({*dir, "registry.lock"});
      s.fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (s.fd_ < 0) return Fail(sim::ErrnoError("open", lockPath, errno));
      while (::flock(s.fd_, LOCK_EX) != 0) {
        if (errno != EINTR) return Fail(sim::ErrnoError("lock", lockPath, errno));
      }
    }
    auto text = sim::ReadStateFile(s.path_);
    if (!text) return Fail(text.error());
    if (text->empty()) {
      s.doc_ = json::object();
    } else {
      s.doc_ = json::parse(*text, nullptr, false);
      if (!s.doc_.is_object()) return Fail("registry state " + s.path_ + " is not a JSON object");
    }
    if (!s.doc_.contains("users") || !s.doc_["users"].is_object()) s.doc_["users"] = json::object();
    return s;
  }

 public:
  LockedState() = default;
  LockedState(LockedState&& other) noexcept
      : guard_(std::move(other.guard_)),
        path_(std::move(other.path_)),
        fd_(std::exchange(other.fd_, -1)),
        doc_(std::move(other.doc_)) {}
  LockedState& operator=(LockedState&&) = delete;
  ~LockedState() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the file lock
  }

  // The current user's keys; a user seen for the first time gets the default keys.
  json& userKeys() {
    json& users = doc_["users"];
    const std::string user = sim::CurrentUser();
    if (!users.contains(user) || !users[user].is_object()) {
      json keys = json::object();
      for (const char* k : kDefaultKeys) keys[k] = json::object();
      users[user] = std::move(keys);
    }
    return users[user];
  }

  // Texts that are not valid UTF-8 are stored with U+FFFD in place of the bad bytes.
  Status save() {
    return sim::WriteStateFile(path_, doc_.dump(2, ' ', false, json::error_handler_t::replace));
  }

 private:
  std::unique_lock<std::mutex> guard_;
  std::string path_;
  int fd_ = -1;
  json doc_;
};

// The stored key of that path (ignoring case), or null.
json* findKey(json& keys, std::string_view path) {
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    if (text::EqualFold(it.key(), path) && it.value().is_object()) return &it.value();
  }
  return nullptr;
}

bool keyExists(json& keys, const std::string& path) {
  if (path.empty() || findKey(keys, path) != nullptr) return true;
  const std::string prefix = text::FoldCase(path) + '\\';
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    if (text::FoldCase(it.key()).starts_with(prefix)) return true;
  }
  return false;
}

// The stored value's member name (ignoring case), or "" when there is none.
std::string findValueName(const json& key, std::string_view name) {
  for (auto it = key.begin(); it != key.end(); ++it) {
    if (text::EqualFold(it.key(), name)) return it.key();
  }
  return "";
}

Status checkKey(const RegistryKey& key, uint32_t need) {
  if (!key.Valid()) return Fail(invalidHandle());
  if ((key.access() & need) != need) return Fail(accessDenied());
  return Ok();
}

// The value as stored, or the error for a missing key or value.
Result<json> storedValue(const RegistryKey& key, std::string_view name) {
  auto state = LockedState::Snapshot();
  if (!state) return Fail(state.error());
  // A key that exists only as the parent of stored keys holds no values.
  json* k = findKey(state->userKeys(), key.path());
  if (k == nullptr) return Fail(notFound());
  const std::string stored = findValueName(*k, name);
  if (stored.empty()) return Fail(notFound());
  return (*k)[stored];
}

Status storeValue(const RegistryKey& key, std::string_view name, json value) {
  auto state = LockedState::Open();
  if (!state) return Fail(state.error());
  json& keys = state->userKeys();
  json* k = findKey(keys, key.path());
  if (k == nullptr) {
    if (!keyExists(keys, key.path())) return Fail(notFound());
    keys[key.path()] = json::object();
    k = &keys[key.path()];
  }
  std::string stored = findValueName(*k, name);
  if (stored.empty()) stored = std::string(name);
  (*k)[stored] = std::move(value);
  return state->save();
}

Result<std::string> openKey(std::string_view path, bool create) {
  const std::string normalized = normalizeKeyPath(path);
  auto state = create ? LockedState::Open() : LockedState::Snapshot();
  if (!state) return Fail(state.error());
  json& keys = state->userKeys();
  if (!keyExists(keys, normalized)) {
    if (!create) return Fail(notFound());
    keys[normalized] = json::object();
    if (auto ok = state->save(); !ok) return Fail(ok.error());
  }
  return normalized;
}

}  // namespace

// The simulation keeps nothing per open key.
void RegistryKey::close() {
  handle_ = 0;
}

Result<RegistryKey> OpenCurrentUserKey(std::string_view path, uint32_t access) {
  if (auto fault = sim::CheckFault("OpenCurrentUserKey"); !fault) return Fail(fault.error());
  auto normalized = openKey(path, false);
  if (!normalized) return Fail(normalized.error());
  return RegistryKey(g_nextHandle++, *std::move(normalized), access);
}

Result<RegistryKey> CreateCurrentUserKey(std::string_view path, uint32_t access) {
  if (auto fault = sim::CheckFault("CreateCurrentUserKey"); !fault) return Fail(fault.error());
  auto normalized = openKey(path, true);
  if (!normalized) return Fail(normalized.error());
  return RegistryKey(g_nextHandle++, *std::move(normalized), access);
}

Result<std::string> QueryStringValue(const RegistryKey& key, std::string_view name) {
  if (auto fault = checkFaults("QueryStringValue", name); !fault) return Fail(fault.error());
  if (auto ok = checkKey(key, kKeyQueryValue); !ok) return Fail(ok.error());
  auto value = storedValue(key, name);
  if (!value) return Fail(value.error());
  if (value->value("type", "") != kRegSz || !(*value)["data"].is_string()) {
    return Fail(wrongType());
  }
  return (*value)["data"].get<std::string>();
}

Result<uint32_t> QueryDwordValue(const RegistryKey& key, std::string_view name) {
  if (auto fault = checkFaults("QueryDwordValue", name); !fault) return Fail(fault.error());
  if (auto ok = checkKey(key, kKeyQueryValue); !ok) return Fail(ok.error());
  auto value = storedValue(key, name);
  if (!value) return Fail(value.error());
  const json& data = (*value)["data"];
  if (value->value("type", "") != kRegDword || !data.is_number_unsigned() ||
      data.get<uint64_t>() > UINT32_MAX) {
    return Fail(wrongType());
  }
  return static_cast<uint32_t>(data.get<uint64_t>());
}

Status SetStringValue(const RegistryKey& key, std::string_view name, std::string_view value) {
  if (auto fault = checkFaults("SetStringValue", name); !fault) return fault;
  if (auto ok = checkKey(key, kKeySetValue); !ok) return ok;
  return storeValue(key, name, json{{"type", kRegSz}, {"data", std::string(value)}});
}

Status SetDwordValue(const RegistryKey& key, std::string_view name, uint32_t value) {
  if (auto fault = checkFaults("SetDwordValue", name); !fault) return fault;
  if (auto ok = checkKey(key, kKeySetValue); !ok) return ok;
  return storeValue(key, name, json{{"type", kRegDword}, {"data", value}});
}

Status DeleteValue(const RegistryKey& key, std::string_view name) {
  if (auto fault = checkFaults("DeleteValue", name); !fault) return fault;
  if (auto ok = checkKey(key, kKeySetValue); !ok) return ok;
  auto state = LockedState::Open();
  if (!state) return Fail(state.error());
  json* k = findKey(state->userKeys(), key.path());
  if (k == nullptr) return Fail(notFound());
  const std::string stored = findValueName(*k, name);
  if (stored.empty()) return Fail(notFound());
  k->erase(stored);
  return state->save();
}

}  // namespace velmora::platform
