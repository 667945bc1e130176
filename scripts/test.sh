#!/bin/sh
# Builds everything twice, plainly and with AddressSanitizer +
# UndefinedBehaviorSanitizer, and runs every test in both builds.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc)

for variant in plain sanitize; do
  dir=build/$variant
  sanitize=OFF
  [ "$variant" = sanitize ] && sanitize=ON
  cmake -S . -B "$dir" -DVORLIX_SANITIZE=$sanitize >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests: $variant build"
  ASAN_OPTIONS=detect_leaks=0 ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
done

# Fuzz targets, built with clang: a short run of the bus master over random
# echo streams, and of the typed thresholds over random text.
fuzz_dir=build/fuzz
cmake -S fuzz -B "$fuzz_dir" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$fuzz_dir" -j "$jobs"

# run_fuzz TARGET SEEDS SECONDS MAX_LEN
run_fuzz() {
  echo "== fuzz: $1"
  fuzz_work=$(mktemp -d)
  mkdir "$fuzz_work/corpus"
  fuzz_status=0
  "$fuzz_dir/$1" -max_total_time="$3" -seed=1 -timeout=10 -max_len="$4" -len_control=0 \
    -artifact_prefix="$fuzz_work/" "$fuzz_work/corpus" "$2" >"$fuzz_work/log" 2>&1 || fuzz_status=$?
  if [ "$fuzz_status" -ne 0 ]; then
    cat "$fuzz_work/log"
    cp "$fuzz_work"/crash-* "$fuzz_work"/timeout-* "$fuzz_dir/" 2>/dev/null || true
  else
    grep -E '^Done' "$fuzz_work/log"
  fi
  rm -rf "$fuzz_work"
  [ "$fuzz_status" -eq 0 ]
}
run_fuzz onewire_echo_fuzz fuzz/seeds 20 1024
run_fuzz threshold_text_fuzz fuzz/threshold_seeds 10 256
