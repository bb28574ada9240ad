#include "corp/dial.h"

#include <chrono>
#include <system_error>
#include <vector>

#include "common/clock.h"
#include "common/text.h"
#include "config/app_settings.h"
#include "corp/rasdial.h"
#include "corp/status.h"
#include "corp/tun_bypass.h"
#include "corp/validation.h"

namespace velmora::corp {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kModuleOff = "корпоративный модуль выключен";
constexpr std::string_view kNameIsSwitch = "имя VPN-профиля не может начинаться с «/»";
constexpr std::string_view kUserIsSwitch = "имя пользователя VPN не может начинаться с «/»";
constexpr std::string_view kPassIsSwitch = "пароль VPN не может начинаться с «/»";
constexpr std::string_view kPassIsPrompt =
    "пароль VPN не может быть «*»: так rasdial запрашивает пароль с клавиатуры";
constexpr std::string_view kConnected = "подключено";
constexpr std::string_view kConnectedInterfacePending =
    "подключено; интерфейс Windows ещё определяется";
constexpr std::string_view kAcceptedInterfacePending =
    "Windows приняла подключение; интерфейс ещё определяется";
constexpr std::string_view kBypassNotConfirmed = "; прямой маршрут к VPN-серверу не подтверждён: ";
constexpr std::string_view kNoAnswer =
    "Сервер корпоративного VPN не ответил за 45 секунд. Проверьте доступность офиса и повторите";
constexpr std::string_view kDisconnected = "отключено";
constexpr std::string_view kGenericFailure = "Не удалось подключиться";

struct CodeText {
  std::string_view code;
  std::string_view text;
};
constexpr CodeText kCodeTexts[] = {
    {"600",
     "Предыдущая операция VPN ещё выполняется (код 600). Подождите несколько секунд и повторите"},
    {"602",
     "Порт VPN уже открыт (код 602). Подключение уже запущено или не завершилась предыдущая "
     "попытка"},
    {"622", "Профиль VPN не найден в системе"},
    {"623", "Профиль VPN не найден в системе"},
    {"633",
     "Порт или устройство VPN занято другим подключением (код 633). Завершите дублирующее "
     "подключение и повторите"},
    {"691", "Неверный логин или пароль"},
    {"700", "Ошибка устройства VPN (код 700). Проверьте системный профиль VPN в Windows"},
    {"746",
     "Windows не смогла подготовить подключение VPN (код 746). Проверьте профиль VPN в системе"},
    {"756", "Корпоративный VPN уже подключается — дождитесь окончания текущей попытки (код 756)"},
    {"800",
     "Сервер VPN недоступен — проверьте адрес и сеть; при включённом «Умном ПК» нужен прямой "
     "маршрут к VPN-серверу"},
    {"807",
     "Сервер VPN недоступен — проверьте адрес и сеть; при включённом «Умном ПК» нужен прямой "
     "маршрут к VPN-серверу"},
    {"809",
     "Сервер VPN недоступен — проверьте адрес и сеть; при включённом «Умном ПК» нужен прямой "
     "маршрут к VPN-серверу"},
    {"812", "Сервер отклонил параметры подключения"},
    {"691812", "Сервер отклонил параметры подключения"},
    {"13801", "Проблема с сертификатом сервера"},
    {"13806", "Проблема с сертификатом сервера"},
};

// Failures that often settle by themselves: these codes, each as a whole
// number after "код ", and a dial that got no answer in time.
constexpr std::string_view kCodeMarker = "код ";
constexpr std::string_view kReconcileCodes[] = {"600", "602", "633", "756"};
constexpr std::string_view kNoAnswerMarker = "не ответил за 45 секунд";

// How long a dial, the confirmation after it and a hang-up may take.
constexpr auto kDialLimit = 45s;
constexpr auto kConfirmWait = 10s;
constexpr auto kConfirmPoll = 500ms;
constexpr auto kHangUpLimit = 15s;

// The last field of 3 to 6 digits, once ".,:;()[]{}" are trimmed from its
// ends; empty when there is none.
std::string lastErrorCode(std::string_view output) {
  std::string code;
  size_t i = 0;
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < output.size()) {
    while (i < output.size() && space(output[i])) ++i;
    size_t end = i;
    while (end < output.size() && !space(output[end])) ++end;
    std::string_view field = output.substr(i, end - i);
    i = end;
    constexpr std::string_view kTrim = ".,:;()[]{}";
    while (!field.empty() && kTrim.find(field.front()) != std::string_view::npos) {
      field.remove_prefix(1);
    }
    while (!field.empty() && kTrim.find(field.back()) != std::string_view::npos) {
      field.remove_suffix(1);
    }
    if (field.size() < 3 || field.size() > 6) continue;
    if (field.find_first_not_of("0123456789") != std::string_view::npos) continue;
    code = field;
  }
  return code;
}

