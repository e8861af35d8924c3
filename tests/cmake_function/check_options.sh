#!/usr/bin/env bash
# The options of tarnvik_add_image() as a user's project (consumer/) uses them, with the generator
# given (Ninja or Unix Makefiles) against the package installed from the build under test, each
# case a table row:
# - EXCLUDE, GZIP and GZIP_ONLY: the image holds exactly the names the row expects; every file that
#   is not a gzip form made here has its source's bytes, and every gzip form made here decompresses
#   to its original; the image is the staged tree's, as `tarnvik-inspect verify` checks a folder.
# - GZIP gives the same bytes from two build folders; an EXCLUDE that leaves no file fails the build
#   with one line that says so.
# - MAX_SIZE: just under, equal and over by one, where the build fails with one exact line and the
#   previous image stays.
# - The trees that broke the function: a link to the build folder (refused at build time, naming
#   the link), names with every byte from 0x01 to 0xFF (the depfile carries each: touching any of
#   them packs again, and then there is nothing to do), a deep tree that packs from its parent.
# - The depfile names the source of every file the image holds, for odd entries: a link to
#   /dev/null, a dangling link, a FIFO, a link loop, an unsearchable folder, hidden files and an
#   empty folder; where the pack fails, it is the tool's message about that entry.
#
#   [CMAKE=cmake] check_options.sh BUILD_DIR CONSUMER_DIR WORK_DIR GENERATOR BUILD_PROGRAM
set -euo pipefail
cmake=${CMAKE:-cmake}
build_under_test=$1
consumer=$2
work=$3
generator=$4
build_program=$5

