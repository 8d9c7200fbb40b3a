"""Checks an installed tree and the Debian package built from the same build.

Usage: check_package_contents.py PREFIX_DIR DEB SOURCE_DIR

PREFIX_DIR is the install prefix inside a DESTDIR staging directory (for
example build/package/stage/usr). Passes when the tree and the package hold
exactly the program and its desktop files (no tests, benchmarks or stand-in
core), every icon is as large as its hicolor folder says, the application
identifier agrees everywhere it appears, the package's metadata is whole, and
the packaged program names no path of the build machine's SOURCE_DIR (it would
look for a core there on every machine it is installed on).
"""
import configparser
import os
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

APP_ID = "dev.tarno.gui"
PROGRAM = "tarno-gui"
ICON_SIZES = (32, 128, 512)
EXPECTED_FILES = {
    f"bin/{PROGRAM}",
    # The keeper of a core whose panel has gone, found relative to the program.
    f"libexec/{PROGRAM}/{PROGRAM}-keeper",
    # Gives the core CAP_NET_ADMIN, run by pkexec under the package's action.
    f"libexec/{PROGRAM}/{PROGRAM}-grant-core",
    f"share/polkit-1/actions/{APP_ID}.grant-core.policy",
    f"share/applications/{APP_ID}.desktop",
    f"share/metainfo/{APP_ID}.metainfo.xml",
    f"share/doc/{PROGRAM}/copyright",
    # What Debian wants of a native package: its changelog, and a manual page.
    f"share/doc/{PROGRAM}/changelog.gz",
    f"share/man/man1/{PROGRAM}.1.gz",
    *(f"share/icons/hicolor/{n}x{n}/apps/{APP_ID}.png" for n in ICON_SIZES),
    # The status icon's pictures, where the installed program looks for them.
    *(f"share/{PROGRAM}/tray-icons/{PROGRAM}-{state}.png" for state in ("connected", "disconnected")),
}
# Libraries the program links; dpkg-shlibdeps must have found them.
EXPECTED_DEPENDS = ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libbrotli1", "libc6", "libayatana-appindicator3-1", "libnotify4",
                    "libcap2", "pkexec")

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def tree_files(prefix_dir):
    found = set()
    for root, _, files in os.walk(prefix_dir):
        for name in files:
            found.add(os.path.relpath(os.path.join(root, name), prefix_dir))
    return found


def deb_files(deb):
    """Non-directory entries of the package, relative to /usr."""
    listing = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True)
    names = subprocess.run(["tar", "-t"], input=listing.stdout, capture_output=True,
                           check=True).stdout.decode().split()
    return {name.removeprefix("./usr/") for name in names if not name.endswith("/")}


def deb_member(deb, name):
    listing = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True)
    return subprocess.run(["tar", "-xO", f"./usr/{name}"], input=listing.stdout,
                          capture_output=True, check=True).stdout


def deb_field(deb, field):
    return subprocess.run(["dpkg-deb", "-f", deb, field], capture_output=True, text=True,
                          check=True).stdout.strip()


def png_size(path):
    with open(path, "rb") as f:
        header = f.read(24)
    check(header[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG file")
    return struct.unpack(">II", header[16:24])


def read_entry(path, group="Desktop Entry"):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(path, encoding="utf-8")
    return parser[group]


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: check_package_contents.py PREFIX_DIR DEB SOURCE_DIR")
    prefix_dir, deb, source_dir = sys.argv[1:]

    installed = tree_files(prefix_dir)
    check(installed == EXPECTED_FILES,
          f"installed tree: unexpected {sorted(installed - EXPECTED_FILES)}, "
          f"missing {sorted(EXPECTED_FILES - installed)}")
    packaged = deb_files(deb)
    check(packaged == EXPECTED_FILES,
          f"package: unexpected {sorted(packaged - EXPECTED_FILES)}, "
          f"missing {sorted(EXPECTED_FILES - packaged)}")

    # The program finds its keeper relative to itself: bin/ to libexec/<program>/.
    with open(os.path.join(prefix_dir, f"bin/{PROGRAM}"), "rb") as f:
        # An optimised build may keep the path's tail apart from its head
        # (stored as immediates), so only the directory's start is looked for.
        check(b"../libexec/" in f.read(),
              "the program does not look for its keeper in ../libexec")

    for n in ICON_SIZES:
        path = os.path.join(prefix_dir, f"share/icons/hicolor/{n}x{n}/apps/{APP_ID}.png")
        if os.path.exists(path):
            check(png_size(path) == (n, n), f"{path} is {png_size(path)}, not {n}x{n}")

    entry = read_entry(os.path.join(prefix_dir, f"share/applications/{APP_ID}.desktop"))
    for key, want in (("Exec", PROGRAM), ("Icon", APP_ID), ("StartupWMClass", APP_ID),
                      ("Categories", "Network;"), ("Actions", "Disconnect;")):
        check(entry.get(key) == want, f"desktop entry {key} is {entry.get(key)!r}, not {want!r}")
    action = read_entry(os.path.join(prefix_dir, f"share/applications/{APP_ID}.desktop"),
                        "Desktop Action Disconnect")
    check((action.get("Name"), action.get("Exec")) == ("Disconnect", f"{PROGRAM} --disconnect"),
          f"desktop action Disconnect is {dict(action)!r}")

    # pkexec runs the helper under the action only when the action names it
    # where it is installed.
    policy = os.path.join(prefix_dir, f"share/polkit-1/actions/{APP_ID}.grant-core.policy")
    if os.path.exists(policy):
        action = ET.parse(policy).getroot().find("action")
        exec_path = {a.get("key"): a.text for a in action.iterfind("annotate")}.get(
            "org.freedesktop.policykit.exec.path")
        check(action.get("id") == f"{APP_ID}.grant-core", f"polkit action id {action.get('id')!r}")
        check(exec_path == f"/usr/libexec/{PROGRAM}/{PROGRAM}-grant-core",
              f"the polkit action names {exec_path!r}, not the installed helper")

    version = deb_field(deb, "Version")
    meta = ET.parse(os.path.join(prefix_dir, f"share/metainfo/{APP_ID}.metainfo.xml")).getroot()
    for path, want in (("id", APP_ID), ("launchable[@type='desktop-id']", f"{APP_ID}.desktop"),
                       ("provides/binary", PROGRAM), ("project_license", "MIT")):
        got = meta.findtext(path)
        check(got == want, f"metainfo {path} is {got!r}, not {want!r}")
    releases = [r.get("version") for r in meta.iterfind("releases/release")]
    check(releases[:1] == [version],
          f"metainfo's newest release is {releases[:1]}, the package's version {version!r}")

    check(deb_field(deb, "Package") == PROGRAM, "package name")
    check(deb_field(deb, "Section") == "net", "package section")
    check(deb_field(deb, "Maintainer") != "", "package maintainer")
    depends = deb_field(deb, "Depends")
    for library in EXPECTED_DEPENDS:
        check(library in depends, f"package Depends lacks {library}: {depends!r}")

    source_path = os.path.realpath(source_dir).encode()
    check(source_path not in deb_member(deb, f"bin/{PROGRAM}"),
          f"the packaged program names a path in the build's source tree {source_dir}")

    for failure in failures:
        print(f"check_package_contents: {failure}", file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
