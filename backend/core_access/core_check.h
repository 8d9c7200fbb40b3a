#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core_access/tunnel_capability.h"

namespace tarno {

// The core's file as the check saw it: its path with every link resolved,
// its identity (which the grant passes on, so that exactly this file gets
// the capability) and what decides its capability.
struct CoreFile {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  CoreFileFacts facts;
};

// The system as the check reads it; tests substitute each part.
struct CoreCheckSources {
  // The program the locator chose (TARNO_BIN, a development build, "tarno").
  std::function<std::string()> locate;
  // Value of an environment variable (PATH), or nullopt when unset.
  std::function<std::optional<std::string>(std::string_view)> env;
  // The file that runs for a located program, or nullopt when none does.
  std::function<std::optional<std::string>(const std::string& program,
                                           const std::optional<std::string>& path_list)>
      find;
  // The file behind a path (links followed), or the reason it cannot be read.
  std::function<Result<CoreFile>(const std::string& path)> inspect;
  std::function<PanelCredentials()> panel;
};

// The running system: the locator, the environment, the file and this
// process's credentials.
CoreCheckSources system_core_check_sources();

// What a check found. `file` is absent when no core was found; `problem`
// holds the text the page shows above the Connect form, empty when the core
// can create its tunnel device.
struct CoreCheck {
  std::string located;
  std::optional<CoreFile> file;
  TunnelCapability capability = TunnelCapability::kNone;
  // Why a file capability could not take effect for this core started by
  // this panel (no_new_privs, the bounding set, a nosuid mount, a script);
  // empty when it could.
  std::string grant_cannot_help;
  std::string problem;

  bool can_create_tunnel() const { return file && capability != TunnelCapability::kNone; }
  // Whether granting the file capability could make a core that cannot
  // create its tunnel device able to.
  bool grant_would_help() const {
    return file && !can_create_tunnel() && grant_cannot_help.empty();
  }
};

// Locates the core and checks whether it can create its tunnel device. May
// block on a slow file system: run it off the window's thread.
CoreCheck check_core(const CoreCheckSources& sources);

// The text for a core that lacks the capability.
std::string lacks_capability_text(const std::string& path);
// The text for a core that cannot get it because the panel runs with
// no_new_privs.
std::string no_new_privs_text(const std::string& path);
// The text for a core on which a file capability would have no effect, or
// "" when it would: the panel's no_new_privs or bounding set, a nosuid
// mount, a script.
std::string grant_cannot_help_text(const std::string& path, const CoreFileFacts& file,
                                   const PanelCredentials& panel);

// The page's record: {"path":…,"found":…,"canCreateTunnel":…,"canGrant":…,
// "problem":…|null}; canGrant is grant_would_help().
std::string core_check_json(const CoreCheck& check);

// What --check-core prints, one fact a line, ending in a line feed.
std::string core_check_report(const CoreCheck& check);

}  // namespace tarno
