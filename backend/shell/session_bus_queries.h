#pragma once

#include <gio/gio.h>

#include <string>

namespace tarno {

// Small questions to the session bus, each answered within a few seconds
// (false when the bus does not answer).

// Whether some process owns `name` on `bus`.
bool bus_name_has_owner(GDBusConnection* bus, const std::string& name);

// Whether a tray host is there to show a status icon: a StatusNotifierWatcher
// runs and says a host has registered with it.
bool status_notifier_host_registered(GDBusConnection* bus);

}  // namespace tarno
