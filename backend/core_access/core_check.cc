/*
 * Finds the core's file, inspects it and weighs its facts against the panel's credentials to
 * decide whether it can create a tunnel device. check_core asks its sources in that order and
 * stops early when no file is found or it cannot be inspected, leaving the reason in the problem
 * text. The JSON record and the text report are both built from that one result. The system is
 * reached only through the sources, so the other functions work on plain values.
 */
#include "core_access/core_check.h"

#include <nlohmann/json.hpp>

#include "core_access/system_facts.h"
#include "locator/program_path.h"
#include "locator/tarno_bin.h"

namespace tarno {

CoreCheckSources system_core_check_sources() {
  return {
      [] { return tarno_bin(); }, default_locator_sources().env, &find_program,
      &inspect_core_file,         &read_panel_credentials,
  };
}

std::string lacks_capability_text(const std::string& path) {
  return "The core at " + path +
         " cannot create its tunnel device: it lacks the CAP_NET_ADMIN capability.";
}

std::string no_new_privs_text(const std::string& path) {
  return "The core at " + path +
         " cannot create its tunnel device: the panel runs with no_new_privs, so file "
         "capabilities cannot take effect and Grant would not help.";
}

std::string grant_cannot_help_text(const std::string& path, const CoreFileFacts& file,
                                   const PanelCredentials& panel) {
  const std::string cannot = "The core at " + path + " cannot create its tunnel device: ";
  // The panel's own limits are tested before the file's, so a script started under no_new_privs is
  // reported for no_new_privs. An empty result means that none of the four obstacles was found.
  if (panel.no_new_privs) return no_new_privs_text(path);
  if (!panel.net_admin_bounded)
    return cannot +
           "CAP_NET_ADMIN is not in the panel's bounding set, so no program it starts can hold "
           "it, and Grant would not help.";
  if (file.nosuid_mount)
    return cannot +
           "its file system is mounted nosuid, where file capabilities have no effect, so Grant "
           "would not help.";
  if (file.script)
    return cannot +
           "it is a script (it starts with #!), on which file capabilities have no effect, so "
           "Grant would not help.";
  return "";
}

CoreCheck check_core(const CoreCheckSources& sources) {
  CoreCheck check;
  check.located = sources.locate();
  const std::optional<std::string> found = sources.find(check.located, sources.env("PATH"));
  // Returning here leaves `file` empty, which makes both can_create_tunnel and grant_would_help
  // false.
  if (!found) {
    check.problem = core_not_found_text(check.located);
    return check;
  }
  Result<CoreFile> file = sources.inspect(*found);
  if (!file) {
    check.problem = file.error();
    return check;
  }
  check.file = std::move(file.value());
  const PanelCredentials panel = sources.panel();
  check.capability = tunnel_capability(check.file->facts, panel);
  if (!check.can_create_tunnel()) {
    // Filled only once the capability is known to be missing; left empty, it makes
    // grant_would_help true and the problem falls back to the plain lack of the capability.
    check.grant_cannot_help = grant_cannot_help_text(check.file->path, check.file->facts, panel);
    check.problem = check.grant_cannot_help.empty() ? lacks_capability_text(check.file->path)
                                                    : check.grant_cannot_help;
  }
  return check;
}

std::string core_check_json(const CoreCheck& check) {
  nlohmann::ordered_json j;
  j["path"] = check.file ? check.file->path : check.located;
  j["found"] = check.file.has_value();
  j["canCreateTunnel"] = check.can_create_tunnel();
  j["canGrant"] = check.grant_would_help();
  j["problem"] = check.problem.empty() ? nlohmann::ordered_json(nullptr)
                                       : nlohmann::ordered_json(check.problem);
  // A path may hold bytes that are not UTF-8, on which dump throws by default; with replace they
  // come out as U+FFFD.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string core_check_report(const CoreCheck& check) {
  std::string text = "core: " + (check.file ? check.file->path : check.located) + "\n";
  text += "CAP_NET_ADMIN: " + std::string(tunnel_capability_text(check.capability)) + "\n";
  if (!check.problem.empty()) text += check.problem + "\n";
  return text;
}

}  // namespace tarno
