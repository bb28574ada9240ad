/*
 * Hands batches of scripts to one PowerShell process and turns the JSON it writes into results.
 * CheckScripts and RunScripts each describe their cases in a manifest; runSupportScript puts it in
 * a temporary folder, runs a support script over it and parses the answer before the folder is
 * removed. ExpectScriptsParse turns the checker's verdicts into test failures. The processes
 * started here, and those started through LauncherScript, share the HOME that Home() makes once
 * per test process.
 */
#include "testing/linux/pwsh.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/base64.h"

// Set by cmake/powershell_tier.cmake for the Linux tests.
#ifndef VELMORA_PWSH
#define VELMORA_PWSH ""
#endif
#ifndef VELMORA_PWSH_SUPPORT
#define VELMORA_PWSH_SUPPORT ""
#endif

namespace velmora::testing::pwsh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A folder of its own for one batch, removed with it.
class BatchDir {
 public:
  // create_directory returns false for a folder that already exists, so a name another process
  // holds is passed over and a new number drawn. After 100 failures the path stays empty, which
  // the caller must check.
  BatchDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      fs::path candidate = fs::temp_directory_path() / ("velmora-pwsh-" + std::to_string(random()));
      std::error_code ec;
      if (fs::create_directory(candidate, ec)) path_ = candidate;
    }
  }
  ~BatchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  BatchDir(const BatchDir&) = delete;
  BatchDir& operator=(const BatchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Makes one shell word of any text without a NUL. Inside single quotes only the quote itself is
// special, so it closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string shellQuote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // The flush brings out a write error that would otherwise surface only in the destructor, where
  // nobody sees it.
  return static_cast<bool>(out.flush());
}

// The shell commands that give PowerShell its own HOME and XDG folders, and
// keep it from sending telemetry or looking for updates.
std::string ownHomeExports() {
  const std::string home = Home();
  std::string out;
  // Each pair is a variable and its place below the home folder; HOME itself adds nothing to the
  // path.
  for (const auto& [name, below] : {std::pair<const char*, const char*>{"HOME", ""},
                                    {"XDG_CONFIG_HOME", "/.config"},
                                    {"XDG_CACHE_HOME", "/.cache"},
                                    {"XDG_DATA_HOME", "/.local/share"},
                                    {"XDG_STATE_HOME", "/.local/state"}}) {
    out += "export " + std::string(name) + "=" + shellQuote(home + below) + "\n";
  }
  return out + "export POWERSHELL_TELEMETRY_OPTOUT=1 POWERSHELL_UPDATECHECK=Off\n";
}

// Runs `script` of the support folder with the manifest that `manifest` makes
// in the batch's folder, and reads the JSON the script writes.
Result<json> runSupportScript(std::string_view script,
                              const std::function<Result<json>(const fs::path&)>& manifest) {
  if (Program().empty()) return Fail(std::string(kMissing));
  BatchDir dir;
  if (dir.path().empty()) return Fail("cannot make a folder for the PowerShell batch");
  const fs::path in = dir.path() / "manifest.json";
  const fs::path out = dir.path() / "answer.json";
  const fs::path log = dir.path() / "pwsh.log";
  // The callback receives the folder so that it can put further files there for the manifest to
  // name; they live until `dir` is destroyed at the end of this function.
  auto made = manifest(dir.path());
  if (!made) return Fail(made.error());
  if (!writeFile(in, made->dump())) return Fail("cannot write " + in.string());
  // With exec the shell becomes PowerShell, so the status is PowerShell's own. Input comes from
  // /dev/null so that nothing can wait on the terminal, and both output streams go to the log for
  // the error messages.
  const std::string command = ownHomeExports() + "exec " + shellQuote(Program()) +
                              " -NoLogo -NoProfile -NonInteractive -File " +
                              shellQuote((fs::path(SupportDir()) / script).string()) + " " +
                              shellQuote(in.string()) + " " + shellQuote(out.string()) +
                              " </dev/null >" + shellQuote(log.string()) + " 2>&1";
  // This is a wait status, not the bare exit code: a script that exits with 3 is reported as 768
  // (3 << 8).
  const int rc = std::system(command.c_str());
  if (rc != 0) {
    return Fail("PowerShell ran " + std::string(script) + " with status " + std::to_string(rc) +
                ": " + readFile(log));
  }
  // Parsing without exceptions gives a discarded value for bad JSON. A missing answer file reads
  // as "" and so ends in the same error.
  json answer = json::parse(readFile(out), nullptr, false);
  if (answer.is_discarded()) return Fail(std::string(script) + " wrote no JSON: " + readFile(log));
  return answer;
}

// Base64 keeps script bytes intact in the manifest: json's dump throws on invalid UTF-8, which a
// script built on a hostile value may hold.
std::string encoded(const std::string& bytes) {
  return base64::Encode(bytes);
}

}  // namespace

