/*
 * Hands a verified installer from the running program to a second copy of the same executable, and
 * does that copy's work. On the first side RunInstaller checks the file and its digest, then
 * passes its own process id and creation time through encodeUpdateHelperArgs. On the other side
 * RunHelperFromArgs parses that list and calls runUpdateHelper, which confirms the parent, waits
 * for it to end, checks the installer again and starts it. A failed check returns early, so the
 * start is reached only after the checks before it have passed. The one piece of shared state is
 * the wait limit set by tests.
 */
#include "updater/helper.h"

#include <atomic>
#include <charconv>
#include <utility>

#include "common/text.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/process_identity.h"
#include "updater/download.h"
#include "updater/installer_check.h"
#include "updater/version.h"

namespace velmora::updater {
namespace {

// The test's wait limit in milliseconds; 0 when unset.
std::atomic<int64_t> testWaitLimitMs{0};

// A decimal number of the given type, digits only, not 0.
template <class T>
std::optional<T> positiveDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A number too large for T comes back as an error and is not wrapped: as uint32_t, "4294967295"
  // passes and "4294967296" does not. Trailing characters and zero are refused too.
  if (ec != std::errc() || ptr != s.data() + s.size() || value == 0) return std::nullopt;
  return value;
}

bool isExecutableName(std::string_view path) {
  // Only the last path component counts here, so a Velmora.exe in any folder passes;
  // validateHelperImagePaths compares the whole paths as well.
  return text::EqualFold(platform::BaseName(path), kExecutableName);
}

Result<uint64_t> processCreationTimeFromHandle(const platform::ProcessHandle& process) {
  return process.CreationTime();
}

Result<uint64_t> processCreationTime(uint32_t pid) {
  Result<platform::ProcessHandle> process = platform::ProcessHandle::Open(pid);
  if (!process) return Fail(std::move(process.error()));
  return processCreationTimeFromHandle(*process);
}

Result<std::string> processImagePath(const platform::ProcessHandle& process) {
  Result<std::string> path = process.ImagePath();
  if (!path) return Fail(std::move(path.error()));
  if (path->empty()) return Fail("Windows вернул пустой путь процесса");
  return path;
}

Result<platform::FileIdentity> executableFileIdentity(const std::string& path) {
  return platform::FileIdentityOf(path);
}

// Opens the installer so that nobody can write, rename or delete it while it is
// checked and started, as the very file of the updates folder (no link followed).
Result<platform::HeldFile> openInstallerReadLocked(const std::string& path) {
  // A std::string can hold a NUL in the middle, where an API taking C strings would end the path
  // and so name another file.
  if (path.empty() || path.find('\0') != std::string::npos) {
    return Fail("некорректный путь установщика");
  }
  Result<platform::HeldFile> file =
      openInstallerInFolder(path, UpdateInstallerDir(), platform::HeldFile::Sharing::kReadOnly,
                            "не удалось заблокировать установщик для проверки");
  if (!file) return Fail(std::move(file.error()));
  if (!file->valid()) return Fail("не удалось открыть установщик");
  // Asks the open file and not the path, so the answer concerns the same file that is hashed
  // later.
  Result<platform::FileInfo> info = file->Stat();
  if (!info || !info->regular || info->size == 0) {
    return Fail("установщик обновления не является обычным файлом");
  }
  return file;
}

std::chrono::milliseconds parentWaitLimit() {
  // Zero and negative values both select the normal limit; a test value of 200 gives 200 ms.
  const int64_t test = testWaitLimitMs.load();
  return test > 0 ? std::chrono::milliseconds(test) : kParentWaitLimit;
}

}  // namespace

std::vector<std::string> encodeUpdateHelperArgs(uint32_t pid, uint64_t creationTime,
                                                std::string_view installerPath,
                                                std::string_view sha256) {
  // The executable's own path is not included, so the flag is item 0 here but args[1] in
  // parseUpdateHelperArgs, which reads a whole command line.
  return {std::string(kUpdateHelperFlag), std::to_string(pid), std::to_string(creationTime),
          std::string(installerPath), text::ToLower(sha256)};
}

std::optional<Result<UpdateHelperArgs>> parseUpdateHelperArgs(const std::vector<std::string>& args,
                                                              std::string_view installerFolder) {
  // The outer optional tells whether the mode was asked for, the inner Result whether its
  // arguments hold. A list with the flag but only five items is therefore an error and not
  // nullopt, which keeps it from passing for an ordinary start.
  if (args.size() < 2 || args[1] != kUpdateHelperFlag) return std::nullopt;
  if (args.size() != 6) return Fail("некорректные аргументы helper обновления");
  UpdateHelperArgs out;
  const auto pid = positiveDecimal<uint32_t>(args[2]);
  if (!pid) return Fail("некорректный PID родительского процесса");
  const auto creationTime = positiveDecimal<uint64_t>(args[3]);
  if (!creationTime) return Fail("некорректное время создания родительского процесса");
  Result<std::string> path = validateUpdateInstallerPath(args[4], installerFolder);
  if (!path) return Fail(std::move(path.error()));
  if (!validSHA256(args[5])) return Fail("некорректная SHA-256 сумма обновления");
  out.parentPid = *pid;
  out.parentCreationTime = *creationTime;
  out.installerPath = std::move(*path);
  out.sha256 = args[5];
  return out;
}

