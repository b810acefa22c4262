#!/usr/bin/env bash
# Runs every benchmark executable of the build (build/bench/*), one after another. A failing
# benchmark does not stop the others; the status is non-zero when any failed. Exit status 77
# means a benchmark skipped itself (e2e_bench without a driver executable).
set -uo pipefail
build=${1:-build}
shopt -s nullglob
failed=()
for b in "$build"/bench/*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  echo "== $(basename "$b")"
  status=0
  "$b" || status=$?
  if [ "$status" -eq 77 ]; then
    echo "== $(basename "$b"): skipped"
  elif [ "$status" -ne 0 ]; then
    echo "== $(basename "$b"): FAILED (status $status)"
    failed+=("$(basename "$b")")
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "== failed: ${failed[*]}"
  exit 1
fi
