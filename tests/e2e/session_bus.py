"""A private D-Bus session bus for tests, and small synchronous clients of it.

The bus activates no services: whatever a test needs on it (a tray's watcher,
a notification server) the test starts itself, so nothing of the machine's
desktop leaks in.
"""
import contextlib
import json
import os
import subprocess
import sys
import time

from gi.repository import Gio, GLib
from deadlines import scaled

HERE = os.path.dirname(os.path.abspath(__file__))

_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def wait_for(predicate, timeout=15.0, message="condition"):
    deadline = time.monotonic() + scaled(timeout)
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {message}")
        time.sleep(0.05)


class SessionBus:
    """A dbus-daemon of our own; `address` goes into DBUS_SESSION_BUS_ADDRESS."""

    def __init__(self, directory):
        config = os.path.join(directory, "bus.conf")
        with open(config, "w") as f:
            f.write(_CONFIG.format(dir=directory))
        self._daemon = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self._daemon.stdout.readline().strip()
        if not self.address:
            self._daemon.kill()
            raise RuntimeError("dbus-daemon did not start")
        self._helpers = []
        self.connection = Gio.DBusConnection.new_for_address_sync(
            self.address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)

    def env(self):
        return {"DBUS_SESSION_BUS_ADDRESS": self.address}

    def start_helper(self, args, name):
        """Runs `args` on this bus and waits until it owns `name`."""
        proc = subprocess.Popen(args, env={**os.environ, **self.env()},
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._helpers.append(proc)
        wait_for(lambda: proc.poll() is not None or self.has_owner(name), message=f"{name} on the bus")
        if proc.poll() is not None:
            raise RuntimeError(f"{args} exited early")
        return proc

    def start_watcher(self):
        """The test-side StatusNotifierWatcher (tests/e2e/sni_watcher.py)."""
        return self.start_helper([sys.executable, os.path.join(HERE, "sni_watcher.py")],
                                 "org.kde.StatusNotifierWatcher")

    def start_notification_server(self, capabilities=None):
        """python3-dbusmock's notification daemon; it records every call.
        `capabilities`: what it says it can do, instead of its defaults."""
        args = [sys.executable, "-m", "dbusmock", "--session", "-t", "notification_daemon"]
        if capabilities is not None:
            args += ["-p", json.dumps({"capabilities": " ".join(capabilities)})]
        return self.start_helper(args, "org.freedesktop.Notifications")

    def call(self, name, path, interface, method, args=None, signature=None):
        """A blocking method call; returns the unpacked reply tuple."""
        params = GLib.Variant(signature, args) if signature else None
        reply = self.connection.call_sync(name, path, interface, method, params, None,
                                          Gio.DBusCallFlags.NONE, int(scaled(10) * 1000), None)
        return reply.unpack() if reply is not None else ()

    def has_owner(self, name):
        return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", (name,), "(s)")[0]

    def properties(self, name, path, interface):
        return self.call(name, path, "org.freedesktop.DBus.Properties", "GetAll", (interface,), "(s)")[0]

    def close(self):
        for proc in self._helpers:
            proc.terminate()
        for proc in self._helpers:
            try:
                proc.wait(scaled(5))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        with contextlib.suppress(GLib.Error):
            self.connection.close_sync(None)
        self._daemon.terminate()
        try:
            self._daemon.wait(scaled(5))
        except subprocess.TimeoutExpired:
            self._daemon.kill()
            self._daemon.wait()
        self._daemon.stdout.close()
