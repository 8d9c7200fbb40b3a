#include "core_access/tunnel_capability.h"

namespace tarno {

TunnelCapability tunnel_capability(const CoreFileFacts& file, const PanelCredentials& panel) {
  // Without it in the bounding set neither root nor a file capability can
  // give it; only an ambient capability, which is already held, passes.
  // A nosuid mount hides both the set-user-ID bit and file capabilities;
  // no_new_privs ignores the bit, but file capabilities are still read: they
  // clear the ambient set, and the core gains nothing the panel lacks.
  const bool setuid = !file.nosuid_mount && !panel.no_new_privs && file.setuid_root;
  const bool file_capabilities = !file.nosuid_mount && file.has_capabilities;
  if (panel.net_admin_bounded && panel.root_is_special) {
    if (panel.root) return TunnelCapability::kPanelRoot;
    if (setuid) return TunnelCapability::kSetUidRoot;
  }
  const bool file_gives_it =
      panel.net_admin_bounded && file_capabilities && file.net_admin_permitted && file.effective;
  if (file_gives_it && !panel.no_new_privs) return TunnelCapability::kFileCapability;
  // Under no_new_privs the file keeps only what the panel holds (its
  // ambient capability is held in its permitted set too).
  if (file_gives_it && panel.net_admin_ambient) return TunnelCapability::kAmbient;
  // A privileged execve clears the ambient set.
  if (panel.net_admin_ambient && !setuid && !file_capabilities) return TunnelCapability::kAmbient;
  return TunnelCapability::kNone;
}

std::string_view tunnel_capability_text(TunnelCapability capability) {
  switch (capability) {
    case TunnelCapability::kFileCapability:
      return "file capability cap_net_admin+ep";
    case TunnelCapability::kSetUidRoot:
      return "set-user-ID root";
    case TunnelCapability::kPanelRoot:
      return "the panel runs as root";
    case TunnelCapability::kAmbient:
      return "ambient capability of the panel";
    case TunnelCapability::kNone:
      break;
  }
  return "none";
}

}  // namespace tarno
