// Nuke log and nuke listings.
#include "site/nukelog.h"

#include "base/fileio.h"
#include "base/privsec.h"
#include "base/reply.h"
#include "base/sitecall.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/timeutil.h"
#include "base/turns.h"
#include "base/unique_fd.h"
#include "site/cookies.h"
#include "site/messages.h"
#include "site/state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static void nukelog_path(char* path, size_t size)
{
    qv_sprintf(path, size, "%s/logs/nukelog", datapath);
}

nukelog_record nukelog_nuked_record(const char* nuker, const char* nukee, int multiplier, float amount,
                                    const char* dir, const char* reason)
{
    // Starts zeroed, so the fields not set here, such as the unnuker, are empty.
    nukelog_record r{};
    r.status = NUKELOG_STATUS_NUKED;
    // The time is shifted by zonecorr and cut to 32 bits; nukelog_edit stamps an unnuke the same
    // way.
    r.time = static_cast<int32_t>(time(nullptr) + zonecorr);
    bounded_copy(r.nuker, nuker, sizeof(r.nuker));
    bounded_copy(r.nukee, nukee, sizeof(r.nukee));
    bounded_copy(r.reason, reason, sizeof(r.reason));
    bounded_copy(r.dirname, dir, sizeof(r.dirname));
    r.multiplier = static_cast<uint16_t>(multiplier);
    r.amount = amount;
    return r;
}

// 1 when the open log holds the record, byte for byte.
static int holds_record(int fd, const nukelog_record& r)
{
    nukelog_record rec;
    // Reads whole records from offset 0 for as long as read_record_at returns 1. The first
    // byte-for-byte match ends the scan, so its cost grows with the log.
    for (off_t at = 0; read_record_at(fd, &rec, sizeof(rec), at) == 1; at += static_cast<off_t>(sizeof(rec))) {
        if (memcmp(&rec, &r, sizeof(rec)) == 0)
            return 1;
    }
    return 0;
}

