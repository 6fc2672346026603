// Data-connection addresses: the port ranges and address rings of passive
// and active connections, and the commands that set them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

struct port_range {
    uint32_t low;                // 0 ends the table
    uint32_t high;               // 0: the single port low
};

constexpr int PORT_RANGES = 50;

// "pasv_ports" and "active_ports", read once at start-up.
void read_port_settings();

enum datacmdmode_t : int32_t {
    DATACMDMODE_PORT = 0,
    DATACMDMODE_EPRT = 1,
    DATACMDMODE_PASV = 2,
    DATACMDMODE_CPSV = 3,
    DATACMDMODE_EPSV = 4,
};

// STAT's text of a data address (55 bytes hold either form): " (h1,h2,h3,h4,p1,p2)"
// in PORT form, " |proto|host|port|" in EPSV form. An address that cannot be
// written shows as all ones with port 0, and so does IPv6 in PORT form.
void stat_addr_text(const struct sockaddr_storage* addr, int epsv_form, char* out, size_t size);

// Numeric resolution of a host and port text into the PORT/EPRT target;
// the resolver's result (0 success).
int fill_data_dest(const char* host, const char* port);
// PORT after its address was read: 200, or the refusal. Needs a login.
void portcmd();
// EPRT's argument checked and handed over; 1 accepted, 0 refused (answered).
int eprt_argument(const char* arg);
void eprtcmd();
// PASV, CPSV and EPSV: 0 when the listener stands and was announced. family is
// the address family the reply can announce: AF_INET, or AF_UNSPEC for any.
int passive(int mode, int family);
// EPSV with an argument ("1", "2", "ALL" or anything else).
int epsvcmd(const char* arg);
