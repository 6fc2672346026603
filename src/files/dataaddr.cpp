// Data-connection addresses and the passive listener.
#include "files/dataaddr.h"

#include "accounts/state.h"
#include "base/addr.h"
#include "base/config.h"
#include "base/conn.h"
#include "base/ending.h"
#include "base/log.h"
#include "base/privsec.h"
#include "base/reply.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/unique_fd.h"
#include "files/state.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

// The port ranges of "pasv_ports" and "active_ports", read at start-up.
static port_range pasv_ports[PORT_RANGES];
// The active counterpart of pasv_ports, filled by read_port_ranges() from the first "active_ports"
// line.
static port_range active_ports[PORT_RANGES];
static int pasv_port_index = -1;       // -1: no ranges, the system picks the port
// Same meaning as pasv_port_index, for active connections: the range bind_data_socket() currently
// draws ports from.
static int active_port_index = -1;

static_assert(sizeof(sockaddr_storage) == 128);

// Tries at one range, counted by bind_data_socket() between moves.
static int pasv_range_tries = 0;
// Failed tries at the current active range, reset to 0 whenever the index moves on.
static int active_range_tries = 0;
// Attempts per bind_data_socket() call. Each attempt draws one port and tries every address that
// port resolves to.
constexpr int BIND_TRIES = 300;

// Fills the table from the arguments of a "pasv_ports" or "active_ports"
// line (keyword names it in the log line of a reversed range).
static void parse_port_ranges(port_range* table, char* const* args, const char* keyword)
{
    // A zero low marks the end of the used ranges, and port_try_failed() wraps back to entry 0
    // there, so entries beyond the line's arguments must read as zero.
    memset(table, 0, sizeof(port_range) * PORT_RANGES);
    // Bounded by both the table and the argument array; arguments past PORT_RANGES are ignored.
    for (int i = 0; i < PORT_RANGES && i < CONFIG_MAX_ARGS && args[i]; ++i) {
        const char* arg = args[i];
        const char* dash = strchr(arg, '-');
        // A lone number is a single port. Its high stays 0, which next_port() reads as "always
        // this port".
        if (!dash) {
            table[i].low = static_cast<uint32_t>(strtoul(arg, nullptr, 10));
            continue;
        }
        // The low half is copied into its own buffer, cut to 31 characters, because strtoul on arg
        // would also need the dash as the end.
        char lowtext[32];
        size_t n = static_cast<size_t>(dash - arg);
        if (n >= sizeof(lowtext))
            n = sizeof(lowtext) - 1;
        memcpy(lowtext, arg, n);
        lowtext[n] = '\0';
        uint32_t low = static_cast<uint32_t>(strtoul(lowtext, nullptr, 10));
        uint32_t high = static_cast<uint32_t>(strtoul(dash + 1, nullptr, 10));
        // For example "2000-1000" is logged and stored as low 1000, high 2000.
        if (high < low) {
            errorlog("Incorrect %s range %s-%s: reversing", keyword, lowtext, dash + 1);
            uint32_t t = low;
            low = high;
            high = t;
        }
        table[i].low = low;
        // A one-port range such as "5000-5000" is stored like a lone port (high 0), so
        // port_try_failed() moves on after one failure.
        table[i].high = high == low ? 0 : high;
    }
}

