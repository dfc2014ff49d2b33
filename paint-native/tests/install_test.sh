#!/usr/bin/env bash
# The desktop install: `validate` checks the menu entry; `tree` installs the build into a
# scratch DESTDIR, checks the exact file list (the bundle folder and the links into it), the
# icon sizes and the manifest, then runs the Makefile's own `uninstall` on that manifest and
# checks every file is gone, the bundle folder with what an update put in it too; `bundle`
# makes the update archive with scripts/make-bundle and checks it and its manifest.
# Usage: install_test.sh validate|tree|bundle <source dir> <build dir>
set -euo pipefail
mode=$1 source=$2 build=$3

fail() { echo "FAIL: $*" >&2; exit 1; }

if [[ $mode == validate ]]; then
  # Warnings and hints count too: a menu may drop an entry over what is only a warning.
  out=$(desktop-file-validate "$source/assets/zorvel.desktop" 2>&1) || fail "desktop-file-validate: $out"
  [[ -z $out ]] || fail "desktop-file-validate: $out"
  exit 0
fi
[[ $mode == tree || $mode == bundle ]] || fail "unknown mode $mode"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/root
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

if [[ $mode == bundle ]]; then
  # A program that reads the update's test settings is no release.
  if grep -q '^ZORVEL_UPDATE_TEST_HOOKS:BOOL=ON$' "$build/CMakeCache.txt"; then
    if out=$("$source/scripts/make-bundle" "$build" "$work/refused" 2>&1); then
      fail "make-bundle packed a test build: $out"
    fi
    [[ $out == *"reads the update's test settings"* ]] || fail "make-bundle refused for another reason: $out"
    [[ ! -e $work/refused/latest.json ]] || fail "a refused bundle still wrote a manifest"
    flags=--test-build
  fi
  out=$("$source/scripts/make-bundle" ${flags:-} "$build" "$work/out") || fail "make-bundle: $out"
  archive=$work/out/zorvel-$version.zip
  sha256=$(sha256sum "$archive" | cut -d' ' -f1)
  manifest='{"version": "'$version'", "url": "zorvel-'$version'.zip", "sha256": "'$sha256'"}'
  [[ $(cat "$work/out/latest.json") == "$manifest" ]] || fail "latest.json: $(cat "$work/out/latest.json")"
  [[ $out == "$archive"$'\n'"sha256 $sha256"$'\n'"$manifest" ]] || fail "make-bundle printed: $out"
  # The archive is the installed bundle under the name the program looks for, modes kept.
  DESTDIR=$stage cmake --install "$build" --prefix /usr --component desktop >/dev/null
  mkdir "$work/unpacked"
  (cd "$work/unpacked" && cmake -E tar xf "$archive")
  diff -r "$stage/usr/lib/zorvel" "$work/unpacked/zorvel" >/dev/null || fail "the archive is not the bundle"
  [[ $(ls "$work/unpacked") == zorvel && -x $work/unpacked/zorvel/zorvel ]] || fail "unpacked: $(ls -R "$work/unpacked")"
  echo "bundle: ok"
  exit 0
fi

sizes=(16 24 32 48 64 128 256)
bundle=/usr/lib/zorvel
links=(/usr/bin/zorvel /usr/share/applications/zorvel.desktop)
for s in "${sizes[@]}"; do links+=("/usr/share/icons/hicolor/${s}x${s}/apps/zorvel.png"); done
expected=("${links[@]}" $bundle/zorvel $bundle/zorvel-bundle $bundle/zorvel.desktop)
for s in "${sizes[@]}"; do expected+=("$bundle/icons/hicolor/${s}x${s}/apps/zorvel.png"); done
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

