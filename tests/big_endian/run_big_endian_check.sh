#!/usr/bin/env bash
# The image's integers are little-endian whatever the host. This check builds tarnvik for s390x, a
# big-endian host, runs it under user-mode QEMU, and requires that its image of each test tree is
# byte for byte the image the native (little-endian) build writes, and that both runs print the same
# progress and messages.
#
#   tests/big_endian/run_big_endian_check.sh
#
# Needs Debian's g++-s390x-linux-gnu and qemu-user, CMake and Ninja. Builds into build/s390x and
# build/native-for-bigendian; the trees and the runs' outputs go to a temporary folder, which is kept
# and named when the check fails.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"

started_ns=$(date +%s%N)
elapsed() { echo "$(( ($(date +%s%N) - started_ns) / 1000000 )) ms"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnvik-big-endian.XXXXXX")
keep_work=0
cleanup() { if [ "$keep_work" = 0 ]; then rm -rf "$work"; fi; }
trap cleanup EXIT

fail() {
  keep_work=1
  {
    echo
    echo "BIG-ENDIAN CHECK FAILED: $*"
    echo "(outputs kept in $work; after $(elapsed))"
  } >&2
  exit 1
}

cross_dir=build/s390x
native_dir=build/native-for-bigendian
cross_tool=$cross_dir/tarnvik
native_tool=$native_dir/tarnvik

# --- The two builds --------------------------------------------------------------------------------
# Both from this very tree, with the same settings, so that a difference can only come from the host.
# The native one gets its own folder rather than reusing whatever build/default holds, which may be
# older than the sources.
build_flags=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNVIK_BUILD_TESTS=OFF -DTARNVIK_WERROR=ON)

echo "== cross build for s390x (big-endian) into $cross_dir"
cmake -S . -B "$cross_dir" "${build_flags[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchains/s390x-linux-gnu.cmake" >/dev/null \
  || fail "configuring the s390x build failed (are g++-s390x-linux-gnu and qemu-user installed?)"
cmake --build "$cross_dir" --target tarnvik \
  || fail "the s390x build of tarnvik failed; the writer must build on a big-endian host"

echo "== native build into $native_dir"
cmake -S . -B "$native_dir" "${build_flags[@]}" >/dev/null || fail "configuring the native build failed"
cmake --build "$native_dir" --target tarnvik || fail "the native build of tarnvik failed"

# --- Are the two builds what this check needs? ----------------------------------------------------
# Prints the ELF identification of a program as "CLASS DATA MACHINE": class 2 is 64-bit, data 1 is
# little-endian and 2 big-endian; the machine number is read in the file's own byte order.
elf_identity() {
  local bytes
  read -r -a bytes < <(od -An -v -tu1 -w20 -N20 "$1")
  if [ "${#bytes[@]}" -lt 20 ] || [ "${bytes[*]:0:4}" != "127 69 76 70" ]; then
    echo "not-elf"
    return
  fi
  local machine
  if [ "${bytes[5]}" = 2 ]; then
    machine=$(( bytes[18] * 256 + bytes[19] ))
  else
    machine=$(( bytes[19] * 256 + bytes[18] ))
  fi
  echo "${bytes[4]} ${bytes[5]} $machine"
}

# EM_S390 is 22. s390x has no little-endian mode, so a program of this kind runs big-endian under
# QEMU as on the machine itself.
cross_identity=$(elf_identity "$cross_tool")
[ "$cross_identity" = "2 2 22" ] \
  || fail "$cross_tool is not a 64-bit big-endian s390x program (ELF class, data, machine: $cross_identity)"
native_identity=$(elf_identity "$native_tool")
[ "$(echo "$native_identity" | cut -d' ' -f2)" = 1 ] \
  || fail "$native_tool is not little-endian (ELF class, data, machine: $native_identity); the check compares a big-endian run with a little-endian one"
if command -v file >/dev/null; then
  echo "   $(file -b "$cross_tool")"
fi

# How to run the s390x build: the toolchain file leaves it in the cache as the cross-compiling
# emulator, QEMU with the target's C library as a list separated by ';'.
emulator_line=$(sed -n 's/^CMAKE_CROSSCOMPILING_EMULATOR:[A-Z]*=//p' "$cross_dir/CMakeCache.txt")
[ -n "$emulator_line" ] || fail "$cross_dir/CMakeCache.txt names no CMAKE_CROSSCOMPILING_EMULATOR"
IFS=';' read -r -a emulator <<<"$emulator_line"
echo "   runs under: ${emulator[*]}"

# --- The trees ------------------------------------------------------------------------------------
# examples/site, and a small tree with a subfolder, a deeper one, an empty file, a hidden file, an
# empty folder (which leaves nothing in the image) and a file above 64 KiB, so that sizes and
# offsets have a non-zero third byte.
mixed=$work/trees/mixed
mkdir -p "$mixed/sub/deeper" "$mixed/empty-folder"
printf 'top level\n' >"$mixed/README"
: >"$mixed/empty"
printf 'hidden\n' >"$mixed/.hidden"
printf 'one level down\n' >"$mixed/sub/nested.txt"
: >"$mixed/sub/also-empty"
seq 1 15000 >"$mixed/sub/deeper/numbers.txt"

# --- The runs -------------------------------------------------------------------------------------
# Each build runs in a folder of its own with the same arguments (the tree by the same absolute path,
# the image by the same relative name), so that the progress lines of both name the same paths.
compare_tree() {
  local name=$1 tree=$2
  local runs=$work/runs/$name
  mkdir -p "$runs/native" "$runs/s390x"

  local native_status=0 cross_status=0
  (cd "$runs/native" && "$repo/$native_tool" "$tree" image.img >stdout 2>stderr) || native_status=$?
  (cd "$runs/s390x" && "${emulator[@]}" "$repo/$cross_tool" "$tree" image.img >stdout 2>stderr) \
    || cross_status=$?

  [ "$native_status" = 0 ] || fail "$name: the native run exited with $native_status: $(cat "$runs/native/stderr")"
  [ "$cross_status" = 0 ] || fail "$name: the s390x run exited with $cross_status: $(cat "$runs/s390x/stderr")"

  local stream
  for stream in stdout stderr; do
    if ! diff -u --label "native $stream" --label "s390x $stream" \
         "$runs/native/$stream" "$runs/s390x/$stream" >&2; then
      fail "$name: the $stream of the s390x run differs from the native one's (diff above)"
    fi
  done

  if ! cmp "$runs/native/image.img" "$runs/s390x/image.img"; then
    {
      echo "first differing bytes (offset, native, s390x; octal):"
      cmp -l "$runs/native/image.img" "$runs/s390x/image.img" | head -n 12 || true
      echo "native header: $(od -An -tx1 -N12 "$runs/native/image.img")"
      echo "s390x header:  $(od -An -tx1 -N12 "$runs/s390x/image.img")"
    } >&2
    fail "$name: the s390x image is not byte for byte the native one"
  fi

  echo "   $name: $(wc -c <"$runs/native/image.img") bytes, $(grep -c ' -> ' "$runs/native/stdout") files, image, stdout and stderr identical"
}

echo "== native and s390x runs compared"
compare_tree site "$repo/examples/site"
compare_tree mixed "$mixed"

echo "big-endian check passed in $(elapsed)"
