#!/usr/bin/env bash
# The program as a Linux desktop meets it: the launcher and the AppStream description pass the
# desktop's validators; "cmake --install" puts the program, its launcher, its icons and its
# description where the desktop looks; --version and --help answer without a display and end.
#   desktop_integration_test.sh BUILD_DIR PROGRAM
set -euo pipefail
build=$1 program=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tests/support/temp_folder.sh"
make_test_folder tmp desktop-integration
fail() { echo "FAIL: $*" >&2; exit 1; }
id=app.halvora.desktop

desktop-file-validate "$here/$id.desktop" || fail "desktop-file-validate refused the launcher"
appstreamcli validate --no-net --pedantic "$here/$id.metainfo.xml" || fail "appstreamcli refused the description"

cmake --install "$build" --prefix "$tmp/prefix" > "$tmp/install.log" || fail "cmake --install failed: $(cat "$tmp/install.log")"
for f in bin/halvora-desktop lib/halvora/libhalvora-network-server.so share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
         share/icons/hicolor/scalable/apps/$id.svg share/icons/hicolor/{16x16,22x22,24x24,32x32,48x48,64x64,128x128,256x256,512x512}/apps/$id.png; do
  [[ -f $tmp/prefix/$f ]] || fail "not installed: $f"
done
desktop-file-validate "$tmp/prefix/share/applications/$id.desktop" || fail "the installed launcher is not valid"
grep -qx "Icon=$id" "$tmp/prefix/share/applications/$id.desktop" || fail "the launcher does not name the icon $id"
# Each PNG is of the size its folder says.
for size in 16 22 24 32 48 64 128 256 512; do
  identify -format '%wx%h' "$tmp/prefix/share/icons/hicolor/${size}x${size}/apps/$id.png" | grep -qx "${size}x${size}" ||
    fail "the ${size}x${size} icon is of another size"
done

# No display: --version and --help still answer, here, and end.
unset DISPLAY WAYLAND_DISPLAY
export HOME=$tmp/home XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config
version=$(timeout 20 "$program" --version) || fail "--version failed"
[[ $version == "halvora-desktop 5.5.2" ]] || fail "--version said: $version"
help=$(timeout 20 "$program" --help) || fail "--help failed"
grep -q -- "--background" <<<"$help" || fail "--help does not list --background: $help"
grep -q -- "--version" <<<"$help" || fail "--help does not list --version"
if timeout 20 "$program" > "$tmp/plain.log" 2>&1; then fail "without a display the program did not fail"; fi
grep -q "needs a graphical display" "$tmp/plain.log" || fail "without a display it said: $(cat "$tmp/plain.log")"
echo "PASS: validators, install layout, --version, --help and the no-display message"
