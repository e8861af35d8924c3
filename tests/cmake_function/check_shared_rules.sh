#!/usr/bin/env bash
# The image's options mean the same to tarnvik-stage, tarnvik_add_image() and the Make fragment.
# EXCLUDE, GZIP and GZIP_ONLY mean the same to tarnvik-stage run by hand, to tarnvik_add_image()
# and to the Make fragment: each row of the table runs all three on one tree, from the package
# installed from the build under test, and each image must hold exactly the names the row expects.
# - A glob that holds a '/' matches the path below the folder, each '*' within one component, a
#   leading '/' only anchoring it; one without matches a last component at any depth; a '/' at the
#   end means folders only and anchors nothing; a folder that matches leaves out all below it.
# - A gzip form is not made where a folder has its name: the file stays, and each run says so in
#   one line. Every pack ends with the image's size in one line.
# CACHE's rules reach the generated C source and header alike from all three, as a table that
# compiles as C99 with every warning an error.
# A value that one refuses, all three refuse with the same line (the stage when run by hand, CMake
# when configuring, make when building), from the rules they share.
#
#   [CMAKE=cmake] check_shared_rules.sh BUILD_DIR CONSUMER_DIR MAKE_CONSUMER_DIR WORK_DIR NINJA MAKE
set -euo pipefail
cmake=${CMAKE:-cmake}
build_under_test=$1
consumer=$2
make_consumer=$3
work=$4
ninja=$5
make=$6

