#!/usr/bin/env bash
# For CI only, as root: it installs and purges system packages, so two copies
# must never run at once (the README's test command does not run it).
#
# Builds and checks the packages (scripts/package.sh), installs them with apt,
# starts the installed server the way its systemd unit would (the unit's own
# ExecStartPre and ExecStart lines, as its user; CI runs no systemd), creates a
# mailbox with the installed administrator's commands, signs in with the
# installed client offscreen (tamarel --check-login), then removes the
# packages (the database stays) and purges them (nothing of theirs stays in
# /etc, /usr or /var/lib).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# ---- TLS switch -------------------------------------------------------------
# "yes": the server runs with the package's own options (TLS with the
# certificate made at install, on all addresses) and the client pins the
# certificate's fingerprint. "no" runs the unit's ExecStart line with
# TAMAREL_SERVER_OPTIONS replaced by loopback without TLS.
SERVE_WITH_PACKAGE_TLS=yes
# -----------------------------------------------------------------------------

if [ "$(id -u)" -ne 0 ]; then
    echo "check-install.sh installs packages: run it as root" >&2
    exit 1
fi

unit=/lib/systemd/system/tamarel-server.service
db=/var/lib/tamarel-server/tamarel.db
community=731 # port 9731, apart from the ports the tests use
mailbox=A7310001
password=prueba-731
work=$(mktemp -d)
server_pid=
command_words=()
# Another apt on the machine finishes first rather than failing us.
apt_get=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y)

stop_server() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=
    fi
}
trap 'stop_server; rm -rf "$work"' EXIT

step() { echo "== $*"; }
fail() {
    echo "check-install: $*" >&2
    exit 1
}

# Every path under /etc and /usr, for comparing before and after.
snapshot() {
    find /etc /usr -xdev -print 2>/dev/null | LC_ALL=C sort >"$1"
}

unit_value() {
    sed -n "s/^$1=//p" "$unit" | tail -n 1
}

as_service_user() {
    runuser -u "$(unit_value User)" -- "$@"
}

# The unit's command line for KEY, split into words as systemd splits an
# unquoted $VARIABLE from its EnvironmentFile.
unit_command() {
    local line
    line=$(unit_value "$1")
    [ -n "$line" ] || fail "$unit has no $1="
    eval "command_words=($line)"
}

install_packages() {
    "${apt_get[@]}" install --no-install-recommends "${debs[@]}"
}

purge_packages() {
    "${apt_get[@]}" purge tamarel tamarel-server
}

