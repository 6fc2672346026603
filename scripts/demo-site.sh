#!/usr/bin/env bash
# Lays out the demo site in DIR with qorvex-mksite and adds what shows the
# system: a group administrator, two users in different groups (one earns
# credits at a ratio, one is a leech), a second statistics section with
# credits of its own, an upload area in each section and a download area
# with sample files. The passwords, new on every run, go to DIR/accounts.sh
# (shell variables named after the accounts) and to standard output.
#
#   demo-site.sh MKSITE DIR IPC_KEY
# scripts/demo.sh runs it; so does the end-to-end test of the README's demo.
set -euo pipefail
mksite=$1 dir=$2 ipc_key=$3

# Twelve letters and digits, with a capital, a lower-case letter and a digit
# among them, as the site's password rule asks.
password() {
    local p=
    until [[ $p =~ [A-Z] && $p =~ [a-z] && $p =~ [0-9] ]]; do
        p=$(openssl rand -base64 24 | tr -dc 'A-Za-z0-9' | cut -c1-12)
    done
    echo "$p"
}
# The daemon's password form, as qorvex-mksite stores it.
hash_password() {
    local salt key
    salt=$(openssl rand -hex 4)
    key=$(openssl kdf -keylen 20 -kdfopt digest:SHA1 -kdfopt "pass:$1" \
        -kdfopt "hexsalt:$salt" -kdfopt iter:100 PBKDF2 | tr -d ':\n' | tr 'A-F' 'a-f')
    printf '$%s$%s' "$salt" "$key"
}

sysop_pass=$(password)
"$mksite" --operator sysop --password "$sysop_pass" --name qorvex-demo \
    --ipc-key "$ipc_key" "$dir" >/dev/null </dev/null
root=$dir/root data=$dir/root/ftp-data

# The ISO section keeps credits of its own; uploads go to both areas.
cat >> "$dir/qorvex.conf" <<'CONF'

# ==== Added by the demo ========================================================
stat_section ISO /site/iso/* yes
upload /site/iso/* *
makedir /site/iso/* *
deleteown /site/iso/* *
renameown /site/iso/* *
resume /site/iso/* *
show_totals 5 /site/iso/*
CONF

# SITE STATS and SITE USER show each section's page: ISOuser.stats for ISO.
cp "$data/text/user.stats" "$data/text/ISOuser.stats"

mkdir -p "$root/site/iso" "$root/site/pub"
chmod 0777 "$root/site/iso"
printf '%s\n' 'Files to fetch from the demo site.' 'sample.bin is 1 MiB of random bytes; notes.txt is text.' > "$root/site/pub/README"
head -c 1048576 /dev/urandom > "$root/site/pub/sample.bin"
printf 'line %d of the notes\n' $(seq 1 200) > "$root/site/pub/notes.txt"
chmod 0644 "$root/site/pub"/*

# Accounts: grace administers the group friends, alice is one of her
# friends with ratio 1:3 and 2 MiB of credits, bob is a guest and a leech.
add_account() {   # name uid gid password user-file-lines...
    local name=$1 uid=$2 gid=$3 pass=$4
    shift 4
    printf '%s:%s:%s:%s:0:/site:/bin/false\n' "$name" "$(hash_password "$pass")" "$uid" "$gid" \
        >> "$root/etc/passwd"
    # The comment as SITE ADDUSER would set it: a file without one is written
    # back with the name in its place, which the operator's page then shows.
    printf '%s\n' 'USER Added by the demo' "$@" 'IP *@127.0.0.1' 'IP *@::1' > "$data/users/$name"
}
grace_pass=$(password) alice_pass=$(password) bob_pass=$(password)
printf '%s\n' 'friends:Friends of the site:2100:0' 'guests:Guests:2200:0' >> "$root/etc/group"
add_account grace 2101 2100 "$grace_pass" 'FLAGS 2' 'TAGLINE Keeps the friends' \
    'LOGINS 3 0 -1 -1' 'RATIO 3 -1' 'CREDITS 2097152 0' 'GROUP friends 1'
add_account alice 2102 2100 "$alice_pass" 'TAGLINE Uploads a lot' \
    'LOGINS 3 0 -1 -1' 'RATIO 3 -1' 'CREDITS 2048 0' 'GROUP friends 0'
add_account bob 2201 2200 "$bob_pass" 'TAGLINE Just looking' \
    'LOGINS 3 0 -1 -1' 'RATIO 0 -1' 'GROUP guests 0'
printf '%s\n' 'GROUP Friends of the site' 'GROUPNFO Friends of the site' 'SLOTS 5 2 -1 0' 'SIMULT 0' \
    > "$data/groups/friends"
printf '%s\n' 'GROUP Guests' 'GROUPNFO Guests' 'SLOTS -1 -1 -1 0' 'SIMULT 0' > "$data/groups/guests"

umask 077
cat > "$dir/accounts.sh" <<ACCOUNTS
# The demo's accounts: sysop (site operator), grace (administers the group
# friends), alice (friends, ratio 1:3), bob (guests, leech).
SYSOP=$sysop_pass
GRACE=$grace_pass
ALICE=$alice_pass
BOB=$bob_pass
ACCOUNTS
