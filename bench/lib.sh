# shellcheck shell=bash
# Shared by the bench/run-*.sh scripts (source "$(dirname "$0")/lib.sh"): running a Google
# Benchmark program and reading its medians, and counting the instructions that an armhf
# program executes under qemu-arm. Each function names the calling script in its errors.

bench__name=$(basename "$0")

# bench_medians BIN UNIT [ARG...]: runs the Google Benchmark program BIN with
# BENCH_REPETITIONS repetitions (default 5, aggregates only) and prints one "NAME VALUE" line
# per median, NAME without its "_median" (and "/real_time") suffix. UNIT: bytes_per_second, or
# ms / us for the real time in that unit, whatever time unit the benchmark reported.
bench_medians() {
  local bin=$1 unit=$2
  shift 2
  [ -x "$bin" ] || { echo "$bench__name: $bin not built" >&2; return 1; }
  local json
  json=$("$bin" --benchmark_repetitions="${BENCH_REPETITIONS:-5}" \
    --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 --benchmark_format=json \
    "$@") || { echo "$bench__name: $bin failed" >&2; return 1; }
  awk -F'"' -v unit="$unit" '
    function value_of(line, parts) { split(line, parts, ":"); gsub(/[ ,]/, "", parts[2]); return parts[2] }
    function emit(value, n) {
      if (name !~ /_median$/) return
      n = name; sub(/(\/real_time)?_median$/, "", n); print n, value
    }
    /"name":/ { name = $4 }
    /"real_time":/ { time = value_of($0) }
    /"time_unit":/ && unit != "bytes_per_second" {
      to_ns = ($4 == "s") ? 1e9 : ($4 == "ms") ? 1e6 : ($4 == "us") ? 1e3 : 1
      emit(time * to_ns / (unit == "ms" ? 1e6 : 1e3))
    }
    /"bytes_per_second":/ && unit == "bytes_per_second" { emit(value_of($0)) }
  ' <<<"$json"
}

# bench_figure MEDIANS NAME: the value of NAME in the output of bench_medians; fails with a
# message if there is none.
bench_figure() {
  local value
  value=$(awk -v n="$2" '$1 == n { print $2 }' <<<"$1")
  [ -n "$value" ] || { echo "$bench__name: no figure for $2" >&2; return 1; }
  echo "$value"
}

# bench_armhf_setup NAME TARGET: cross-builds TARGET (Release, benchmarks on, no tests) in its
# own tree $BENCH_BUILD-NAME-armhf for bench_count. Ends the calling script: with status 0 and
# a line that says so when the cross toolchain or qemu-arm is missing, with status 1 and the
# build's output when the build fails.
bench_armhf_setup() {
  local tree=${BENCH_BUILD%/}-$1-armhf log
  if ! command -v arm-linux-gnueabihf-g++ >/dev/null || ! command -v qemu-arm >/dev/null; then
    echo "armhf: skipped (no arm-linux-gnueabihf-g++ or qemu-arm; see scripts/setup)"
    exit 0
  fi
  log=$(mktemp)
  if ! cmake -S "$BENCH_SRC" -B "$tree" -DCMAKE_TOOLCHAIN_FILE="$BENCH_SRC/cmake/toolchains/armhf.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DFWKIT_BUILD_BENCHMARKS=ON -DBUILD_TESTING=OFF >"$log" 2>&1 ||
     ! cmake --build "$tree" --target "$2" -j 4 >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
  BENCH_DRIVER=$tree/bench/$2
  BENCH_OUTPUT=$(mktemp)
  trap 'rm -f "$BENCH_OUTPUT"' EXIT
}

# qemu 8.1 renamed -singlestep to -one-insn-per-tb.
BENCH_ONE_INSN=-singlestep
qemu-arm -h 2>/dev/null | grep -q -- -one-insn-per-tb && BENCH_ONE_INSN=-one-insn-per-tb

# bench_count [ARG...]: runs the driver of bench_armhf_setup with ARG under qemu-arm with one
# instruction per translation block and every block execution logged, and prints the number
# of guest instructions that the whole process executed. The driver's own output is left in the
# file $BENCH_OUTPUT. Fails, with that output, when the driver does.
bench_count() {
  local trace
  trace=$(mktemp)
  if ! "$BENCH_SRC/scripts/armhf-run" "$BENCH_ONE_INSN" -d nochain,exec -D "$trace" \
      "$BENCH_DRIVER" "$@" >"$BENCH_OUTPUT"; then
    echo "$bench__name: $BENCH_DRIVER $* failed: $(cat "$BENCH_OUTPUT")" >&2
    rm -f "$trace"
    return 1
  fi
  grep -c '^Trace' "$trace"
  rm -f "$trace"
}