bash "$TAMAREL_ROOT/scripts/package.sh"
debs=("$TAMAREL_ROOT"/build-package/packages/*.deb)

# Paths that are in the second snapshot and not in the first, and that no
# installed package owns: what a purge left behind.
unowned_new_paths() {
    local path
    LC_ALL=C comm -13 "$1" "$2" | while IFS= read -r path; do
        dpkg -S "$path" >/dev/null 2>&1 || echo "$path"
    done
}

step "First install and purge, so that the dependencies are in place"
snapshot "$work/pristine"
install_packages
purge_packages
[ ! -e /var/lib/tamarel-server ] || fail "purge left /var/lib/tamarel-server"
snapshot "$work/before"
left=$(unowned_new_paths "$work/pristine" "$work/before")
[ -z "$left" ] || fail "purge left files in /etc or /usr: $left"

step "Install"
install_packages
getent passwd _tamarel >/dev/null || fail "no user _tamarel"
[ "$(stat -c %U:%a /var/lib/tamarel-server)" = "_tamarel:750" ] || fail "/var/lib/tamarel-server: $(stat -c %U:%a /var/lib/tamarel-server)"
[ "$(stat -c %U:%G:%a /etc/tamarel-server/tls/key.pem)" = "root:_tamarel:640" ] || fail "key.pem: $(stat -c %U:%G:%a /etc/tamarel-server/tls/key.pem)"
tamarel-server tls show
fingerprint=$(tamarel-server tls show | sed -n 's/^SHA-256 fingerprint: //p')
remarks=$(systemd-analyze verify "$unit" 2>&1) || true
[ -z "$remarks" ] || fail "systemd-analyze verify: $remarks"
desktop-file-validate /usr/share/applications/org.tamarel.Tamarel.desktop
appstreamcli validate --no-net /usr/share/metainfo/org.tamarel.Tamarel.metainfo.xml

step "Database and a mailbox, with the installed administrator's commands"
# The unit's environment as systemd makes it: its Environment= lines, then
# its EnvironmentFile, whose values win.
set -a
while IFS= read -r assignment; do
    eval "$assignment"
done < <(sed -n 's/^Environment=//p' "$unit")
# shellcheck disable=SC1090
. "$(unit_value EnvironmentFile)"
set +a
[ "$TAMAREL_SERVER_DB" = "$db" ] || fail "the service's database is $TAMAREL_SERVER_DB, not $db"
unit_command ExecStartPre
(cd / && as_service_user "${command_words[@]}")
as_service_user tamarel-server community add --db "$db" --number "$community" --name "Comunidad de prueba"
printf '%s\n' "$password" | as_service_user tamarel-server mailbox add --db "$db" --code "$mailbox" --owner "Socio de prueba"
as_service_user tamarel-server publish --db "$db" --to "$mailbox" --subject "Bienvenida" --type N --employee "CI" --body "Hola"

step "Server, started as its unit starts it"
if [ "$SERVE_WITH_PACKAGE_TLS" != yes ]; then
    # shellcheck disable=SC2034 # read by the unit's ExecStart line
    TAMAREL_SERVER_OPTIONS="--bind 127.0.0.1"
fi
unit_command ExecStart
echo "${command_words[*]}"
log="$work/server.log"
(
    cd /
    umask "$(unit_value UMask)"
    ulimit -n "$(unit_value LimitNOFILE)" 2>/dev/null || true
    exec runuser -u "$(unit_value User)" -- "${command_words[@]}"
) 2>"$log" &
server_pid=$!
for _ in $(seq 600); do
    grep -q "port $((9000 + community))" "$log" && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
done
cat "$log"
grep -q "port $((9000 + community))" "$log" || fail "the installed server did not start"

step "Sign in with the installed client, the server named only in /etc/tamarel/tamarel.ini"
printf 'Servidor=127.0.0.1\n' >>/etc/tamarel/tamarel.ini
if [ "$SERVE_WITH_PACKAGE_TLS" = yes ]; then
    printf 'Huella=%s\n' "$fingerprint" >>/etc/tamarel/tamarel.ini
fi
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
printf '%s\n%s\n' "$mailbox" "$password" |
    env HOME="$work/home" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen tamarel --check-login
as_service_user tamarel-server journal --db "$db" --reason 4 | grep -q "$mailbox" || fail "the login is not in the journal"
if [ "$SERVE_WITH_PACKAGE_TLS" = yes ]; then
    grep -q "encrypted: TLS" "$log" || fail "the client's connection was not encrypted: $(cat "$log")"
fi
[ ! -e "$work/home/.config/tamarel.ini" ] || fail "the check wrote the user's settings: $(cat "$work/home/.config/tamarel.ini")"
stop_server

step "Remove: the database stays"
"${apt_get[@]}" remove tamarel tamarel-server
[ -f "$db" ] || fail "remove took the database"
if [ -e /usr/bin/tamarel ] || [ -e /usr/bin/tamarel-server ]; then
    fail "remove left the programs"
fi

step "Purge: nothing of the packages stays"
purge_packages
[ ! -e /var/lib/tamarel-server ] || fail "purge left /var/lib/tamarel-server"
snapshot "$work/after"
if ! diff -u "$work/before" "$work/after"; then
    fail "purge left files in /etc or /usr (lines with + above)"
fi
echo "Install check passed: installed, served, signed in, removed and purged cleanly"
