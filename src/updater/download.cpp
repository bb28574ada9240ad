/*
 * Downloads an installer into a new, randomly named file and hands out its path only after size,
 * flush, close and digest have all passed. Download checks the address and digest form first, then
 * lets http::Fetch drive two callbacks: one judges the response head and creates the file, the
 * other writes, hashes and counts each chunk. Both work on one local Transfer record, which the
 * code after the fetch reads to choose the error text and to remove the file on failure. The test
 * size limit is the only state shared between downloads.
 */
#include "updater/download.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/http_client.h"
#include "common/text.h"
#include "config/store.h"
#include "platform/paths.h"
#include "updater/update_client.h"
#include "updater/update_url.h"
#include "updater/version.h"

namespace velmora::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr clock::Duration kDownloadTimeout = 30min;
constexpr clock::Duration kProgressInterval = 250ms;
constexpr int64_t kKeepSeconds = 24 * 3600;
constexpr int kNameTries = 16;
constexpr std::string_view kNamePrefix = "Velmora-Update-";
constexpr std::string_view kNameSuffix = ".exe";

// The test's size limit; 0 when unset.
std::atomic<uint64_t> testSizeLimit{0};

// Takes the bytes as UTF-8. A path built from a plain narrow string would be read in the system
// code page on Windows and break non-ASCII folder names.
fs::path fsPath(std::string_view path) {
  return fs::path(std::u8string(path.begin(), path.end()));
}

void removeFile(const std::string& path) {
  std::error_code ignored;
  fs::remove(fsPath(path), ignored);
}

const char* tooLarge() {
  return "установщик обновления превышает допустимый размер";
}

}  // namespace

std::string UpdateInstallerDir() {
  return config::Path("cache");
}

// The length must be 15 + 32 + 4 = 51. Testing it first means prefix, digits and suffix cannot
// overlap and the substr below stays in range.
bool validUpdateInstallerName(std::string_view name) {
  if (name.size() != kNamePrefix.size() + 32 + kNameSuffix.size()) return false;
  if (!name.starts_with(kNamePrefix) || !name.ends_with(kNameSuffix)) return false;
  return text::IsLowerHex(name.substr(kNamePrefix.size(), 32));
}

// Each try draws 16 random bytes, written as 32 hexadecimal digits. Creation is exclusive, so an
// existing file is not opened or overwritten.
Result<NewInstaller> createUpdateInstaller(const std::string& folder) {
  for (int i = 0; i < kNameTries; ++i) {
    Result<std::string> random = crypto::RandomBytes(16);
    if (!random) return Fail(random.error());
    const std::string name =
        std::string(kNamePrefix) + crypto::HexEncode(*random) + std::string(kNameSuffix);
    const std::string path = platform::JoinPath({folder, name});
    Result<platform::WritableFile> file = platform::WritableFile::CreateExclusive(path);
    if (file) return NewInstaller{std::move(*file), path};
    // Only a taken name is worth another try; a different error, such as a folder that cannot be
    // written, would come back every time.
    if (!file.error().Is(std::errc::file_exists)) return Fail(file.error());
  }
  return Fail("не удалось выбрать уникальное имя обновления");
}

void cleanupOldUpdateInstallers(const std::string& folder, int64_t cutoffUnixSeconds) {
  std::error_code ec;
  fs::directory_iterator it(fsPath(folder), ec);
  if (ec) return;
  const auto cutoff = std::chrono::sys_seconds(std::chrono::seconds(cutoffUnixSeconds));
  for (const fs::directory_entry& entry : it) {
    const std::u8string name = entry.path().filename().u8string();
    if (!validUpdateInstallerName(
            std::string_view(reinterpret_cast<const char*>(name.data()), name.size()))) {
      continue;
    }
    std::error_code entryError;
    // Looks at the entry itself without following a link. A folder is left alone even when its
    // name has the installer form.
    const fs::file_status status = entry.symlink_status(entryError);
    if (entryError || fs::is_directory(status)) continue;
    const fs::file_time_type modified = fs::last_write_time(entry.path(), entryError);
    if (entryError) continue;
    // A file modified exactly at the cutoff is kept; it has to be older by at least one clock
    // tick.
    if (std::chrono::file_clock::to_sys(modified) >= cutoff) continue;
    fs::remove(entry.path(), entryError);
  }
}

