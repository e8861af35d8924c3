#!/usr/bin/env bash
# What a build does after each change to the tree that tarnvik_add_image() packs: the consumer
# project (consumer/), configured with Ninja against the package installed from the build under
# test, is built after every edit of a copy of a small tree. Each edit must pack the image again and
# relink the program, which must then hold the new image; the build after it must do nothing. A
# failing pack must show the tool's output and keep the previous image, and a good one show none.
# The same for the Makefile generator, more briefly, when make is there.
#
#   [CMAKE=cmake] check_incremental.sh BUILD_DIR CONSUMER_DIR WORK_DIR NINJA [MAKE]
set -euo pipefail
cmake=${CMAKE:-cmake}

build_under_test=$1
consumer=$2
work=$3
ninja=$4
make=${5:-}

fail() {
  echo "INCREMENTAL CHECK FAILED: $*" >&2
  if [ -n "${log:-}" ] && [ -f "$log" ]; then
    echo "--- last build output:" >&2
    cat "$log" >&2
  fi
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
"$cmake" --install "$build_under_test" --prefix "$prefix" > /dev/null
log=$work/build.log

# The tree: nested folders, an empty folder, and names with the characters that a depfile must
# escape or cannot hold at all.
tree=$work/tree
odd_dir='odd $#:;[x] dir'
odd_name='name with $ # : ; [ ] \ = % (x).txt'
mkdir -p "$tree/sub/deeper" "$tree/empty" "$tree/empty too" "$tree/$odd_dir"
printf '<h1>index</h1>\n' > "$tree/index.htm"
printf 'a\n' > "$tree/sub/a.txt"
printf 'deep\n' > "$tree/sub/deeper/d.txt"
printf 'odd\n' > "$tree/$odd_dir/$odd_name"
printf 'space\n' > "$tree/with space.txt"

build=$work/ninja
"$cmake" -S "$consumer" -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" \
  -DCMAKE_PREFIX_PATH="$prefix" -DIMAGE_TREE="$tree" > "$log" 2>&1 || fail "configuring failed"

# Builds; the build's output goes to $log.
run_build() { "$ninja" -C "$build" > "$log" 2>&1; }

# The program must hold exactly the image file's bytes.
check_program_holds_image() {
  "$build/consumer" "$work/linked.bin" > /dev/null || fail "$1: the consumer failed"
  cmp -s "$work/linked.bin" "$build/site.img" || fail "$1: the program does not hold the new image"
}

check_nothing_to_do() {
  run_build || fail "$1: the build after it failed"
  grep -q '^ninja: no work to do\.$' "$log" || fail "$1: the build after it did work"
}

run_build || fail "the first build failed"
check_program_holds_image "first build"
check_nothing_to_do "first build"

# Every edit packs again and relinks; for those marked "changes" the image must differ.
#   label | image | edit
cases=(
  "a file touched newer|same|touch '$tree/sub/a.txt'"
  "a file's contents changed|changes|printf 'b\\n' > '$tree/sub/a.txt'"
  "a file added at the top|changes|printf 'top\\n' > '$tree/top.txt'"
  "a file added deep down|changes|printf 'new\\n' > '$tree/sub/deeper/new.txt'"
  "a file removed|changes|rm '$tree/sub/deeper/d.txt'"
  "a file renamed|changes|mv '$tree/index.htm' '$tree/index.html'"
  "a file added to an empty folder|changes|printf 'first\\n' > '$tree/empty/first.txt'"
  "an odd name touched newer|same|touch \"\$tree/\$odd_dir/\$odd_name\""
  "an odd name's folder gains a file|changes|printf 'x\\n' > \"\$tree/\$odd_dir/more.txt\""
  "a folder with files removed|changes|rm -r '$tree/sub/deeper'"
)
for case in "${cases[@]}"; do
  IFS='|' read -r label expect edit <<< "$case"
  cp "$build/site.img" "$work/before.img"
  # Time stamps come from a coarse clock: let it move on before the edit.
  sleep 0.05
  eval "$edit"
  run_build || fail "$label: the build failed"
  grep -q 'Packing ' "$log" || fail "$label: the image was not packed again"
  grep -q 'Linking [A-Z+]* executable consumer' "$log" || fail "$label: the program was not relinked"
  if grep -q 'Corvane\|Adding ' "$log"; then fail "$label: a good pack showed the tool's output"; fi
  if [ "$expect" = changes ] && cmp -s "$work/before.img" "$build/site.img"; then
    fail "$label: the image did not change"
  fi
  check_program_holds_image "$label"
  check_nothing_to_do "$label"
  echo "ok: $label"
done

# A failing pack (a link to nothing cannot be read) shows the tool's own message, keeps the image
# as it was, and is tried again by the next build, which then succeeds once the tree is fixed.
label="a failing pack"
cp "$build/site.img" "$work/before.img"
sleep 0.05
ln -s "$work/nowhere" "$tree/sub/broken"
if run_build; then fail "$label: the build succeeded"; fi
grep -q "error: Failed to open $tree/sub/broken for read\." "$log" || fail "$label: no tool output"
cmp -s "$work/before.img" "$build/site.img" || fail "$label: the previous image was not kept"
[ ! -e "$build/site.img.partial" ] || fail "$label: the partial image was left behind"
if run_build; then fail "$label: the next build succeeded"; fi
grep -q 'Packing ' "$log" || fail "$label: the next build did not try again"
rm "$tree/sub/broken"
run_build || fail "$label: the build after the fix failed"
check_program_holds_image "$label"
check_nothing_to_do "$label"
echo "ok: $label"

# The Makefile generator reads the same depfile through its own rules.
if [ -z "$make" ]; then
  echo "Makefile generator part skipped: no make"
  exit 0
fi
build=$work/make
"$cmake" -S "$consumer" -B "$build" -G "Unix Makefiles" -DCMAKE_MAKE_PROGRAM="$make" \
  -DCMAKE_PREFIX_PATH="$prefix" -DIMAGE_TREE="$tree" > "$log" 2>&1 || fail "configuring failed"
run_build() { "$make" -C "$build" > "$log" 2>&1; }
check_packs() {
  run_build || fail "make, $1: the build failed"
  grep -q 'Packing ' "$log" || fail "make, $1: the image was not packed again"
  check_program_holds_image "make, $1"
  run_build || fail "make, $1: the build after it failed"
  if grep -q 'Packing \|Linking' "$log"; then fail "make, $1: the build after it did work"; fi
  echo "ok: make, $1"
}
check_packs "first build"
sleep 0.05
touch "$tree/$odd_dir/$odd_name"
check_packs "an odd name touched newer"
sleep 0.05
printf 'x\n' > "$tree/empty too/x.txt"
check_packs "a file added to an empty folder"
