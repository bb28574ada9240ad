#include "platform/data_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "common/crypto.h"
#include "platform/paths.h"
#include "platform/sim/sim.h"

// Data protection in the simulation: every simulated user has a random 256-bit
// key in <root>/sim-state/dpapi/<user>.key (owner-only), made on first use.
// A blob is kMagic followed by an AES-256-GCM sealing of the plain text under
// that key (nonce, cipher text, tag), so another user's key refuses it and any
// change to it is detected.

namespace velmora::platform {
namespace {

constexpr std::string_view kMagic = "VDP1";
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

std::mutex g_keyMu;
// Guarded by g_keyMu: the key last used, its user and the sim state generation
// it was read under (a new root or user reads it again). The mutex also
// serialises the creation of key files between threads.
std::string g_keyUser;
uint64_t g_keyGeneration = 0;
std::string g_key;

// A user name must be one plain path element to name a key file.
bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Status ensureOwnerOnlyFolder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(sim::ErrnoError("mkdir", dir, errno));
  }
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(sim::ErrnoError("chmod", dir, errno));
  return Ok();
}

// Reads an existing key file; std::errc::no_such_file_or_directory when missing.
Result<std::string> readKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(sim::ErrnoError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(sim::ErrnoError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize)) {
    ::close(fd);
    return Fail("data protection key " + path + " is damaged");
  }
  if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return Fail("data protection key " + path + " is not owner-only");
  }
  std::string key(kKeySize, '\0');
  size_t got = 0;
  while (got < kKeySize) {
    ssize_t n = ::read(fd, key.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      crypto::SecureZero(key);
      return Fail(sim::ErrnoError("read", path, err));
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return key;
}

// Writes a fresh key to a temporary file and links it into place, which never
// replaces a key another process made meanwhile; the caller then reads the file.
Status createKeyFile(const std::string& dir, const std::string& path) {
  auto key = crypto::RandomBytes(kKeySize);
  if (!key) return Fail("data protection key", key.error());
  static std::atomic<uint64_t> counter{0};
  const std::string temp = JoinPath({dir, fmt::format(".{}.{}.{}.tmp", BaseName(path), ::getpid(),
                                                     ++counter)});
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    crypto::SecureZero(*key);
    return Fail(sim::ErrnoError("open", temp, errno));
  }
  Status status = Ok();
  std::string_view rest = *key;
  if (::fchmod(fd, 0600) != 0) status = Fail(sim::ErrnoError("chmod", temp, errno));
  while (status && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      status = Fail(sim::ErrnoError("write", temp, n < 0 ? errno : EIO));
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  crypto::SecureZero(*key);
  if (status && ::fsync(fd) != 0) status = Fail(sim::ErrnoError("sync", temp, errno));
  if (::close(fd) != 0 && status) status = Fail(sim::ErrnoError("close", temp, errno));
  if (status && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    status = Fail(sim::ErrnoError("link " + temp, path, errno));
  }
  ::unlink(temp.c_str());
  return status;
}

// The current user's key, read from its file (made when the user has none
// yet) under g_keyMu.
Result<std::string> readCurrentKey(uint64_t generation) {
  const std::string user = sim::CurrentUser();
  if (!isPlainName(user)) return Fail("data protection: invalid user name \"" + user + "\"");

  std::lock_guard lock(g_keyMu);
  if (generation == g_keyGeneration && user == g_keyUser && !g_key.empty()) return g_key;
  const std::string path = JoinPath({sim::Root(), "sim-state", "dpapi", user + ".key"});
  auto stateDir = sim::StateDir();
  if (!stateDir) return Fail(stateDir.error());
  const std::string dir = JoinPath({*stateDir, "dpapi"});
  if (auto folder = ensureOwnerOnlyFolder(dir); !folder) return Fail(folder.error());
  auto key = readKeyFile(path);
  if (!key && key.error().Is(std::errc::no_such_file_or_directory)) {
    if (auto created = createKeyFile(dir, path); !created) return Fail(created.error());
    key = readKeyFile(path);
  }
  if (!key) return Fail(key.error());
  crypto::SecureZero(g_key);
  g_key = *key;
  g_keyUser = user;
  g_keyGeneration = generation;
  return key;
}

// This thread's copy of the current user's key and the generation it was read
// under, so that protecting one secret after another takes no lock for the key
// and copies it not once per secret. Wiped when replaced and when the thread
// ends.
struct ThreadKey {
  uint64_t generation = 0;
  std::string key;
  ~ThreadKey() { crypto::SecureZero(key); }
};

// The current user's key, valid until this thread asks again.
Result<std::string_view> currentKey() {
  thread_local ThreadKey cached;
  // The generation is read first: a root changed after it only forces a re-read.
  const uint64_t generation = sim::StateGeneration();
  if (generation == cached.generation && !cached.key.empty()) return std::string_view(cached.key);
  auto key = readCurrentKey(generation);
  crypto::SecureZero(cached.key);
  cached.generation = 0;
  if (!key) return Fail(key.error());
  cached.key = std::move(*key);
  cached.generation = generation;
  return std::string_view(cached.key);
}

Error invalidData(std::string reason) {
  return Error("unprotect data: " + reason, std::make_error_code(std::errc::invalid_argument));
}

}  // namespace

Result<std::string> ProtectForCurrentUser(std::string_view plain) {
  if (auto fault = sim::CheckFault("ProtectForCurrentUser"); !fault) return Fail(fault.error());
  auto key = currentKey();
  if (!key) return Fail("protect data", key.error());
  auto sealed = crypto::AesGcmSeal(*key, plain);
  if (!sealed) return Fail("protect data", sealed.error());
  std::string blob;
  blob.reserve(kMagic.size() + sealed->size());
  blob += kMagic;
  blob += *sealed;
  return blob;
}

Result<std::string> UnprotectForCurrentUser(std::string_view blob) {
  if (auto fault = sim::CheckFault("UnprotectForCurrentUser"); !fault) return Fail(fault.error());
  if (blob.size() < kMagic.size() + kNonceSize + kTagSize || !blob.starts_with(kMagic)) {
    return Fail(invalidData("not a protected data blob"));
  }
  auto key = currentKey();
  if (!key) return Fail("unprotect data", key.error());
  auto plain = crypto::AesGcmOpen(*key, blob.substr(kMagic.size()));
  if (!plain) {
    return Fail(invalidData("the data was changed or was protected for another user"));
  }
  return plain;
}

}  // namespace velmora::platform
