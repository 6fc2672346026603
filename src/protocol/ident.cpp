// Who the client is: the identity line a bouncer sends first, or the answer
// of the client host's ident service.
#include "protocol/login.h"

#include "base/addr.h"
#include "base/ending.h"
#include "base/log.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/unique_fd.h"
#include "protocol/lexer.h"
#include "protocol/state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>


// Fills remote.host with the name a reverse lookup of remote.ip finds, or with the ip itself when
// none is found. The numeric parse and each name query are retried after 3 seconds on EAI_AGAIN,
// and one count of tries is shared by all of them: with resolve_dns at 2, there are at most two
// sleeps in all.
static void resolve_remotehost()
{
    struct addrinfo hints {};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int tries = 0;
    int rc;
    while ((rc = getaddrinfo(remote.ip, nullptr, &hints, &res)) == EAI_AGAIN && tries++ < resolve_dns)
        sleep(3);
    if (rc == 0) {
        for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
            char name[NI_MAXHOST];
            // NI_NAMEREQD makes an address without a name fail here instead of coming back in
            // numeric form, so the loop moves on to the next address or ends at the ip copy below.
            while ((rc = getnameinfo(ai->ai_addr, ai->ai_addrlen, name, sizeof(name), nullptr, 0, NI_NAMEREQD)) ==
                       EAI_AGAIN &&
                   tries++ < resolve_dns)
                sleep(3);
            if (rc == 0) {
                normalize_addr(name, remote.host, sizeof(remote.host));
                freeaddrinfo(res);
                return;
            }
        }
        freeaddrinfo(res);
    }
    bounded_copy(remote.host, remote.ip, sizeof(remote.host));
}

static void extract_ident(const char* text)
{
    char shown[LOG_TEXT_SIZE];
    if (sess.bncused) {
        errorlog("SECURITY : attempt to reissue IDNT command : %s", escape_for_log(shown, sizeof(shown), text));
        dologout(0);
    }
    // Under 255 characters, the text and its NUL fit in buf for the strcpy below.
    if (strlen(text) >= 255) {
        errorlog("SECURITY : IDNT command too long");
        dologout(0);
    }
    char buf[255];
    strcpy(buf, text);
    // The caller has already checked that there is exactly one @, so the last one found is the
    // only one.
    char* at = strrchr(buf, '@');
    *at = '\0';
    bounded_copy(remote.authuser, buf, sizeof(remote.authuser));
    sess.bncused = 1;
    bounded_copy(sess.bnchost, remote.ip, sizeof(sess.bnchost));

    char* addr = at + 1;
    char* colon = strrchr(addr, ':');
    char* host = nullptr;
    if (colon) {
        *colon = '\0';
        host = colon + 1;
    }
    char norm[46];
    normalize_addr(addr, norm, sizeof(norm));
    bounded_copy(remote.ip, norm, sizeof(remote.ip));

    // A host the bouncer names is kept as given, unless it is a numeric address and lookups are
    // on; in that case it is resolved below.
    if (host && *host) {
        bounded_copy(remote.host, host, sizeof(remote.host));
        if (!is_ip(host) || resolve_dns == 0) {
            port_bouncer = 0;
            sess.authenticated = 1;
            return;
        }
    } else if (resolve_dns == 0) {
        bounded_copy(remote.host, remote.ip, sizeof(remote.host));
        port_bouncer = 0;
        sess.authenticated = 1;
        return;
    }
    resolve_remotehost();
    port_bouncer = 0;
    sess.authenticated = 1;
}

// Returns 0 when the first line cannot be read or is not "IDNT " with at least one character after
// it. Returns 1 once the identity has been taken.
int get_idnt_from_bnc()
{
    char line[512];
    if (qv_getline(line, 511, &ctrl_conn) != 1)
        return 0;
    size_t len = strlen(line);
    if (len <= 5 || strncmp(line, "IDNT ", 5) != 0)
        return 0;
    // Strips the line end: CR LF, or else the single last character.
    if (len >= 2 && line[len - 2] == '\r')
        line[len - 2] = '\0';
    else
        line[len - 1] = '\0';
    const char* text = line + 5;
    const char* at = strchr(text, '@');
    char shown[LOG_TEXT_SIZE];
    if (!at) {
        errorlog("IDNT contains no @ (%s)", escape_for_log(shown, sizeof(shown), text));
        dologout(0);
    }
    if (strchr(at + 1, '@')) {
        errorlog("IDNT contains more than one @ (%s)", escape_for_log(shown, sizeof(shown), text));
        dologout(0);
    }
    extract_ident(text);
    return 1;
}

