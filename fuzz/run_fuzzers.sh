#!/usr/bin/env bash
# Runs libFuzzer targets one after another and prints executions per target.
#
# Usage: fuzz/run_fuzzers.sh BUILD_DIR SECONDS [TARGET...]
#   BUILD_DIR  a build configured with -DFENNIMAR_LIBFUZZER=ON (make fuzz does it)
#   SECONDS    run time per target
#   TARGET     names without the _fuzz suffix; default: every target built
#
# Each target starts from its seeds (fuzz/seeds/<name>, or fuzz/seeds/<prefix>
# for a family such as encode_*) and keeps its growing corpus in
# BUILD_DIR/corpus/<name>. A crash leaves its input in BUILD_DIR/artifacts/
# and makes the script fail once every target has run.
set -u
build=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$build"/fuzz/*_fuzz; do [ -x "$exe" ] && targets+=("$(basename "$exe" _fuzz)"); done
fi
mkdir -p "$build/artifacts" "$build/logs"
status=0
summary=""
for name in "${targets[@]}"; do
  exe="$build/fuzz/${name}_fuzz"
  seeds="$here/seeds/$name"
  [ -d "$seeds" ] || seeds="$here/seeds/${name%%_*}"
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  log="$build/logs/$name.log"
  echo "== $name: ${seconds}s"
  "$exe" -max_total_time="$seconds" -print_final_stats=1 -timeout=20 -rss_limit_mb=4096 \
    -artifact_prefix="$build/artifacts/${name}-" "$corpus" "$seeds" >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if grep -q 'skipped, data' "$log"; then
    result="skipped: $(grep -m1 'skipped, data' "$log" | sed 's/.*skipped, //')"
  elif [ $rc -ne 0 ]; then
    result="FAILED (exit $rc, see $log)"
    status=1
    tail -40 "$log"
  else
    result="ok"
  fi
  summary+=$(printf '%-28s %12s executions  %s' "$name" "${execs:-0}" "$result")$'\n'
done
echo
echo "fuzz summary (${seconds}s per target):"
printf '%s' "$summary"
exit $status