// Writes the data address for a status reply. The PORT form is " (h1,h2,h3,h4,p1,p2)"; the EPSV
// form is " |1|host|port|" or " |2|host|port|".
void stat_addr_text(const struct sockaddr_storage* addr, int epsv_form, char* out, size_t size)
{
    char host[64];
    char port[NI_MAXSERV];
    int res = getnormalizednameinfo(reinterpret_cast<const sockaddr*>(addr), sizeof(*addr), host, sizeof(host),
                                    port, sizeof(port), NI_NUMERICSERV);
    if (!epsv_form) {
        // PORT form has room for four dotted numbers only.
        if (res != 0 || strchr(host, ':')) {
            // A lookup failure or an IPv6 address is shown as this fixed address with port 0,
            // since the comma form cannot hold it.
            strcpy(host, "255.255.255.255");
            strcpy(port, "0");
        }
        // The port splits into high and low bytes, e.g. 5001 gives ",19,137" (19 * 256 + 137).
        unsigned p = static_cast<unsigned>(strtoul(port, nullptr, 10));
        strrep(host, '.', ',');
        qv_sprintf(out, size, " (%s,%u,%u)", host, (p >> 8) & 0xff, p & 0xff);
        return;
    }
    if (res != 0) {
        strcpy(host, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
        strcpy(port, "0");
    }
    // The protocol number is 2 when the text holds a ':', else 1.
    qv_sprintf(out, size, " |%d|%s|%s|", strchr(host, ':') ? 2 : 1, host, port);
}

void reset_data_settings()
{
    // Value-initialises every data setting at once: destination, mode, EPSV ALL, TLS flag and the
    // rest.
    dsettings = data_settings{};
}

// Fills data_dest from numeric texts only (AI_NUMERICHOST, so no name lookup). Returns 0, or
// getaddrinfo's error code with data_dest left as it was. Only the first result is kept.
int fill_data_dest(const char* host, const char* port)
{
    static const addrinfo hints_num = {
        .ai_flags = AI_NUMERICHOST,
        .ai_family = AF_UNSPEC,
        .ai_socktype = SOCK_STREAM,
        .ai_protocol = 0,
        .ai_addrlen = 0,
        .ai_addr = nullptr,
        .ai_canonname = nullptr,
        .ai_next = nullptr,
    };
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host, port, &hints_num, &res);
    if (rc != 0)
        return rc;
    qv_assert(res->ai_addrlen <= sizeof(dsettings.data_dest));
    // Zeroing first leaves no bytes of an earlier, longer address behind a shorter IPv4 one.
    memset(&dsettings.data_dest, 0, sizeof(dsettings.data_dest));
    memcpy(&dsettings.data_dest, res->ai_addr, res->ai_addrlen);
    dsettings.dd_addrlen = res->ai_addrlen;
    freeaddrinfo(res);
    return 0;
}

// The family a numeric address text names.
static int text_family(const char* ip)
{
    // Any ':' counts as IPv6; everything else is taken as IPv4.
    return strchr(ip, ':') ? AF_INET6 : AF_INET;
}

// Forgets the PORT or EPRT target after a refused address: the next active
// connection is refused instead of going where an earlier command said.
static void clear_data_dest()
{
    memset(&dsettings.data_dest, 0, sizeof(dsettings.data_dest));
    dsettings.dd_addrlen = 0;
    dsettings.usedefault = 0;
}

// Ports below 1024 belong to the services of the client's host; a data
// connection there could speak to them in the client's name.
static int privileged_port(unsigned port)
{
    return port < 1024;
}

data_dest_check port_argument(long long h1, long long h2, long long h3, long long h4, long long p1, long long p2)
{
    for (long long n : {h1, h2, h3, h4, p1, p2})
        if (n < 0 || n > 255) {
            // Each number must fit a byte; any failure also forgets the earlier destination.
            clear_data_dest();
            return DATA_DEST_INVALID;
        }
    char host[64], port[16];
    qv_sprintf(host, sizeof(host), "%lld.%lld.%lld.%lld", h1, h2, h3, h4);
    // At most 255 * 256 + 255 = 65535, so the port always fits.
    unsigned portnum = static_cast<unsigned>(p1 * 256 + p2);
    qv_sprintf(port, sizeof(port), "%u", portnum);
    if (fill_data_dest(host, port) != 0) {
        clear_data_dest();
        return DATA_DEST_INVALID;
    }
    // The address is checked before the port, so a malformed address reports as invalid even with
    // a low port. Port 0 counts as privileged.
    if (privileged_port(portnum)) {
        clear_data_dest();
        return DATA_DEST_LOW_PORT;
    }
    return DATA_DEST_OK;
}

