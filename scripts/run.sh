#!/usr/bin/env bash
# Installs what is missing, builds, starts the message server on loopback with
# a demo community (created on the first run) and starts the client. The
# session is encrypted: the first run makes a self-signed certificate for the
# demo server, and every run pins its fingerprint in the client's settings
# file beside the program (build/tamarel.ini, [Conexion] Huella=). The server
# stops when the client ends.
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

if [ ! -f "$demo/tls/cert.pem" ] || [ ! -f "$demo/tls/key.pem" ]; then
    "$build/tamarel-server" tls self-signed --host 127.0.0.1 --host localhost --out "$demo/tls" --force >/dev/null
fi
fingerprint=$("$build/tamarel-server" tls show --cert "$demo/tls/cert.pem" | sed -n 's/^SHA-256 fingerprint: //p')
set_ini_value "$build/tamarel.ini" Conexion Huella "$fingerprint"

log="$demo/server.log"
log_start=1 # where this run's lines begin
if [ -f "$log" ]; then log_start=$(($(wc -c <"$log") + 1)); fi
"$build/tamarel-server" serve --db "$demo/tamarel-demo.db" --bind 127.0.0.1 \
    --tls-cert "$demo/tls/cert.pem" --tls-key "$demo/tls/key.pem" 2>>"$log" &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    tail -c +"$log_start" "$log" | grep -q "serving community" && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
done
if ! kill -0 "$server" 2>/dev/null; then
    echo "The demo server did not start; see $log" >&2
    exit 1
fi
echo "Demo server running on 127.0.0.1 over TLS, certificate $fingerprint (log: $log)."
echo "Sign in with a mailbox above."
"$build/tamarel"
echo "The demo server's connections in this session:"
tail -c +"$log_start" "$log" | grep -E "encrypted:|plain TCP|TLS handshake with" || echo "  (none)"
