#!/usr/bin/env bash
# Installs what is missing, builds the libFuzzer targets of fuzz/ with clang in
# build-fuzz/ and runs each one for a while, starting from its seeds in
# fuzz/corpus/. Fails at the first crash, leak, sanitizer report or broken
# property; the input that did it is kept in build-fuzz/artifacts/<target>/.
#
#   bash scripts/fuzz.sh [SECONDS [TARGET...]]    (60 seconds each, every target)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

seconds=${1:-60}
targets=("${@:2}")

# libFuzzer is in libclang-rt-14-dev, which clang only recommends; llvm-14
# brings the symbolizer that puts names in the sanitizers' stack traces.
install_missing "${TAMAREL_PACKAGES[@]}" clang libclang-rt-14-dev llvm-14

dir="$TAMAREL_ROOT/build-fuzz"
CC=clang CXX=clang++ cmake -S "$TAMAREL_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMAREL_FUZZ=ON
cmake --build "$dir" --target fuzzers -j "$(nproc)"
if [ ${#targets[@]} -eq 0 ]; then
    mapfile -t targets <"$dir/fuzz/fuzzers.txt"
fi

export UBSAN_OPTIONS=print_stacktrace=1
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
for target in "${targets[@]}"; do
    # New inputs go to the build folder's corpus; the seeds in the tree stay as they are.
    corpus="$dir/corpus/$target"
    artifacts="$dir/artifacts/$target/"
    mkdir -p "$corpus" "$artifacts"
    options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$artifacts")
    if [ -f "$TAMAREL_ROOT/fuzz/dict/$target.dict" ]; then
        options+=(-dict="$TAMAREL_ROOT/fuzz/dict/$target.dict")
    fi
    echo "== $target: ${seconds} s"
    if ! "$dir/fuzz/$target" "${options[@]}" "$corpus" "$TAMAREL_ROOT/fuzz/corpus/$target"; then
        echo "$target failed; the input that did it is in $artifacts" >&2
        exit 1
    fi
done