// Any open data connection is closed before the 501, so nothing can flow to the old destination.
static void refuse_data_dest(const char* command, data_dest_check check)
{
    qv_close_data();
    if (check == DATA_DEST_LOW_PORT)
        stringreply(501, str::data_port_privileged, 0, command);
    else
        stringreply(501, str::data_address_invalid, 0, command);
}

// usedefault 0 makes the next active connection go to the stored data_dest rather than the default
// one.
static void accept_data_dest(datacmdmode_t mode, const char* command)
{
    dsettings.usedefault = 0;
    dsettings.datacmdmode = mode;
    qv_close_data();
    stringreply(200, str::command_done, 0, command);
}

// check is the result port_argument() returned for the same command.
void portcmd(data_dest_check check)
{
    if (check != DATA_DEST_OK) {
        refuse_data_dest("PORT", check);
        return;
    }
    accept_data_dest(DATACMDMODE_PORT, "PORT");
}

// Replies 501/25 naming the character found where the delimiter belongs,
// or the missing delimiter at the end of the argument.
static int eprt_bad_char(char c, char delimiter)
{
    // c is 0 when the argument ended early, and the reply then names the missing delimiter
    // instead. Returns 0 so callers can return it directly.
    clear_data_dest();
    stringreply(501, str::eprt_bad_argument, 0, c ? c : delimiter);
    return 0;
}

int eprt_argument(const char* arg)
{
    char d = arg[0];
    // The delimiter must be a printable, non-space ASCII character.
    if (d < '!' || d > '~')
        return eprt_bad_char(d, '|');
    const char* p = arg + 1;
    const char* digits = p;
    long proto = 0;
    // At most nine digits are read, so proto cannot overflow. An empty number leaves 0 and gets
    // the 522.
    while (isdigit(static_cast<unsigned char>(*p)) && p - digits < 9)
        proto = proto * 10 + (*p++ - '0');
    if (proto != 1 && proto != 2) {
        clear_data_dest();
        stringreply(522, str::network_protocol_not_supported, 0, "1,2");
        return 0;
    }
    if (*p != d)
        return eprt_bad_char(*p, d);
    const char* addr = ++p;
    // This only finds where the address ends. Whether the text is a real address is left to
    // fill_data_dest().
    const char* allowed = proto == 1 ? "0123456789." : "0123456789abcdefABCDEF.:";
    size_t addrlen = strspn(addr, allowed);
    // An IPv6 address must contain at least one ':'.
    if (proto == 2 && !memchr(addr, ':', addrlen)) {
        clear_data_dest();
        stringreply(501, str::eprt_bad_ipv6_address, 0);
        return 0;
    }
    p = addr + addrlen;
    if (*p != d)
        return eprt_bad_char(*p, d);
    const char* portdigits = ++p;
    long port = 0;
    // Accumulation stops once the value exceeds 65536, so long digit runs cannot overflow. "99999"
    // stops at 99999 and is reported as 65536.
    while (isdigit(static_cast<unsigned char>(*p))) {
        if (port <= 65536)
            port = port * 10 + (*p - '0');
        ++p;
    }
    // An empty port gives 0 and fails here, before the delimiter check.
    if (port < 1 || port > 65535) {
        clear_data_dest();
        stringreply(501, str::eprt_port_out_of_range, 0, static_cast<int>(port > 65536 ? 65536 : port));
        return 0;
    }
    if (p == portdigits || *p != d)
        return eprt_bad_char(*p, d);
    // Nothing may follow the closing delimiter.
    if (p[1] != '\0')
        return eprt_bad_char(p[1], d);
    char host[64];
    // Longer address texts are cut to 63 characters before the numeric lookup.
    if (addrlen >= sizeof(host))
        addrlen = sizeof(host) - 1;
    memcpy(host, addr, addrlen);
    host[addrlen] = '\0';
    char porttext[16];
    qv_sprintf(porttext, sizeof(porttext), "%ld", port);
    // refuse_data_dest() closes the data connection and replies; the clear then forgets the
    // earlier target.
    if (fill_data_dest(host, porttext) != 0) {
        refuse_data_dest("EPRT", DATA_DEST_INVALID);
        clear_data_dest();
        return 0;
    }
    if (privileged_port(static_cast<unsigned>(port))) {
        refuse_data_dest("EPRT", DATA_DEST_LOW_PORT);
        clear_data_dest();
        return 0;
    }
    return 1;
}

