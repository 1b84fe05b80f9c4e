#!/bin/sh
# One libFuzzer run that fails on any finding:
#   scripts/fuzz_run.sh <fuzzer> <findings dir> <corpus dir> [<seed dir>...] -- [<libFuzzer option>...]
# The run's crash, leak, timeout and out-of-memory files go to a fresh
# directory under <findings dir>. libFuzzer does not always fail when it
# leaves one (fork mode drops an input that fails in the initial merge and
# exits 0), so the directory decides: any such file is printed with the seed
# or corpus file of the same bytes, and the run fails.
set -u
fuzzer=$1 findings=$2 corpus=$3
shift 3
dirs="$corpus"
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  if [ ! -d "$1" ] || [ -z "$(ls -A "$1")" ]; then
    echo "fuzz: seed directory $1 is missing or empty" >&2
    exit 1
  fi
  dirs="$dirs $1"
  shift
done
[ $# -gt 0 ] && shift

mkdir -p "$findings" "$corpus" || exit 1
run=$(mktemp -d "$findings/$(basename "$fuzzer").XXXXXX") || exit 1
# shellcheck disable=SC2086  # the directories are separate arguments
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} "$fuzzer" "$@" "-artifact_prefix=$run/" $dirs
status=$?

found=0
for f in "$run"/crash-* "$run"/leak-* "$run"/timeout-* "$run"/oom-*; do
  [ -e "$f" ] || continue
  found=1
  echo "fuzz: $(basename "$fuzzer") left $f" >&2
  hash=$(sha1sum "$f" | cut -d' ' -f1)
  # shellcheck disable=SC2086
  find $dirs -type f -exec sha1sum {} + | while read -r h path; do
    [ "$h" = "$hash" ] && echo "fuzz:   the input is $path" >&2
  done
done
[ -n "$(ls -A "$run")" ] || rmdir "$run"
if [ $found -ne 0 ]; then
  exit 1
fi
exit $status
