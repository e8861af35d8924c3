#!/usr/bin/env bash
# The Make fragment of the package installed from the build under test, as a project built with
# GNU Make uses it (through pkg-config):
# - make_consumer/: the C program of consumer/ linked with an image of a small tree, with EXCLUDE,
#   GZIP and DEPENDS: after each edit of the table the image is packed exactly once and relinked,
#   or (an edit the image does not see) left with its bytes and time stamp; then make has nothing
#   to do. A failing pack, an image over MAX_SIZE, a refused name and a tree with no file left
#   fail with one line each and keep the previous image and object. Where pkg-config finds no
#   tarnvik, the documented pattern and examples/make-firmware stop make with a line that says so.
# - examples/make-firmware/: the Cortex-M0 firmware built with plain make, booted in QEMU and
#   compared line by line with what the host works out from the folder, after a first build and
#   after an edit, an add and a remove in a copy of examples/site; nothing changed, nothing done.
#   Without the device tools it is skipped, or fails when TARNVIK_REQUIRE_DEVICE_TESTS is set.
#
#   [CMAKE=cmake] check_make.sh BUILD_DIR SOURCE_DIR WORK_DIR MAKE FIXTURE
set -euo pipefail
cmake=${CMAKE:-cmake}
# shellcheck source=rebuild_cases.sh
. "$(dirname "$0")/rebuild_cases.sh"
build_under_test=$1
source_dir=$2
work=$3
make=$4
fixture=$5

# What cannot run here goes by the one rule of tests/support/requirements.cmake: skipped, or a
# failure where TARNVIK_REQUIRE_DEVICE_TESTS is set. $1 is "test" (then this script ends at once)
# or "part".
cannot_run() {
  "${CMAKE:-cmake}" -DPART=DEVICE -DSCOPE="$1" -DREASON="$2" \
    -P "$source_dir/tests/support/requirements.cmake" || exit 1
}

fail() {
  echo "MAKE FRAGMENT CHECK FAILED: $*" >&2
  if [ -n "${log:-}" ] && [ -f "$log" ]; then
    echo "--- last output:" >&2
    cat "$log" >&2
  fi
  exit 1
}
if ! command -v pkg-config > /dev/null; then
  cannot_run test "no pkg-config"
  exit 0
fi

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
"$cmake" --install "$build_under_test" --prefix "$prefix" > /dev/null
export PKG_CONFIG_PATH=$prefix/share/pkgconfig
log=$work/log
[ "$(realpath "$(pkg-config --variable=makefragment tarnvik)")" = "$(realpath "$prefix/share/tarnvik/tarnvik.mk")" ] ||
  fail "pkg-config does not name the installed fragment"

# --- the fragment's options and rebuilds, on the host ---
tree=$work/tree
build=$work/build
mkdir -p "$tree/sub/deeper" "$tree/empty" "$tree/skip"
printf '<h1>index</h1>\n' > "$tree/index.htm"
printf 'a\n' > "$tree/sub/a.txt"
printf 'deep\n' > "$tree/sub/deeper/d.txt"
printf 'map\n' > "$tree/notes.map"
printf 'left out\n' > "$tree/skip/inside.txt"
printf 'odd\n' > "$tree/sub/name with \$ # : ; [ ] \\ = % (x).txt"
for i in 1 2 3 4 5 6 7 8; do printf '<p>the same line again and again</p>\n'; done > "$tree/page.html"
printf 'extra\n' > "$work/extra.txt"
options=(TREE="$tree" BUILD="$build" EXCLUDE='*.map skip/' GZIP='*.html' DEPENDS="$work/extra.txt")
run_make() { "$make" -C "$source_dir/tests/cmake_function/make_consumer" "${options[@]}" "$@" > "$log" 2>&1; }

crc32_of() { gzip -c < "$1" | tail -c 8 | head -c 4 | od -An -tx4 | tr -d ' \n'; }

check_program_holds_image() {
  "$build/consumer" "$work/linked.bin" > "$work/printed" || fail "$1: the consumer failed"
  cmp -s "$work/linked.bin" "$build/site.img" || fail "$1: the program does not hold the image"
  grep -q "^crc32 $(crc32_of "$build/site.img")$" "$work/printed" ||
    fail "$1: site_crc32 is not the image's CRC-32: $(cat "$work/printed")"
}
check_nothing_to_do() {
  run_make || fail "$1: the make after it failed"
  if grep -q 'Packing\|Compiling\|Linking' "$log"; then fail "$1: the make after it did work"; fi
}

run_make || fail "the first make failed"
check_program_holds_image "first make"
"$prefix/bin/tarnvik-inspect" list "$build/site.img" | grep -q 'page.html.gz$' || fail "GZIP made no page.html.gz"
if "$prefix/bin/tarnvik-inspect" list "$build/site.img" | grep -q 'notes.map\|inside.txt'; then
  fail "EXCLUDE left excluded files in the image"
