#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the tests: its own folder, socket folder
# and port, so that two runs never meet and the system's own cluster is
# neither needed nor disturbed.
#   eval "$(bash scripts/postgres.sh start DIR)"   prints TAMAREL_TEST_PG=...
#   bash scripts/postgres.sh stop DIR
set -euo pipefail

command=${1:?start or stop}
dir=${2:?a folder for the cluster}
bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)

# The cluster runs as an unprivileged user: the caller, or postgres for root.
as_owner() {
    if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

case "$command" in
start)
    mkdir -p "$dir"
    if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir"; fi
    as_owner "$bin/initdb" --pgdata="$dir/data" --auth=trust --username=postgres --encoding=UTF8 \
        --locale=C.UTF-8 >"$dir/initdb.log"
    # A free port near a number of our own.
    port=$(( 20000 + ($$ % 20000) ))
    while (echo >/dev/tcp/127.0.0.1/$port) 2>/dev/null || [ -e "$dir/.s.PGSQL.$port" ]; do
        port=$((port + 1))
    done
    as_owner "$bin/pg_ctl" --pgdata="$dir/data" --log="$dir/server.log" --wait \
        -o "-p $port -k $dir -c listen_addresses='' -c fsync=on -c max_connections=300" start >/dev/null
    echo "export TAMAREL_TEST_PG='postgresql://postgres@/postgres?host=$dir&port=$port'"
    ;;
stop)
    if [ -d "$dir/data" ]; then
        as_owner "$bin/pg_ctl" --pgdata="$dir/data" --mode=immediate --wait stop >/dev/null || true
    fi
    rm -rf "$dir"
    ;;
*)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
