#!/usr/bin/env bash
# Installs what is missing, builds the client and the server (only those two),
# starts the message server on loopback with a demo community (created on the
# first run) and starts the client. The session is encrypted: the first run
# makes a self-signed certificate for the demo server, and every run pins its
# fingerprint in the client's settings file beside the program
# (build/tamarel.ini, [Conexion] Huella=). The server stops when the client
# ends. Prints only the progress, the demo mailboxes and where the logs are.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

build="$TAMAREL_ROOT/build"
demo="$build/demo"
mkdir -p "$demo"
build_log="$build/build.log"
: >"$build_log"

# Qt wants a private runtime folder (the pictures are drawn by Qt programs
# during the build, too); a root shell often has none.
own_runtime=""
server=""
finish() {
    if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
    if [ -n "$own_runtime" ]; then rm -rf "$own_runtime"; fi
}
trap finish EXIT
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    own_runtime=$(mktemp -d)
    XDG_RUNTIME_DIR=$own_runtime
    export XDG_RUNTIME_DIR
fi

echo "Tamarel: checking the packages it needs..."
install_missing_quietly "$build_log" "${TAMAREL_PACKAGES[@]}" xdg-utils
echo "Building tamarel and tamarel-server in build/ (minutes the first time; the compiler's output in $build_log)..."
build_quietly "$build" "$build_log" tamarel tamarel-server

log="$demo/server.log"
client_log="$demo/client.log"
if [ ! -f "$demo/tamarel-demo.db" ]; then
    # The mailboxes' lines, kept for later runs; the rest (the journal's key
    # made with the database) goes to the log.
    "$build/tamarel-server" demo --db "$demo/tamarel-demo.db" >"$demo/demo.txt" 2>>"$log"
    grep -E '^  [A-Z0-9]+  password ' "$demo/demo.txt" >"$demo/mailboxes.txt" || true
    cat "$demo/demo.txt" >>"$log"
    rm -f "$demo/demo.txt"
    echo "Made the demo community in $demo/tamarel-demo.db. Sign in with a mailbox:"
    cat "$demo/mailboxes.txt"
else
    # A password may have been changed since; the first ones stay in the file.
    echo "Demo mailboxes (their passwords as made on the first run are in $demo/mailboxes.txt, unless changed since):"
    grep -E '^  [A-Z0-9]+  password ' "$demo/mailboxes.txt" | sed -E 's/^  ([A-Z0-9]+)  password [^ ]+  /  \1  /'
fi

if [ ! -f "$demo/tls/cert.pem" ] || [ ! -f "$demo/tls/key.pem" ]; then
    "$build/tamarel-server" tls self-signed --host 127.0.0.1 --host localhost --out "$demo/tls" --force \
        >>"$log" 2>&1
fi
fingerprint=$("$build/tamarel-server" tls show --cert "$demo/tls/cert.pem" 2>>"$log" |
    sed -n 's/^SHA-256 fingerprint: //p')
set_ini_value "$build/tamarel.ini" Conexion Huella "$fingerprint"

log_start=1 # where this run's lines begin
if [ -f "$log" ]; then log_start=$(($(wc -c <"$log") + 1)); fi
"$build/tamarel-server" serve --db "$demo/tamarel-demo.db" --bind 127.0.0.1 \
    --tls-cert "$demo/tls/cert.pem" --tls-key "$demo/tls/key.pem" 2>>"$log" &
server=$!
for _ in $(seq 100); do
    tail -c +"$log_start" "$log" | grep -q "serving community" && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
done
if ! kill -0 "$server" 2>/dev/null; then
    echo "The demo server did not start; see $log" >&2
    exit 1
fi
echo "Demo server on 127.0.0.1, encrypted (its log: $log). Starting the client (its output: $client_log)..."
echo "Sign in with one of the mailboxes above, e.g. A0870001."
# What the desktop's opener says of a document (no PDF viewer, say) goes to
# the client's log: the terminal shows only the run's progress.
"$build/tamarel" >>"$client_log" 2>&1
echo "The client has ended; the demo server stops."
