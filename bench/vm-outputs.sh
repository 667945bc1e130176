#!/bin/sh
# The output paths side by side inside the virtual machine of the GPIO
# tests (bench/vm_outputs.py says what is measured).
#
#   cmake --build build --target vorlix owsim_cli outputs_bench
#   bench/vm-outputs.sh [build dir] [--rounds N]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
dir=build
if [ $# -gt 0 ]; then
  dir=$1
  shift
fi
dir=$(cd "$dir" && pwd)
exec "$here/scripts/vm-run.sh" --timeout 1800 -- "$here/tests/support/with_display.sh" \
  python3 "$here/bench/vm_outputs.py" --vorlix "$dir/app/vorlix" \
  --owsim "$dir/tools/owsim/owsim" --pigpiod "$here/tools/fake_pigpiod.py" \
  --outputs-bench "$dir/bench/outputs_bench" "$@"