// Called only after eprt_argument() has returned 1 and stored the destination.
void eprtcmd()
{
    accept_data_dest(DATACMDMODE_EPRT, "EPRT");
}

// The next port to try from a table, and the move after a failed try.
static unsigned next_port(const port_range* table, int index)
{
    // Without ranges, port 0 lets the system choose.
    if (index < 0)
        return 0;
    const port_range& r = table[index];
    if (r.high == 0)
        return r.low;
    // A random port of the inclusive range; for 1000-1999 that is 1000 plus random() % 1000.
    return r.low + static_cast<unsigned>(random()) % (r.high - r.low + 1);
}

// Stays on a range for up to min(75, size / 4) failures, then moves on. For 1000-1099 that is 25
// failures. It wraps to entry 0 at the table's end or at the first empty entry.
static void port_try_failed(const port_range* table, int* index, int* tries)
{
    if (*index < 0)
        return;
    const port_range& r = table[*index];
    ++*tries;
    if (r.high != 0 && *tries <= 75 && *tries <= static_cast<int>((r.high - r.low + 1) / 4))
        return;
    *tries = 0;
    if (++*index >= PORT_RANGES || table[*index].low == 0)
        *index = 0;
}

// Binds a socket to addr on a port from the active or passive ranges, listening too when passive.
// Returns the descriptor with *bound set, or -1 with errtext and errno describing the last
// failure.
int bind_data_socket(const char* addr, int active, struct sockaddr_storage* bound, char* errtext, size_t errsize)
{
    const port_range* table = active ? active_ports : pasv_ports;
    int* index = active ? &active_port_index : &pasv_port_index;
    int* tries = active ? &active_range_tries : &pasv_range_tries;
    const addrinfo hints = {
        .ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE,
        .ai_family = AF_UNSPEC,
        .ai_socktype = SOCK_STREAM,
        .ai_protocol = 0,
        .ai_addrlen = 0,
        .ai_addr = nullptr,
        .ai_canonname = nullptr,
        .ai_next = nullptr,
    };
    // Kept as the message when no attempt ever writes its own error text.
    qv_strcpy(errtext, "no address", errsize);
    int fd = -1;
    {
        // The priv_section lives for the whole retry loop and ends before the log line below.
        priv_section root;
        for (int attempt = 0; attempt < BIND_TRIES && fd < 0; ++attempt) {
            char porttext[16];
            qv_sprintf(porttext, sizeof(porttext), "%u", next_port(table, *index));
            addrinfo* res = nullptr;
            int rc = getaddrinfo(addr, porttext, &hints, &res);
            if (rc != 0) {
                qv_strcpy(errtext, gai_strerror(rc), errsize);
                // errno is cleared so the log line after the loop does not report a stale error
                // for a resolver failure.
                errno = 0;
            }
            // On a resolver failure the inner loop is skipped, and the attempt still counts as a
            // failed try.
            for (addrinfo* ai = rc == 0 ? res : nullptr; ai; ai = ai->ai_next) {
                unique_fd s(socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
                if (s.fd < 0) {
                    qv_strcpy(errtext, strerror(errno), errsize);
                    continue;
                }
                // A port whose last data connection still waits out its
                // TIME_WAIT is free to take at once; a port another socket
                // listens on stays refused.
                int on = 1;
                // A failure to set the option ends the whole call at once instead of trying
                // another port.
                if (setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
                    int saved = errno;
                    qv_strcpy(errtext, strerror(saved), errsize);
                    s.reset();
                    freeaddrinfo(res);
                    errno = saved;
                    return -1;
                }
                // Two sockets may both bind a port with the option, and the
                // second to listen is refused: for a listener that is the port
                // in use, and the next one is tried.
                if (bind(s.fd, ai->ai_addr, ai->ai_addrlen) == 0 && (active || listen(s.fd, 1) == 0)) {
                    qv_assert(ai->ai_addrlen <= sizeof(*bound));
                    memset(bound, 0, sizeof(*bound));
                    memcpy(bound, ai->ai_addr, ai->ai_addrlen);
                    // Released so the unique_fd does not close the descriptor that is returned.
                    fd = s.release();
                    break;
                }
                int saved = errno;
                qv_strcpy(errtext, strerror(saved), errsize);
                s.reset();
                errno = saved;
                // Once the port is in use, the other addresses of the same port are skipped; the
                // next attempt draws a new port.
                if (saved == EADDRINUSE)
                    break;
            }
            if (res)
                freeaddrinfo(res);
            // Only attempts that bound nothing count toward moving the range.
            if (fd < 0)
                port_try_failed(table, index, tries);
        }
    }
    if (fd < 0) {
        int saved = errno;
        // The hint about too few ports is added only when ranges were configured.
        errorlog("%s: aborting after %d unsuccessful %s bind retries.%s", uf.name, BIND_TRIES,
                 active ? "active" : "passive",
                 *index < 0 ? "" : active ? " You may have too few ports in active_ports."
                                          : " You may have too few ports in pasv_ports.");
        // Restored after logging so the caller still sees the bind's errno.
        errno = saved;
    }
    return fd;
}

// Chooses the announced and the bound address from the passive ring, as the
// family allows; 0, or 1 after the refusal.
static int choose_pasv_addresses(int family, char* announced, char* bound)
{
    // The announced entry is the first usable one (non-empty ip, right family) after the current
    // entry. The bound entry is the first with flag 0 of the announced one's family. A flagged
    // announced entry thus binds the next unflagged entry, or ctrlip when none exists.
    pasv_addr_entry* shown = nullptr;
    pasv_addr_entry* bind_entry = nullptr;
    if (pasv_addr) {
        pasv_addr_entry* start = pasv_addr;
        pasv_addr_entry* e = start;
        do {
            // Starting after the current entry makes successive PASV commands rotate through the
            // ring.
            e = e->next;
            if (!e->ip[0] || (family != AF_UNSPEC && e->family != family))
                continue;
            if (!shown) {
                shown = e;
                if (!e->flag) {
                    bind_entry = e;
                    break;
                }
            } else if (!e->flag && e->family == shown->family) {
                bind_entry = e;
                break;
            }
        } while (e != start);
        // The ring moves to the announced entry so that the next call starts after it.
        pasv_addr = shown ? shown : start;
    }
    if (!shown) {
        // The control connection's own family, as the normalised text shows
        // it: an IPv4 client of a dual-stack socket has an IPv4 address.
        if (family != AF_UNSPEC && text_family(ctrlip) != family) {
            stringreply(425, str::passive_no_local_address, 0);
            return 1;
        }
        // 46 bytes holds any numeric IPv6 text with its terminator.
        qv_strcpy(announced, ctrlip, 46);
        qv_strcpy(bound, ctrlip, 46);
        return 0;
    }
    qv_strcpy(announced, shown->ip, 46);
    qv_strcpy(bound, bind_entry ? bind_entry->ip : ctrlip, 46);
    return 0;
}

// Closes the old data connection, chooses the addresses, opens a listener and replies 227 or 229.
// On success the mode is recorded and the listener handed on; 1 means a refusal was replied.
int passive(int mode, int family)
{
    qv_close_data();
    char announced[46], bound[46];
    if (choose_pasv_addresses(family, announced, bound) != 0)
        return 1;
    // The comma form of 227 cannot carry an IPv6 address, so only EPSV may announce one.
    if (mode != DATACMDMODE_EPSV && strchr(announced, ':')) {
        stringreply(425, str::pasv_no_ipv6, 0);
        return 1;
    }
    char errtext[256];
    unique_fd fd(bind_data_socket(bound, 0, &dsettings.sock_addr, errtext, sizeof(errtext)));
    if (fd.fd < 0) {
        stringreply(425, str::passive_open_failed, 0, errtext);
        return 1;
    }
    // bind_data_socket left the socket listening.
    socklen_t len = sizeof(dsettings.sock_addr);
    // The real bound port is read back, since the system picks it when no ranges are set.
    if (getsockname(fd.fd, reinterpret_cast<sockaddr*>(&dsettings.sock_addr), &len) < 0) {
        int saved = errno;
        fd.reset();
        stringreply(425, str::passive_open_failed, 0, strerror(saved));
        return 1;
    }
    qv_set_proto_options(fd.fd, 0, 1, dsettings.sock_addr.ss_family);
    char host[64], port[NI_MAXSERV];
    int rc = getnameinfo(reinterpret_cast<sockaddr*>(&dsettings.sock_addr), len, host, sizeof(host), port,
                         sizeof(port), NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0) {
        fd.reset();
        stringreply(425, str::passive_open_failed, 0, gai_strerror(rc));
        return 1;
    }
    int portnum = atoi(port);
    if (mode == DATACMDMODE_EPSV) {
        // When cepr_on is set, the 229 reply also names the family and address; otherwise those
        // fields stay empty.
        if (dsettings.cepr_on)
            stringreply(229, str::entering_extended_passive_mode, 0, strchr(announced, ':') ? "2" : "1",
                        announced, port);
        else
            stringreply(229, str::entering_extended_passive_mode, 0, "", "", port);
    } else {
        strrep(announced, '.', ',');
        stringreply(227, str::entering_passive_mode, 0, announced, portnum / 256, portnum % 256);
    }
    dsettings.datacmdmode = static_cast<datacmdmode_t>(mode);
    // Only CPSV marks the passive data connection for TLS.
    dsettings.pdata_tls = mode == DATACMDMODE_CPSV ? 1 : 0;
    // Ownership of the listener passes on, so the unique_fd no longer closes it.
    qv_attach_data_listening(fd.release());
    return 0;
}

// "1" and "2" choose the family; "ALL" only sets epsvall; any other argument, empty included, gets
// the 522.
int epsvcmd(const char* arg)
{
    if (strcmp(arg, "1") == 0)
        return passive(DATACMDMODE_EPSV, AF_INET);
    if (strcmp(arg, "2") == 0)
        return passive(DATACMDMODE_EPSV, AF_INET6);
    if (strcasecmp(arg, "ALL") == 0) {
        dsettings.epsvall = 1;
        stringreply(200, str::epsv_all_accepted, 0);
        return 0;
    }
    stringreply(522, str::network_protocol_not_supported, 0, "1,2");
    return 1;
}

static void read_port_ranges(const char* key, port_range* table, int* index)
{
    config_entry* cursor = nullptr;
    // Only the first line of the keyword is read.
    config_entry* e = getaclentry(key, &cursor);
    if (!e || !e->args[0])
        return;
    // The index becomes 0 only when the line has arguments, so an empty line keeps the
    // system-chosen ports.
    parse_port_ranges(table, e->args, key);
    *index = 0;
}

void read_port_settings()
{
    // Everything is reset first, so a re-read leaves nothing of the old ranges.
    pasv_port_index = active_port_index = -1;
    pasv_range_tries = active_range_tries = 0;
    memset(pasv_ports, 0, sizeof(pasv_ports));
    memset(active_ports, 0, sizeof(active_ports));
    read_port_ranges("pasv_ports", pasv_ports, &pasv_port_index);
    read_port_ranges("active_ports", active_ports, &active_port_index);
}

// --- The address rings, built at start-up ---

// A "pasv_addr" name and the addresses it gave, kept while the active ring is
// built so that an "active_addr" line naming the same host shares the list.
struct pasv_name {
    // Up to 253 characters; getpasvname() keeps no longer names.
    char name[254];
    // Set when an active line shares ips; the list is then not freed, because its entries point to
    // it.
    int used;
    int count;
    // count numeric address texts of 46 bytes each.
    char (*ips)[46];
};

// getaddrinfo and getnameinfo, each retried once after 3 seconds when the
// resolver's failure is temporary.
static int resolve_retrying(const char* host, addrinfo** res)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // One retry after 3 seconds, only for EAI_AGAIN.
    int rc = getaddrinfo(host, nullptr, &hints, res);
    if (rc == EAI_AGAIN) {
        sleep(3);
        rc = getaddrinfo(host, nullptr, &hints, res);
    }
    return rc;
}