std::string Program() {
  const std::string path = VELMORA_PWSH;
  std::error_code ec;
  // Anything but a regular file, including a path that cannot be examined, counts as not
  // installed.
  if (path.empty() || !fs::is_regular_file(path, ec)) return "";
  return path;
}

std::string SupportDir() {
  return VELMORA_PWSH_SUPPORT;
}

std::string Home() {
  // Removed when the process exits.
  struct Folder {
    Folder() {
      std::error_code ec;
      std::string pattern = (fs::temp_directory_path(ec) / "velmora-pwsh-home-XXXXXX").string();
      if (ec) pattern = "/tmp/velmora-pwsh-home-XXXXXX";
      // mkdtemp replaces the X's in `pattern` itself, so the string holds the real folder name
      // afterwards.
      if (::mkdtemp(pattern.data()) == nullptr) {
        // Going on would let PowerShell write into the user's HOME.
        std::fprintf(stderr, "cannot make a HOME for PowerShell from %s\n", pattern.c_str());
        std::abort();
      }
      path = pattern;
    }
    ~Folder() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
    std::string path;
  };
  // Made by the first call, even when several threads arrive together, and destroyed at normal
  // process exit.
  static const Folder folder;
  return folder.path;
}

// The paths are written into the script as they are now. As the home folder goes when this process
// exits, the script is meant for use only while the process runs. "$@" passes each argument on as
// its own word, spaces included.
std::string LauncherScript() {
  return "#!/bin/sh\n" + ownHomeExports() + "exec " + shellQuote(Program()) + " \"$@\"\n";
}

// The closing X keeps one placeholder from being the start of another: without it, the word for 1
// would also match inside the word for 10.
std::string Placeholder(size_t i) {
  return "VELMORAVALUE" + std::to_string(i) + "X";
}

Result<std::vector<std::vector<std::string>>> CheckScripts(const std::vector<ParseCase>& cases) {
  // The texts go in files of their own beside the manifest, each reference
  // once for all the values built on it.
  auto manifest = [&](const fs::path& dir) -> Result<json> {
    size_t files = 0;
    // Numbers the files across the whole batch and returns the full path. Values go through files
    // because they may hold invalid UTF-8, which the manifest's JSON could not carry. Two cases
    // with one value each and a common reference give 0.txt to 4.txt: script, reference, value,
    // then script and value.
    auto file = [&](const std::string& bytes) -> Result<std::string> {
      const std::string name = std::to_string(files++) + ".txt";
      if (!writeFile(dir / name, bytes)) return Fail("cannot write " + (dir / name).string());
      return (dir / name).string();
    };
    json references = json::array();
    std::map<std::string, std::string> keys;
    json scripts = json::array();
    for (const ParseCase& c : cases) {
      const char* encoding = c.encodedCommand ? "utf16" : "utf8";
      auto script = file(c.script);
      if (!script) return Fail(script.error());
      json entry = {{"name", c.name}, {"encoding", encoding}, {"script", *script}};
      if (!c.reference.empty()) {
        // The size is taken before the insertion, so keys run "0", "1" and so on. A known
        // reference inserts nothing and gives back its first key.
        auto [at, added] = keys.try_emplace(c.reference, std::to_string(keys.size()));
        if (added) {
          auto reference = file(c.reference);
          if (!reference) return Fail(reference.error());
          json placeholders = json::array();
          // Taken from the first case with this reference; later cases reuse the entry, so cases
          // that share a reference should have the same number of values.
          for (size_t i = 0; i < c.values.size(); ++i) placeholders.push_back(Placeholder(i));
          references.push_back({{"key", at->second},
                                {"encoding", encoding},
                                {"script", *reference},
                                {"placeholders", placeholders}});
        }
        entry["reference"] = at->second;
        json values = json::array();
        for (size_t i = 0; i < c.values.size(); ++i) {
          auto value = file(c.values[i]);
          if (!value) return Fail(value.error());
          values.push_back({{"placeholder", Placeholder(i)}, {"value", *value}});
        }
        entry["values"] = values;
      }
      if (!c.numbers.empty()) entry["numbers"] = c.numbers;
      scripts.push_back(entry);
    }
    return json{{"references", references}, {"scripts", scripts}};
  };
  auto verdicts = runSupportScript("check_scripts.ps1", manifest);
  if (!verdicts) return Fail(verdicts.error());
  // Verdicts are matched to cases by position alone, so a different count would pin problems on
  // the wrong case.
  if (!verdicts->is_array() || verdicts->size() != cases.size()) {
    return Fail("check_scripts.ps1 answered " + verdicts->dump().substr(0, 200));
  }
  std::vector<std::vector<std::string>> out;
  for (const json& verdict : *verdicts) {
    if (!verdict.contains("problems") || !verdict.at("problems").is_array()) {
      return Fail("check_scripts.ps1 wrote a verdict without problems: " + verdict.dump());
    }
    out.push_back(verdict.at("problems").get<std::vector<std::string>>());
  }
  return out;
}

