// Arbitrary calls through the command table: any command name, any argument
// body. No process can start (TARNO_BIN names a program that does not
// exist), and the keys commands act only on files inside a private temporary
// directory: every keysFile value is turned into a name there; the settings
// commands write beside it. Each reply
// must be JSON (the error text when the call failed), never an internal
// error; a path holding a NUL must be refused with nothing touched; the
// state must stay usable and stopped.

#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_table.h"
#include "fuzz_check.h"
#include "fuzz_directory.h"
#include "text/nul_character.h"
#include "text/utf8.h"

namespace {

using nlohmann::json;

std::string directory;           // private to this run, removed at its end
std::string settings_directory;  // likewise, for the settings commands

// Keeps nothing; the sink only has to accept events.
class NullSink : public tarno::EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

// Every command of the table, each argument key of any of them, and names a
// page could get wrong.
std::vector<std::string> fuzzed_names() {
  std::vector<std::string> names;
  for (const tarno::CommandShape& shape : tarno::command_shapes()) names.emplace_back(shape.name);
  const std::string first = names.front();
  std::string changed_case = first;
  changed_case[0] = static_cast<char>(changed_case[0] ^ 0x20);
  for (std::string near : {first + " ", changed_case, std::string("shell:window"), std::string()}) {
    names.push_back(std::move(near));
  }
  return names;
}

std::vector<std::string> fuzzed_keys() {
  std::vector<std::string> keys;
  for (const tarno::CommandShape& shape : tarno::command_shapes()) {
    for (const tarno::ArgRule& rule : shape.args) {
      if (std::find(keys.begin(), keys.end(), rule.key) == keys.end()) keys.emplace_back(rule.key);
    }
  }
  keys.emplace_back("args");  // no command takes it
  return keys;
}

const std::vector<std::string> kNames = fuzzed_names();
const std::vector<std::string> kKeys = fuzzed_keys();

void remove_directory() {
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  std::filesystem::remove_all(settings_directory, ignored);
}

void set_up() {
  directory = fuzz_directory("tarno-dispatch-fuzz");
  settings_directory = directory + "-settings";
  std::atexit(remove_directory);
  // Not in the directory, so a keys command cannot create it either.
  ::setenv("TARNO_BIN", (directory + "-no-such-core/tarno").c_str(), 1);
}

// A file name inside the directory for any text: no '/' can lead out, and
// the prefix rules out "." and "..". A NUL is kept, to be refused.
std::string confined(const std::string& path) {
  std::string name = "k-";
  for (char c : path.substr(0, 200)) name.push_back(c == '/' ? '_' : c);
  return directory + "/" + name;
}

bool is_keys_command(std::string_view name) {
  return name == "list_keys" || name == "add_key" || name == "remove_key";
}

std::string any_text(FuzzedDataProvider& fdp) {
  std::string s = fdp.ConsumeRandomLengthString(48);
  // Mostly what a page can send (UTF-8), sometimes raw bytes.
  return fdp.ConsumeIntegralInRange(0, 7) == 0 ? s : tarno::decode_utf8_lossy(s);
}

json any_value(FuzzedDataProvider& fdp, int depth) {
  switch (fdp.ConsumeIntegralInRange(0, depth > 0 ? 6 : 4)) {
    case 0:
      return any_text(fdp);
    case 1:
      return fdp.ConsumeBool();
    case 2:
      return nullptr;
    case 3:
      return fdp.ConsumeIntegral<int64_t>();
    case 4:
      return fdp.ConsumeFloatingPoint<double>();
    case 5: {
      json a = json::array();
      for (int n = fdp.ConsumeIntegralInRange(0, 3); n > 0; --n)
        a.push_back(any_value(fdp, depth - 1));
      return a;
    }
    default: {
      json o = json::object();
      for (int n = fdp.ConsumeIntegralInRange(0, 3); n > 0; --n)
        o[any_text(fdp)] = any_value(fdp, depth - 1);
      return o;
    }
  }
}

tarno::CallBody any_body(FuzzedDataProvider& fdp) {
  switch (fdp.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return tarno::RawBytes{fdp.ConsumeRandomLengthString(32)};
    case 1:
      return json::parse(fdp.ConsumeRandomLengthString(256), nullptr, /*allow_exceptions=*/false);
    case 2:
      return any_value(fdp, 2);
    default: {
      // The expected keys, each present or not, of any type; strings mostly.
      json o = json::object();
      for (const std::string& key : kKeys) {
        if (!fdp.ConsumeBool()) continue;
        o[key] = fdp.ConsumeIntegralInRange(0, 3) != 0 ? json(any_text(fdp)) : any_value(fdp, 1);
      }
      return o;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_up();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tarno::StateMutex state;
  static tarno::SettingsStore settings(
      {settings_directory + "/dev.tarno.gui/settings.json",
       settings_directory + "/autostart/dev.tarno.gui.desktop",
       {}},
      tarno::AutostartEntry{
          "tarno VPN", "Start at login", "dev.tarno.gui", "/usr/bin/tarno-gui", false, {}},
      nullptr);
  static const tarno::CommandContext context{
      .app = std::make_shared<NullSink>(), .state = state, .settings = &settings};

  FuzzedDataProvider fdp(data, size);
  const std::string name = fdp.ConsumeBool()
                               ? kNames[fdp.ConsumeIntegralInRange<size_t>(0, kNames.size() - 1)]
                               : fdp.ConsumeRandomLengthString(24);
  tarno::CallBody body = any_body(fdp);

  // Keys commands act on a file in the directory, which may hold fuzz bytes.
  bool path_with_nul = false;
  if (auto* j = std::get_if<json>(&body); j && is_keys_command(name) && j->is_object()) {
    if (auto it = j->find("keysFile"); it != j->end() && it->is_string()) {
      const std::string path = confined(it->get<std::string>());
      *it = path;
      path_with_nul = tarno::contains_nul(path);
      if (!tarno::contains_nul(path) && fdp.ConsumeBool()) {
        std::ofstream(path, std::ios::binary) << fdp.ConsumeRandomLengthString(256);
      }
    }
  }

  const tarno::Reply reply = tarno::dispatch(context, name, body);
  const json value = json::parse(reply.json, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!value.is_discarded());
  if (!reply.ok) {
    FUZZ_CHECK(value.is_string());
    FUZZ_CHECK(!value.get<std::string>().starts_with("internal error"));
  }

  // A path holding a NUL is refused before anything is touched.
  if (path_with_nul) {
    FUZZ_CHECK(!reply.ok);
    FUZZ_CHECK(std::filesystem::is_empty(directory));
  }

  // Nothing ran, and the state still answers.
  const tarno::Reply status = tarno::dispatch(context, "get_status", json::object());
  FUZZ_CHECK(status.ok && status.json == R"({"running":false,"mode":null,"uptime_secs":0})");

  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    std::filesystem::remove(entry.path(), ignored);
  }
  return 0;
}