static int numeric_text_retrying(const addrinfo* ai, char* out)
{
    char host[NI_MAXHOST];
    int rc = getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
    if (rc == EAI_AGAIN) {
        sleep(3);
        rc = getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
    }
    // out is written only on success.
    if (rc == 0)
        normalize_addr(host, out, 46);
    return rc;
}

static int is_numeric_host(const char* host)
{
    // AI_NUMERICHOST makes this a parse check only, without a resolver query.
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0)
        return 0;
    freeaddrinfo(res);
    return 1;
}

// The numeric texts of a host into a new array (count in *count); the
// resolver's code on failure.
static int host_addresses(const char* host, char (**ips)[46], int* count)
{
    *count = 0;
    if (is_numeric_host(host)) {
        *ips = static_cast<char(*)[46]>(calloc(1, 46));
        qv_assert(*ips);
        normalize_addr(host, (*ips)[0], 46);
        *count = 1;
        return 0;
    }
    addrinfo* res = nullptr;
    int rc = resolve_retrying(host, &res);
    if (rc != 0)
        return rc;
    int n = 0;
    for (addrinfo* ai = res; ai; ai = ai->ai_next)
        ++n;
    *ips = static_cast<char(*)[46]>(calloc(static_cast<size_t>(n > 0 ? n : 1), 46));
    qv_assert(*ips);
    for (addrinfo* ai = res; ai; ai = ai->ai_next)
        if (numeric_text_retrying(ai, (*ips)[*count]) == 0)
            ++*count;
    freeaddrinfo(res);
    return 0;
}