fi
check_nothing_to_do "first make"

#   label | what the image does | edit
cases=(
  "a file's contents changed|changes|printf 'b\\n' > '$tree/sub/a.txt'"
  "a file added|changes|printf 'top\\n' > '$tree/top.txt'"
  "a file removed|changes|rm '$tree/sub/deeper/d.txt'"
  "a file renamed|changes|mv '$tree/index.htm' '$tree/index.html'"
  "a file added to an empty folder|changes|printf 'first\\n' > '$tree/empty/first.txt'"
  "an odd name touched newer|same|touch \"$tree/sub/name with \\\$ # : ; [ ] \\\\ = % (x).txt\""
  "a file touched newer|same|touch '$tree/sub/a.txt'"
  "an excluded file changed|same|printf 'more\\n' >> '$tree/notes.map'"
  "a file added in an excluded folder|nothing|printf 'x\\n' > '$tree/skip/more.txt'"
  "a DEPENDS file touched|same|touch '$work/extra.txt'"
  "an empty folder removed|same|rm -r '$tree/sub/deeper'"
  "a folder with files removed|changes|rm -r '$tree/sub'"
)
rebuild() { run_make; }
relinked='Linking consumer'
compiled='Compiling\|Linking'
where="make fragment"
check_rebuild_cases

# UPDATE_FILE: the update file of the image, in a folder made for it, which tarnvik-inspect
# verifies; an edit the image sees replaces it, one it does not see leaves it as it was.
update=$work/updates/site.upd
run_make UPDATE_FILE="$update" || fail "the make with UPDATE_FILE failed"
"$prefix/bin/tarnvik-inspect" verify "$update" > "$work/verified" 2>&1 ||
  fail "UPDATE_FILE: $(cat "$work/verified")"
grep -q "an update file with CRC-32 $(crc32_of "$build/site.img")" "$work/verified" ||
  fail "UPDATE_FILE holds another image: $(cat "$work/verified")"
cp -p "$update" "$work/before.upd"
sleep 0.05
touch "$tree/index.html"
run_make UPDATE_FILE="$update" || fail "UPDATE_FILE: the make after a touch failed"
[ ! "$update" -nt "$work/before.upd" ] || fail "UPDATE_FILE: a touch rewrote the update file"
printf 'new\n' > "$tree/index.html"
run_make UPDATE_FILE="$update" || fail "UPDATE_FILE: the make after an edit failed"
"$prefix/bin/tarnvik-inspect" verify "$update" | grep -q "CRC-32 $(crc32_of "$build/site.img")" ||
  fail "UPDATE_FILE: an edit left the old image in the update file"
echo "ok: make fragment, UPDATE_FILE"
run_make || fail "the make without UPDATE_FILE failed"

# The section flag R (retain): the host's assembler takes it, and the object carries it. An
# assembler that refuses it (old_assembler/as, as GNU as before 2.36 does) gets the object without
# the flag and one line that says what the firmware must do instead; the program holds the image.
section_flags() { readelf -S -W "$1" | sed -n 's/^ *\[ *[0-9]*\] \.rodata\.site  *PROGBITS  *[0-9a-f]*  *[0-9a-f]*  *[0-9a-f]*  *[0-9a-f]*  *\([A-Za-z]*\) .*/\1/p'; }
[ "$(section_flags "$build/site.o")" = AR ] ||
  fail "the object's section .rodata.site is not read-only and retained: $(readelf -S -W "$build/site.o")"
if grep -q 'refuses the section flag R' "$log"; then fail "the host's assembler was taken to refuse R"; fi
old_as_build=$work/build-old-as
run_make BUILD="$old_as_build" \
  CFLAGS="-std=c99 -Wall -Wextra -Wpedantic -Werror -B$source_dir/tests/cmake_function/old_assembler/" ||
  fail "the make with an assembler that refuses R failed"
grep -q "tarnvik_image(site): the assembler refuses the section flag R (SHF_GNU_RETAIN), so site.o is built without it: KEEP its section in the linker script, or link with -Wl,--undefined=site" "$log" ||
  fail "an assembler that refuses R: no line says what to do"
[ "$(section_flags "$old_as_build/site.o")" = A ] ||
  fail "an assembler that refuses R: the section's flags are not A: $(readelf -S -W "$old_as_build/site.o")"
build=$old_as_build check_program_holds_image "an assembler that refuses R"
echo "ok: make fragment, the section flag R and an assembler that refuses it"

