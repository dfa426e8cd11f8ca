#!/usr/bin/env bash
# Installs what is missing, builds, starts the message server on loopback with
# a demo community (created on the first run) and starts the client.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_missing "${TAMAREL_PACKAGES[@]}" xdg-utils
build_project "$TAMAREL_ROOT/build"

build="$TAMAREL_ROOT/build"
"$build/tamarel"
