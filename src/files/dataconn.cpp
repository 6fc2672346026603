// Data connections: accepted on the passive listener or made to the PORT or
// EPRT target (or the control peer), checked against foreign peers, announced
// with 150 and protected when the channel is.
#include "files/dataconn.h"

#include "accounts/acl.h"
#include "accounts/state.h"
#include "base/addr.h"
#include "base/config.h"
#include "base/ending.h"
#include "base/log.h"
#include "base/patterns.h"
#include "base/popen.h"
#include "base/reply.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/tls.h"
#include "base/unique_fd.h"
#include "core/online.h"
#include "core/state.h"
#include "core/timers.h"
#include "files/dataaddr.h"
#include "files/pump.h"
#include "files/state.h"
#include "files/transfer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

constexpr int DATA_CONN_TIMEOUT = 15;    // seconds for accept, connect and handshake each
constexpr int SWAITINT = 1;              // seconds between connect retries

// --- Foreign data peers ---

static socklen_t peer_len_cap(const sockaddr_storage* peer, socklen_t len)
{
    socklen_t cap = peer->ss_family == AF_INET6 ? 28 : 16;
    return len < cap ? len : cap;
}

// Runs the "pre_fxp_check" lines: 0 allowed by a script (later lines not
// run), 1 refused (answered), 2 no script decided. *cursor is left after the
// line that ended the step.
static int run_pre_fxp_check(int code, const char* word, const char* peer, const char* path,
                             config_entry** cursor)
{
    for (config_entry* e; (e = getaclentry("pre_fxp_check", cursor)) != nullptr;) {
        const char* script = e->args[0];
        if (!script)
            return 2;
        const char* pattern = e->args[1];
        if (pattern && pattern[0] && !match_path_pattern(pattern, path, 1))
            continue;
        struct stat st;
        if (stat(script, &st) < 0)
            return 2;
        char dir[4096];
        const char* file;
        const char* slash = strrchr(path, '/');
        if (!slash) {
            qv_strcpy(dir, "/", sizeof(dir));
            file = path;
        } else {
            size_t n = static_cast<size_t>(slash - path);
            if (n >= sizeof(dir))
                n = sizeof(dir) - 1;
            memcpy(dir, path, n);
            dir[n] = '\0';
            if (n == 0)
                qv_strcpy(dir, "/", sizeof(dir));
            file = slash + 1;
        }
        FILE* out = qorvex_popen(script, 4, word, peer, file, dir);
        if (!out) {
            errorlog("Unable to execute pre_fxp_check script '%s'", script);
            // A check that cannot run does not let the peer through.
            stringreply(code, str::foreign_transfer_refused, 0, word);
            return 1;
        }
        char line[1024];
        while (fgets(line, sizeof(line), out)) {
            line[strcspn(line, "\n")] = '\0';
            if (strncmp(line, "#0", 2) == 0)
                lreply(150, "%s", line + 2);
            else
                lreply(553, "%s", line);
            reply_flush();   // the program's pace, not our buffer's, sets when lines show
        }
        int status = ftpd_pclose(out);
        if (status == 0)
            return 0;
        if (status == 1 || status == 127)
            stringreply(550, str::foreign_transfer_check_refused, 0);
        else
            stringreply(code, str::foreign_transfer_refused, 0, word);
        return 1;
    }
    return 2;
}

// A verdict word of an "allow_fxp" line: 1 yes, 0 no or none given, -1 any
// other word.
static int fxp_verdict(const char* word)
{
    if (!word || strcasecmp(word, "no") == 0)
        return 0;
    return strcasecmp(word, "yes") == 0 ? 1 : -1;
}