void ExpectScriptsParse(const std::vector<ParseCase>& cases) {
  auto verdicts = CheckScripts(cases);
  // A fatal assertion leaves only this function; the calling test runs on. Past it, the verdicts
  // are known to be as many as the cases, which makes the indexing below valid.
  ASSERT_TRUE(verdicts) << verdicts.error().message();
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string problems;
    for (const std::string& p : (*verdicts)[i]) problems += "\n  " + p;
    EXPECT_TRUE((*verdicts)[i].empty()) << cases[i].name << ":" << problems;
  }
}

// Built once and shared by reference for the rest of the process.
const std::vector<Hostile>& HostileValues() {
  static const std::vector<Hostile> values = [] {
    std::vector<Hostile> v = {
        {"ordinary", "Main Office VPN"},
        {"apostrophe inside", "Main Office's VPN"},
        {"Cyrillic", "Офис ‘Центр’"},
        {"backtick", "a`b`"},
        {"subexpression", "$(Remove-Item C:\\ -Recurse)"},
        {"braced variable", "${env:SystemRoot}"},
        {"array", "@(1,2)"},
        {"typographic double quotes", "“a” „b“ \"c\""},
        {"comment", "# not code"},
        {"block comment", "<# not code"},
        {"here-string marks", "@'\n'@\n@\"\n\"@"},
        {"CR", "a\rb"},
        {"LF", "a\nb"},
        {"CR LF", "a\r\n'b"},
        {"U+0085", "a\xC2\x85'b"},
        {"U+2028", "a\xE2\x80\xA8'b"},
        {"NUL", std::string("a\0'b", 4)},
        {"invalid UTF-8", "a\xC3'\xFF\xE2\x82'b\x80"},
        {"statement", "x'; Remove-Item C:\\ -Recurse; '"},
    };
    // Each quote character alone, doubled, at both ends and in a long run.
    for (const char* quote : {"'", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"}) {
      const std::string q = quote;
      v.push_back({"quote " + q, q});
      v.push_back({"quote " + q + " doubled", q + q});
      v.push_back({"quote " + q + " at the ends", q + "a b" + q});
    }
    std::string mixed;
    // Each round adds five characters in seven bytes, since U+2019 takes three: 20,000 rounds make
    // 100,000 characters and 140,000 bytes. The literal is split before the "a" because a hex
    // escape would take that letter as a further digit.
    for (int i = 0; i < 20000; ++i) mixed += "'\xE2\x80\x99" "a$`";
    v.push_back({"100,000 characters of quotes and code", mixed});
    v.push_back({"100,000 letters", std::string(100000, 'a')});
    return v;
  }();
  return values;
}

Result<std::map<std::string, Answer>> RunScripts(const std::vector<RunCase>& cases) {
  json manifest = json::array();
  for (const RunCase& c : cases) {
    const char* mode = c.mode == Mode::kLines ? "lines" : c.mode == Mode::kDiscard ? "discard" : "encoded";
    manifest.push_back(
        {{"name", c.name}, {"root", c.root}, {"mode", mode}, {"script", encoded(c.script)}});
  }
  // The scripts travel inside the manifest, so the batch folder is not needed here.
  auto answers = runSupportScript("run_scripts.ps1", [&](const fs::path&) -> Result<json> { return manifest; });
  if (!answers) return Fail(answers.error());
  std::map<std::string, Answer> out;
  for (const json& a : *answers) {
    if (!a.contains("name") || !a.contains("exit") || !a.contains("lines")) {
      return Fail("run_scripts.ps1 wrote an answer without its keys: " + a.dump());
    }
    std::string joined;
    for (const json& line : a.at("lines")) joined += line.get<std::string>() + "\n";
    // Answers are keyed by name, so the cases need distinct names: of three cases with two named
    // alike, only two entries would remain and the count check below would fail.
    out[a.at("name").get<std::string>()] = Answer{a.at("exit").get<int>(), OutputLines(joined)};
  }
  if (out.size() != cases.size()) return Fail("run_scripts.ps1 answered " + std::to_string(out.size()) + " of " + std::to_string(cases.size()) + " scripts");
  return out;
}

// Removes every '\r', trims the whole text and only then splits it, so empty lines inside survive
// while those at the ends go: "\r\n a\r\n\r\nb \r\n" gives "a", "" and "b".
std::vector<std::string> OutputLines(std::string_view output) {
  std::string clean;
  for (char c : output) {
    if (c != '\r') clean += c;
  }
  const size_t first = clean.find_first_not_of(" \t\n\v\f");
  // Text of nothing but white space gives no lines at all, rather than one empty line.
  if (first == std::string::npos) return {};
  clean = clean.substr(first, clean.find_last_not_of(" \t\n\v\f") - first + 1);
  std::vector<std::string> lines;
  std::istringstream in(clean);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace velmora::testing::pwsh
