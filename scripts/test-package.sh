#!/usr/bin/env bash
# Builds the Debian package from a release build and proves it: the installed
# tree passes the desktop-entry and AppStream validators; the tree and the
# package hold exactly what should ship; lintian finds nothing and the manual
# page renders without a warning; the package installs with apt, its binaries
# pass hardening-check, the installed program opens its window and shows the
# page; and removing the package leaves none of its files behind. The
# package is never left installed.
# Run as root or with sudo (for apt-get); safe to run again.
# With --build-only, only the release build is made (the test command makes it
# early, while other steps wait on their tests).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
package=tarno-gui
build=build/package
stage="$PWD/$build/stage"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
# Other apt users on the machine: wait for the lock rather than fail.
apt_get=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)

echo "== release build for the package"
# No development tree of the core: a package must not run whatever lies at a
# path of the machine it was built on.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DENABLE_AUTOMATION=OFF \
  -DWARNINGS_AS_ERRORS=ON -DCMAKE_INSTALL_PREFIX=/usr -DTARNO_DEV_TREE= >/dev/null
cmake --build "$build" -j"$jobs"
if [[ ${1:-} == --build-only ]]; then exit 0; fi

echo "== installed tree: desktop entry and AppStream validators"
rm -rf "$stage"
DESTDIR="$stage" cmake --install "$build" >/dev/null
for entry in "$stage"/usr/share/applications/*.desktop; do
  # Hints and warnings count as failures too.
  report=$(desktop-file-validate "$entry") || { echo "$report" >&2; exit 1; }
  [[ -z "$report" ]] || { echo "$report" >&2; exit 1; }
done
appstreamcli validate --no-net --strict "$stage"/usr/share/metainfo/*.metainfo.xml
appstreamcli validate-tree --no-net --strict "$stage"

echo "== Debian package"
rm -f "$build"/"$package"_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/"$package"_*.deb)
deb="$PWD/${debs[0]}"
/usr/bin/python3 tests/package/check_package_contents.py "$stage/usr" "$deb" "$PWD"

echo "== lintian and the manual page"
# Errors, warnings and informational tags all fail; a tag that does not apply
# is overridden in the package, with its reason.
lintian --display-info --fail-on error,warning,info "$deb"
# man writes troff's and its own complaints to standard error.
warnings=$(MANWIDTH=80 man --warnings -l "$stage/usr/share/man/man1/$package.1.gz" 2>&1 >/dev/null)
[[ -z "$warnings" ]] || { echo "man page: $warnings" >&2; exit 1; }

echo "== install with apt, start the installed program, remove"
remove_package() {
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -qv '^unknown ok not-installed'; then
    "${apt_get[@]}" remove --purge -y -qq "$package" >/dev/null
  fi
}
trap remove_package EXIT
"${apt_get[@]}" install -y -qq --no-install-recommends "$deb" >/dev/null
echo "installed $(dpkg-query -W -f='${Package} ${Version}' "$package")"
# Every hardening Debian asks for, in the program and its helpers as installed.
# Debian 12's C start files carry no IBT/SHSTK note, so no binary linked there
# gets one and hardening-check cannot see -fcf-protection: its landing pads
# (endbr64) are looked for instead.
installed_binaries=(/usr/bin/"$package" /usr/libexec/"$package"/"$package"-keeper
  /usr/libexec/"$package"/"$package"-grant-core)
hardening-check --nocfprotection "${installed_binaries[@]}"
for binary in "${installed_binaries[@]}"; do
  landing_pads=$(objdump -d --no-show-raw-insn "$binary" | grep -c 'endbr64' || true)
  ((landing_pads > 0)) || { echo "$binary: no control-flow protection (no endbr64)" >&2; exit 1; }
done

# Every file (not directory) the package put on the machine.
mapfile -t listed < <(dpkg -L "$package")
installed_files=()
for path in "${listed[@]}"; do
  [[ -f "$path" || -L "$path" ]] && installed_files+=("$path")
done
((${#installed_files[@]})) || { echo "dpkg -L lists no installed file" >&2; exit 1; }

# The stand-in core, when the tests built one, lets the page find a core.
if [[ -n "${FAKE_TARNO:-}" && -x "$FAKE_TARNO" ]]; then export TARNO_BIN="$FAKE_TARNO"; fi
entry=$(printf '%s\n' "${installed_files[@]}" | grep '^/usr/share/applications/.*\.desktop$')
xvfb-run -a -s "-screen 0 1280x900x24" /usr/bin/python3 tests/package/check_installed_window.py \
  "$entry" /usr/bin

"${apt_get[@]}" remove --purge -y -qq "$package" >/dev/null
trap - EXIT
status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
[[ -z "$status" || "$status" == "unknown ok not-installed" ]] || {
  echo "after purge the package is still recorded: $status" >&2
  exit 1
}
left=()
for path in "${installed_files[@]}"; do
  [[ -e "$path" || -L "$path" ]] && left+=("$path")
done
((${#left[@]} == 0)) || { printf 'left behind after purge: %s\n' "${left[@]}" >&2; exit 1; }
echo "package installed, ran and was removed cleanly (${#installed_files[@]} files)"
