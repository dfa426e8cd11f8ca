# Shared by the run and test scripts: installs what a fresh Debian 12 machine
# lacks, and configures and builds the project.

TAMAREL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

TAMAREL_PACKAGES=(
    build-essential cmake pkg-config
    qt6-base-dev qt6-svg-dev libqt6svg6 libqt6sql6-sqlite libqt6sql6-psql
    libsodium-dev libsqlite3-dev libpq-dev libssl-dev libgl-dev libxcb1-dev libxcb-xtest0-dev
    fonts-dejavu-core fonts-liberation2 fonts-wine fontconfig
    qt6-translations-l10n
)

# The screen suite and the start-up benchmark: an X server of their own, a
# window manager, and xprop, by which openbox says it is ready. The server
# suites also run on a throwaway PostgreSQL cluster. The journal's suite
# reads its evidence reports back with pdftotext (poppler-utils). The TLS
# suite speaks to client and server with openssl's own s_client and
# s_server; the caps suite reads a listening queue's length with ss
# (iproute2); the balancer's suite puts HAProxy in front of two servers.
TAMAREL_TEST_PACKAGES=(xvfb openbox x11-utils postgresql poppler-utils openssl iproute2 haproxy)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_missing() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$package")
        fi
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        as_root apt-get update
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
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

# build_project DIR [cmake options...]
build_project() {
    local dir=$1
    shift
    cmake -S "$TAMAREL_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
    cmake --build "$dir" -j "$(nproc)"
}
