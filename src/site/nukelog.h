// The nuke log "<datapath>/logs/nukelog" and the listings of nukes and unnukes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct site_call;

enum nukelog_status : uint16_t {
    NUKELOG_STATUS_NUKED = 0,
    NUKELOG_STATUS_UNNUKED = 1,
};

// One nukee of a nuked directory, in host byte order, no header: the file is
// a flat array of these in the order written. Records are built zeroed, so
// padding and the ends of the texts are 0.
struct nukelog_record {
    nukelog_status status;
    uint16_t pad0;
    int32_t time;                    // of the nuke, then of the unnuke; plus zonecorr
    char nuker[12];
    char unnuker[12];                // empty until unnuked
    char nukee[12];
    uint16_t multiplier;
    uint16_t pad1;
    float amount;                    // MiB of this nukee
    char reason[60];                 // the nuke reason, then the unnuke reason
    char dirname[255];
    char pad2[9];
};
static_assert(sizeof(nukelog_record) == 376);
static_assert(offsetof(nukelog_record, time) == 4);
static_assert(offsetof(nukelog_record, nuker) == 8);
static_assert(offsetof(nukelog_record, unnuker) == 20);
static_assert(offsetof(nukelog_record, nukee) == 32);
static_assert(offsetof(nukelog_record, multiplier) == 44);
static_assert(offsetof(nukelog_record, amount) == 48);
static_assert(offsetof(nukelog_record, reason) == 52);
static_assert(offsetof(nukelog_record, dirname) == 112);
static_assert(sizeof(float) == 4 && sizeof(nukelog_status) == 2);
static_assert(std::is_trivially_copyable_v<nukelog_record>);
static_assert(std::is_standard_layout_v<nukelog_record>);

// --- Writers; each opens its own privileged section ---

// The status-0 record of a nukee, stamped now; texts are cut to their fields.
nukelog_record nukelog_nuked_record(const char* nuker, const char* nukee, int multiplier, float amount,
                                    const char* dir, const char* reason);
// Appends the record, whole or not at all; with unless_held, not when the
// log holds it already, byte for byte. 0, or -1 with errno when it could
// not be written (a full disk): a charge it does not record could never be
// given back.
int nukelog_append(const nukelog_record& r, int unless_held);
// Appends one status-0 record, as nukelog_nuked_record makes it.
int nukelog_update(const char* nuker, const char* nukee, int multiplier, float amount, const char* dir,
                   const char* reason);
// Marks every record of the directory (exact text, cut as stored) unnuked,
// with the unnuker, the reason and the time of now; an unopenable log is
// passed over in silence.
void nukelog_edit(const char* dir, const char* unnuker, const char* reason);
// 1 when some record of the directory still has status nuked.
int nukelog_has_nuked(const char* dir);
// The multiplier of the directory's newest record with status nuked; -1
// when it has none.
int nukelog_nuked_multiplier(const char* dir);
// 1 when a record of the directory with status nuked names the nukee (as
// cut to its field).
int nukelog_nuked_for(const char* dir, const char* nukee);

// --- Listings ---

// SITE NUKES and SITE UNNUKES: up to count (a number text; below 1 means
// 10) of the newest records as continued lines through "nukes.body" or
// "unnukes.body".
void list_nukes(int code, const char* count);
void list_unnukes(int code, const char* count);
// The same between their head and foot texts, 10 records without an
// argument; each ends the reply.
int sitecmd_nukes(const site_call& call);
int sitecmd_unnukes(const site_call& call);
