#!/usr/bin/env bash
# Mutation check: does the suite catch the slips it exists for? Applies each small source change
# of tests/mutations.txt, one at a time, to a scratch copy of this tree, rebuilds it (the build is
# reused between changes, so each costs only what it touches), runs the whole ctest suite of the
# normal build, and prints for each change whether a test failed (caught) or not (survived).
# The last line is "N caught, N survived". Exit status: 0 when every change was caught, 1 when one
# survived, 2 when an entry is malformed, its text is not found exactly once, or the change does
# not build (an entry must be a change that builds).
#
#   scripts/mutation-check.sh [-j JOBS] [--only TEXT] [--list FILE] [--scratch DIR] [--dry-run]
#
# --only runs the entries whose file or defect line contains TEXT; --dry-run only checks that
# each entry applies. The scratch copy lives in
# build-mutation/ (kept, so a second run rebuilds little); the tree itself is never changed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=6
only=""
dry=0
list="$root/tests/mutations.txt"
scratch="$root/build-mutation"
while [ $# -gt 0 ]; do
  case "$1" in
    -j) jobs="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --list) list="$2"; shift 2 ;;
    --scratch) scratch="$2"; shift 2 ;;
    --dry-run) dry=1; shift ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "mutation-check: unknown argument '$1' (accepted: -j JOBS, --only TEXT, --list FILE, --scratch DIR, --dry-run)" >&2
       exit 2 ;;
  esac
done
[ -f "$list" ] || { echo "mutation-check: --list: no file '$list'" >&2; exit 2; }
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "mutation-check: -j: '$jobs' is not a positive number" >&2; exit 2; }

tree="$scratch/tree"
build="$scratch/build"
log="$scratch/log"
mkdir -p "$tree" "$build" "$log"
rm -f "$log/flaky.txt"

# The scratch tree: this tree's files (tracked and new, not ignored). Unchanged files keep their
# time stamps, so the reused build rebuilds only what differs.
sync_tree() {
  local f wanted="$scratch/files"
  (cd "$root" && git ls-files -co --exclude-standard) | sort > "$wanted"
  while IFS= read -r f; do
    [ -f "$root/$f" ] || continue
    if ! cmp -s "$root/$f" "$tree/$f"; then
      mkdir -p "$(dirname "$tree/$f")"
      cp "$root/$f" "$tree/$f"
    fi
  done < "$wanted"
  (cd "$tree" && find . -type f | sed 's|^\./||' | sort) | comm -13 "$wanted" - | while IFS= read -r f; do
    rm -f "$tree/$f"
  done
}

build_tree() {
  cmake -S "$tree" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log/configure.txt" 2>&1 &&
    cmake --build "$build" -j "$jobs" >"$1" 2>&1
}

failed_tests() {
  sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(Failed\|Timeout\|Not Run\|SEGFAULT\|Subprocess aborted\|Exception\|Child aborted\|ILLEGAL\|BUS\).*/\1/p' "$1"
}

# Runs the suite; prints the failing tests' names, nothing when all passed. Board runs are
# deterministic, so a test that a change breaks fails again when rerun; one that passes on the
# rerun failed for some other reason (a race on a loaded machine) and is only noted.
run_suite() {
  (cd "$build" && ctest -j 8 --timeout 120 --output-on-failure >"$1" 2>&1) && return 0
  local first again
  first=$(failed_tests "$1")
  if (cd "$build" && ctest --rerun-failed -j 8 --timeout 120 --output-on-failure >"$1.rerun" 2>&1); then
    echo "${first:-?} (see $1)" | sed 's/^/flaky: /' >> "$log/flaky.txt"
    return 0
  fi
  again=$(failed_tests "$1.rerun")
  echo "${again:-ctest failed (see $1.rerun)}"
}

# Entries: "file:", "from:", "to:" and "defect:" lines, separated by blank lines; "#" starts a
# comment line. In from and to, \n stands for a line break and \\ for a backslash.
unescape() {
  local s="$1" out="" c
  while [ -n "$s" ]; do
    c="${s:0:1}"
    if [ "$c" = '\' ] && [ "${#s}" -ge 2 ]; then
      case "${s:1:1}" in
        n) out+=$'\n' ;;
        t) out+=$'\t' ;;
        '\') out+='\' ;;
        *) out+="\\${s:1:1}" ;;
      esac
      s="${s:2}"
    else
      out+="$c"
      s="${s:1}"
    fi
  done
  printf '%s' "$out"
}

