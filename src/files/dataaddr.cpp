// Data-connection addresses and the passive listener.
#include "files/dataaddr.h"

#include "core/config.h"
#include "core/log.h"

#include <cstdlib>
#include <cstring>

port_range pasv_ports[PORT_RANGES];
port_range active_ports[PORT_RANGES];
int pasv_port_index = -1;
int active_port_index = -1;

void parse_port_ranges(port_range* table, char* const* args, const char* keyword)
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
