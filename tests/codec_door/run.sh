#!/usr/bin/env bash
# Adding a format is one file and one line. This copies the program's sources, adds the test format of
# xyz_format.cpp as src/io/formats/xyz_format.cpp and the line "TVX_FORMAT(kXyzFormat)" to the record
# list, changes nothing else, builds the command line and the window's library, and checks that the
# format is there wherever formats are: loading by extension and by content, "-t", folder listing,
# "--dry-run" and the window's open dialog.
#   tests/codec_door/run.sh [WORK_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="${1:-$root/build/codec-door}"
rm -rf "$work"
mkdir -p "$work/tree/docs"
cp -a "$root/CMakeLists.txt" "$root/src" "$root/resources" "$work/tree/"
cp -a "$root/docs/manual" "$work/tree/docs/"

# The whole change.
cp "$here/xyz_format.cpp" "$work/tree/src/io/formats/xyz_format.cpp"
echo 'TVX_FORMAT(kXyzFormat)' >>"$work/tree/src/io/formats/format_list.inc"
diff -ruN "$root/src" "$work/tree/src" >"$work/change.diff" || true
echo "== the change"
cat "$work/change.diff" | sed -n '1,12p'
echo "   ..."

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$work/tree" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
  -DTVX_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build "$work/build" --target tarvilex-batch tvx_app >/dev/null
b="$work/build"
g++ -std=c++20 -fPIC "$here/door_check.cpp" -I"$work/tree/src" $(pkg-config --cflags Qt6Widgets) \
  "$b/libtvx_app.a" "$b/libtvx_batch.a" "$b/libtvx_io.a" "$b/libtvx_processing.a" "$b/libtvx_image.a" \
  $(pkg-config --libs Qt6Widgets libsodium libcurl libpng zlib expat liblzma) -ljpeg -lpthread -o "$b/door_check"

cli="$b/tarvilex-batch"
fails=0
check() {  # description, then the command that must succeed
  local what="$1"; shift
  if "$@" >"$work/last.log" 2>&1; then echo "ok   $what"; else echo "FAIL $what"; cat "$work/last.log"; fails=$((fails + 1)); fi
}
mkdir -p "$work/in"
cp "$root/samples/sunset.bmp" "$work/in/"
check "-t xyz writes the format" "$cli" -o "$work/xyz" -t xyz --size 40x30 "$work/in/sunset.bmp"
check "the written file starts as the format says" grep -q '^XYZ1' "$work/xyz/sunset.xyz"
check "loaded by its extension" "$cli" -o "$work/by-name" -t bmp "$work/xyz/sunset.xyz"
check "... and written" test -s "$work/by-name/sunset.bmp"
cp "$work/xyz/sunset.xyz" "$work/in/mystery.dat"
check "loaded by its content" "$cli" -o "$work/by-content" -t bmp "$work/in/mystery.dat"
cp "$work/last.log" "$work/content.log"
check "... and said so" grep -q 'read as XYZ by its content' "$work/content.log"
mkdir -p "$work/folder"
cp "$work/xyz/sunset.xyz" "$root/samples/rings.bmp" "$work/folder/"
check "listed with a folder's images" "$cli" -o "$work/from-folder" -t png "$work/folder"
check "... both written" test -s "$work/from-folder/sunset.png" -a -s "$work/from-folder/rings.png"
check "in --dry-run" "$cli" --dry-run -o "$work/dry" -t png "$work/folder"
cp "$work/last.log" "$work/dry-run.log"
check "... with its output" grep -q 'sunset.xyz' "$work/dry-run.log"
check "in the open dialog" sh -c "QT_QPA_PLATFORM=offscreen '$b/door_check' >'$work/dialog.txt'"
check "... with an entry of its own" grep -qF 'XYZ Test Bitmap (*.xyz)' "$work/dialog.txt"
check "... and among the common graphic files" sh -c "head -1 '$work/dialog.txt' | grep -qF '*.xyz'"
check "the door check still passes" /usr/bin/python3 "$root/scripts/check-formats" "$work/tree/src"
[ "$fails" -eq 0 ] && echo "codec door: every check passed" || { echo "codec door: $fails failed"; exit 1; }
