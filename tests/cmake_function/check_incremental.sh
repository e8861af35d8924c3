#!/usr/bin/env bash
# What a build does after each change to the tree that tarnvik_add_image() packs: the consumer
# project (consumer/), configured against the package installed from the build under test with
# EXCLUDE, GZIP, GZIP_ONLY, MAX_SIZE and DEPENDS, is built after every edit of a small tree, with Ninja and with the
# Makefile generator (when make is there), each from the same starting tree.
# - An edit that changes what the image holds packs it exactly once and relinks the program, which
#   then holds the new image.
# - An edit that leaves the image's bytes as they were (a file touched, a change to an excluded file,
#   a DEPENDS touched) may pack once, but leaves the image and its time stamp alone: nothing is
#   compiled or linked.
# - An edit inside an excluded folder does nothing at all.
# After each, the next build must do nothing. A failing pack must show the tool's output, naming the
# file from the folder's own name down, and keep the previous image; a good one shows none.
#
#   [CMAKE=cmake] check_incremental.sh BUILD_DIR CONSUMER_DIR WORK_DIR NINJA [MAKE]
set -euo pipefail
cmake=${CMAKE:-cmake}
# shellcheck source=rebuild_cases.sh
. "$(dirname "$0")/rebuild_cases.sh"

build_under_test=$1
consumer=$2
work=$3
ninja=$4
make=${5:-}

fail() {
  echo "INCREMENTAL CHECK FAILED: $generator: $*" >&2
  if [ -n "${log:-}" ] && [ -f "$log" ]; then
    echo "--- last build output:" >&2
    cat "$log" >&2
  fi
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
generator=install
"$cmake" --install "$build_under_test" --prefix "$prefix" > /dev/null
log=$work/build.log
odd_dir='odd $#:;[x] dir'
odd_name='name with $ # : ; [ ] \ = % (x).txt'

# The tree: nested folders, an empty folder, names with the characters that a depfile must escape
# or cannot hold at all, files that EXCLUDE leaves out and a page that GZIP compresses.
make_tree() {
  rm -rf "$tree"
  mkdir -p "$tree/sub/deeper" "$tree/empty" "$tree/empty too" "$tree/$odd_dir" "$tree/skip"
  printf '<h1>index</h1>\n' > "$tree/index.htm"
  printf 'a\n' > "$tree/sub/a.txt"
  printf 'deep\n' > "$tree/sub/deeper/d.txt"
  printf 'odd\n' > "$tree/$odd_dir/$odd_name"
  printf 'space\n' > "$tree/with space.txt"
  printf 'map\n' > "$tree/notes.map"
  printf 'left out\n' > "$tree/skip/inside.txt"
  for i in 1 2 3 4 5 6 7 8; do printf '<p>the same line again and again</p>\n'; done > "$tree/page.html"
  printf 'extra\n' > "$work/extra.txt"
}

# The program must hold exactly the image file's bytes.
check_program_holds_image() {
  "$build/consumer" "$work/linked.bin" > /dev/null || fail "$1: the consumer failed"
  cmp -s "$work/linked.bin" "$build/site.img" || fail "$1: the program does not hold the new image"
}

check_nothing_to_do() {
  run_build || fail "$1: the build after it failed"
  if [ "$generator" = Ninja ]; then
    grep -q '^ninja: no work to do\.$' "$log" || fail "$1: the build after it did work"
  elif grep -q 'Packing \|Linking\|Building' "$log"; then
    fail "$1: the build after it did work"
  fi
}

# Every edit of the table, then a failing pack, with one generator.
check_generator() {
  tree=$work/$generator/tree
  build=$work/$generator/build
  mkdir -p "$work/$generator"
  make_tree
  "$cmake" -S "$consumer" -B "$build" -G "$generator" -DCMAKE_MAKE_PROGRAM="$build_tool" \
    -DCMAKE_PREFIX_PATH="$prefix" -DIMAGE_TREE="$tree" \
    "-DIMAGE_OPTIONS=EXCLUDE;*.map;skip/;GZIP;*.html;GZIP_ONLY;MAX_SIZE;1000000;DEPENDS;$work/extra.txt" \
    > "$log" 2>&1 ||
    fail "configuring failed"

  run_build || fail "the first build failed"
  check_program_holds_image "first build"
  check_nothing_to_do "first build"

  #   label | what the image does | edit
  local cases=(
    "a file touched newer|same|touch '$tree/sub/a.txt'"
    "a file's contents changed|changes|printf 'b\\n' > '$tree/sub/a.txt'"
    "a file added at the top|changes|printf 'top\\n' > '$tree/top.txt'"
    "a file added deep down|changes|printf 'new\\n' > '$tree/sub/deeper/new.txt'"
    "a file removed|changes|rm '$tree/sub/deeper/d.txt'"
    "a file renamed|changes|mv '$tree/index.htm' '$tree/index.html'"
    "a file added to an empty folder|changes|printf 'first\\n' > '$tree/empty/first.txt'"
    "an odd name touched newer|same|touch \"\$tree/\$odd_dir/\$odd_name\""
    "an odd name's folder gains a file|changes|printf 'x\\n' > \"\$tree/\$odd_dir/more.txt\""
    "a file added to the other empty folder|changes|printf 'x\\n' > '$tree/empty too/x.txt'"
    "a folder with files removed|changes|rm -r '$tree/sub/deeper'"
    "an excluded file changed|same|printf 'more\\n' >> '$tree/notes.map'"
    "an excluded file added|same|printf 'new\\n' > '$tree/new.map'"
    "a file added in an excluded folder|nothing|printf 'x\\n' > '$tree/skip/more.txt'"
    "a compressed page changed|changes|printf '<p>end</p>\\n' >> '$tree/page.html'"
    "a DEPENDS file touched|same|touch '$work/extra.txt'"
  )
  where=$generator
  check_rebuild_cases

  # A failing pack (a link to nothing cannot be read) shows the tool's own message, naming the
  # file from the tree's own name down, keeps the image as it was, and is tried again by the next
  # build, which then succeeds once the tree is fixed.
  label="a failing pack"
  cp -p "$build/site.img" "$work/before.img"
  sleep 0.05
  ln -s "$work/nowhere" "$tree/sub/broken"
  if run_build; then fail "$label: the build succeeded"; fi
  grep -q "error: Failed to open tree/sub/broken for read\." "$log" || fail "$label: no tool output"
  cmp -s "$work/before.img" "$build/site.img" || fail "$label: the previous image was not kept"
  [ ! -e "$build/site.img.partial" ] || fail "$label: the partial image was left behind"
  if run_build; then fail "$label: the next build succeeded"; fi
  grep -q 'Packing ' "$log" || fail "$label: the next build did not try again"
  rm "$tree/sub/broken"
  run_build || fail "$label: the build after the fix failed"
  check_program_holds_image "$label"
  check_nothing_to_do "$label"
  echo "ok: $generator, $label"
}

generator=Ninja
build_tool=$ninja
run_build() { "$ninja" -C "$build" > "$log" 2>&1; }
rebuild() { run_build; }
relinked='Linking [A-Z+]* executable consumer'
compiled='Linking\|Building C'
check_generator

if [ -z "$make" ]; then
  echo "Makefile generator part skipped: no make"
  exit 0
fi
generator="Unix Makefiles"
build_tool=$make
run_build() { "$make" -C "$build" > "$log" 2>&1; }
check_generator