int check_fxp(int code, const struct sockaddr_storage* peer, socklen_t len, data_conn_direction_t direction,
              const char* path, int any_peer)
{
    qv_assert(direction != DATA_CONN_DIRECTION_EMPTY);
    char peertext[64];
    if (getnormalizednameinfo(reinterpret_cast<const sockaddr*>(peer), peer_len_cap(peer, len), peertext,
                              sizeof(peertext), nullptr, 0, NI_NUMERICHOST) != 0) {
        if (!any_peer)
            return 0;
        qv_strcpy(peertext, "unknown", sizeof(peertext));
    }
    char ctrltext[64];
    int ctrl_known = getnormalizednameinfo(reinterpret_cast<const sockaddr*>(&his_addr),
                                           peer_len_cap(&his_addr, his_addr_len), ctrltext, sizeof(ctrltext),
                                           nullptr, 0, NI_NUMERICHOST) == 0;
    if (!any_peer && ((ctrl_known && strcmp(ctrltext, peertext) == 0) || strcmp(remote.ip, peertext) == 0))
        return 0;

    // Data from the server to the peer: downloads and listings.
    int upload = direction == DATA_CONN_DIRECTION_UPLOAD;
    const char* word = upload ? "from" : "to";
    config_entry* cursor = nullptr;
    int pre = run_pre_fxp_check(code, word, peertext, path, &cursor);
    if (pre != 2)
        return pre;
    // The scan goes on after the line that ended the script step.
    for (config_entry* e; (e = getaclentry("allow_fxp", &cursor)) != nullptr;) {
        // A line without access tokens applies to everyone; its own answers
        // still decide, and one it does not give lets nothing through.
        if (e->args[3] && !has_access("allow_fxp", 1, 3, e))
            continue;
        if (e->args[2] && strcasecmp(e->args[2], "yes") == 0)
            transferlog("'%s' attempting %s a foreign address %s", uf.name, upload ? "upload from" : "download to",
                        peertext);
        // A word that is neither yes nor no makes the line a bad one, which
        // admits nothing: "0" or "off" may well have been meant as no.
        int down = fxp_verdict(e->args[0]);
        int up = e->args[0] ? fxp_verdict(e->args[1]) : 0;
        if (down < 0 || up < 0) {
            errorlog("%s is not a valid value for %s", down < 0 ? e->args[0] : e->args[1], "allow_fxp");
            break;
        }
        if ((upload ? up : down) == 0)
            break;
        return 0;
    }
    // No line opted in: a peer other than the client is refused.
    stringreply(code, str::foreign_transfer_refused, 0, word);
    return 1;
}

// --- Active source addresses ---

static int address_in(const char* addr, char (*list)[46], int count)
{
    for (int i = 0; i < count; ++i)
        if (strcmp(addr, list[i]) == 0)
            return 1;
    return 0;
}

void sum_active_addr_speeds(double* upload, double* download, const active_addr_entry* entry)
{
    *upload = *download = 0;
    if (!online || !online_ext)
        return;
    for (int i = 0; i < max_users; ++i) {
        const online_ext_slot& x = online_ext[i];
        if (x.kind == ONLINE_EXT_KIND_NONE || online[i].procid == 0)
            continue;
        if (entry && x.addr[0]) {
            if (x.kind == ONLINE_EXT_KIND_ACTIVE && strcmp(x.addr, entry->ip) != 0)
                continue;
            if (x.kind == ONLINE_EXT_KIND_PASSIVE &&
                !address_in(x.addr, entry->passive_name, entry->passive_count))
                continue;
        }
        const online_slot& s = online[i];
        if (s.bytes_xfer == 0)
            continue;
        if (strncasecmp(s.status, "STOR", 4) == 0 || strncasecmp(s.status, "APPE", 4) == 0)
            *upload += calc_time(i);
        else if (strncasecmp(s.status, "RETR", 4) == 0)
            *download += calc_time(i);
    }
}

static int sockaddr_family(const sockaddr_storage* a)
{
    return a->ss_family;
}

// The source address by spare bandwidth, into src; 0, or -1 with errno 0
// when every entry of the family is full.
static int choose_active_source(data_conn_direction_t direction, char* src)
{
    if (!active_addr || direction == DATA_CONN_DIRECTION_LIST) {
        qv_strcpy(src, ctrlip, 46);
        return 0;
    }
    active_addr_entry* best = nullptr;
    active_addr_entry* unlimited = nullptr;
    double best_spare = 0;
    active_addr_entry* e = active_addr;
    do {
        if (e->family == sockaddr_family(&dsettings.data_dest)) {
            double up, down;
            sum_active_addr_speeds(&up, &down, e);
            int limit = direction == DATA_CONN_DIRECTION_DOWNLOAD ? e->dl_limit : e->ul_limit;
            double used = direction == DATA_CONN_DIRECTION_DOWNLOAD ? down : up;
            if (limit == 0) {
                if (!unlimited)
                    unlimited = e;
            } else if (used < limit && limit - used > best_spare) {
                best_spare = limit - used;
                best = e;
            }
        }
        e = e->next;
    } while (e != active_addr);
    active_addr_entry* chosen = best ? best : unlimited;
    if (!chosen) {
        errno = 0;
        return -1;
    }
    active_addr = chosen;
    qv_strcpy(src, chosen->ip, 46);
    return 0;
}

