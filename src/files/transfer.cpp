// RETR and STOR, and the statistics line.
#include "files/transfer.h"

#include "base/reply.h"
#include "base/state.h"
#include "base/sitecall.h"
#include "core/online.h"
#include "core/state.h"
#include "files/state.h"

#include <sys/vfs.h>

// Bytes a transfer moves before its slot shows a speed.
constexpr uint64_t SPEED_MIN_BYTES = 500;

// XXX: RETR and STOR themselves come with the transfers; only the speed of
// a slot, which the user listings show, is here.
double calc_time(int i)
{
    const online_slot& s = online[i];
    if (s.bytes_xfer < SPEED_MIN_BYTES)
        return 0;
    double duration = deltax;
    if (!deltay) {
        int64_t start = static_cast<int64_t>(s.tstart_sec) * 1000000 + s.tstart_usec;
        duration = static_cast<double>(rate_clock_usec() - start) / 1000000;
    }
    // A start in the same microsecond, or a clock set back, gives no speed
    // worth dividing by.
    if (duration < 0.000001)
        duration = 0.000001;
    double speed = static_cast<double>(s.bytes_xfer) / 1024 / duration;
    return speed == 0 ? 1 : speed;
}

// XXX: transfers do not exist yet, so nothing is ever cut short; the upload
// check and the download charge come with them.
void settle_cut_transfer()
{
}

// XXX: RETR and STOR answer as unimplemented until the transfers exist; the
// statistics line has nothing to report before them.
int retrieve(const char*)
{
    nack("RETR");
    return 1;
}

int store(const char*, const char* mode, int)
{
    nack(mode[0] == 'a' ? "APPE" : "STOR");
    return 1;
}

void get_free_space(const char* path)
{
    struct statfs fs;
    if (statfs(path ? path : ".", &fs) < 0) {
        free_space = free_space_gib = 0;
        return;
    }
    uint64_t bytes = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
    free_space = static_cast<float>(bytes / 1000) / 1024;
    // Whole steps down to the unit, the last one in floating point.
    if (sizeindex == 0) {
        free_space_gib = static_cast<float>(bytes) / 1000;
        return;
    }
    uint64_t v = bytes / 1000;
    for (int i = 1; i < sizeindex; ++i)
        v /= 1024;
    free_space_gib = static_cast<float>(v) / 1024;
}

// XXX: the note of waiting messages, the "-stat" check of a transfer's line
// and the reset of the byte counts come with RETR and STOR.
void show_stats(int continued)
{
    get_free_space(nullptr);
    if (statline_sender)
        statline_sender(226, continued);
}

int sitecmd_stat(const site_call&)
{
    show_stats(0);
    return 0;
}
