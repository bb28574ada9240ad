// fake-rasapi32.dll: the RAS procedures the win backend loads by name, for its
// tests. It knows one connection ("Office", handle 0x1234, LUID 0x0000002200000011)
// and answers each RASCONNW layout as a test sets with FakeRasAnswer; every
// other size is refused as ERROR_INVALID_SIZE. Phone books hold no entry and
// the counters read 1000 sent, 2000 received.

#include <windows.h>

#include <cstring>
#include <cwchar>

namespace {

constexpr DWORD kNewLayout = 1392;
constexpr DWORD kOldLayout = 1376;
constexpr DWORD kBufferTooSmall = 603;  // ERROR_BUFFER_TOO_SMALL of raserror.h
constexpr DWORD kInvalidSize = 632;     // ERROR_INVALID_SIZE
constexpr DWORD kHandleOffset = 8;
constexpr DWORD kNameOffset = 16;
constexpr DWORD kLuidOffset = 1368;

// What each layout answers: the result code and, on success, how many times
// the one connection is listed.
struct Answer {
  DWORD result = 0;
  DWORD count = 0;
};
Answer newLayout;
Answer oldLayout;
LONG calls = 0;

}  // namespace

extern "C" {

__declspec(dllexport) void FakeRasAnswer(DWORD newResult, DWORD newCount, DWORD oldResult,
                                         DWORD oldCount) {
  newLayout = {newResult, newCount};
  oldLayout = {oldResult, oldCount};
  calls = 0;
}

// RasEnumConnectionsW calls since the last FakeRasAnswer.
__declspec(dllexport) LONG FakeRasCalls() {
  return calls;
}

__declspec(dllexport) DWORD WINAPI RasEnumConnectionsW(void* buffer, DWORD* bytes, DWORD* count) {
  ++calls;
  *count = 0;
  const DWORD size = *static_cast<const DWORD*>(buffer);
  const Answer* answer = size == kNewLayout   ? &newLayout
                         : size == kOldLayout ? &oldLayout
                                              : nullptr;
  if (answer == nullptr) return kInvalidSize;
  if (answer->result != 0) return answer->result;
  if (*bytes < answer->count * size) {
    *bytes = answer->count * size;
    return kBufferTooSmall;
  }
  auto* records = static_cast<unsigned char*>(buffer);
  for (DWORD i = 0; i < answer->count; ++i) {
    unsigned char* record = records + i * size;
    std::memset(record, 0, size);
    std::memcpy(record, &size, sizeof size);
    const UINT_PTR handle = 0x1234;
    std::memcpy(record + kHandleOffset, &handle, sizeof handle);
    const wchar_t name[] = L"Office";
    std::memcpy(record + kNameOffset, name, sizeof name);
    const LUID luid{0x11, 0x22};
    std::memcpy(record + kLuidOffset, &luid, sizeof luid);
  }
  *count = answer->count;
  return 0;
}

__declspec(dllexport) DWORD WINAPI
    RasEnumEntriesW(const wchar_t*, const wchar_t*, void*, DWORD* bytes, DWORD* count) {
  (void)bytes;
  *count = 0;
  return 0;
}

__declspec(dllexport) DWORD WINAPI RasGetConnectionStatistics(HANDLE connection, void* stats) {
  if (reinterpret_cast<UINT_PTR>(connection) != 0x1234) return 6;  // ERROR_INVALID_HANDLE
  auto* fields = static_cast<DWORD*>(stats);
  fields[1] = 1000;  // dwBytesXmited
  fields[2] = 2000;  // dwBytesRcved
  return 0;
}

__declspec(dllexport) DWORD WINAPI RasGetErrorStringW(UINT code, wchar_t* text, DWORD room) {
  if (room < 32) return ERROR_INSUFFICIENT_BUFFER;
  std::swprintf(text, room, L"fake RAS error %u", code);
  return 0;
}

}  // extern "C"