static void resolve_failed(const char* fmt, const char* host, int rc)
{
    // Without a host, the format takes the code alone. Either way dologout(-1) follows.
    if (host)
        errorlog(fmt, host, rc, gai_strerror(rc));
    else
        errorlog(fmt, rc);
    dologout(-1);
}

// Starts a ring of n entries at a random one, as the first command examines
// the entry after the current one.
template <class entry>
static entry* random_start(entry* last, int n)
{
    // random() lies in 0 to 2^31 - 1, so k lies in 0 to n - 1. With n = 4 and random() = 2^30, k
    // is 2.
    long k = static_cast<long>(static_cast<double>(n) * static_cast<double>(random()) / 2147483648.0);
    entry* e = last;
    for (long i = 0; i < k; ++i)
        e = e->next;
    return e;
}

static void add_pasv_to_active_addr(const char* host, active_addr_entry* e, pasv_name* names, int nnames);

static void add_active_addr(const char* ip, const config_entry* line, pasv_name* names, int nnames)
{
    // Download and upload limits come from arguments 1 and 2 (0 when missing). Argument 3, a
    // passive host, is read only when both limits are present.
    auto* e = static_cast<active_addr_entry*>(calloc(1, sizeof(active_addr_entry)));
    qv_assert(e);
    qv_strcpy(e->ip, ip, sizeof(e->ip));
    e->family = text_family(ip);
    e->dl_limit = line->args[1] ? static_cast<int32_t>(strtol(line->args[1], nullptr, 10)) : 0;
    e->ul_limit = line->args[1] && line->args[2] ? static_cast<int32_t>(strtol(line->args[2], nullptr, 10)) : 0;
    if (line->args[1] && line->args[2] && line->args[3])
        add_pasv_to_active_addr(line->args[3], e, names, nnames);
    // The new entry goes after the tail and becomes the tail, so the ring keeps the
    // configuration's order.
    if (!active_addr) {
        e->next = e;
    } else {
        e->next = active_addr->next;
        active_addr->next = e;
    }
    active_addr = e;
}

