#!/usr/bin/env bash
# The Debian package that ./dev package makes, checked without touching this machine's
# system: its fields and files, the player run from the unpacked tree, the desktop file,
# and an installation and removal in a throwaway root with a dpkg database of its own.
#
#   tests/package/run.sh [folder]     (the folder holding the .deb; build-release/packages)
#
# Exit status 0 when every check passed.
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
DIR="${1:-$ROOT/build-release/packages}"
source "$ROOT/tests/support/x11.sh"  # ok, fail, check
VERSION=$(sed -n 's/^project(onyxplayer VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")

require_tools tests/package dpkg-deb desktop-file-validate readelf ldd
shopt -s nullglob
debs=("$DIR"/onyxplayer_*.deb)
if ((${#debs[@]} != 1)); then
  echo "tests/package: want one onyxplayer_*.deb in $DIR, found ${#debs[@]} (./dev package)" >&2
  exit 1
fi
DEB=${debs[0]}
TOP=$(mktemp -d /tmp/onyx-package-tests.XXXXXX)
trap 'rm -rf "$TOP"' EXIT
echo "tests/package: $DEB"

check "the package is onyxplayer $VERSION" test "$(dpkg-deb -f "$DEB" Package) $(dpkg-deb -f "$DEB" Version)" = "onyxplayer $VERSION"
depends=$(dpkg-deb -f "$DEB" Depends)
echo "  info Depends: $depends"
# What the program and its window module link against, as dpkg-shlibdeps found it.
sed 's/, /\n/g' <<<"$depends" | sed 's/ (.*//' >"$TOP/depends"
for lib in libc6 libstdc++6 libcurl4 libgtk-4-1 libwebkitgtk-6.0-4; do
  check "it depends on $lib" grep -qxF "$lib" "$TOP/depends"
done

dpkg-deb -c "$DEB" | awk '{print $NF}' | sed 's|^\./||' >"$TOP/files"
wanted=(usr/bin/onyxplayer usr/lib/onyxplayer/onyxplayer-gtk.so
        usr/share/applications/com.onyxveil.Player.desktop)
for size in 16 24 32 48 64 128 256; do
  wanted+=("usr/share/icons/hicolor/${size}x${size}/apps/com.onyxveil.Player.png")
done
for f in "${wanted[@]}"; do check "it holds /$f" grep -qxF "$f" "$TOP/files"; done
check "and nothing outside /usr" bash -c "! grep -vE '^(usr/.*|usr|)$' '$TOP/files'"

# Unpacked into a throwaway folder: the program runs from there and finds its module's
# folder beside it.
dpkg-deb -x "$DEB" "$TOP/unpacked"
bin="$TOP/unpacked/usr/bin/onyxplayer" module="$TOP/unpacked/usr/lib/onyxplayer/onyxplayer-gtk.so"
out=$("$bin" --version 2>&1)
check "onyxplayer --version answers from the unpacked tree ($out)" grep -qF "$VERSION" <<<"$out"
check "the program is stripped" bash -c "! readelf -S '$bin' | grep -qE '\\.(debug_|symtab)'"
check "the module is stripped" bash -c "! readelf -S '$module' | grep -qE '\\.(debug_|symtab)'"
check "every library the module needs is on this machine" bash -c "! ldd '$module' | grep -q 'not found'"
desktop-file-validate "$TOP/unpacked/usr/share/applications/com.onyxveil.Player.desktop" >"$TOP/validate.txt" 2>&1
check "desktop-file-validate accepts the desktop file" test $? -eq 0 -a ! -s "$TOP/validate.txt"
sed 's/^/  | /' "$TOP/validate.txt"

# Installed into and removed from a root of its own (dependencies are this machine's
# business, not the throwaway root's): removal leaves nothing of the package behind. The
# root has no system to chroot into, so the maintainer scripts (CPack's ldconfig calls) run
# outside it, with an ldconfig that leaves this machine's cache alone.
mkdir -p "$TOP/root/var/lib/dpkg/updates" "$TOP/root/var/lib/dpkg/info" "$TOP/stub"
touch "$TOP/root/var/lib/dpkg/status"
printf '#!/bin/sh\nexit 0\n' >"$TOP/stub/ldconfig"
chmod +x "$TOP/stub/ldconfig"
in_root() {
  PATH="$TOP/stub:$PATH" dpkg --root="$TOP/root" --force-not-root --force-depends \
    --force-script-chrootless "$@" >>"$TOP/dpkg.log" 2>&1
}
in_root -i "$DEB"
check "dpkg installs it" test $? -eq 0
check "the program is in /usr/bin" test -x "$TOP/root/usr/bin/onyxplayer"
in_root -r onyxplayer
check "dpkg removes it" test $? -eq 0
left=$(find "$TOP/root" -mindepth 1 -not -path "$TOP/root/var/lib/dpkg*" -not -type d)
check "removal leaves no file behind${left:+: $left}" test -z "$left"
((FAILED)) && sed 's/^/  | /' "$TOP/dpkg.log"

if ((FAILED)); then echo "tests/package: FAILED"; else echo "tests/package: all passed"; fi
exit $FAILED
