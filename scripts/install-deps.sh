#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that building and testing
# qorvex need; only those missing, so a second run does nothing.
# Extra package names given as arguments are installed the same way.
set -euo pipefail

packages=(cmake g++ bison libssl-dev libcrypt-dev libgtest-dev googletest
          python3-pytest curl lftp openssl busybox-static strace "$@")

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
apt_install() {
    "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
}
echo "install-deps: installing ${missing[*]}" >&2
# A stale package list is the usual cause of a failed install: refresh once.
if ! apt_install; then
    "${sudo[@]}" apt-get update -q >/dev/null
    apt_install || { echo "install-deps: apt-get install ${missing[*]} failed" >&2; exit 1; }
fi
