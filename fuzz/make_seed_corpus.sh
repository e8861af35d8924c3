#!/usr/bin/env bash
# Fills a corpus folder with real images made by tarnvik from small fixture trees, and one FLASH
# binary with an image appended, as seeds for reader_fuzzer.
#   fuzz/make_seed_corpus.sh TARNVIK CORPUS_DIR
set -euo pipefail
tarnvik=$1
corpus=$2
repository=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$corpus"

pack() { # pack TREE NAME
  "$tarnvik" "$1" "$corpus/$2.img" >/dev/null
}

# The example site shipped with the project.
pack "$repository/examples/site" site

# The format's worked example.
mkdir -p "$scratch/worked/web"
printf 'read' >"$scratch/worked/README"
: >"$scratch/worked/web.cfg"
printf '<p>hi</p>\n' >"$scratch/worked/web/index.htm"
pack "$scratch/worked" worked

# One empty file.
mkdir -p "$scratch/one"
: >"$scratch/one/a"
pack "$scratch/one" one-empty

# Names that sort on every kind of byte, empty files in a row, folders in depth.
tree="$scratch/names"
mkdir -p "$tree/a/b/c" "$tree/a0" "$tree/Z"
for name in Z/x _x a.txt a/b.txt a/b/c/deep ab ab.txt z "$(printf 'caf\xc3\xa9')" .hidden; do
  printf '%s' "$name" >"$tree/$name"
done
: >"$tree/e1"
: >"$tree/e2"
head -c 700 /dev/zero >"$tree/a0/zeros"
pack "$tree" names

# Enough files that a lookup takes several probes.
tree="$scratch/many"
mkdir -p "$tree"
for i in $(seq 1 64); do
  printf 'file %d' "$i" >"$tree/f$i"
done
pack "$tree" many

# A FLASH binary: firmware bytes holding the magic, then an image.
{
  head -c 256 /dev/zero
  printf 'Vantorin\001\000\000\000'
  head -c 100 /dev/zero
  cat "$corpus/worked.img"
} >"$corpus/flash.bin"
