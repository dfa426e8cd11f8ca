# Shared by the run and test scripts: installs what a fresh Debian 12 machine
# lacks, and configures and builds the project.

TAMAREL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

TAMAREL_PACKAGES=(
    build-essential cmake pkg-config
    qt6-base-dev qt6-svg-dev libqt6svg6 libqt6sql6-sqlite libqt6sql6-psql
    libsodium-dev libsqlite3-dev libpq-dev libssl-dev libcurl4-openssl-dev libpoppler-cpp-dev libgl-dev
    libxcb1-dev libxcb-xtest0-dev
    fonts-dejavu-core fonts-liberation2 fonts-wine fontconfig
    qt6-translations-l10n
)

# The screen suite and the start-up benchmark: an X server of their own, a
# window manager, and xprop, by which openbox says it is ready. The server
# suites also run on a throwaway PostgreSQL cluster. The journal's suite
# reads its evidence reports back with pdftotext (poppler-utils) and saves
# them again with qpdf, as another program would. The notices' suite and
# benchmark hand their mails to a relay of their own (aiosmtpd). The
# TLS suite speaks to client and server with openssl's own s_client and
# s_server; the caps suite reads a listening queue's length with ss
# (iproute2); the balancer's suite puts HAProxy in front of two servers. The
# benchmarks' peers: nginx serving a document to curl (bench_documents),
# pgbench, which comes with PostgreSQL (bench_journal), and qpdf --check and
# pdftotext reading an evidence report (bench_evidence).
TAMAREL_TEST_PACKAGES=(xvfb openbox x11-utils postgresql poppler-utils qpdf python3-aiosmtpd openssl iproute2
    haproxy nginx-light curl)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing_packages() {
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            echo "$package"
        fi
    done
}

install_missing() {
    local missing
    mapfile -t missing < <(missing_packages "$@")
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        as_root apt-get update
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
    fi
}

# install_missing_quietly LOG PACKAGE...: the same, apt's output into LOG.
install_missing_quietly() {
    local log=$1
    shift
    local missing
    mapfile -t missing < <(missing_packages "$@")
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing ${#missing[@]} packages from Debian (apt's output in $log)..."
        if ! { as_root apt-get update && as_root env DEBIAN_FRONTEND=noninteractive \
            apt-get install -y --no-install-recommends "${missing[@]}"; } >>"$log" 2>&1; then
            tail -n 20 "$log" >&2
            echo "Installing the packages failed; see $log" >&2
            return 1
        fi
    fi
}

# set_ini_value FILE SECTION KEY VALUE: the key's value in its section (names
# without regard to case), replaced where it stands or added at the end of the
# section, the section added at the end of the file; every other line kept.
set_ini_value() {
    local file=$1 section=$2 key=$3 value=$4
    [ -f "$file" ] || : >"$file"
    awk -v section="$section" -v key="$key" -v value="$value" '
        BEGIN { wanted_section = tolower(section); wanted_key = tolower(key) }
        /^[ \t]*\[/ {
            if (inside && !done) { print key "=" value; done = 1 }
            name = $0
            sub(/^[ \t]*\[/, "", name)
            sub(/\].*$/, "", name)
            inside = tolower(name) == wanted_section
            print
            next
        }
        inside && !done && index($0, "=") > 0 {
            name = substr($0, 1, index($0, "=") - 1)
            gsub(/^[ \t]+|[ \t]+$/, "", name)
            if (tolower(name) == wanted_key) { print key "=" value; done = 1; next }
        }
        { print }
        END {
            if (!done && !inside) print "[" section "]"
            if (!done) print key "=" value
        }' "$file" >"$file.new"
    mv "$file.new" "$file"
}

# build_quietly DIR LOG TARGET...: configures DIR and builds only the targets,
# the compiler's output into LOG; on a terminal the build's progress shows on
# one line.
build_quietly() {
    local dir=$1 log=$2
    shift 2
    local targets=()
    local target
    for target in "$@"; do targets+=(--target "$target"); done
    if ! cmake -S "$TAMAREL_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >>"$log" 2>&1; then
        tail -n 30 "$log" >&2
        echo "Configuring the build failed; see $log" >&2
        return 1
    fi
    # The scripts run with pipefail: a failed build fails the pipe.
    if ! cmake --build "$dir" -j "$(nproc)" "${targets[@]}" 2>&1 | tee -a "$log" | show_progress; then
        tail -n 30 "$log" >&2
        echo "The build failed; see $log" >&2
        return 1
    fi
}

# Turns the build's "[ 42%] ..." lines into one line that counts up, on a terminal.
show_progress() {
    local line percent
    while IFS= read -r line; do
        if [ -t 1 ] && [[ $line =~ ^\[\ *([0-9]+)%\] ]]; then
            percent=${BASH_REMATCH[1]}
            printf '\r  %s %%' "$percent"
        fi
    done
    if [ -t 1 ] && [ -n "${percent:-}" ]; then printf '\r  done  \n'; fi
}

# build_project DIR [cmake options...]
build_project() {
    local dir=$1
    shift
    cmake -S "$TAMAREL_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
    cmake --build "$dir" -j "$(nproc)"
}