Result<std::string> Download(std::string_view url, std::string_view sha256,
                             const DownloadProgress& progress, std::stop_token stop) {
  Result<ParsedURL> address = validateUpdateResourceURL(url);
  if (!address) return Fail(std::move(address.error()));
  if (!validSHA256(sha256)) {
    return Fail("сервер не предоставил корректную SHA-256 сумму обновления");
  }
  // Read once, so a limit changed during a transfer does not affect it. The limit is signed to
  // compare correctly with a length of -1.
  const uint64_t limitSetting = testSizeLimit.load();
  const int64_t limit = static_cast<int64_t>(limitSetting > 0 ? limitSetting : kMaxInstallerSize);

  // What the transfer has done so far; the sink callbacks fill it in.
  struct Transfer {
    std::optional<Error> failure;  // our own reason to stop, when there is one
    // Empty until the head was accepted and the file created, which also tells the later steps
    // whether there is a file to remove.
    std::optional<platform::WritableFile> file;
    std::string path;
    crypto::Sha256Stream hash;
    int64_t total = 0;
    int64_t announced = -1;
    clock::Monotonic lastReport{};
  } t;
  // Keeps a copy of the error in `t.failure` and returns it to abort the fetch. The copy lets the
  // user see our own reason instead of the form in which Fetch passes it on.
  const auto stopWith = [&t](Error error) -> Status {
    t.failure = error;
    return Fail(std::move(error));
  };

  http::Request request = cloneUpdateHTTPClient(defaultUpdateHTTPClient(), kDownloadTimeout);
  request.url = address->String();
  request.stop = std::move(stop);
  request.sink.begin = [&](const http::Response& head) -> Status {
    if (head.status != 200) return stopWith(Error(fmt::format("сервер вернул {}", head.status)));
    // An announced 600 MiB (629145600 bytes) is refused here, before a file exists. An unannounced
    // length is -1 and passes, so the write callback has to enforce the limit by counting.
    if (head.contentLength > limit) return stopWith(Error(tooLarge()));
    t.announced = head.contentLength;
    const std::string folder = UpdateInstallerDir();
    // The folder is made (and protected) at start-up; making sure again costs
    // little and keeps the installer out of an unprotected folder.
    if (auto made = config::EnsureDirs(); !made) {
      return stopWith(Error::Wrap("не удалось создать файл", std::move(made.error())));
    }
    cleanupOldUpdateInstallers(folder, clock::UnixNow() - kKeepSeconds);
    Result<NewInstaller> created = createUpdateInstaller(folder);
    if (!created) {
      return stopWith(Error::Wrap("не удалось создать файл", std::move(created.error())));
    }
    // The file moves into the record because it must outlive this callback and stay open for the
    // chunks.
    t.file.emplace(std::move(created->file));
    t.path = std::move(created->path);
    t.lastReport = clock::Now();
    return Ok();
  };
  request.sink.write = [&](std::string_view chunk) -> Status {
    if (!t.file) return stopWith(Error("ошибка записи"));
    if (auto written = t.file->Write(chunk); !written) {
      return stopWith(Error::Wrap("ошибка записи", std::move(written.error())));
    }
    // Hashes the same bytes that were just written, so the finished file need not be read again.
    t.hash.Update(chunk);
    t.total += static_cast<int64_t>(chunk.size());
    // Tested after the write, so the file can briefly exceed the limit by part of a chunk; the
    // failure then removes it. Exactly `limit` bytes are accepted.
    if (t.total > limit) return stopWith(Error(tooLarge()));
    // An empty function must be skipped, as calling it would throw. Counting from the file's
    // creation, the first report needs more than 250 ms.
    if (progress && clock::Now() - t.lastReport > kProgressInterval) {
      progress(t.total, t.announced);
      t.lastReport = clock::Now();
    }
    return Ok();
  };

  Result<http::Response> response = http::Fetch(request);
  // From the file's creation on, every failure takes the file with it.
  const auto discard = [&t](Error error) -> Result<std::string> {
    if (t.file) {
      // The file object goes first, because Windows may refuse to delete a file that is still
      // open.
      t.file.reset();
      removeFile(t.path);
    }
    return Fail(std::move(error));
  };
  // Comes before the look at `response`: a callback that stopped the transfer has the more exact
  // reason.
  if (t.failure) return discard(std::move(*t.failure));
  if (!response) {
    if (t.file && http::IsKind(response.error(), http::ErrorKind::kBody)) {
      return discard(Error::Wrap("ошибка чтения", std::move(response.error())));
    }
    return discard(Error::Wrap("не удалось скачать", std::move(response.error())));
  }
  // The fetch succeeded without a file having been created, so there is nothing to verify and the
  // status is all that can be reported.
  if (!t.file) return discard(Error(fmt::format("сервер вернул {}", response->status)));

  if (auto synced = t.file->Sync(); !synced) {
    return discard(
        Error::Wrap("не удалось зафиксировать файл обновления", std::move(synced.error())));
  }
  if (auto closed = t.file->Close(); !closed) {
    return discard(Error::Wrap("не удалось закрыть файл обновления", std::move(closed.error())));
  }
  // Passing the total twice reads as 100 per cent even when no length was announced. This comes
  // before the digest comparison, so it does not mean that the installer was accepted.
  if (progress) progress(t.total, t.total);
  const std::string got = t.hash.FinishHex();
  const std::string expected = text::ToLower(sha256);
  if (got != expected) {
    return discard(Error(fmt::format("контрольная сумма не совпала (ожидалось {}…, получено {}…)",
                                     expected.substr(0, 12), got.substr(0, 12))));
  }
  std::string path = std::move(t.path);
  t.file.reset();
  return path;
}

void SetDownloadSizeLimitForTest(uint64_t limit) {
  testSizeLimit = limit;
}

}  // namespace velmora::updater