fail() {
  echo "SHARED RULES CHECK FAILED: $*" >&2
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
export PKG_CONFIG_PATH=$prefix/share/pkgconfig
log=$work/log

repeat() { for _ in 1 2 3 4 5 6 7 8 9 10; do printf '%s\n' "$1"; done; }

tree=$work/tree
for folder in secret a/secret docs/sub .git build keep css/x.css.gz sub; do mkdir -p "$tree/$folder"; done
for file in secret/key.pem secret/pub.txt key.pem a/secret/key.pem docs/a.map docs/sub/b.map \
            app.js.map .git/HEAD build/out.txt keep/build css/x.css.gz/inner.txt; do
  printf '%s\n' "$file" > "$tree/$file"
done
repeat 'body { color: red; }' > "$tree/css/site.css"
repeat 'h1 { color: blue; }' > "$tree/css/x.css"
repeat '<p>a page that compresses well</p>' > "$tree/index.html"
repeat '<p>another page that compresses</p>' > "$tree/sub/index.html"
all=$(cd "$tree" && find . -type f | sed 's|^\./||' | sort)

# Every name of the tree but those given.
all_but() { printf '%s\n' $all | grep -vxF "$(printf '%s\n' "$@")" | tr '\n' ' '; }

#   label | EXCLUDE globs | GZIP globs | GZIP_ONLY (yes or empty) | the names the image holds
cases=(
  "a path glob leaves out that file alone|secret/key.pem|||$(all_but secret/key.pem)"
  "a leading / anchors a name to the top|/key.pem|||$(all_but key.pem)"
  "a * never crosses a /|docs/*.map|||$(all_but docs/a.map)"
  "a glob without / matches at any depth|*.map|||$(all_but app.js.map docs/a.map docs/sub/b.map)"
  "a folder's path leaves out all below it|a/secret|||$(all_but a/secret/key.pem)"
  "a trailing / means folders only and anchors nothing|build/ secret/|||$(all_but build/out.txt secret/key.pem secret/pub.txt a/secret/key.pem)"
  "a path glob with a trailing /|a/*/|||$(all_but a/secret/key.pem)"
  "a * matches a leading dot|*/HEAD|||$(all_but .git/HEAD)"
  "GZIP with a path; no form where a folder has its name|.* build/|css/*.css|yes|$(all_but .git/HEAD build/out.txt css/site.css) css/site.css.gz"
  "GZIP without / at any depth|.* build/|*.html|yes|$(all_but .git/HEAD build/out.txt index.html sub/index.html) index.html.gz sub/index.html.gz"
  "GZIP of one folder's files|.* build/|sub/*.html||$(all_but .git/HEAD build/out.txt) sub/index.html.gz"
)

image_names() { "$prefix/bin/tarnvik-inspect" list "$1" | sed 's/^ *[0-9]* *[0-9]*  //' | sort; }

# The image $1 holds the names $2 and the output $log ends its pack with the size line of that
# image; $3 names the run.
check_image() {
  diff <(image_names "$1") <(printf '%s\n' $2 | sort) > "$work/diff" ||
    fail "$label ($3): the image does not hold the names expected:$(cat "$work/diff")"
  grep -q "^site: $(stat -c %s "$1") bytes$" "$log" || fail "$label ($3): no line with the image's size"
  if [ "$gzip" = "css/*.css" ]; then
    grep -q ": css/x.css is packed as it is, with no gzip form: css/x.css.gz is a folder$" "$log" ||
      fail "$label ($3): no line says why css/x.css has no gzip form"
  fi
}

cmake_build=$work/cmake
make_build=$work/make
stage_build=$work/stage
mkdir -p "$stage_build"
for case in "${cases[@]}"; do
  IFS='|' read -r label exclude gzip gzip_only expected <<< "$case"
  set -f # the globs are words, never expanded here
  stage_args=() cmake_options=()
  for glob in $exclude; do stage_args+=(--exclude "$glob"); cmake_options+=(EXCLUDE "$glob"); done
  for glob in $gzip; do stage_args+=(--gzip "$glob"); cmake_options+=(GZIP "$glob"); done
  set +f
  if [ -n "$gzip_only" ]; then stage_args+=(--gzip-only); cmake_options+=(GZIP_ONLY); fi

  "$prefix/bin/tarnvik-stage" --tool "$prefix/bin/tarnvik" --name site --directory "$tree" \
    --image "$stage_build/site.img" --stamp "$stage_build/stamp" --crc32 "$stage_build/crc32" \
    --depfile "$stage_build/site.img.d" "${stage_args[@]}" > "$log" 2>&1 || fail "$label (stage): failed"
  check_image "$stage_build/site.img" "$expected" stage

  options=$(IFS='|'; echo "${cmake_options[*]}")
  "$cmake" -S "$consumer" -B "$cmake_build" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" \
    -DCMAKE_PREFIX_PATH="$prefix" -DIMAGE_TREE="$tree" "-DIMAGE_OPTIONS=$options" > "$log" 2>&1 ||
    fail "$label (CMake): configuring failed"
  "$cmake" --build "$cmake_build" > "$log" 2>&1 || fail "$label (CMake): the build failed"
  check_image "$cmake_build/site.img" "$expected" CMake

  (cd "$make_consumer" && "$make" TREE="$tree" BUILD="$make_build" EXCLUDE="$exclude" GZIP="$gzip" \
    GZIP_ONLY="$gzip_only") > "$log" 2>&1 || fail "$label (Make): the build failed"
  check_image "$make_build/site.img" "$expected" Make
  echo "ok: $label: the stage, CMake and Make agree"
done

# The rules' table in a generated file: from its comment to the count.
rules_block() { sed -n '/The Cache-Control rules of CACHE/,/_cache_rule_count/p' "$1"; }
set -f
"$prefix/bin/tarnvik-stage" --tool "$prefix/bin/tarnvik" --name site --directory "$tree" \
  --image "$stage_build/site.img" --stamp "$stage_build/stamp" --crc32 "$stage_build/crc32" \
  --depfile "$stage_build/site.img.d" --c-source "$stage_build/site.c" --header "$stage_build/site.h" \
  --cache 'css/*=max-age=600' --cache '*=max-age=31536000,immutable' > "$log" 2>&1 ||
  fail "CACHE (stage): failed"
"$cmake" -S "$consumer" -B "$cmake_build" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" \
  -DCMAKE_PREFIX_PATH="$prefix" -DIMAGE_TREE="$tree" \
  "-DIMAGE_OPTIONS=CACHE|css/*=max-age=600|CACHE|*=max-age=31536000,immutable" > "$log" 2>&1 ||
  fail "CACHE (CMake): configuring failed"
"$cmake" --build "$cmake_build" > "$log" 2>&1 || fail "CACHE (CMake): the build failed"
(cd "$make_consumer" && "$make" TREE="$tree" BUILD="$make_build" \
  CACHE='css/*=max-age=600 *=max-age=31536000,immutable') > "$log" 2>&1 ||
  fail "CACHE (Make): the build failed"
set +f
for file in site.c site.h; do
  expected=$(rules_block "$stage_build/$file")
  grep -qF '{"css/*", "max-age=600"},' "$stage_build/site.c" || fail "CACHE: site.c lacks its rule"
  [ "$(rules_block "$cmake_build/site.tarnvik/$file")" = "$expected" ] ||
    fail "CACHE: CMake's $file holds other rules than the stage's"
  [ "$(rules_block "$make_build/site.tarnvik/$file")" = "$expected" ] ||
    fail "CACHE: Make's $file holds other rules than the stage's"
done
echo "ok: CACHE: the stage, CMake and Make write the same table of rules"

#   label | the stage's options | the CMake function's | the Make fragment's | the message
refusals=(
  "a name of no letter|--name _|-DIMAGE_NAME=_|NAME=_|the name _ must hold a letter or digit"
  "a keyword|--name static|-DIMAGE_NAME=static|NAME=static|the name is a keyword of C or C++ and cannot name a symbol"
  "a C library name|--name strlen|-DIMAGE_NAME=strlen|NAME=strlen|the name strlen is a function or object of the C library, which the image's symbol would replace in the program: choose another name"
  "an alignment past the largest|--align 4294967296|-DIMAGE_ALIGN=4294967296|ALIGN=4294967296|ALIGN 4294967296 is not a power of two from 1 to 2147483648"
  "a quote in the section|--section .rodata.a\"b|-DIMAGE_SECTION=.rodata.a\"b|SECTION=.rodata.a\"b|SECTION '.rodata.a\"b' is not a section name (letters, digits, _ . \$ -)"
  "MAX_SIZE not a number|--max-size 64k|-DIMAGE_OPTIONS=MAX_SIZE|64k|MAX_SIZE=64k|MAX_SIZE 64k is not a number of bytes"
  "a glob with **|--exclude **/key.pem|-DIMAGE_OPTIONS=EXCLUDE|**/key.pem|EXCLUDE=**/key.pem|EXCLUDE '**/key.pem' holds '**', which is no more than '*': a '*' never crosses a '/' (a glob without '/' matches a name at any depth)"
  "GZIP_ONLY without GZIP|--gzip-only|-DIMAGE_OPTIONS=GZIP_ONLY|GZIP_ONLY=yes|GZIP_ONLY drops the files that GZIP matches, and there is no GZIP"
  "a CACHE rule with no =|--cache immutable|-DIMAGE_OPTIONS=CACHE|immutable|CACHE=immutable|CACHE 'immutable' is no GLOB=VALUE: a glob, '=', and the Cache-Control value of the files it matches (a glob holds no '=')"
  "a CACHE rule for folders|--cache assets/=max-age=60|-DIMAGE_OPTIONS=CACHE|assets/=max-age=60|CACHE=assets/=max-age=60|CACHE 'assets/=max-age=60': its glob matches folders only, and only files are answered with a Cache-Control"
)
for case in "${refusals[@]}"; do
  # The CMake arguments may hold a '|' of their own: the fields are taken from both ends.
  label=${case%%|*} rest=${case#*|}
  stage_option=${rest%%|*} rest=${rest#*|}
  message=${rest##*|} rest=${rest%|*}
  make_option=${rest##*|} cmake_option=${rest%|*}
  name=site
  case $make_option in NAME=*) name=${make_option#NAME=} ;; esac
  set -f
  # shellcheck disable=SC2086 # an option and its value, split at the space
  if "$prefix/bin/tarnvik-stage" --tool "$prefix/bin/tarnvik" --name site --directory "$tree" \
    --image "$stage_build/refused.img" --stamp "$stage_build/refused.stamp" \
    --crc32 "$stage_build/refused.crc32" --depfile "$stage_build/refused.d" \
    --c-source "$stage_build/site.c" --header "$stage_build/site.h" $stage_option > "$log" 2>&1; then
    fail "$label: the stage packed"
  fi
  set +f
  grep -qxF "tarnvik-stage: $message" "$log" || fail "$label: the stage did not say: $message"
  rm -rf "$work/refused-cmake"
  if "$cmake" -S "$consumer" -B "$work/refused-cmake" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" \
    -DCMAKE_PREFIX_PATH="$prefix" -DIMAGE_TREE="$tree" "$cmake_option" > "$log" 2>&1; then
    fail "$label: CMake configured"
  fi
  tr -s ' \n' ' ' < "$log" | grep -qF "tarnvik_add_image($name): $message" ||
    fail "$label: CMake did not say: $message"
  if (cd "$make_consumer" && "$make" TREE="$tree" BUILD="$work/refused-make" "$make_option") > "$log" 2>&1; then
    fail "$label: make built"
  fi
  grep -qxF "tarnvik_image($name): $message" "$log" || fail "$label: make did not say: $message"
  echo "ok: $label: the stage, CMake and Make refuse it alike"
done
