#!/usr/bin/env bash
# Installs what building, running and testing need, skipping what is there.
# Usage: scripts/install-deps.sh [--test | --bench]
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev nlohmann-json3-dev libgtest-dev
  # The status icon and desktop notifications.
  libayatana-appindicator3-dev libnotify-dev
  # The keyring (Secret Service) for a remembered auth key.
  libsecret-1-dev
  # The core's file capabilities, read and set through libcap.
  libcap-dev
  # Symbol glyphs the page uses (navigation icons).
  fonts-noto-core fonts-dejavu-core
  # The manual page, written in scdoc's format.
  scdoc
)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(xvfb xauth webkit2gtk-driver python3-selenium python3-pytest clang-format)
  # The package test: dpkg-shlibdeps, the validators, and a look at the
  # installed program's window.
  packages+=(dpkg-dev desktop-file-utils appstream x11-utils python3-gi gir1.2-gtk-3.0)
  # Debian's package checker, hardening-check, and man to check the manual page.
  packages+=(lintian devscripts man-db)
  # The end-to-end tests in parallel.
  packages+=(python3-pytest-xdist)
  # A private session bus with a stand-in tray watcher and notification server.
  packages+=(dbus-daemon python3-dbusmock python3-dbus)
  # libFuzzer and the sanitizers' runtimes for clang.
  packages+=(clang libclang-rt-14-dev)
  # A locale in another character set, with the system's texts translated.
  packages+=(locales libc-l10n)
  # A real Secret Service, the accessibility bus and its Python client,
  # and ACL and extended-attribute tools for the keys-file permission tests.
  packages+=(gnome-keyring libsecret-tools at-spi2-core python3-pyatspi gir1.2-atspi-2.0 acl attr)
  # The core's capability: setcap, getcap and capsh; polkit's DTD and xmllint
  # for the polkit action.
  packages+=(libcap2-bin polkitd libxml2-utils)
  # A full copy-on-write file system for the keys-file tests (a loop-mounted image),
  # and xfs for quota projects and a file system known by its device after a remount.
  packages+=(btrfs-progs xfsprogs)
fi
if [[ "${1:-}" == "--bench" ]]; then
  # chromium is the memory baseline; brotli measures the compressed assets.
  packages+=(xvfb xauth webkit2gtk-driver python3-selenium chromium brotli binutils)
fi
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
# A node already on PATH is used as it is: it must be new enough for the page.
if command -v node >/dev/null &&
  ! node -e 'const [a, b] = process.versions.node.split(".").map(Number);
             process.exit(a > 18 || (a === 18 && b >= 19) ? 0 : 1)'; then
  echo "node $(node --version) on PATH is older than 18.19, which the page needs" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  # No rebuild of the manual pages' index after each install: nothing here
  # looks pages up by name (the package test reads its page as a file).
  echo "man-db man-db/auto-update boolean false" | "${sudo[@]}" debconf-set-selections
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cd "$(dirname "$0")/.."
# The page's dependencies, exactly as locked.
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund
fi