// A bound socket for an active connection, its source address text in src;
// -1 with errno (0: no source address has room).
static int getdatasock(data_conn_direction_t direction, char* src)
{
    qv_assert(direction != DATA_CONN_DIRECTION_EMPTY);
    if (choose_active_source(direction, src) < 0)
        return -1;
    char errtext[256];
    sockaddr_storage bound{};
    int fd = bind_data_socket(src, 1, &bound, errtext, sizeof(errtext));
    if (fd < 0) {
        if (errno == 0)
            errno = EADDRNOTAVAIL;
        return -1;
    }
    qv_set_proto_options(fd, 0, 1, bound.ss_family);
    return fd;
}

// --- The connection ---

static unsigned dest_port(const sockaddr_storage* a)
{
    if (a->ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port);
    if (a->ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(a)->sin6_port);
    return 0;
}

static void reply_150(const char* name, const char* sizetext)
{
    const char* mode = xfer.type == TYPE_A ? "ASCII" : "BINARY";
    if (dsettings.tls_on_data)
        stringreply(150, str::opening_protected_data_connection, 0, mode, name, sizetext);
    else
        stringreply(150, str::opening_data_connection, 0, mode, name, sizetext);
}

// The handshake or the unprotected-channel policy once 150 is out; 0, or
// -1 after the refusal (the caller closes). The handshake runs under the
// watchdog, which the caller arms.
static int protect_data_channel(data_conn_direction_t direction, int as_client)
{
    if (!dsettings.tls_on_data) {
        const char* keyword = direction == DATA_CONN_DIRECTION_LIST ? "denydiruncrypted" : "denydatauncrypted";
        if (has_access(keyword, 1, 0, nullptr)) {
            stringreply(522, str::protected_data_required, 0);
            return -1;
        }
        return 0;
    }
    char errbuf[256];
    errbuf[0] = '\0';
    int rc = as_client ? tls_connect_data(errbuf, sizeof(errbuf)) : tls_accept_data(errbuf, sizeof(errbuf));
    if (rc != 0) {
        const char* why = watchdog_expired ? "timeout" : errbuf[0] ? errbuf : "handshake failed";
        stringreply(435, str::data_tls_handshake_failed, 0, why);
        return -1;
    }
    return 0;
}

static int dataconn_passive(const char* name, const char* path, data_conn_direction_t direction,
                            const char* sizetext)
{
    init_toolong(DATA_CONN_TIMEOUT);
    int listener = qv_data_listening_fd();
    int ready = wait_for_data(listener, POLLIN);
    sockaddr_storage peer{};
    socklen_t peerlen = sizeof(peer);
    int sock = -1;
    while (ready > 0 && (sock = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerlen)) < 0 &&
           errno == EINTR)
        peerlen = sizeof(peer);
    int saved = errno;
    unique_fd accepted(sock);   // closed on the refusals below
    int expired = clean_toolong();
    qv_close_data();
    if (expired) {
        reply(425, "Can't open data connection (timeout).");
        return -1;
    }
    if (ready == 0)
        return -1;
    if (!accepted) {
        errno = saved;
        stringreply(425, str::data_accept_failed, 0);
        return -1;
    }
    qv_attach_data_conn(accepted.release(), direction);
    // As the TLS client the daemon learns nothing of who connected: the peer
    // shows a certificate of its own, and anyone at the client's address may
    // be first on the port. Such a connection is what a site-to-site
    // transfer makes, and is taken only where the site allows one, from
    // whatever address it comes.
    int as_client = dsettings.tls_on_data &&
                    (dsettings.pdata_tls || (dsettings.sscn_on && direction != DATA_CONN_DIRECTION_LIST));
    if (check_fxp(425, &peer, peerlen, direction, path, as_client) != 0) {
        qv_close_data();
        return -1;
    }
    reply_150(name, sizetext);
    if (dsettings.tls_on_data)
        init_toolong(DATA_CONN_TIMEOUT);
    int rc = protect_data_channel(direction, as_client);
    try_clean_toolong();
    if (rc != 0) {
        qv_close_data();
        return -1;
    }
    int shown = pasv_addr && pasv_addr->flag && pasv_addr->ip[0];
    online_set_ext(ONLINE_EXT_KIND_PASSIVE, shown ? pasv_addr->ip : ctrlip);
    return 1;
}

