// Data-connection addresses: the port ranges and address rings of passive
// and active connections, and the commands that set them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <type_traits>

struct port_range {
    uint32_t low;                // 0 ends the table
    uint32_t high;               // 0: the single port low
};

constexpr int PORT_RANGES = 50;

// One "pasv_addr" address; the entries form a ring, built once at start-up.
struct pasv_addr_entry {
    char ip[46];                 // normalised numeric text; empty: none configured
    int32_t flag;                // 1: announced only, another entry is bound
    int32_t family;              // AF_INET, or AF_INET6 for text with ':'
    pasv_addr_entry* next;
};

// One "active_addr" source address, with the passive addresses of the same
// host, whose connections count against its limits too.
struct active_addr_entry {
    char ip[46];
    char (*passive_name)[46];    // shared between entries of one passive host
    int32_t passive_count;
    int32_t dl_limit;            // KiB/s, 0 none
    int32_t ul_limit;
    int32_t family;
    active_addr_entry* next;
};

// "pasv_ports" and "active_ports", read once at start-up.
void read_port_settings();
// Builds both address rings from "pasv_addr" and "active_addr", resolving
// names; before the change of root. Ends the connection when a name does not
// resolve.
void getpasvname();

enum datacmdmode_t : int32_t {
    DATACMDMODE_PORT = 0,
    DATACMDMODE_EPRT = 1,
    DATACMDMODE_PASV = 2,
    DATACMDMODE_CPSV = 3,
    DATACMDMODE_EPSV = 4,
};

// The data-connection settings of the connection: what the commands before
// a transfer or listing chose for its data connection, kept in dsettings
// (files/state.h). The members start as a connection starts;
// reset_data_settings() puts them back.
struct data_settings {
    // PROT's choice, set by AUTH, PROT and main() under implicit TLS; read by
    // the data connections and the pump.
    int tls_on_data = 0;
    // Set by the handlers of EPSV, CEPR and SSCN; read by the data-address
    // commands and the data connections.
    int epsvall = 0;             // EPSV ALL: PORT, EPRT, PASV, CPSV refused
    int cepr_on = 0;
    int sscn_on = 0;

    // Written by the data-address commands: the command last used, the PORT
    // or EPRT target (fill_data_dest) and the passive listener's local
    // address (passive()); read by the data connections and STAT.
    datacmdmode_t datacmdmode = DATACMDMODE_PORT;
    struct sockaddr_storage data_dest{};
    socklen_t dd_addrlen = 0;
    struct sockaddr_storage sock_addr{};
    int usedefault = 1;          // 1: an active connection goes to the control peer
    int pdata_tls = 0;           // 1 after CPSV: the passive handshake runs as client
};
// Read by the pump, which an ABOR or the watchdog leaves by a long jump.
static_assert(std::is_trivially_destructible_v<data_settings>);

// Puts the data-connection settings back as a new connection starts with them.
void reset_data_settings();

// STAT's text of a data address (55 bytes hold either form): " (h1,h2,h3,h4,p1,p2)"
// in PORT form, " |proto|host|port|" in EPSV form. An address that cannot be
// written shows as all ones with port 0, and so does IPv6 in PORT form.
void stat_addr_text(const struct sockaddr_storage* addr, int epsv_form, char* out, size_t size);

// Numeric resolution of a host and port text into the PORT/EPRT target;
// the resolver's result (0 success).
int fill_data_dest(const char* host, const char* port);

// What became of a PORT or EPRT address as the parser read it.
enum data_dest_check : int32_t {
    DATA_DEST_OK = 0,
    DATA_DEST_INVALID = 1,       // not bytes, or not an address: the target is cleared
    DATA_DEST_LOW_PORT = 2,      // below 1024: the target is cleared
};
// PORT's six numbers read into the target; nothing is replied, as the line
// may still be refused for want of a login.
data_dest_check port_argument(long long h1, long long h2, long long h3, long long h4, long long p1, long long p2);
// PORT after its address was read: 200, or 501 for a refused address.
void portcmd(data_dest_check check);
// EPRT's argument checked and handed over; 1 accepted, 0 refused (answered).
int eprt_argument(const char* arg);
void eprtcmd();
// PASV, CPSV and EPSV: 0 when the listener stands and was announced. family is
// the address family the reply can announce: AF_INET, AF_INET6, or AF_UNSPEC for any.
int passive(int mode, int family);
// EPSV with an argument ("1", "2", "ALL" or anything else).
int epsvcmd(const char* arg);

// A socket bound to addr (numeric text) at a port of the passive or active
// ranges, tried up to 300 times inside a privileged section; the bound
// address goes to bound. -1 with the reason in errtext after the error-log
// line; errno 0 when the reason is the resolver's.
int bind_data_socket(const char* addr, int active, struct sockaddr_storage* bound, char* errtext, size_t errsize);