// With unless_held, a record the log already holds is not appended again, so the same record can
// be settled more than once. Returns 0, or -1 with errno set.
int nukelog_append(const nukelog_record& r, int unless_held)
{
    char path[4096];
    nukelog_path(path, sizeof(path));
    int err = 0;
    {
        priv_section root;
        // A shared site record like the log files: created 0644 whatever
        // the umask says, and appended whole or not at all in the turn at
        // the file, so that a part-record never shifts the records after it.
        file_turn turn(path);
        // O_EXCL makes the fchmod apply only to a file this call created. An existing file is
        // reopened without O_CREAT, and O_NOFOLLOW refuses a link standing at the path.
        unique_fd fd(open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.fd >= 0)
            (void) fchmod(fd.fd, 0644);
        else if (errno == EEXIST)
            fd.reset(open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        // The holds_record check and the append run in the same turn at the file, so no other
        // writer's record can fall between them.
        if (fd.fd < 0 || (!(unless_held && holds_record(fd.fd, r)) && append_record(fd.fd, &r, sizeof(r)) < 0))
            err = errno;
    }
    errno = err;          // the cause, past the section's end
    return err ? -1 : 0;
}

int nukelog_update(const char* nuker, const char* nukee, int multiplier, float amount, const char* dir,
                   const char* reason)
{
    return nukelog_append(nukelog_nuked_record(nuker, nukee, multiplier, amount, dir, reason), 0);
}

void nukelog_edit(const char* dir, const char* unnuker, const char* reason)
{
    char name[sizeof(nukelog_record::dirname)];
    bounded_copy(name, dir, sizeof(name));
    char path[4096];
    nukelog_path(path, sizeof(path));
    priv_section root;
    file_turn turn(path);
    FILE* f = fopen(path, "r+b");
    if (!f)
        return;
    if (fseek(f, 0, SEEK_END) == 0) {
        // Only whole records are counted; a trailing part-record is never read or rewritten.
        long records = ftell(f) / static_cast<long>(sizeof(nukelog_record));
        // Walks from newest to oldest and rewrites each record naming the directory, not just one.
        // For example, three nukees' records for the same directory all take the new unnuker,
        // reason and time.
        for (long i = records - 1; i >= 0; --i) {
            nukelog_record r;
            long at = i * static_cast<long>(sizeof(r));
            if (fseek(f, at, SEEK_SET) != 0 || fread(&r, sizeof(r), 1, f) != 1)
                break;
            // The comparison is bounded by the field size, because a stored name may fill its
            // field without a terminator; name was cut to the same size, so an over-long path
            // matches on its stored prefix.
            if (strncmp(r.dirname, name, sizeof(r.dirname)) != 0)
                continue;
            r.status = NUKELOG_STATUS_UNNUKED;
            // Clearing the field first leaves no tail of the old text behind the new terminator,
            // which holds_record's byte comparison and field_text would otherwise see.
            memset(r.unnuker, 0, sizeof(r.unnuker));
            bounded_copy(r.unnuker, unnuker, sizeof(r.unnuker));
            memset(r.reason, 0, sizeof(r.reason));
            bounded_copy(r.reason, reason, sizeof(r.reason));
            r.time = static_cast<int32_t>(time(nullptr) + zonecorr);
            if (fseek(f, at, SEEK_SET) != 0 || fwrite(&r, sizeof(r), 1, f) != 1)
                break;
            // Each rewritten record is pushed out before the next seek and read.
            fflush(f);
        }
    }
    fclose(f);
}

// The multiplier of the directory's newest record with status nuked, of the
// nukee's records alone unless nukee is null; -1 when there is none.
static int newest_nuked(const char* dir, const char* nukee)
{
    char name[sizeof(nukelog_record::dirname)];
    bounded_copy(name, dir, sizeof(name));
    char who[sizeof(nukelog_record::nukee)] = "";
    if (nukee)
        bounded_copy(who, nukee, sizeof(who));
    char path[4096];
    nukelog_path(path, sizeof(path));
    priv_section root;
    FILE* f = fopen(path, "rb");
    if (!f)
        return -1;
    int multiplier = -1;
    nukelog_record r;
    while (fread(&r, sizeof(r), 1, f) == 1) {
        // Records are read oldest first, so the last match wins. For example, records with
        // multipliers 3 and then 5 give 5.
        if (r.status == NUKELOG_STATUS_NUKED && strncmp(r.dirname, name, sizeof(r.dirname)) == 0 &&
            (!nukee || strncmp(r.nukee, who, sizeof(r.nukee)) == 0))
            multiplier = r.multiplier;
    }
    fclose(f);
    return multiplier;
}

int nukelog_nuked_multiplier(const char* dir)
{
    return newest_nuked(dir, nullptr);
}

int nukelog_nuked_for(const char* dir, const char* nukee)
{
    // A multiplier of 0 still counts as nuked, since only -1 means no record.
    return newest_nuked(dir, nukee) >= 0;
}

int nukelog_has_nuked(const char* dir)
{
    return nukelog_nuked_multiplier(dir) >= 0;
}

// A stored text that may fill its field to the end, terminated.
template <size_t N>
static void field_text(char* out, const char (&text)[N])
{
    size_t n = strnlen(text, N);
    memcpy(out, text, n);
    out[n] = '\0';
}

static void list_status(int code, const char* count, nukelog_status status, const char* body)
{
    cc.count = 1;
    // A count that is not a number or is below 1 becomes 10; for example, "abc" parses to 0 and
    // gives 10.
    long limit = strtol(count, nullptr, 10);
    if (limit < 1)
        limit = 10;

    char path[4096];
    nukelog_path(path, sizeof(path));
    FILE* f = fopen(path, "rb");
    if (!f)
        return;
    long records = 0;
    if (fseek(f, 0, SEEK_END) == 0)
        records = ftell(f) / static_cast<long>(sizeof(nukelog_record));
    // Lists newest first and stops once cc.count passes the limit; cc.count counts only the
    // records of the wanted status.
    for (long i = records - 1; i >= 0 && cc.count <= limit; --i) {
        nukelog_record r;
        if (fseek(f, i * static_cast<long>(sizeof(r)), SEEK_SET) != 0 || fread(&r, sizeof(r), 1, f) != 1)
            break;
        if (r.status != status)
            continue;
        bounded_copy(cc.field[5], hms_format(r.time), sizeof(cc.field[5]));
        field_text(cc.field[4], r.reason);
        field_text(cc.field[3], r.nukee);
        field_text(cc.field[6], r.nuker);
        field_text(cc.field[1], r.dirname);
        const char* slash = strrchr(cc.field[1], '/');
        // Field 0 is the last component of the directory, so "/site/a/Some.Dir" gives "Some.Dir".
        bounded_copy(cc.field[0], slash ? slash + 1 : cc.field[1], sizeof(cc.field[0]));
        // A multiplier of 3 and an amount of 12.5 give " 3x 12.5M".
        snprintf(cc.field[2], sizeof(cc.field[2]), "%2dx%5.1fM", r.multiplier, static_cast<double>(r.amount));
        cookie_line* cursor = nullptr;
        // Every line of the body cookie is formatted again for each record, and anything past 255
        // characters is cut off.
        for (cookie_line* l = getacookie(body, &cursor); l; l = getacookie(body, &cursor)) {
            char out[256];
            cookiefmt(code, l->text, out, sizeof(out), nullptr);
            lreply(code, "%s", out);
        }
        ++cc.count;
    }
    fclose(f);
}

void list_nukes(int code, const char* count)
{
    list_status(code, count, NUKELOG_STATUS_NUKED, "nukes.body");
}

void list_unnukes(int code, const char* count)
{
    list_status(code, count, NUKELOG_STATUS_UNNUKED, "unnukes.body");
}

int sitecmd_nukes(const site_call& call)
{
    show_text(call.code, "nukes.head");
    // With no argument, the ten newest records are listed.
    list_nukes(call.code, call.arg ? call.arg : "10");
    show_text(call.code, "nukes.foot");
    stringreply(call.code, str::done, 0);
    return 0;
}

int sitecmd_unnukes(const site_call& call)
{
    show_text(call.code, "unnukes.head");
    list_unnukes(call.code, call.arg ? call.arg : "10");
    show_text(call.code, "unnukes.foot");
    stringreply(call.code, str::done, 0);
    return 0;
}
