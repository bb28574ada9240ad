// rasdial.exe of the simulated Windows, over the corporate network state
// (platform/sim/corp_network.h):
//
//   rasdial                          lists the active connections
//   rasdial <entry> [<user> <pass>]  dials an entry
//   rasdial <entry> /DISCONNECT      hangs an entry up
//
// It speaks as rasdial on a Russian Windows: its output is in code page 866
// with CR LF line ends, a failed dial writes "Ошибка удаленного доступа <code>"
// and exits with that code. Every other switch, and a prompt for the password
// ("*"), is refused with exit code 1; nothing is changed then.
//
// The sim root is the folder the program was started from
// (<root>/Windows/System32/rasdial.exe), else VELMORA_SIM_ROOT.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/code_page.h"
#include "common/text.h"
#include "platform/sim/corp_network.h"
#include "platform/sim/program_root.h"

namespace {

namespace corpnet = velmora::platform::sim::corpnet;
namespace text = velmora::text;

constexpr std::string_view kProgramSuffix = "/Windows/System32/rasdial.exe";
constexpr const char* kDone = "Команда успешно выполнена.";

// UTF-8 text in code page 866; a character the code page lacks becomes "?", as
// a Windows console writes it.
std::string toCP866(std::string_view utf8) {
  static const std::map<char32_t, char> reverse = [] {
    std::map<char32_t, char> out;
    for (int b = 0x80; b < 0x100; ++b) {
      const std::string decoded = text::DecodeCP866(std::string(1, static_cast<char>(b)));
      out[text::DecodeRune(decoded, 0).cp] = static_cast<char>(b);
    }
    return out;
  }();
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    const text::Rune r = text::DecodeRune(utf8, i);
    i += r.size;
    if (r.cp < 0x80) {
      out += static_cast<char>(r.cp);
    } else if (auto it = reverse.find(r.cp); it != reverse.end()) {
      out += it->second;
    } else {
      out += '?';
    }
  }
  return out;
}

void say(std::string_view line) {
  const std::string bytes = toCP866(line) + "\r\n";
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

// What Windows says about the RAS error codes the system tells apart.
std::string errorText(int code) {
  switch (code) {
    case 600:
      return "Выполняется операция, ожидающая завершения.";
    case 602:
      return "Порт уже открыт.";
    case 623:
      return "Не удается найти запись телефонной книги для этого подключения.";
    case 633:
      return "Модем или другое устройство связи уже используется или не настроено.";
    case 691:
      return "Доступ запрещен, поскольку такие имя пользователя или пароль недопустимы в этом "
             "домене.";
    case 800:
      return "Не удалось создать VPN-подключение. VPN-сервер недоступен.";
    case 809:
      return "Не удалось установить сетевое подключение между компьютером и VPN-сервером, "
             "поскольку удаленный сервер не отвечает.";
    default:
      return "Не удалось установить подключение.";
  }
}

int refuse(std::string_view why) {
  say(why);
  say("Синтаксис: rasdial [запись [пользователь [пароль]]] | [запись /DISCONNECT]");
  return 1;
}

int list(const std::string& root) {
  auto net = corpnet::Load(root);
  if (!net) return refuse("Не удается прочитать состояние сети: " + net.error().message());
  std::vector<std::string> names;
  for (const auto& c : net->connections) {
    if (c.up) names.push_back(c.profile);
  }
  if (names.empty()) {
    say("Нет подключений");
  } else {
    say("Подключены:");
    for (const std::string& n : names) say(n);
  }
  say(kDone);
  return 0;
}

int dial(const std::string& root, const std::string& entry, const std::string* user,
         const std::string* password) {
  say("Подключение к " + entry + "...");
  // How long the server takes is read before the change, so the wait holds no
  // lock of the state.
  if (auto net = corpnet::Load(root)) {
    if (const auto* p = corpnet::FindProfile(*net, entry); p != nullptr) {
      if (p->dial_delay_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(p->dial_delay_ms));
      }
      // A test holds the dial open for as long as it needs, never past 30 s.
      if (!p->dial_hold_file.empty()) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::error_code ec;
        while (std::filesystem::exists(p->dial_hold_file, ec) &&
               std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
    }
  }
  corpnet::DialOutcome outcome;
  std::string message;
  auto changed = corpnet::Update(root, [&](corpnet::Network& net) {
    outcome = corpnet::Dial(net, entry, user, password);
    if (const auto* p = corpnet::FindProfile(net, entry); p != nullptr) message = p->dial_message;
    return velmora::Ok();
  });
  if (!changed) return refuse("Не удается изменить состояние сети: " + changed.error().message());
  if (outcome.alreadyConnected) {
    say("Подключение к " + outcome.profile + " уже установлено.");
    say(kDone);
    return 0;
  }
  if (outcome.error != 0) {
    say("Ошибка удаленного доступа " + std::to_string(outcome.error) + " - " +
        (message.empty() ? errorText(outcome.error) : message));
    say("");
    say("Для получения дополнительной справки по этой ошибке введите hh netcfg.chm");
    say("в командной строке или откройте раздел справки и поддержки.");
    // Linux keeps only the low byte of an exit code; a code whose low byte is 0
    // must still read as a failure.
    return outcome.error % 256 != 0 ? outcome.error : 1;
  }
  say("Проверка имени пользователя и пароля...");
  say("Регистрация компьютера в сети...");
  say("Установлена связь с " + outcome.profile + ".");
  say(kDone);
  return 0;
}

int hangUp(const std::string& root, const std::string& entry) {
  int code = 0;
  auto changed = corpnet::Update(root, [&](corpnet::Network& net) {
    code = corpnet::HangUp(net, entry);
    return velmora::Ok();
  });
  if (!changed) return refuse("Не удается изменить состояние сети: " + changed.error().message());
  if (code != 0) {
    say("Нет подключения к " + entry + ".");
    return 1;
  }
  say(kDone);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  bool disconnect = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!arg.empty() && arg[0] == '/') {
      if (text::EqualFold(arg, "/DISCONNECT") || text::EqualFold(arg, "/D")) {
        disconnect = true;
        continue;
      }
      return refuse("Этот rasdial не поддерживает ключ " + arg + ".");
    }
    positional.push_back(arg);
  }
  auto root = velmora::platform::sim::ProgramRoot(argc > 0 ? argv[0] : nullptr, kProgramSuffix);
  if (!root) return refuse("Не удается определить корень имитируемой Windows.");
  if (disconnect) {
    if (positional.size() != 1) return refuse("Укажите одну запись для отключения.");
    return hangUp(*root, positional[0]);
  }
  if (positional.empty()) return list(*root);
  if (positional.size() == 2 || positional.size() > 3) {
    return refuse("Укажите запись, или запись, пользователя и пароль.");
  }
  if (positional.size() == 3 && positional[2] == "*") {
    return refuse("Этот rasdial не запрашивает пароль.");
  }
  const std::string* user = positional.size() == 3 ? &positional[1] : nullptr;
  const std::string* password = positional.size() == 3 ? &positional[2] : nullptr;
  return dial(*root, positional[0], user, password);
}
