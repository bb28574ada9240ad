#pragma once

// The simulated Task Scheduler's tasks, shared by the stand-ins that change
// them (powershell.exe registers, schtasks.exe deletes). A task lives in the
// root folder of the scheduler and has two parts, as on Windows:
//
//   <root>/Windows/System32/Tasks/<name>   its definition file, whose presence
//                                          is what the system checks;
//   <root>/sim-state/tasks.json            its details, for tests to look at:
//     {"tasks": {"<name>": {"execute": "...", "trigger": "AtLogOn",
//                           "logonType": "Interactive", "runLevel": "Highest",
//                           "description": "..."}}}
//
// Header-only so that both stand-ins and the tests read the same form. Changes
// are made under an exclusive lock of <root>/sim-state/tasks.lock.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/sim/program_root.h"

namespace velmora::platform::sim::tasks {

struct Task {
  std::string execute;
  std::string trigger;
  std::string logonType;
  std::string runLevel;
  std::string description;
};

inline std::string StateDir(const std::string& root) {
  return root + "/sim-state";
}
inline std::string StatePath(const std::string& root) {
  return StateDir(root) + "/tasks.json";
}
inline std::string TasksFolder(const std::string& root) {
  return root + "/Windows/System32/Tasks";
}
inline std::string DefinitionPath(const std::string& root, const std::string& name) {
  return TasksFolder(root) + "/" + name;
}

// A task name of the root folder that maps to exactly one file name.
inline bool ValidName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0' || c == '\r' || c == '\n') return false;
  }
  return true;
}

// The sim root of a stand-in installed below <root>/Windows/System32 as
// `suffix` ("/Windows/System32/schtasks.exe"), else VELMORA_SIM_ROOT.
inline std::optional<std::string> RootOf(const char* argv0, std::string_view suffix) {
  return ProgramRoot(argv0, suffix);
}

// The details of every task; nullopt when the state file cannot be read.
inline std::optional<std::map<std::string, Task>> Load(const std::string& root) {
  std::map<std::string, Task> out;
  std::ifstream in(StatePath(root), std::ios::binary);
  if (!in) return out;  // no tasks yet
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) return out;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto list = doc.find("tasks");
  if (list == doc.end()) return out;
  if (!list->is_object()) return std::nullopt;
  for (auto it = list->begin(); it != list->end(); ++it) {
    if (!it->is_object()) return std::nullopt;
    auto field = [&](const char* key) {
      auto f = it->find(key);
      return f != it->end() && f->is_string() ? f->get<std::string>() : std::string();
    };
    out[it.key()] = Task{field("execute"), field("trigger"), field("logonType"), field("runLevel"),
                         field("description")};
  }
  return out;
}

// Replaces the state file whole (temporary file, then rename).
inline bool Save(const std::string& root, const std::map<std::string, Task>& all) {
  nlohmann::json list = nlohmann::json::object();
  for (const auto& [name, t] : all) {
    list[name] = {{"execute", t.execute},
                  {"trigger", t.trigger},
                  {"logonType", t.logonType},
                  {"runLevel", t.runLevel},
                  {"description", t.description}};
  }
  const std::string path = StatePath(root);
  const std::string temp = path + ".new-" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << nlohmann::json{{"tasks", list}}.dump(2) << '\n';
    if (!out.flush()) return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// An exclusive lock of the task state of a root, held while it lives. The
// state folder is made when missing; locked() is false when that or the lock
// failed.
class Lock {
 public:
  explicit Lock(const std::string& root) {
    ::mkdir(StateDir(root).c_str(), 0700);
    fd_ = ::open((StateDir(root) + "/tasks.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Lock() {
    if (fd_ >= 0) ::close(fd_);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  bool locked() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace velmora::platform::sim::tasks
