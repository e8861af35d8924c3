# Sourced by check_incremental.sh and check_make.sh: the table of edits that both the CMake
# function and the Make fragment must rebuild exactly for. The caller sets `cases` (rows of
# "label|changes, same or nothing|edit"), `build` (the folder holding site.img), `work`, `log`,
# `relinked` (a pattern of the line that says the program was linked), `compiled` (a pattern of
# the lines that say anything was compiled or linked) and `where` (the "ok:" lines' prefix), and
# defines rebuild (one build, its output in $log), fail, check_program_holds_image and
# check_nothing_to_do.
# - An edit that changes what the image holds packs it exactly once and relinks the program, which
#   then holds the new image.
# - An edit that leaves the image's bytes as they were may pack once, but leaves the image and its
#   time stamp alone: nothing is compiled or linked. "nothing" also means no pack at all.
# - A good pack shows none of the tool's own output.
check_rebuild_cases() {
  local case label expect edit packs
  for case in "${cases[@]}"; do
    IFS='|' read -r label expect edit <<< "$case"
    cp -p "$build/site.img" "$work/before.img"
    # Time stamps come from a coarse clock: let it move on before the edit.
    sleep 0.05
    eval "$edit"
    rebuild || fail "$label: the build failed"
    packs=$(grep -c 'Packing ' "$log" || true)
    if grep -q 'Corvane\|Adding ' "$log"; then fail "$label: a good pack showed the tool's output"; fi
    case $expect in
    changes)
      [ "$packs" = 1 ] || fail "$label: the image was packed $packs times, not once"
      grep -q "$relinked" "$log" || fail "$label: the program was not relinked"
      if cmp -s "$work/before.img" "$build/site.img"; then fail "$label: the image did not change"; fi
      check_program_holds_image "$label"
      ;;
    same | nothing)
      [ "$packs" -le 1 ] || fail "$label: the image was packed $packs times"
      if [ "$expect" = nothing ] && [ "$packs" != 0 ]; then fail "$label: the image was packed"; fi
      if grep -q "$compiled" "$log"; then fail "$label: something was compiled or linked"; fi
      [ ! "$build/site.img" -nt "$work/before.img" ] || fail "$label: the image's time stamp moved"
      cmp -s "$work/before.img" "$build/site.img" || fail "$label: the image changed"
      ;;
    esac
    check_nothing_to_do "$label"
    echo "ok: $where, $label"
  done
}
