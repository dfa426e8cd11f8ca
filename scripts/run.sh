#!/usr/bin/env bash
# Installs what is missing, builds, starts the message server on loopback with
# a demo community (created on the first run) and starts the client. The
# server stops when the client ends.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_missing "${TAMAREL_PACKAGES[@]}" xdg-utils
build_project "$TAMAREL_ROOT/build"

build="$TAMAREL_ROOT/build"
demo="$build/demo"
# Qt wants a private runtime folder; a root shell often has none.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    XDG_RUNTIME_DIR=$(mktemp -d)
    export XDG_RUNTIME_DIR
fi
mkdir -p "$demo"
if [ ! -f "$demo/tamarel-demo.db" ]; then
    "$build/tamarel-server" demo --db "$demo/tamarel-demo.db" >"$demo/mailboxes.txt"
fi
cat "$demo/mailboxes.txt"

"$build/tamarel-server" serve --db "$demo/tamarel-demo.db" --bind 127.0.0.1 2>>"$demo/server.log" &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
sleep 0.5
if ! kill -0 "$server" 2>/dev/null; then
    echo "The demo server did not start; see $demo/server.log" >&2
    exit 1
fi
echo "Demo server running on 127.0.0.1 (log: $demo/server.log). Sign in with a mailbox above."
"$build/tamarel"
