#!/bin/sh
# run_shards.sh N PROGRAM ARGS...: runs the program's tests as N gtest
# shards side by side, prints each shard's output whole and in order, and
# fails when any shard fails.
n=$1
shift
out=$(mktemp -d) || exit 1
pids=""
trap 'kill $pids 2>/dev/null; rm -rf "$out"; exit 143' TERM INT
i=0
while [ "$i" -lt "$n" ]; do
  GTEST_TOTAL_SHARDS=$n GTEST_SHARD_INDEX=$i "$@" >"$out/$i" 2>&1 &
  pids="$pids $!"
  i=$((i + 1))
done
status=0
for pid in $pids; do
  wait "$pid" || status=1
done
i=0
while [ "$i" -lt "$n" ]; do
  echo "=== shard $((i + 1)) of $n"
  cat "$out/$i"
  i=$((i + 1))
done
rm -rf "$out"
exit "$status"
