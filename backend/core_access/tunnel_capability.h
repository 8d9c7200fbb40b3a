#pragma once

#include <string_view>

namespace tarno {

// What of the panel's own credentials decides whether a program it starts
// holds CAP_NET_ADMIN: the core inherits them through execve.
struct PanelCredentials {
  bool root = false;               // effective user id 0
  bool root_is_special = true;     // SECBIT_NOROOT not set
  bool no_new_privs = false;       // set-user-ID bits and file capabilities ignored
  bool net_admin_bounded = true;   // CAP_NET_ADMIN in the bounding set
  bool net_admin_ambient = false;  // CAP_NET_ADMIN in the ambient set
};

// What of the core's file decides it.
struct CoreFileFacts {
  bool setuid_root = false;          // set-user-ID bit on a file owned by root
  bool has_capabilities = false;     // any file capability at all
  bool net_admin_permitted = false;  // cap_net_admin in the file's permitted set
  bool effective = false;            // the file's effective flag
  bool nosuid_mount = false;         // on a file system mounted nosuid
  bool script = false;               // starts with #!: the kernel runs its interpreter instead
};

// Where the core's CAP_NET_ADMIN comes from; kNone: it has none, so it
// cannot create its tunnel device.
enum class TunnelCapability { kNone, kFileCapability, kSetUidRoot, kPanelRoot, kAmbient };

// The kernel's rules for execve applied to the two sides.
TunnelCapability tunnel_capability(const CoreFileFacts& file, const PanelCredentials& panel);

// A short phrase for the command line: "file capability cap_net_admin+ep",
// "set-user-ID root", "the panel runs as root", "ambient capability of the
// panel", or "none".
std::string_view tunnel_capability_text(TunnelCapability capability);

}  // namespace tarno