Status validateHelperImagePaths(std::string_view ownPath, std::string_view parentPath) {
  if (ownPath.empty()) return Fail("не удалось подтвердить путь helper обновления");
  if (parentPath.empty()) return Fail("не удалось подтвердить путь родительского Velmora");
  const std::string own = platform::AbsPath(ownPath);
  const std::string parent = platform::AbsPath(parentPath);
  // The name is tested besides the equality, so two equal paths to Other.exe are still refused.
  if (!isExecutableName(own) || !isExecutableName(parent) || !text::EqualFold(own, parent)) {
    return Fail("helper запущен не тем экземпляром Velmora.exe");
  }
  return Ok();
}

Status RunInstaller(std::string_view installerPath, std::string_view sha256) {
  Result<std::string> path = validateUpdateInstallerPath(installerPath, UpdateInstallerDir());
  if (!path) return Fail(std::move(path.error()));
  if (!validSHA256(sha256)) return Fail("некорректная SHA-256 сумма обновления");
  // Refuses a bad installer while the program is still running. The second copy repeats the check,
  // because the file could change between the two.
  if (auto verified = verifyInstallerPath(*path, UpdateInstallerDir(), sha256); !verified) {
    return verified;
  }

  Result<std::string> exe = platform::ExecutablePath();
  if (!exe) return Fail("не удалось определить Velmora.exe", std::move(exe.error()));
  const std::string ownExe = platform::AbsPath(*exe);
  if (!isExecutableName(ownExe)) return Fail("helper обновления разрешён только из Velmora.exe");
  // The creation time goes along with the id so that the second copy can tell this process from a
  // later one with the same id.
  Result<uint64_t> created = processCreationTime(platform::CurrentProcessId());
  if (!created) {
    return Fail("не удалось привязать helper к процессу Velmora", std::move(created.error()));
  }
  const std::vector<std::string> args =
      encodeUpdateHelperArgs(platform::CurrentProcessId(), *created, *path, sha256);
  if (auto started = platform::StartDetachedProcess(ownExe, args); !started) {
    return Fail("не удалось запустить защищённый helper обновления", std::move(started.error()));
  }
  return Ok();
}

bool RunHelperFromArgs(const std::vector<std::string>& args) {
  std::optional<Result<UpdateHelperArgs>> parsed =
      parseUpdateHelperArgs(args, UpdateInstallerDir());
  if (!parsed) return false;
  // Refused arguments still answer true: the flag was present, so the caller must end the process
  // and not go on as a normal start.
  if (!*parsed) return true;
  Result<std::string> exe = platform::ExecutablePath();
  if (!exe || !isExecutableName(platform::AbsPath(*exe))) return true;
  (void)runUpdateHelper(**parsed);
  return true;
}

Status runUpdateHelper(const UpdateHelperArgs& args) {
  // A process waiting for itself could not end before the limit ran out, so this is refused before
  // any handle is opened.
  if (args.parentPid == platform::CurrentProcessId()) {
    return Fail("helper не может ожидать собственный процесс");
  }
  // This one handle serves the creation time, the image path and the wait. Looking the id up again
  // at each step could reach a different process if the first had ended in between.
  Result<platform::ProcessHandle> parent = platform::ProcessHandle::Open(args.parentPid);
  if (!parent) return Fail("не удалось открыть родительский процесс", std::move(parent.error()));

  // The id alone could belong to a later process that took it over.
  Result<uint64_t> created = processCreationTimeFromHandle(*parent);
  if (!created || *created != args.parentCreationTime) {
    return Fail("родительский процесс Velmora не подтверждён");
  }

  Result<std::string> parentImage = processImagePath(*parent);
  if (!parentImage) {
    return Fail("не удалось проверить исполняемый файл родительского Velmora",
                std::move(parentImage.error()));
  }
  Result<std::string> ownImage = platform::ExecutablePath();
  if (!ownImage) {
    return Fail("не удалось проверить исполняемый файл helper", std::move(ownImage.error()));
  }
  if (auto same = validateHelperImagePaths(*ownImage, *parentImage); !same) return same;

  // Equal paths may still name different files (another volume mounted at the
  // place, a name that only matches ignoring case).
  Result<platform::FileIdentity> ownFile = executableFileIdentity(platform::AbsPath(*ownImage));
  if (!ownFile) return Fail("не удалось проверить файл helper", std::move(ownFile.error()));
  Result<platform::FileIdentity> parentFile =
      executableFileIdentity(platform::AbsPath(*parentImage));
  if (!parentFile || *parentFile != *ownFile) {
    return Fail("файл родительского Velmora не совпадает с helper");
  }

  // There are three outcomes: an error, false when the limit passes with the parent still running,
  // and true once it has ended. Only the last one goes on to the installer.
  Result<bool> ended = parent->WaitForExit(parentWaitLimit());
  if (!ended) return Fail("ошибка ожидания Velmora", std::move(ended.error()));
  if (!*ended) return Fail("Velmora не завершился за отведённое время");

  // The struct can be filled without parseUpdateHelperArgs, so the path is checked here against
  // the updates folder in any case.
  Result<std::string> path = validateUpdateInstallerPath(args.installerPath, UpdateInstallerDir());
  if (!path) return Fail(std::move(path.error()));
  Result<platform::HeldFile> installer = openInstallerReadLocked(*path);
  if (!installer) return Fail(std::move(installer.error()));
  // Hashing comes after the file is held. In the reverse order the file could be replaced between
  // the check and the hold.
  if (auto verified = verifyOpenInstaller(&*installer, args.sha256); !verified) return verified;
  // The installer stays held until the start has returned, so the checked bytes
  // are the ones that run.
  return platform::StartElevated(*path, platform::DirName(*path));
}

void SetParentWaitLimitForTest(std::chrono::milliseconds limit) {
  testWaitLimitMs = limit.count();
}

}  // namespace velmora::updater
