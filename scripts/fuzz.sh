#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each from its seed corpus
# for a while (seconds as the first argument, 20 by default). The library's
# diagnostic lines are silenced; libFuzzer's own report still comes through.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
"$root/scripts/setup.sh" native
# shellcheck source=scripts/builds.sh
. "$root/scripts/builds.sh"
build=$(build_dir fuzz)
targets=(firmware_image protocol_engine record_reply service_reply presence_reply profile_file)
configure_and_build fuzz
for target in "${targets[@]}"; do
    work="$build/corpus/$target"
    mkdir -p "$work"
    echo "=== fuzzing $target for ${seconds}s ==="
    "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -close_fd_mask=2 -artifact_prefix="$build/" "$work" "$root/fuzz/corpus/$target" \
        2>&1 | grep -E '^(#|stat::number_of_executed_units|==|SUMMARY)' | tail -3
done
