#pragma once

// Probes for tests that run child processes: waiting, reaping, reports.

#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "test_deadline.h"
#include "text/small_file.h"

namespace tarno::testing {

// Polls `pred` until it holds or `limit` (scaled) passes; returns whether it held.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// True when `pid` is no child of ours any more: reaped, not left as a zombie.
inline bool reaped(pid_t pid) {
  int status;
  return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Every child of this process, running or zombie (from /proc/self/task/*/children).
inline std::set<pid_t> child_pids() {
  std::set<pid_t> pids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid; children >> pid;) pids.insert(pid);
  }
  return pids;
}

// The fields of /proc/PID/stat after the command name; none once it is gone.
inline std::optional<std::string> stat_fields(pid_t pid) {
  const std::optional<std::string> text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const size_t paren = text->rfind(')');
  if (paren == std::string::npos || paren + 2 >= text->size()) return std::nullopt;
  return text->substr(paren + 2);
}

// Whether `pid` runs (a zombie waiting to be reaped does not).
inline bool running(pid_t pid) {
  const std::optional<std::string> fields = stat_fields(pid);
  return fields && !fields->starts_with("Z") && !fields->starts_with("X");
}

// The parent of `pid`; 0 once it is gone.
inline pid_t parent_of(pid_t pid) {
  const std::optional<std::string> fields = stat_fields(pid);
  if (!fields) return 0;
  std::istringstream in(*fields);
  std::string state;
  pid_t parent = 0;
  in >> state >> parent;
  return parent;
}

// The JSON report the stand-in core writes when FAKE_TARNO_REPORT is set.
inline nlohmann::json read_report(const std::string& path) {
  if (!wait_until([&] { return std::filesystem::exists(path); })) {
    ADD_FAILURE() << "the core wrote no report to " << path;
    return nlohmann::json::object();
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

}  // namespace tarno::testing