static void add_pasv_to_active_addr(const char* host, active_addr_entry* e, pasv_name* names, int nnames)
{
    // Names are matched ignoring case. Marking one used keeps its list alive for this entry.
    for (int i = 0; i < nnames; ++i)
        if (strcasecmp(names[i].name, host) == 0) {
            names[i].used = 1;
            e->passive_name = names[i].ips;
            e->passive_count = names[i].count;
            return;
        }
    // An unknown host gets its own list, which this entry then owns.
    int rc = host_addresses(host, &e->passive_name, &e->passive_count);
    if (rc != 0)
        resolve_failed("Couldn't canonicalize pasv hostname %s (%d: %s) in active_addr", host, rc);
}

static void append_pasv(pasv_addr_entry** last, const char* ip, int flag)
{
    auto* e = static_cast<pasv_addr_entry*>(calloc(1, sizeof(pasv_addr_entry)));
    qv_assert(e);
    qv_strcpy(e->ip, ip, sizeof(e->ip));
    e->flag = flag;
    e->family = text_family(ip);
    if (!*last) {
        e->next = e;
    } else {
        e->next = (*last)->next;
        (*last)->next = e;
    }
    *last = e;
}

void getpasvname()
{
    // Bounded by the configuration's lines; freed, but for the lists the
    // active ring shares, when the rings stand.
    int nnames = 0;
    int cap = 0;
    pasv_name* names = nullptr;

    pasv_addr_entry* last = nullptr;
    int npasv = 0;
    config_entry* cursor = nullptr;
    for (config_entry* line; (line = getaclentry("pasv_addr", &cursor)) != nullptr;) {
        const char* host = line->args[0];
        if (!host)
            continue;
        // The flag is 1 only when the second argument reads as the number 1.
        int flag = line->args[1] && strtol(line->args[1], nullptr, 10) == 1 ? 1 : 0;
        char (*ips)[46] = nullptr;
        int count = 0;
        int rc = host_addresses(host, &ips, &count);
        if (rc != 0)
            resolve_failed("Couldn't canonicalize hostname %s (%d: %s)", host, rc);
        for (int i = 0; i < count; ++i, ++npasv)
            append_pasv(&last, ips[i], flag);
        // Numeric and overlong names are not kept for sharing. The ring holds copies of the texts,
        // so the list is freed here.
        if (is_numeric_host(host) || strlen(host) > 253) {
            free(ips);
            continue;
        }
        if (nnames == cap) {
            // Capacity grows 8, 16, 32 and so on.
            cap = cap ? cap * 2 : 8;
            names = static_cast<pasv_name*>(realloc(names, sizeof(pasv_name) * static_cast<size_t>(cap)));
            qv_assert(names);
        }
        pasv_name& n = names[nnames++];
        qv_strcpy(n.name, host, sizeof(n.name));
        n.used = 0;
        n.count = count;
        n.ips = ips;
    }
    if (!last) {
        // Without pasv_addr lines the ring is one entry with an empty ip and family 0.
        // choose_pasv_addresses() skips it, so ctrlip is used.
        append_pasv(&last, "", 0);
        last->family = 0;
        npasv = 1;
    }
    pasv_addr = random_start(last, npasv);

    int nactive = 0;
    cursor = nullptr;
    for (config_entry* line; (line = getaclentry("active_addr", &cursor)) != nullptr;) {
        const char* host = line->args[0];
        if (!host)
            continue;
        char (*ips)[46] = nullptr;
        int count = 0;
        int rc = host_addresses(host, &ips, &count);
        if (rc != 0)
            resolve_failed("Couldn't canonicalize local hostname (%d)", nullptr, rc);
        for (int i = 0; i < count; ++i, ++nactive)
            add_active_addr(ips[i], line, names, nnames);
        // The ring entries copied the texts, so this list is no longer needed.
        free(ips);
    }
    // Shared lists now belong to the active entries; only unshared ones are freed.
    for (int i = 0; i < nnames; ++i)
        if (!names[i].used)
            free(names[i].ips);
    free(names);
    // Only when some active entry was made, since random_start() walks the ring.
    if (active_addr)
        active_addr = random_start(active_addr, nactive);
}