files=() froms=() tos=() defects=() lines=()
entry_file="" entry_from="" entry_to="" entry_defect="" have_from=0 have_to=0 entry_line=0 lineno=0 bad=0
finish_entry() {
  [ -z "$entry_file$entry_from$entry_to$entry_defect" ] && return 0
  if [ -z "$entry_file" ] || [ $have_from = 0 ] || [ $have_to = 0 ] || [ -z "$entry_defect" ]; then
    echo "mutation-check: $list:$entry_line: an entry needs file:, from:, to: and defect:" >&2
    bad=1
  else
    files+=("$entry_file") froms+=("$(unescape "$entry_from")") tos+=("$(unescape "$entry_to")")
    defects+=("$entry_defect") lines+=("$entry_line")
  fi
  entry_file="" entry_from="" entry_to="" entry_defect="" have_from=0 have_to=0
}
while IFS= read -r line || [ -n "$line" ]; do
  lineno=$((lineno + 1))
  case "$line" in
    '#'*) continue ;;
    '') finish_entry; continue ;;
  esac
  [ -z "$entry_file$entry_from$entry_to$entry_defect" ] && entry_line=$lineno
  case "$line" in
    file:*) entry_file="${line#file:}"; entry_file="${entry_file# }" ;;
    from:*) entry_from="${line#from:}"; entry_from="${entry_from# }"; have_from=1 ;;
    to:*) entry_to="${line#to:}"; entry_to="${entry_to# }"; have_to=1 ;;
    defect:*) entry_defect="${line#defect:}"; entry_defect="${entry_defect# }" ;;
    *) echo "mutation-check: $list:$lineno: '$line' is not a file:, from:, to: or defect: line" >&2; bad=1 ;;
  esac
done < "$list"
finish_entry
[ $bad = 0 ] || exit 2

if [ $dry = 1 ]; then
  tree="$root"
else
echo "mutation-check: scratch copy in $tree, build in $build"
sync_tree
if ! build_tree "$log/baseline-build.txt"; then
  echo "mutation-check: the unchanged tree does not build (see $log/baseline-build.txt)" >&2
  exit 2
fi
failing=$(run_suite "$log/baseline-tests.txt")
if [ -n "$failing" ]; then
  echo "mutation-check: the unchanged tree fails tests, fix those first:" >&2
  echo "$failing" | sed 's/^/  /' >&2
  exit 2
fi
fi

caught=0 survived=0 broken=0
for i in "${!files[@]}"; do
  file="${files[$i]}" from="${froms[$i]}" to="${tos[$i]}" defect="${defects[$i]}" n=$((i + 1))
  case "$file$defect" in *"$only"*) ;; *) continue ;; esac
  target="$tree/$file"
  if [ ! -f "$target" ]; then
    echo "BROKEN    #$n $file: no such file (line ${lines[$i]})"
    broken=$((broken + 1)); continue
  fi
  content="$(cat "$target"; printf x)"
  content="${content%x}"
  rest="${content#*"$from"}"
  if [ "$rest" = "$content" ] || [[ "$rest" == *"$from"* ]]; then
    echo "BROKEN    #$n $file: the text to change is not there exactly once (line ${lines[$i]})"
    broken=$((broken + 1)); continue
  fi
  if [ $dry = 1 ]; then
    echo "applies   #$n $file: $defect"
    continue
  fi
  printf '%s' "${content%%"$from"*}$to$rest" > "$target"
  if ! build_tree "$log/$n-build.txt"; then
    echo "BROKEN    #$n $file: $defect: does not build (see $log/$n-build.txt)"
    broken=$((broken + 1))
  else
    failing=$(run_suite "$log/$n-tests.txt")
    if [ -n "$failing" ]; then
      caught=$((caught + 1))
      echo "caught    #$n $file: $defect"
      echo "$failing" | head -3 | sed 's/^/            by /'
    else
      survived=$((survived + 1))
      echo "SURVIVED  #$n $file: $defect"
    fi
  fi
  # A fresh time stamp, so the next build compiles the restored file again.
  cp "$root/$file" "$target"
done

if [ $dry = 1 ]; then
  [ $broken = 0 ] || { echo "$broken entries broken"; exit 2; }
  exit 0
fi
# Leave the scratch build matching the tree, ready for the next run.
build_tree "$log/final-build.txt" || true
[ ! -s "$log/flaky.txt" ] || { echo "tests that failed once and passed when rerun (not counted):"; sed 's/^/  /' "$log/flaky.txt"; }
[ $broken = 0 ] || echo "$broken entries broken (not counted)"
echo "$caught caught, $survived survived"
[ $broken = 0 ] || exit 2
[ $survived = 0 ]