# Failures keep the previous image and object: <label>|<edit or make arguments>|<the line expected>
size=$(stat -c %s "$build/site.img")
failures=(
  "a failing pack|ln -s '$work/nowhere' '$tree/broken'|error: Failed to open tree/broken for read."
  "an image over MAX_SIZE|run_make MAX_SIZE=$((size - 1))|tarnvik_image(site): the image is $size bytes, 1 over MAX_SIZE $((size - 1))"
  "a name of the C library|run_make NAME=strlen|tarnvik_image(strlen): the name strlen is a function or object of the C library"
  "no file left|run_make EXCLUDE='*'|tarnvik_image(site): DIRECTORY $tree holds no files"
)
for case in "${failures[@]}"; do
  IFS='|' read -r label edit expected <<< "$case"
  cp -p "$build/site.img" "$work/before.img"
  cp -p "$build/site.o" "$work/before.o"
  sleep 0.05
  if [[ $edit == run_make* ]]; then
    if eval "$edit"; then fail "$label: make succeeded"; fi
  else
    eval "$edit"
    if run_make; then fail "$label: make succeeded"; fi
  fi
  grep -qF -- "$expected" "$log" || fail "$label: no line '$expected'"
  cmp -s "$work/before.img" "$build/site.img" || fail "$label: the previous image was not kept"
  [ ! "$build/site.img" -nt "$work/before.img" ] || fail "$label: the image's time stamp moved"
  [ ! "$build/site.o" -nt "$work/before.o" ] || fail "$label: the object was rebuilt"
  rm -f "$tree/broken"
  run_make || fail "$label: the make after it failed"
  check_program_holds_image "$label"
  echo "ok: make fragment, $label"
done

# Without PKG_CONFIG_PATH, pkg-config finds no package: the documented pattern (make_consumer's)
# and examples/make-firmware stop with a line that names PKG_CONFIG_PATH and a non-zero status,
# where a bare include of nothing would link the old image with status 0.
printf 'changed where pkg-config cannot see\n' >> "$tree/index.html"
cp -p "$build/site.img" "$work/before.img"
mkdir -p "$work/no-packages"
for project in tests/cmake_function/make_consumer examples/make-firmware; do
  if PKG_CONFIG_PATH="" PKG_CONFIG_LIBDIR="$work/no-packages" \
    "$make" -C "$source_dir/$project" "${options[@]}" > "$log" 2>&1; then
    fail "$project: make succeeded without the package"
  fi
  grep -q "pkg-config finds no tarnvik: set PKG_CONFIG_PATH" "$log" ||
    fail "$project: make did not say to set PKG_CONFIG_PATH"
  cmp -s "$work/before.img" "$build/site.img" || fail "$project: the image changed without the package"
  echo "ok: make fragment, $project stops where pkg-config finds no tarnvik"
done
run_make || fail "the make after the missing package failed"
check_program_holds_image "the make after the missing package"

# --- examples/make-firmware on the emulated Cortex-M0 ---
missing=""
for tool in arm-none-eabi-gcc qemu-system-arm timeout; do
  command -v "$tool" > /dev/null || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  cannot_run part "examples/make-firmware: missing$missing"
  exit 0
fi
site=$work/site
cp -R "$source_dir/examples/site" "$site"
firmware_build=$work/firmware
run_firmware_make() {
  "$make" -C "$source_dir/examples/make-firmware" SITE="$site" BUILD="$firmware_build" > "$log" 2>&1
}
boot_and_compare() {
  timeout 60 qemu-system-arm -M microbit -nographic -monitor none -serial none \
    -semihosting-config enable=on,target=native -kernel "$firmware_build/firmware.elf" \
    < /dev/null > "$work/device.out" 2> "$work/device.txt" || fail "$1: the firmware failed"
  "$fixture" site-report "$site" microbit > "$work/expected.txt"
  cmp -s "$work/expected.txt" "$work/device.txt" ||
    fail "$1: the firmware does not agree with the host: $(diff "$work/expected.txt" "$work/device.txt" | head -20)"
}
run_firmware_make || fail "building examples/make-firmware failed"
boot_and_compare "first build"
echo "ok: make firmware, first build"
firmware_cases=(
  "a file edited|printf 'more\\n' >> '$site/index.htm'"
  "a file added|printf 'new\\n' > '$site/img/new.txt'"
  "a file removed|rm '$site/empty.txt'"
)
for case in "${firmware_cases[@]}"; do
  IFS='|' read -r label edit <<< "$case"
  sleep 0.05
  eval "$edit"
  run_firmware_make || fail "$label: make failed"
  [ "$(grep -c 'Packing' "$log" || true)" = 1 ] || fail "$label: not packed exactly once"
  grep -q 'Linking firmware.elf' "$log" || fail "$label: the firmware was not relinked"
  boot_and_compare "$label"
  run_firmware_make || fail "$label: the make after it failed"
  grep -q "Nothing to be done" "$log" || fail "$label: the make after it did work"
  echo "ok: make firmware, $label"
done
