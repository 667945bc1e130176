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

# Bus master fuzz target: a short run over random echo streams, built with clang.
fuzz_dir=build/fuzz
cmake -S fuzz -B "$fuzz_dir" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$fuzz_dir" -j "$jobs"
echo "== fuzz: onewire_echo_fuzz"
fuzz_work=$(mktemp -d)
mkdir "$fuzz_work/corpus"
fuzz_status=0
"$fuzz_dir"/onewire_echo_fuzz -max_total_time=20 -seed=1 -timeout=10 -max_len=1024 -len_control=0 \
  -artifact_prefix="$fuzz_work/" "$fuzz_work/corpus" fuzz/seeds >"$fuzz_work/log" 2>&1 || fuzz_status=$?
if [ "$fuzz_status" -ne 0 ]; then
  cat "$fuzz_work/log"
  cp "$fuzz_work"/crash-* "$fuzz_work"/timeout-* "$fuzz_dir/" 2>/dev/null || true
else
  grep -E '^Done' "$fuzz_work/log"
fi
rm -rf "$fuzz_work"
[ "$fuzz_status" -eq 0 ]
