"""Starts an installed program from its desktop entry and checks its window.

Usage: check_installed_window.py DESKTOP_FILE BINDIR

Run under an X server (xvfb-run). The entry's Exec must name a program in
BINDIR. Passes when a window titled like the entry appears whose WM_CLASS class is the entry's StartupWMClass, and that window
shows the page: its dark theme background and card colour, not a blank view.
The released program has no automation, so the proof is the window's pixels.
"""
import configparser
import contextlib
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11  # noqa: E402

WINDOW_TITLE = "tarno VPN"
# The page's window background and its sidebar and card colour.
PAGE_BACKGROUND = (0x07, 0x07, 0x0F)
PAGE_CARD = (0x0F, 0x0F, 0x1C)
# Shares of the window that must carry each colour; the Status page shows about
# half of each. Before the page paints, the window has neither.
MIN_BACKGROUND_SHARE = 0.30
MIN_CARD_SHARE = 0.25
# Starting WebKit on a loaded machine can take long; this bounds a hang only.
PATIENCE_SECONDS = 90


def fail(message):
    print(f"check_installed_window: {message}", file=sys.stderr)
    sys.exit(1)


def read_entry(path):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str  # keys are case-sensitive
    parser.read(path, encoding="utf-8")
    return parser["Desktop Entry"]


def find_window(title):
    """The X id of the top-level window with this title, or None."""
    result = subprocess.run(["xwininfo", "-name", title], capture_output=True, text=True)
    for line in result.stdout.splitlines():
        if "Window id:" in line:
            return int(line.split("Window id:")[1].split()[0], 16)
    return None


def wm_class(xid):
    """The (instance, class) pair of the window's WM_CLASS property."""
    out = subprocess.run(["xprop", "-id", hex(xid), "WM_CLASS"], capture_output=True,
                         text=True, check=True).stdout
    # WM_CLASS(STRING) = "instance", "class"
    values = [part.strip().strip('"') for part in out.split("=", 1)[1].split(",")]
    return tuple(values)


def colour_shares(xid, colours):
    """The share of the window's pixels that carry each of `colours`."""
    display = GdkX11.X11Display.get_default()
    window = GdkX11.X11Window.foreign_new_for_display(display, xid)
    width, height = window.get_width(), window.get_height()
    pixbuf = Gdk.pixbuf_get_from_window(window, 0, 0, width, height)
    if pixbuf is None:
        return [0.0 for _ in colours]
    pixels = pixbuf.get_pixels()
    stride, channels = pixbuf.get_rowstride(), pixbuf.get_n_channels()
    counts = [0 for _ in colours]
    for y in range(0, height, 2):
        row = y * stride
        for x in range(0, width, 2):
            i = row + x * channels
            pixel = (pixels[i], pixels[i + 1], pixels[i + 2])
            for n, colour in enumerate(colours):
                if all(abs(a - b) <= 2 for a, b in zip(pixel, colour)):
                    counts[n] += 1
    sampled = ((height + 1) // 2) * ((width + 1) // 2)
    return [count / sampled for count in counts]


def main():
    if len(sys.argv) != 3:
        fail("usage: check_installed_window.py DESKTOP_FILE BINDIR")
    entry = read_entry(sys.argv[1])
    bindir = sys.argv[2]
    if entry.get("Name") != WINDOW_TITLE:
        fail(f"desktop entry Name is {entry.get('Name')!r}, the window is titled {WINDOW_TITLE!r}")
    command = shlex.split(entry["Exec"])
    program_path = shutil.which(command[0], path=bindir)
    if program_path is None:
        fail(f"the entry's Exec {entry['Exec']!r} names no program in {bindir}")
    command[0] = program_path

    # The web processes may still be writing their caches while they end.
    with tempfile.TemporaryDirectory(prefix="tarno-package-home.", ignore_cleanup_errors=True) as home:
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"))
        env.setdefault("WEBKIT_DISABLE_DMABUF_RENDERER", "1")
        # The program and its web processes form one group, ended together.
        program = subprocess.Popen(command, env=env, start_new_session=True)
        try:
            check_running_program(program, entry["StartupWMClass"])
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(program.pid, signal.SIGTERM)
            program.wait()
    print("check_installed_window: the installed program shows the page, "
          f"class {entry['StartupWMClass']!r}")


def check_running_program(program, startup_wm_class):
    deadline = time.monotonic() + PATIENCE_SECONDS
    xid = None
    shares = [0.0, 0.0]
    while time.monotonic() < deadline:
        if program.poll() is not None:
            fail(f"the program exited with status {program.returncode}")
        xid = xid or find_window(WINDOW_TITLE)
        if xid is not None:
            shares = colour_shares(xid, [PAGE_BACKGROUND, PAGE_CARD])
            if shares[0] >= MIN_BACKGROUND_SHARE and shares[1] >= MIN_CARD_SHARE:
                break
        time.sleep(0.5)
    else:
        if xid is None:
            fail(f"no window titled {WINDOW_TITLE!r} appeared")
        fail(f"the window does not show the page: background {shares[0]:.0%}, cards {shares[1]:.0%}")

    instance, window_class = wm_class(xid)
    if window_class != startup_wm_class:
        fail(f"window class {window_class!r} (instance {instance!r}) differs from "
             f"StartupWMClass {startup_wm_class!r}")


if __name__ == "__main__":
    main()
