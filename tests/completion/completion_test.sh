#!/usr/bin/env bash
# The bash completions of packaging/bash-completion, as bash runs them: each file registers its
# function for its program (complete -p), and each line of the table below, typed up to the cursor
# in a scratch folder, is offered exactly the words given. The programs under test come first on
# PATH, as the installed ones would be.
#
#   completion_test.sh COMPLETIONS_DIR PROGRAM_DIR
set -euo pipefail
completions=$(cd "$1" && pwd)
PATH=$(cd "$2" && pwd):$PATH
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir -p site/img out
printf 'hello' > site/index.htm
printf 'png' > site/img/logo.png
tarnvik site site.img > /dev/null
cp site.img old.img

failures=0
for program in tarnvik tarnvik-inspect; do
  # shellcheck source=/dev/null
  . "$completions/$program"
  registered=$(complete -p "$program")
  expected="complete -F _${program//-/_} $program"
  if [ "$registered" != "$expected" ]; then
    echo "complete -p $program: \"$registered\", not \"$expected\""
    failures=$((failures + 1))
  fi
done

# Each case: the words typed, the last one up to the cursor, then "=>" and the words offered.
cases=(
  "tarnvik '' => out site"
  "tarnvik s => site"
  "tarnvik site/ => site/img"
  "tarnvik site '' => old.img out site site.img"
  "tarnvik site o => old.img out"
  "tarnvik site out.img '' =>"
  "tarnvik-inspect '' => list verify cat extract size diff serve"
  "tarnvik-inspect l => list"
  "tarnvik-inspect s => size serve"
  "tarnvik-inspect --of => --offset"
  "tarnvik-inspect --offset '' => auto"
  "tarnvik-inspect --offset 12 '' => list verify cat extract size diff serve"
  "tarnvik-inspect --json l => list"
  "tarnvik-inspect -- => --bind --budget --cache --fallback --help --html --json --offset --password-file --port --user --version"
  "tarnvik-inspect serve --password-file '' => old.img out site site.img"
  "tarnvik-inspect list '' => old.img out site site.img"
  "tarnvik-inspect list o => old.img out"
  "tarnvik-inspect verify site.img '' => out site"
  "tarnvik-inspect extract site.img o => out"
  "tarnvik-inspect cat site.img '' => img/logo.png index.htm"
  "tarnvik-inspect --offset auto cat site.img i => img/logo.png index.htm"
  "tarnvik-inspect cat site.img in => index.htm"
  "tarnvik-inspect cat site.img index.htm '' =>"
  "tarnvik-inspect diff old.img s => site site.img"
  "tarnvik-inspect size --html '' => old.img out site site.img"
  "tarnvik-inspect size --budget '' =>"
  "tarnvik-inspect list site.img --j => --json"
)
for case in "${cases[@]}"; do
  eval "typed=(${case%%=>*})"
  read -r -a offered <<< "${case#*=>}"
  COMP_WORDS=("${typed[@]}")
  COMP_CWORD=$((${#typed[@]} - 1))
  COMPREPLY=()
  function=$(complete -p "${typed[0]}" | sed 's/.* -F \([^ ]*\) .*/\1/')
  "$function" "${typed[0]}" "${typed[COMP_CWORD]}" "${typed[COMP_CWORD - 1]}"
  got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ *$//')
  want=$(printf '%s\n' "${offered[@]}" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ *$//')
  if [ "$got" != "$want" ]; then
    echo "$case: offered \"$got\""
    failures=$((failures + 1))
  fi
done
echo "${#cases[@]} completions, $failures wrong"
[ "$failures" = 0 ]