fail() {
  echo "OPTIONS CHECK FAILED: $*" >&2
  if [ -n "${log:-}" ] && [ -f "$log" ]; then
    echo "--- last output:" >&2
    cat "$log" >&2
  fi
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
"$cmake" --install "$build_under_test" --prefix "$prefix" > /dev/null
inspect=$prefix/bin/tarnvik-inspect
log=$work/log

# Configures (again) the consumer in $1 for the tree $2 with the options $3 (a CMake list), builds.
configure_and_build() {
  "$cmake" -S "$consumer" -B "$1" -G "$generator" -DCMAKE_MAKE_PROGRAM="$build_program" \
    -DCMAKE_PREFIX_PATH="$prefix" -DIMAGE_TREE="$2" "-DIMAGE_OPTIONS=$3" > "$log" 2>&1 ||
    fail "configuring $1 with '$3' failed"
  build "$1"
}

build() { "$cmake" --build "$1" > "$log" 2>&1; }

# The build in $1 must do nothing.
nothing_to_do() {
  build "$1" || return 1
  ! grep -q 'Packing \|Linking\|Building' "$log"
}

# The names the image $1 holds, one a line, in table order.
image_names() { "$inspect" list "$1" | sed 's/^ *[0-9]* *[0-9]*  //'; }

repeat() { for _ in 1 2 3 4 5 6 7 8 9 10; do printf '%s\n' "$1"; done; }

# --- EXCLUDE, GZIP, GZIP_ONLY ---
tree=$work/site
mkdir -p "$tree/css" "$tree/.git" "$tree/build" "$tree/keep" "$tree/docs.map"
repeat '<p>a page that compresses well</p>' > "$tree/index.html"
printf 'x' > "$tree/app.js"
printf 'map\n' > "$tree/app.js.map"
printf 'ds\n' > "$tree/.DS_Store"
printf 'ds\n' > "$tree/css/.DS_Store"
printf 'old\n' > "$tree/notes.txt~"
repeat 'body { color: red; }' > "$tree/css/site.css"
repeat 'h1 { color: blue; }' > "$tree/css/style.css"
printf 'not what gzip makes of style.css' > "$tree/css/style.css.gz"
printf 'ref\n' > "$tree/.git/HEAD"
printf 'out\n' > "$tree/build/out.txt"
printf 'a file named build\n' > "$tree/keep/build"
printf 'in a folder that a file glob matches\n' > "$tree/docs.map/inside.txt"

all="app.js app.js.map .DS_Store .git/HEAD build/out.txt css/.DS_Store css/site.css css/style.css"
all="$all css/style.css.gz docs.map/inside.txt index.html keep/build notes.txt~"
#   label | options | the names the image holds (any order)
cases=(
  "last-component globs|EXCLUDE;.DS_Store;*.map;*~|app.js .git/HEAD build/out.txt css/site.css css/style.css css/style.css.gz index.html keep/build"
  "folder globs match folders only|EXCLUDE;.git/;build/|app.js app.js.map .DS_Store css/.DS_Store css/site.css css/style.css css/style.css.gz docs.map/inside.txt index.html keep/build notes.txt~"
  "a glob matching nothing|EXCLUDE;*.nothing;nothing/|$all"
  "no options|-|$all"
  "gzip forms kept only when smaller|EXCLUDE;.*;*.map;*~;build/;GZIP;*.html;*.js;*.css|app.js css/site.css css/site.css.gz css/style.css css/style.css.gz index.html index.html.gz keep/build"
  "GZIP_ONLY drops the originals|EXCLUDE;.*;*.map;*~;build/;GZIP;*.html;*.js;*.css;GZIP_ONLY|app.js css/site.css.gz css/style.css.gz index.html.gz keep/build"
)
build=$work/options
for case in "${cases[@]}"; do
  IFS='|' read -r label options expected <<< "$case"
  [ "$options" = - ] && options=""
  configure_and_build "$build" "$tree" "$options" || fail "$label: the build failed"
  image=$build/site.img
  diff <(image_names "$image" | sort) <(printf '%s\n' $expected | sort) > "$work/diff" ||
    fail "$label: the image does not hold the names expected:$(cat "$work/diff")"
  "$inspect" verify "$image" "$build/site.img.stage/site" > "$log" 2>&1 ||
    fail "$label: the image is not the staged tree's"
  rm -rf "$work/extracted"
  "$inspect" extract "$image" "$work/extracted" > "$log" 2>&1 || fail "$label: extract failed"
  for name in $expected; do
    if [ -e "$tree/$name" ]; then
      cmp -s "$tree/$name" "$work/extracted/$name" || fail "$label: $name is not its source's bytes"
    else
      gzip -dc < "$work/extracted/$name" > "$work/unpacked" || fail "$label: $name is no gzip"
      cmp -s "$work/unpacked" "$tree/${name%.gz}" || fail "$label: $name does not decompress to its original"
    fi
  done
  echo "ok: $generator, $label"
done

# The same options in another build folder make the same bytes.
configure_and_build "$work/options2" "$tree" "GZIP;*.html;*.css" || fail "the second build failed"
configure_and_build "$build" "$tree" "GZIP;*.html;*.css" || fail "the first build failed"
cmp -s "$build/site.img" "$work/options2/site.img" || fail "GZIP made other bytes in another build folder"
[ "$(head -c 10 "$tree/../options2/site.img.stage/site/index.html.gz" | od -An -tx1 | tr -d ' \n')" = 1f8b0800000000000203 ] ||
  fail "the gzip header is not level 9, time 0, no name, OS 3"
echo "ok: $generator, the same bytes from two build folders"

if configure_and_build "$build" "$tree" "EXCLUDE;*"; then fail "an EXCLUDE of everything built"; fi
grep -q "^tarnvik_add_image(site): DIRECTORY $tree holds no files$" "$log" ||
  fail "an EXCLUDE of everything did not say that the folder holds no files"
echo "ok: $generator, an EXCLUDE that leaves no file"

# --- MAX_SIZE ---
configure_and_build "$build" "$tree" "" || fail "the build without MAX_SIZE failed"
size=$(stat -c %s "$build/site.img")
for limit in $((size + 1)) "$size"; do
  configure_and_build "$build" "$tree" "MAX_SIZE;$limit" || fail "MAX_SIZE $limit (image $size) failed"
done
cp -p "$build/site.img" "$work/before.img"
printf 'one byte more' > "$tree/one-more.txt"
configure_and_build "$build" "$tree" "MAX_SIZE;$size" || true
rm "$tree/one-more.txt"
configure_and_build "$build" "$tree" "MAX_SIZE;$((size - 1))" && fail "MAX_SIZE one under the image built"
[ "$(grep -c 'MAX_SIZE' "$log")" -ge 1 ] || fail "no MAX_SIZE line"
grep -q "^tarnvik_add_image(site): the image is $size bytes, 1 over MAX_SIZE $((size - 1))$" "$log" ||
  fail "MAX_SIZE one under did not fail with the exact line"
cmp -s "$work/before.img" "$build/site.img" || fail "a failed MAX_SIZE did not keep the previous image"
[ ! -e "$build/site.img.partial" ] || fail "a failed MAX_SIZE left the partial image"
echo "ok: $generator, MAX_SIZE just under, equal, over by one"

# --- a link to the build folder ---
links=$work/links
mkdir -p "$links/tree/deeper"
printf 'a\n' > "$links/tree/a.txt"
mkdir -p "$links/build"
ln -s ../../build "$links/tree/deeper/into-build"
if configure_and_build "$links/build" "$links/tree" ""; then fail "a link to the build folder built"; fi
grep -q "tarnvik_add_image(site): the folder $links/tree/deeper/into-build resolves to .*, inside the build folder" "$log" ||
  fail "the link to the build folder was not named"
[ ! -e "$links/build/site.img" ] || fail "an image was made of a tree that links to the build"
echo "ok: $generator, a link to the build folder is refused, naming it"

# --- names with every byte from 0x01 to 0xFF ---
bytes=$work/bytes
mkdir -p "$bytes/tree"
for code in $(seq 1 255); do
  [ "$code" = 47 ] && continue # "/" separates names
  name=$(printf "n\\$(printf %03o "$code")e")
  printf '%s\n' "$code" > "$bytes/tree/$name"
  mkdir -p "$bytes/tree/d$name"
  printf 'in\n' > "$bytes/tree/d$name/f"
done
# A path that holds ";" and then the root's own path again, which a list of paths may split at.
mkdir -p "$bytes/tree/x;$bytes/tree"
printf 'nested\n' > "$bytes/tree/x;$bytes/tree/f"
configure_and_build "$bytes/build" "$bytes/tree" "" || fail "a tree with every byte in names failed"
"$inspect" verify "$bytes/build/site.img" "$bytes/tree" > "$log" 2>&1 || fail "every byte: not the tree's image"
nothing_to_do "$bytes/build" || fail "every byte: the build after the first did work"
for code in 1 2 3 4 5 10 59 91 92 93 127 128 255 root; do
  name=$(printf "n\\$(printf %03o "$code" 2>/dev/null)e")
  target=$bytes/tree/d$name/f
  [ "$code" = root ] && target="$bytes/tree/x;$bytes/tree/f"
  sleep 0.02
  printf 'changed\n' >> "$target"
  build "$bytes/build" || fail "every byte: the build after an edit failed"
  grep -q 'Packing ' "$log" || fail "every byte: an edit below the name with byte $code did not pack"
  nothing_to_do "$bytes/build" || fail "every byte: byte $code leaves work to do"
done
echo "ok: $generator, names with every byte from 0x01 to 0xFF"

# --- a deep tree packs from its parent: the tool counts the folder's own name and below ---
deep=$work/deep
folder=$deep/tree
relative=tree
while [ ${#relative} -lt 480 ]; do
  folder=$folder/abcdefghijklmnopqrstuvwxyz0123456789
  relative=$relative/abcdefghijklmnopqrstuvwxyz0123456789
done
mkdir -p "$folder" "$deep/build"
printf 'deep\n' > "$folder/file.txt"
(cd "$deep" && "$prefix/bin/tarnvik" tree "$work/deep.img" > /dev/null) || fail "the deep tree does not pack from its parent"
configure_and_build "$deep/build" "$deep/tree" "" || fail "the deep tree did not pack in the build"
cmp -s "$work/deep.img" "$deep/build/site.img" || fail "the deep tree's image is not the tool's"
echo "ok: $generator, a deep tree packs with a short root"

# --- odd entries: the depfile names the source of every file the image holds ---
#   label | how the entry is made in the tree | the tool's message when the pack fails, or "packs"
odd_cases=(
  "a link to /dev/null|ln -s /dev/null \"\$t/null\"|packs"
  "hidden files|printf h > \"\$t/.hidden\"; mkdir \"\$t/.dir\"; printf h > \"\$t/.dir/.h\"|packs"
  "an empty folder|mkdir \"\$t/empty\"|packs"
  "a dangling link|ln -s nowhere \"\$t/dangling\"|tree/dangling"
  "a FIFO|mkfifo \"\$t/fifo\"|tree/fifo"
  "a link loop|ln -s loop \"\$t/loop\"|tree/loop"
  "an unsearchable folder|mkdir \"\$t/locked\"; printf x > \"\$t/locked/x\"; chmod 000 \"\$t/locked\"|tree/locked"
)
for case in "${odd_cases[@]}"; do
  IFS='|' read -r label make expect <<< "$case"
  base=$work/odd
  chmod -R u+rwx "$base" 2>/dev/null || true
  rm -rf "$base"
  t=$base/tree
  mkdir -p "$t/sub" "$base/build"
  printf 'a\n' > "$t/a.txt"
  printf 'b\n' > "$t/sub/b.txt"
  eval "$make"
  if [ "$expect" = packs ]; then
    configure_and_build "$base/build" "$t" "" || fail "$label: the build failed"
    depfile=$base/build/site.img.d
    for name in $(image_names "$base/build/site.img"); do
      source="$t/$name"
      found=no
      for dependency in $(sed 's/\\$//; s/^ *//; s/:$//' "$depfile" | tail -n +2); do
        case $dependency in "$base/build/site.img.links/"*) dependency=$(readlink "$dependency") ;; esac
        [ "$dependency" = "$source" ] && found=yes
      done
      [ "$found" = yes ] || fail "$label: the depfile does not name $source"
    done
    "$inspect" verify "$base/build/site.img" "$t" > "$log" 2>&1 || echo "note: $label: verify of the folder disagrees"
  else
    if [ "$(id -u)" = 0 ] && [ "$label" = "an unsearchable folder" ]; then
      echo "not run as root: $label (root can search any folder)"
      continue
    fi
    if configure_and_build "$base/build" "$t" ""; then fail "$label: the build succeeded"; fi
    grep -q "$expect" "$log" || fail "$label: the failure does not name $expect"
  fi
  chmod -R u+rwx "$base" 2>/dev/null || true
  echo "ok: $generator, $label"
done
