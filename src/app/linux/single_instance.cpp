/*
 * Lets one instance run per user and id: an exclusive flock on a lock file decides who is first,
 * and a Unix socket beside it reaches the holder. Acquire takes the lock, then binds the socket
 * and starts a thread that runs serve; if the lock is taken, it sends "show" over the socket and
 * waits for "ok". Both ends check the peer's user before they exchange lines. The destructor wakes
 * the thread through a pipe, joins it and gives up the lock last.
 */
#include "app/linux/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "common/log.h"

namespace velmora::app::linux_shell {

namespace {

using namespace std::chrono_literals;

// How long a second start keeps trying to reach the first (which binds its
// socket right after it took the lock), and waits for its answer.
constexpr auto kHandOffLimit = 10s;
// Both ends use this limit. serve handles one connection at a time, so a silent client delays the
// next one by up to 5 s.
constexpr int kAnswerMillis = 5000;

// Reads errno, so no call that may change it can come between the failure and this.
Error errnoError(const std::string& what) {
  return Error(what + ": " + std::strerror(errno));
}

// The peer of a connected socket runs as this user.
bool peerIsUs(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  return cred.uid == geteuid();
}

// With mask 077, modes 0700 and 0600 pass, while 0750 fails because 050 remains.
bool ownerOnly(const struct stat& st) {
  return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Reads one short line (up to '\n') within `millis`; "" on failure.
std::string readLine(int fd, int millis) {
  std::string line;
  // One deadline covers the whole line, so a peer that sends byte by byte cannot extend it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  // The newline must come within 64 bytes, so the longest accepted line has 63 characters.
  while (line.size() < 64) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    if (n <= 0) return "";
    if (c == '\n') return line;
    line += c;
  }
  return "";
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
    // process. A short send continues with the rest.
    const ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL must fit too, hence >= and the copy of size + 1 bytes.
  if (path.size() >= sizeof address.sun_path) {
    return Fail("the single-instance socket path is too long: " + path);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// The second start: asks the instance at `path` to show its window.
Status askFirstToShow(const std::string& path) {
  Result<sockaddr_un> address = socketAddress(path);
  if (!address) return Fail(address.error());
  const auto until = std::chrono::steady_clock::now() + kHandOffLimit;
  for (;;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(errnoError("single-instance socket"));
    // Only a failed connect is retried, each time on a new socket; once connected, the first
    // result is final.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      Status answered = Ok();
      if (!peerIsUs(fd)) {
        answered = Fail("the running instance belongs to another user");
      } else if (!writeAll(fd, "show\n") || readLine(fd, kAnswerMillis) != "ok") {
        answered = Fail("the running instance did not answer");
      }
      close(fd);
      return answered;
    }
    // close may change errno, so the connect error is kept for the message.
    const int failure = errno;
    close(fd);
    if (std::chrono::steady_clock::now() >= until) {
      errno = failure;
      return Fail(errnoError("the running instance cannot be reached"));
    }
    // The first instance holds the lock but does not listen yet.
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace

Result<std::string> RuntimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset or relative variable falls back to a per-user name, such as /tmp/velmora-1000 for uid
  // 1000.
  std::string folder = runtime != nullptr && runtime[0] == '/'
                           ? std::string(runtime) + "/velmora"
                           : "/tmp/velmora-" + std::to_string(geteuid());
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(errnoError("runtime folder " + folder));
  }
  struct stat st{};
  // lstat does not follow a symbolic link, so a link planted under this name fails the folder
  // check.
  if (lstat(folder.c_str(), &st) != 0) return Fail(errnoError("runtime folder " + folder));
  if (!S_ISDIR(st.st_mode) || !ownerOnly(st)) {
    return Fail("the runtime folder " + folder + " is not a folder of this user only");
  }
  return folder;
}

// Success with a null pointer means the first instance answered and this start should end. onShow
// runs on the listener thread and must not destroy the instance, because the destructor joins that
// thread.
Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(const std::string& id,
                                                                std::function<void()> onShow) {
  Result<std::string> folder = RuntimeFolder();
  if (!folder) return Fail(folder.error());
  const std::string lockPath = *folder + "/" + id + ".lock";
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->onShow_ = std::move(onShow);
  self->socketPath_ = *folder + "/" + id + ".sock";

  self->lockFd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (self->lockFd_ < 0) return Fail(errnoError("single-instance lock " + lockPath));
  struct stat st{};
  if (fstat(self->lockFd_, &st) != 0 || !S_ISREG(st.st_mode) || !ownerOnly(st)) {
    return Fail("the single-instance lock " + lockPath + " is not a file of this user only");
  }
  // The kernel drops the lock when its holder dies, so a leftover lock file does not block a new
  // start.
  if (flock(self->lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Fail(errnoError("single-instance lock " + lockPath));
    if (Status asked = askFirstToShow(self->socketPath_); !asked) {
      return Fail("another instance runs", asked.error());
    }
    return std::unique_ptr<SingleInstance>();
  }

  // The lock is ours: a socket left by an earlier run is stale.
  unlink(self->socketPath_.c_str());
  Result<sockaddr_un> address = socketAddress(self->socketPath_);
  if (!address) return Fail(address.error());
  self->listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (self->listenFd_ < 0) return Fail(errnoError("single-instance socket"));
  // The umask applies to the whole process, so it is narrowed only around bind, which creates the
  // socket file.
  const mode_t old = umask(077);
  const int bound =
      bind(self->listenFd_, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  umask(old);
  if (bound != 0) return Fail(errnoError("single-instance socket " + self->socketPath_));
  if (chmod(self->socketPath_.c_str(), 0600) != 0 || listen(self->listenFd_, 8) != 0) {
    return Fail(errnoError("single-instance socket " + self->socketPath_));
  }
  if (pipe2(self->wakeFd_, O_CLOEXEC) != 0) return Fail(errnoError("single-instance pipe"));
  // Started last, once the descriptors and callback that serve reads are set. An earlier return
  // leaves listener_ null, and the destructor closes what was opened.
  self->listener_ = std::make_unique<std::thread>([raw = self.get()] { raw->serve(); });
  return self;
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is checked first, so shutdown wins over a waiting connection.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (peerIsUs(fd) && readLine(fd, kAnswerMillis) == "show") {
      try {
        if (onShow_) onShow_();
      } catch (...) {
        // An exception leaving the thread would terminate the program. The client still gets "ok".
        log::Line("second launch: showing the window failed");
      }
      (void)writeAll(fd, "ok\n");
    }
    close(fd);
  }
}

SingleInstance::~SingleInstance() {
  if (listener_) {
    const char wake = 1;
    (void)!write(wakeFd_[1], &wake, 1);
    listener_->join();
  }
  for (int fd : {wakeFd_[0], wakeFd_[1]}) {
    if (fd >= 0) close(fd);
  }
  // The socket file goes while the lock is still held; after release, this unlink could remove a
  // new instance's socket.
  if (listenFd_ >= 0) {
    close(listenFd_);
    unlink(socketPath_.c_str());
  }
  if (lockFd_ >= 0) close(lockFd_);  // releases the lock
}

}  // namespace velmora::app::linux_shell
