# Sourced by scripts/demo.sh and bench/common.sh:
# lays out a site that the daemon can serve from, a site root and a
# configuration file beside it, and removes its IPC objects afterwards.

# qorvex_remove_ipc IPC_KEY: the site lock and shared tables of the site at
# IPC_KEY, once no daemon of it runs; those already gone are passed over.
qorvex_remove_ipc() {
    local key=$1 k
    ipcrm -S "$key" 2>/dev/null || true
    for k in 0 1 2; do
        ipcrm -M "$(printf 0x%x $((key + k)))" 2>/dev/null || true
    done
}

# qorvex_site_layout DIR IPC_KEY SITENAME STRINGS
#   DIR/root          the site root (bin/qvstrings.bin, etc/, ftp-data/...)
#   DIR/qorvex.conf   the configuration, rewritten on every call
# Existing account files and the certificate are kept; a user file
# admitting 127.0.0.1 is added when missing.
qorvex_site_layout() {
    local dir=$1 key=$2 name=$3 strings=$4
    local root=$dir/root d
    mkdir -p "$root"/{bin,etc,site}
    for d in logs users groups text help misc msgs byefiles; do
        mkdir -p "$root/ftp-data/$d"
    done
    cp "$strings" "$root/bin/qvstrings.bin"

    # Start-up checks the TLS set-up, so even a plain-FTP site needs a
    # certificate; a self-signed one serves a local site.
    if [ ! -s "$root/ftpd.pem" ]; then
        local tmp
        tmp=$(mktemp -d)
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
            -keyout "$tmp/key.pem" -out "$tmp/crt.pem" -days 365 \
            -subj "/CN=localhost" 2>/dev/null
        cat "$tmp/crt.pem" "$tmp/key.pem" > "$root/ftpd.pem"
        chmod 600 "$root/ftpd.pem"
        rm -rf "$tmp"
    fi

    # A lone "*" in the password field would admit any password; "!" is no
    # password text at all and admits none.
    [ -e "$root/etc/passwd" ] || echo "local:!:100:300:0:/site:/bin/false" > "$root/etc/passwd"
    [ -e "$root/etc/group" ] || echo "local:Local users:300:0" > "$root/etc/group"
    [ -e "$root/ftp-data/users/local" ] || echo "IP *@127.0.0.1" > "$root/ftp-data/users/local"

    cat > "$dir/qorvex.conf" <<CONF
# qorvex configuration, written by scripts/site-layout.sh on every run:
# edit the script, not this file. One setting per line: a keyword and its
# arguments separated by blanks. "#" starts a comment ("\#" keeps it);
# "[:space:]" in an argument stands for a blank, "[:hash:]" for "#".
# "include FILE" reads another file in place of its line; lines between
# "ifip MASK..." and "elseip" (or "endifip") apply only to matching clients.

# --- Where the site lives ---------------------------------------------------
# The site root; the daemon changes root into it after reading this file.
rootpath $root
# Logs, user and group files, texts: a directory inside the site root.
datapath /ftp-data
# Account files, inside the site root.
pwd_path /etc/passwd
grp_path /etc/group
# Hours added to stored and logged times.
timezone 0

# --- Shared memory ------------------------------------------------------------
# System V key of the site lock and online table (key + 1, + 2 are used too);
# every site on a machine needs its own.
ipc_key $key
max_users 10

# --- What clients see first -------------------------------------------------
sitename_long $name
# login_prompt replaces the whole greeting line when set:
#login_prompt Welcome[:space:]to[:space:]the[:space:]demo
# A message file shown before the greeting (path inside the site root):
#banner /ftp-data/text/banner.txt

# --- TLS ----------------------------------------------------------------------
# Certificate chain and key (PEM); the key defaults to the certificate file.
CERT_FILE $root/ftpd.pem
#KEY_FILE /etc/ssl/private/ftpd.key
TLS_MIN_PROTOCOL TLSv1.2
# Implicit TLS: the client speaks TLS from the first byte (port 990 style).
#TLS_FTPS 1

# --- Statistics sections: name, path patterns, "yes" for own credits -----------
# Up to 10; a path belongs to the last section whose pattern matches it.
stat_section DEFAULT /*
#stat_section ISO /site/iso/*[:and:]/site/img/* yes

# --- Access rules: a path pattern, then tokens -------------------------------
# Tokens: "=group", "-user", "*" or a flag character, "!" in front denies;
# the first token that matches decides.
#privpath /site/staff =staff 1
#hidden_files /site .* *.tmp
#noretrieve passwd group .message
#path-filter * /ftp-data/text/pathfilter.txt ^[A-Za-z0-9._()-]+$ ^\\.

# --- Transfers and display -----------------------------------------------------
# Buffers in KiB; sizes and speeds shown in these units.
upload_buffer 256
display_size_unit M
display_speed_unit K
# Port ranges for passive and active data connections:
#pasv_ports 40000-40100
#active_ports 20000-20100
CONF
}
