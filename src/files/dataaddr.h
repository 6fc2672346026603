// Data-connection addresses: the port ranges and address rings of passive
// and active connections, and the commands that set them.
#pragma once

#include <cstdint>

struct port_range {
    uint32_t low;                // 0 ends the table
    uint32_t high;               // 0: the single port low
};

constexpr int PORT_RANGES = 50;

extern port_range pasv_ports[PORT_RANGES];
extern port_range active_ports[PORT_RANGES];
extern int pasv_port_index;      // -1: no ranges, the system picks the port
extern int active_port_index;

// Fills the table from the arguments of a "pasv_ports" or "active_ports"
// line (keyword names it in the log line of a reversed range).
void parse_port_ranges(port_range* table, char* const* args, const char* keyword);
