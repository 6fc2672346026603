// Data-connection addresses and the passive listener.
#include "files/dataaddr.h"

#include "base/addr.h"
#include "base/config.h"
#include "base/ending.h"
#include "base/log.h"
#include "base/reply.h"
#include "base/strutil.h"
#include "files/state.h"

#include <cstdlib>
#include <cstring>
#include <netdb.h>

// The port ranges of "pasv_ports" and "active_ports", read at start-up.
static port_range pasv_ports[PORT_RANGES];
static port_range active_ports[PORT_RANGES];
static int pasv_port_index = -1;       // -1: no ranges, the system picks the port
static int active_port_index = -1;

// The length of data_dest, written with it.
static socklen_t dd_addrlen = 0;
static_assert(sizeof(sockaddr_storage) == 128);

// Fills the table from the arguments of a "pasv_ports" or "active_ports"
// line (keyword names it in the log line of a reversed range).
static void parse_port_ranges(port_range* table, char* const* args, const char* keyword)
{
    memset(table, 0, sizeof(port_range) * PORT_RANGES);
    for (int i = 0; i < PORT_RANGES && i < CONFIG_MAX_ARGS && args[i]; ++i) {
        const char* arg = args[i];
        const char* dash = strchr(arg, '-');
        if (!dash) {
            table[i].low = static_cast<uint32_t>(strtoul(arg, nullptr, 10));
            continue;
        }
        char lowtext[32];
        size_t n = static_cast<size_t>(dash - arg);
        if (n >= sizeof(lowtext))
            n = sizeof(lowtext) - 1;
        memcpy(lowtext, arg, n);
        lowtext[n] = '\0';
        uint32_t low = static_cast<uint32_t>(strtoul(lowtext, nullptr, 10));
        uint32_t high = static_cast<uint32_t>(strtoul(dash + 1, nullptr, 10));
        if (high < low) {
            errorlog("Incorrect %s range %s-%s: reversing", keyword, lowtext, dash + 1);
            uint32_t t = low;
            low = high;
            high = t;
        }
        table[i].low = low;
        table[i].high = high == low ? 0 : high;
    }
}

void stat_addr_text(const struct sockaddr_storage* addr, int epsv_form, char* out, size_t size)
{
    char host[64];
    char port[NI_MAXSERV];
    int res = getnormalizednameinfo(reinterpret_cast<const sockaddr*>(addr), sizeof(*addr), host, sizeof(host),
                                    port, sizeof(port), NI_NUMERICSERV);
    if (!epsv_form) {
        // PORT form has room for four dotted numbers only.
        if (res != 0 || strchr(host, ':')) {
            strcpy(host, "255.255.255.255");
            strcpy(port, "0");
        }
        unsigned p = static_cast<unsigned>(strtoul(port, nullptr, 10));
        strrep(host, '.', ',');
        qv_sprintf(out, size, " (%s,%u,%u)", host, (p >> 8) & 0xff, p & 0xff);
        return;
    }
    if (res != 0) {
        strcpy(host, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
        strcpy(port, "0");
    }
    qv_sprintf(out, size, " |%d|%s|%s|", strchr(host, ':') ? 2 : 1, host, port);
}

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
    qv_assert(res->ai_addrlen <= sizeof(data_dest));
    memset(&data_dest, 0, sizeof(data_dest));
    memcpy(&data_dest, res->ai_addr, res->ai_addrlen);
    dd_addrlen = res->ai_addrlen;
    freeaddrinfo(res);
    return 0;
}

// XXX: the data-address commands and the passive listener are not built yet;
// each answers as an unimplemented command.
void portcmd()
{
    nack("PORT");
}

// Nothing is checked or kept yet: the argument passes, so that EPRT is
// answered once, by eprtcmd, and not again after a login refusal.
int eprt_argument(const char*)
{
    return 1;
}

void eprtcmd()
{
    nack("EPRT");
}

int passive(int mode, int)
{
    nack(mode == DATACMDMODE_CPSV ? "CPSV" : mode == DATACMDMODE_EPSV ? "EPSV" : "PASV");
    return 1;
}

int epsvcmd(const char*)
{
    nack("EPSV");
    return 1;
}

static void read_port_ranges(const char* key, port_range* table, int* index)
{
    config_entry* cursor = nullptr;
    config_entry* e = getaclentry(key, &cursor);
    if (!e || !e->args[0])
        return;
    parse_port_ranges(table, e->args, key);
    *index = 0;
}

void read_port_settings()
{
    read_port_ranges("pasv_ports", pasv_ports, &pasv_port_index);
    read_port_ranges("active_ports", active_ports, &active_port_index);
}
