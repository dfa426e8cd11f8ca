#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test.
# With --sanitize the build uses the address and undefined-behaviour sanitizers.
# The server suites run twice: on SQLite, and on a PostgreSQL cluster of this
# run's own (a temporary folder, socket and port), stopped at the end.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

dir="$TAMAREL_ROOT/build-test"
options=(-DTAMAREL_WERROR=ON -DTAMAREL_SANITIZE=OFF)
if [ "${1:-}" = "--sanitize" ]; then
    dir="$TAMAREL_ROOT/build-sanitize"
    options=(-DTAMAREL_WERROR=ON -DTAMAREL_SANITIZE=ON)
fi

install_missing "${TAMAREL_PACKAGES[@]}" "${TAMAREL_TEST_PACKAGES[@]}"
build_project "$dir" "${options[@]}"
export ASAN_OPTIONS=detect_leaks=0

cluster=$(mktemp -d /tmp/tamarel-pg.XXXXXX)
trap 'bash "$TAMAREL_ROOT/scripts/postgres.sh" stop "$cluster"' EXIT
eval "$(bash "$TAMAREL_ROOT/scripts/postgres.sh" start "$cluster")"
export TAMAREL_TEST_PG

cd "$dir"
ctest --output-on-failure --parallel "$(nproc)"