// An English success word in the output: "connected", "completed" or a word
// beginning with "success". Whole words only, so that "disconnected" and
// "unsuccessful" say nothing of the kind.
bool hasEnglishSuccess(std::string_view raw) {
  const std::string lower = text::ToLower(raw);
  for (size_t i = 0; i < lower.size();) {
    if (!text::IsAsciiLetter(lower[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < lower.size() && text::IsAsciiLetter(lower[end])) ++end;
    const std::string_view word = std::string_view(lower).substr(i, end - i);
    if (word == "connected" || word == "completed" || word.starts_with("success")) return true;
    i = end;
  }
  return false;
}

// A letter in code page 866: Latin, Cyrillic (including Ё ё Є є Ї ї Ў ў).
bool cp866Letter(unsigned char b) {
  return text::IsAsciiLetter(static_cast<char>(b)) || (b >= 0x80 && b <= 0xAF) ||
         (b >= 0xE0 && b <= 0xF7);
}

std::string withBypassWarning(std::string_view text, const std::string& warning) {
  std::string out(text);
  if (!warning.empty()) {
    out += kBypassNotConfirmed;
    out += warning;
  }
  return out;
}

// rasdial reads an argument that begins with "/" as a switch of its own.
bool isSwitch(std::string_view arg) {
  return !arg.empty() && arg.front() == '/';
}

// rasdial takes a password of "*" as the request to ask for it at the console,
// where a hidden child has nobody to answer.
bool isPrompt(std::string_view pass) {
  return pass == "*";
}

}  // namespace

bool hasCP866Success(std::string_view raw) {
  static const std::string kFragments[] = {"\xE3\xE1\xAF\xA5\xE8\xAD", "\x93\xE1\xE2\xA0\xAD\xAE\xA2"};
  for (const std::string& fragment : kFragments) {
    for (size_t at = raw.find(fragment); at != std::string_view::npos;
         at = raw.find(fragment, at + 1)) {
      if (at == 0 || !cp866Letter(static_cast<unsigned char>(raw[at - 1]))) return true;
    }
  }
  return false;
}

std::string rasdialErrorMessage(std::string_view output) {
  const std::string code = lastErrorCode(output);
  if (code.empty()) return std::string(kGenericFailure);
  for (const CodeText& entry : kCodeTexts) {
    if (entry.code == code) return std::string(entry.text);
  }
  return std::string(kGenericFailure) + " (код " + code + ")";
}

bool ConnectFailureNeedsReconcile(std::string_view input) {
  const std::string lower = text::ToLower(text::TrimSpace(input));
  if (lower.find(kNoAnswerMarker) != std::string::npos) return true;
  for (size_t at = lower.find(kCodeMarker); at != std::string::npos;
       at = lower.find(kCodeMarker, at + 1)) {
    const size_t begin = at + kCodeMarker.size();
    size_t end = begin;
    while (end < lower.size() && text::IsAsciiDigit(lower[end])) ++end;
    const std::string_view code = std::string_view(lower).substr(begin, end - begin);
    for (std::string_view wanted : kReconcileCodes) {
      if (code == wanted) return true;
    }
  }
  return false;
}

Outcome VPNConnect(const config::Corp& corp) {
  const std::string name = text::TrimSpace(corp.vpn_name);
  if (name.empty()) return {false, std::string(kNoProfile)};
  if (!corp.enabled) return {false, std::string(kModuleOff)};
  if (auto ok = validateVPNProfileName(name); !ok) return {false, ok.error().message()};
  const bool withCredentials = !corp.user.empty() && !corp.pass.empty();
  if (isSwitch(name)) return {false, std::string(kNameIsSwitch)};
  if (withCredentials && isSwitch(corp.user)) return {false, std::string(kUserIsSwitch)};
  if (withCredentials && isSwitch(corp.pass)) return {false, std::string(kPassIsSwitch)};
  if (withCredentials && isPrompt(corp.pass)) return {false, std::string(kPassIsPrompt)};

  invalidateVerifiedVPNStatus(name);
  std::string bypassWarning;
  if (config::GetAppSettings().tun_mode) {
    if (auto ok = EnsureTunBypass(corp); !ok) bypassWarning = ok.error().message();
  }
  clearVPNTrafficSample(name);

  // Room for all three first, so that no copy of the password is left behind
  // in a buffer the list outgrew.
  std::vector<std::string> args;
  args.reserve(3);
  args.push_back(name);
  if (withCredentials) {
    args.push_back(corp.user);
    args.push_back(corp.pass);
  }
  const winutil::RunOutput dial = runRasdial(std::move(args), kDialLimit);
  invalidateRasdialStatus();

  // The first read follows the dial at once; the deadline is tested after each
  // read, so a slow read can make the wait longer.
  const clock::Monotonic deadline = clock::Now() + kConfirmWait;
  while (true) {
    invalidateVerifiedVPNStatus(name);
    if (VPNStatusVerified(name) == kStatusConnected) {
      rememberRasdialProfile(name, true);
      return {true, withBypassWarning(kConnected, bypassWarning)};
    }
    if (clock::Now() >= deadline) break;
    clock::SleepFor(kConfirmPoll);
  }

  if (dial.status) {
    rememberRasdialProfile(name, true);
    return {true, withBypassWarning(kConnectedInterfacePending, bypassWarning)};
  }
  // The words of a success count only where rasdial gave no error code: error
  // texts hold words such as "disconnected" too.
  if (lastErrorCode(dial.output).empty() &&
      (hasEnglishSuccess(dial.output) || hasCP866Success(dial.output))) {
    rememberRasdialProfile(name, true);
    return {true, withBypassWarning(kAcceptedInterfacePending, bypassWarning)};
  }
  if (dial.status.error().Is(std::errc::timed_out)) return {false, std::string(kNoAnswer)};
  return {false, rasdialErrorMessage(dial.output)};
}

Outcome VPNDisconnect(std::string_view input) {
  const std::string name = text::TrimSpace(input);
  if (name.empty()) return {false, std::string(kNoProfile)};
  if (auto ok = validateVPNProfileName(name); !ok) return {false, ok.error().message()};
  if (isSwitch(name)) return {false, std::string(kNameIsSwitch)};

  invalidateVerifiedVPNStatus(name);
  const winutil::RunOutput hangUp = runRasdial({name, "/disconnect"}, kHangUpLimit);
  clearVPNTrafficSample(name);
  invalidateRasdialStatus();
  rememberRasdialProfile(name, false);
  invalidateVerifiedVPNStatus(name);
  if (!hangUp.status && VPNStatus(name) == kStatusConnected) {
    return {false, rasdialErrorMessage(hangUp.output)};
  }
  return {true, std::string(kDisconnected)};
}

}  // namespace velmora::corp