// The clock is monotonic, so a change of the wall clock cannot move a deadline.
static long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Waits for the socket until the deadline; 1 ready, 0 not.
static int wait_ready(int fd, short events, long long deadline)
{
    for (;;) {
        long long left = deadline - now_ms();
        if (left <= 0)
            return 0;
        struct pollfd p {fd, events, 0};
        // Each poll waits only for the time that is left. An interrupted poll works that time out
        // again, while a timeout or any other error counts as not ready.
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        return r > 0 ? 1 : 0;
    }
}

// Any family other than AF_INET is read as IPv6, here and in len_of.
static unsigned port_of(const struct sockaddr_storage* ss)
{
    if (ss->ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(ss)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6*>(ss)->sin6_port);
}

static socklen_t len_of(const struct sockaddr_storage* ss)
{
    return ss->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// The time limit bounds the whole query; a deadline polled on non-blocking
// sockets stands in for an alarm, so nothing has to jump out of a read.
const char* rfc931(const struct sockaddr_storage* rmt, const struct sockaddr_storage* here, int limit)
{
    // The answer is static, so it holds only until the next call. It stays "UNKNOWN" if any step
    // fails or the deadline passes.
    static char user[256];
    bounded_copy(user, "UNKNOWN", sizeof(user));
    // The limit is in seconds, and one deadline covers the connect, the send and every read. A
    // limit of 10 puts it 10000 ms ahead.
    long long deadline = now_ms() + 1000LL * limit;
    unsigned rport = port_of(rmt), lport = port_of(here);

    // Port 0 binds the query to the address the client reached, on any free port. The peer gets
    // port 113, the ident service.
    struct sockaddr_storage local = *here, peer = *rmt;
    if (local.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&local)->sin_port = 0;
    else
        reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = 0;
    if (peer.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&peer)->sin_port = htons(113);
    else
        reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port = htons(113);

    unique_fd fd(socket(peer.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.fd < 0)
        return user;
    char line[512];
    size_t got = 0;
    if (bind(fd.fd, reinterpret_cast<sockaddr*>(&local), len_of(&local)) < 0)
        return user;
    if (connect(fd.fd, reinterpret_cast<sockaddr*>(&peer), len_of(&peer)) < 0 && errno != EINPROGRESS)
        return user;
    if (!wait_ready(fd.fd, POLLOUT, deadline))
        return user;
    {
        int err = 0;
        socklen_t elen = sizeof(err);
        // After POLLOUT, SO_ERROR carries the outcome of the non-blocking connect.
        if (getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &elen) < 0 || err != 0)
            return user;
    }
    {
        char query[64];
        // The query names the client's port first, then ours, for example "51234,21\r\n".
        int qn = snprintf(query, sizeof(query), "%u,%u\r\n", rport, lport);
        if (send(fd.fd, query, static_cast<size_t>(qn), MSG_NOSIGNAL) != qn)
            return user;
    }
    // Reads stop at the first LF, when the peer closes, or at 511 bytes.
    while (got < sizeof(line) - 1) {
        if (!wait_ready(fd.fd, POLLIN, deadline))
            return user;
        ssize_t n = recv(fd.fd, line + got, sizeof(line) - 1 - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
        if (memchr(line, '\n', got))
            break;
    }
    line[got] = '\0';
    {
        unsigned a, b;
        char id[256];
        // Only an answer that echoes both ports is taken. For example, "51234 , 21 : USERID : UNIX
        // :joe" gives "joe". %255s stops at white space, and a CR that it kept is cut off next.
        if (sscanf(line, "%u , %u : USERID :%*[^:]:%255s", &a, &b, id) == 3 && a == rport && b == lport) {
            id[strcspn(id, "\r")] = '\0';
            bounded_copy(user, id, sizeof(user));
        }
    }
    return user;
}