# Swapping the bundle folder must be the whole update: what lives outside it are relative
# links into it, which also hold in a staged tree.
for link in "${links[@]}"; do
  [[ -L $stage$link ]] || fail "$link is not a link"
  [[ $(readlink "$stage$link") != /* ]] || fail "$link is an absolute link"
  resolved=$(readlink -f "$stage$link")
  [[ $resolved == "$stage$bundle"/* && -f $resolved ]] || fail "$link leads to $resolved, not into the bundle"
done
[[ -x $stage/usr/bin/zorvel ]] || fail "bin/zorvel is not executable"
[[ $(readlink -f "$stage/usr/bin/zorvel") == "$stage$bundle/zorvel" ]] || fail "bin/zorvel is not the bundle's program"
cmp -s "$source/assets/zorvel.desktop" "$stage/usr/share/applications/zorvel.desktop" ||
  fail "installed desktop entry differs from assets/zorvel.desktop"
[[ $(cat "$stage$bundle/zorvel-bundle") == "version=$version" ]] || fail "the bundle's marker does not name $version"

# Each icon is a PNG of its directory's size (IHDR width and height, big-endian).
for s in "${sizes[@]}"; do
  icon=$stage/usr/share/icons/hicolor/${s}x${s}/apps/zorvel.png
  read -r -a header <<<"$(od -An -tu1 -w24 -N24 "$icon")"
  [[ ${header[1]} == 80 && ${header[2]} == 78 && ${header[3]} == 71 ]] || fail "$icon is not a PNG"
  width=$(( (header[16] << 24) | (header[17] << 16) | (header[18] << 8) | header[19] ))
  height=$(( (header[20] << 24) | (header[21] << 16) | (header[22] << 8) | header[23] ))
  [[ $width == "$s" && $height == "$s" ]] || fail "$icon is ${width}x${height}, not ${s}x${s}"
done

# Installing again over a bundle that an update changed gives the build's bundle exactly.
echo "version=9.9.9" >"$stage$bundle/zorvel-bundle"
touch -d '+1 day' "$stage$bundle/zorvel-bundle" "$stage$bundle/zorvel"
echo new >"$stage$bundle/from-an-update"
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
actual=$(cd "$stage" && find . ! -type d | sed 's|^\.||' | sort)
[[ $actual == "$expected_sorted" ]] || fail "installed again over an updated bundle:
$(diff <(echo "$expected_sorted") <(echo "$actual") || true)"
[[ $(cat "$stage$bundle/zorvel-bundle") == "version=$version" ]] || fail "installing again kept an update's marker"
cmp -s "$stage$bundle/zorvel" "$build/bin/zorvel" ||
  fail "installing again kept an update's program"
cp "$build/install_manifest.txt" "$work/install_manifest.txt"

# A file the install did not write must survive the uninstall; what an update brought into
# the bundle, and what an interrupted one left beside it, must not.
mkdir -p "$stage/usr/share/applications" "$stage$bundle.bak" "$stage$bundle.new/icons"
echo keep >"$stage/usr/share/applications/other.desktop"
echo new >"$stage$bundle/from-an-update"
echo old >"$stage$bundle.bak/zorvel"

make -s -C "$source" --no-print-directory uninstall \
  PREFIX=/usr DESTDIR="$stage" MANIFEST="$work/install_manifest.txt" >/dev/null
left=$(cd "$stage" && find . ! -type d | sed 's|^\.||' | sort)
[[ $left == /usr/share/applications/other.desktop ]] || fail "after uninstall:
$left"
for d in "$bundle" "$bundle.bak" "$bundle.new"; do [[ ! -e $stage$d ]] || fail "$d is still there"; done

# A manifest of another prefix is refused rather than removing files outside it.
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
cp "$build/install_manifest.txt" "$work/install_manifest.txt"
if make -s -C "$source" --no-print-directory uninstall \
     PREFIX=/opt/other DESTDIR="$stage" MANIFEST="$work/install_manifest.txt" >/dev/null 2>&1; then
  fail "uninstall accepted a manifest of another prefix"
fi
[[ -f $stage/usr/bin/zorvel && -d $stage$bundle ]] || fail "refused uninstall still removed files"
echo "install tree and uninstall: ok"
