#!/usr/bin/env bash
# The desktop install: `validate` checks the menu entry; `tree` installs the build into a
# scratch DESTDIR, checks the exact file list, the icon sizes and the manifest, then runs
# the Makefile's own `uninstall` on that manifest and checks every file is gone.
# Usage: install_test.sh validate|tree <source dir> <build dir>
set -euo pipefail
mode=$1 source=$2 build=$3

fail() { echo "FAIL: $*" >&2; exit 1; }

if [[ $mode == validate ]]; then
  # Warnings and hints count too: a menu may drop an entry over what is only a warning.
  out=$(desktop-file-validate "$source/assets/zorvel.desktop" 2>&1) || fail "desktop-file-validate: $out"
  [[ -z $out ]] || fail "desktop-file-validate: $out"
  exit 0
fi
[[ $mode == tree ]] || fail "unknown mode $mode"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/root

sizes=(16 24 32 48 64 128 256)
expected=(/usr/bin/zorvel /usr/share/applications/zorvel.desktop)
for s in "${sizes[@]}"; do expected+=("/usr/share/icons/hicolor/${s}x${s}/apps/zorvel.png"); done
expected_sorted=$(printf '%s\n' "${expected[@]}" | sort)

DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
cp "$build/install_manifest.txt" "$work/install_manifest.txt"

actual=$(cd "$stage" && find . ! -type d | sed 's|^\.||' | sort)
[[ $actual == "$expected_sorted" ]] || fail "installed files differ:
$(diff <(echo "$expected_sorted") <(echo "$actual") || true)"

manifest=$(sort "$work/install_manifest.txt")
# CMake records the paths without DESTDIR.
[[ $manifest == "$expected_sorted" ]] || fail "manifest differs:
$manifest"

[[ -x $stage/usr/bin/zorvel ]] || fail "bin/zorvel is not executable"
cmp -s "$source/assets/zorvel.desktop" "$stage/usr/share/applications/zorvel.desktop" ||
  fail "installed desktop entry differs from assets/zorvel.desktop"

# Each icon is a PNG of its directory's size (IHDR width and height, big-endian).
for s in "${sizes[@]}"; do
  icon=$stage/usr/share/icons/hicolor/${s}x${s}/apps/zorvel.png
  read -r -a header <<<"$(od -An -tu1 -w24 -N24 "$icon")"
  [[ ${header[1]} == 80 && ${header[2]} == 78 && ${header[3]} == 71 ]] || fail "$icon is not a PNG"
  width=$(( (header[16] << 24) | (header[17] << 16) | (header[18] << 8) | header[19] ))
  height=$(( (header[20] << 24) | (header[21] << 16) | (header[22] << 8) | header[23] ))
  [[ $width == "$s" && $height == "$s" ]] || fail "$icon is ${width}x${height}, not ${s}x${s}"
done

# A file the install did not write must survive the uninstall.
mkdir -p "$stage/usr/share/applications"
echo keep >"$stage/usr/share/applications/other.desktop"

make -s -C "$source" --no-print-directory uninstall \
  PREFIX=/usr DESTDIR="$stage" MANIFEST="$work/install_manifest.txt" >/dev/null
left=$(cd "$stage" && find . ! -type d | sed 's|^\.||' | sort)
[[ $left == /usr/share/applications/other.desktop ]] || fail "after uninstall:
$left"

# A manifest of another prefix is refused rather than removing files outside it.
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
cp "$build/install_manifest.txt" "$work/install_manifest.txt"
if make -s -C "$source" --no-print-directory uninstall \
     PREFIX=/opt/other DESTDIR="$stage" MANIFEST="$work/install_manifest.txt" >/dev/null 2>&1; then
  fail "uninstall accepted a manifest of another prefix"
fi
[[ -f $stage/usr/bin/zorvel ]] || fail "refused uninstall still removed files"
echo "install tree and uninstall: ok"
