// The speed of online slots: the durations of this process's last transfer
// measure its own slot only, never another connection's.
#include "resets.h"

#include "core/online.h"
#include "core/state.h"
#include "files/state.h"
#include "files/transfer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

class SlotSpeed : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(table, 0, sizeof(table));
        online = table;
        own_slot = 0;
        clock.set();
    }

    void TearDown() override
    {
        detach_online_table();
        reset_transfer_record();
        clock.restore();
    }

    // Slot i has moved bytes since seconds ago.
    void moved(int i, uint64_t bytes, int seconds)
    {
        int64_t start = fake_now - static_cast<int64_t>(seconds) * 1000000;
        table[i].tstart_sec = static_cast<int32_t>(start / 1000000);
        table[i].tstart_usec = static_cast<int32_t>(start % 1000000);
        table[i].bytes_xfer = bytes;
    }

    online_slot table[3];
    test_rate_clock clock;
};

TEST_F(SlotSpeed, LastTransferDurationsMeasureTheOwnSlotOnly)
{
    struct Case {
        int slot;
        uint64_t bytes;
        int seconds_ago;
        int after_transfer;      // xfer.deltay: the own transfer ended after xfer.deltax seconds
        double speed;
    };
    const Case cases[] = {
        {0, 499, 1, 0, 0},                       // too few bytes for a speed
        {0, 1024 * 1024, 2, 0, 512},             // running: since the slot's start
        {0, 1024 * 1024, 2, 1, 256},             // finished: over its own 4 seconds
        {1, 1024 * 1024, 2, 1, 512},             // another slot keeps its own clock
        {2, 1024 * 1024, 8, 1, 128},
    };
    for (const Case& c : cases) {
        moved(c.slot, c.bytes, c.seconds_ago);
        xfer.deltax = 4;
        xfer.deltay = c.after_transfer;
        EXPECT_DOUBLE_EQ(calc_time(c.slot), c.speed) << "slot " << c.slot << " after " << c.after_transfer;
    }
}

} // namespace