// A connect that the watchdog bounds: non-blocking, so that the control
// connection is served while it waits. 0, or -1 with errno; -2 aborted.
static int connect_polled(int sock)
{
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    int rc = connect(sock, reinterpret_cast<const sockaddr*>(&dsettings.data_dest), dsettings.dd_addrlen);
    if (rc < 0 && errno == EINPROGRESS) {
        int ready = wait_for_data(sock, POLLOUT);
        if (ready == 0)
            return -2;
        if (ready < 0)
            return -1;
        int err = 0;
        socklen_t len = sizeof(err);
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
            return -1;
        errno = err;
        rc = err == 0 ? 0 : -1;
    }
    int saved = errno;
    if (fcntl(sock, F_SETFL, flags) < 0 && rc == 0)
        return -1;
    errno = saved;
    return rc;
}

static int dataconn_active(const char* name, const char* path, data_conn_direction_t direction,
                           const char* sizetext)
{
    if (dsettings.usedefault) {
        memset(&dsettings.data_dest, 0, sizeof(dsettings.data_dest));
        memcpy(&dsettings.data_dest, &his_addr, sizeof(dsettings.data_dest));
        dsettings.dd_addrlen = his_addr_len;
    }
    // The daemon dials the address the client named, so only what the client
    // set up there answers, whichever side of the handshake it takes.
    if (check_fxp(500, &dsettings.data_dest, dsettings.dd_addrlen, direction, path, 0) != 0)
        return -1;
    if (dest_port(&dsettings.data_dest) == 0) {
        stringreply(500, str::port_zero_refused, 0);
        return -1;
    }
    dsettings.usedefault = 1;
    char src[46] = "";
    unique_fd sock(getdatasock(direction, src));
    if (!sock) {
        if (errno == 0) {
            stringreply(425, str::active_no_local_address, 0);
            return -1;
        }
        int saved = errno;
        char host[64], port[NI_MAXSERV];
        if (getnameinfo(reinterpret_cast<const sockaddr*>(&dsettings.data_dest), dsettings.dd_addrlen, host,
                        sizeof(host), port, sizeof(port), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
            qv_strcpy(host, "unknown", sizeof(host));
            qv_strcpy(port, "0", sizeof(port));
        }
        stringreply(425, str::active_connect_failed, 0, src[0] ? src : "unknown", host, port, strerror(saved));
        return -1;
    }
    init_toolong(DATA_CONN_TIMEOUT);
    int rc;
    int interrupted = 0;
    for (;;) {
        rc = connect_polled(sock.get());
        if (watchdog_expired)
            break;
        if (rc == -1 && errno == EADDRINUSE) {
            sleep(SWAITINT);
            continue;
        }
        if (rc == -1 && errno == EINTR && interrupted++ < 10) {
            sleep(SWAITINT);
            continue;
        }
        break;
    }
    int saved = errno;
    if (clean_toolong()) {
        reply(425, "Can't build data connection (timeout).");
        return -1;
    }
    errno = saved;
    if (rc == -2)
        return -1;
    if (rc < 0) {
        perror_reply(425, "Can't build data connection");
        return -1;
    }
    qv_attach_data_conn(sock.release(), direction);
    reply_150(name, sizetext);
    if (dsettings.tls_on_data)
        init_toolong(DATA_CONN_TIMEOUT);
    rc = protect_data_channel(direction, dsettings.sscn_on && direction != DATA_CONN_DIRECTION_LIST);
    try_clean_toolong();
    if (rc != 0) {
        qv_close_data();
        return -1;
    }
    if (active_addr)
        active_addr = active_addr->next;
    online_set_ext(ONLINE_EXT_KIND_ACTIVE, src);
    return 1;
}

int dataconn(const char* name, const char* path, long long size, data_conn_direction_t direction)
{
    qv_assert(xfer.transflag != TRANSFLAG_EMPTY);
    qv_assert(data_conn_status == DATA_CONN_STATUS_EMPTY || data_conn_status == DATA_CONN_STATUS_PASV_LISTENING);
    xfer.file_size = size;
    xfer.byte_count = 0;
    xfer.aborted = 0;
    char sizetext[64] = "";
    if (size != -1)
        qv_sprintf(sizetext, sizeof(sizetext), " (%llu bytes)", static_cast<unsigned long long>(size));
    int rc = data_conn_status == DATA_CONN_STATUS_PASV_LISTENING ? dataconn_passive(name, path, direction, sizetext)
                                                                 : dataconn_active(name, path, direction, sizetext);
    qv_assert((rc == 1) == (data_conn_status == DATA_CONN_STATUS_CONNECTED));
    return rc;
}
