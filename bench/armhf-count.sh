# shellcheck shell=bash
# Instruction counts of armhf programs under qemu-arm, for the bench/run-*.sh scripts (source
# it after setting src, build and out):
#   armhf_count_build TARGET     cross-builds TARGET (Release) in $build-count-armhf and
#                                prints the path of the program; prints nothing (and says why)
#                                when the cross toolchain or qemu-arm is missing; fails if the
#                                build does
#   armhf_count PROGRAM ARG...   runs PROGRAM under qemu-arm with one instruction per
#                                translation block and every block execution logged, and prints
#                                the number of guest instructions the whole process executed;
#                                its standard output goes to $out.res; fails if it does
#   armhf_count_label            what the counts were made with, for the report

armhf_count_build() {  # TARGET
  local arm=${build:?}-count-armhf
  if ! command -v arm-linux-gnueabihf-g++ >/dev/null || ! command -v qemu-arm >/dev/null; then
    echo "armhf: skipped (no arm-linux-gnueabihf-g++ or qemu-arm; see scripts/setup)" >&2
    return 0
  fi
  cmake -S "${src:?}" -B "$arm" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/armhf.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DFWKIT_BUILD_BENCHMARKS=ON -DBUILD_TESTING=OFF >"${out:?}.cfg" 2>&1 ||
    { cat "$out.cfg" >&2; return 1; }
  cmake --build "$arm" --target "$1" -j 4 >"$out.bld" 2>&1 || { cat "$out.bld" >&2; return 1; }
  echo "$arm/bench/$1"
}

# qemu 8.1 renamed -singlestep to -one-insn-per-tb.
armhf__one_insn() {
  if qemu-arm -h 2>&1 | grep -q -- -one-insn-per-tb; then echo -one-insn-per-tb; else echo -singlestep; fi
}

armhf_count() {  # PROGRAM ARG...
  "${src:?}/scripts/armhf-run" "$(armhf__one_insn)" -d nochain,exec -D "${out:?}.log" "$@" \
    >"$out.res" || { echo "armhf_count: $* failed: $(cat "$out.res")" >&2; return 1; }
  grep -c '^Trace' "$out.log"
  rm -f "$out.log"
}

armhf_count_label() {
  echo "$(arm-linux-gnueabihf-g++ -dumpversion), Release, qemu-arm $(armhf__one_insn) -d nochain,exec"
}
