// The dupe file and its in-memory copy, the dupe log and its searches, and
// X-DUPE lines. Writers of the dupe file take their turn at it and the
// whole-file record lock outside tools expect, and check, once they have
// it, that the file is still the one under the name.
#include "files/dupe.h"

#include "accounts/creditmove.h"
#include "accounts/state.h"
#include "base/config.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/patterns.h"
#include "base/privsec.h"
#include "base/reply.h"
#include "base/sitecall.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/timeutil.h"
#include "base/turns.h"
#include "base/unique_fd.h"
#include "files/dirlog.h"
#include "files/privpath.h"
#include "files/recindex.h"
#include "files/state.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

// Records of the in-memory copy, and of each chunk of a backward scan.
constexpr int DF_CACHE_SIZE = 1820;
// A copy younger than this is used even when the file has changed since.
constexpr time_t DF_CACHE_TRUST = 10;
// SITE DUPE shows at most this many lines, whatever -max asks.
constexpr int DUPE_MAX_SHOWN = 1000;
// Longest dupe-log line SITE DUPE reads; the log's own lines are far shorter.
constexpr size_t DUPELOG_LINE_SIZE = 512;

// The newest records of the dupe file: filled by the checks (from the first
// chunk of each file scan), dropped by deletions (cache_time 0 forces a
// reload); they live for the connection.
static dupefile_record* df_cache;
static int df_cache_num_entries;
static time_t cache_time;
// The chunk buffer of the scans, allocated once.
static dupefile_record* df_buffer;

static void dupefile_path(char* out, size_t size)
{
    qv_sprintf(out, size, "%s/logs/dupefile", datapath);
}

static int64_t dupe_time_of(const void* record)
{
    int32_t t;
    memcpy(&t, static_cast<const char*>(record) + offsetof(dupefile_record, timeup), sizeof(t));
    return t;
}

// Names hash without case, so the index serves both "dupe_check" modes.
static const recindex_kind dupe_index_kind = {sizeof(dupefile_record), offsetof(dupefile_record, filename),
                                              DUPE_NAME_SIZE, 1, dupe_time_of, nullptr};

static void dupe_index_path(char* out, size_t size)
{
    char file[4096];
    dupefile_path(file, sizeof(file));
    recindex_path(out, size, file);
}

// Makes the index of the locked dupe file current and marks it for a write;
// data: the file as stated under the lock, or null. 1 when the writer keeps
// it up to date, 0 when it writes without.
static int begin_dupe_index(recindex* ix, int fd, const struct stat* data = nullptr)
{
    char index[4096];
    dupe_index_path(index, sizeof(index));
    return recindex_open_for_update(ix, &dupe_index_kind, index, fd, data) == 0 && recindex_begin(ix) == 0;
}

// The days of the first "dupe_check" entry (0: no dupe records at all) and
// whether names compare without case.
static int dupe_days(int* nocase)
{
    config_entry* cursor = nullptr;
    config_entry* e = getaclentry("dupe_check", &cursor);
    if (!e || !e->args[0])
        return 0;
    if (nocase)
        *nocase = e->args[1] && strcmp(e->args[1], "yes") == 0;
    long days = strtol(e->args[0], nullptr, 10);
    return days > 0 && days < INT_MAX / 86400 ? static_cast<int>(days) : 0;
}

static time_t cutoff_of(int days)
{
    return time(nullptr) + zonecorr - static_cast<time_t>(days) * 86400;
}

// The last component of the path, cut to what a record stores.
static void name_of(const char* path, char* name)
{
    const char* slash = strrchr(path, '/');
    bounded_copy(name, slash ? slash + 1 : path, DUPE_NAME_MAX + 1);
}

static int ignored_type(const char* name)
{
    config_entry* cursor = nullptr;
    for (config_entry* e = getaclentry("ignore_type", &cursor); e; e = getaclentry("ignore_type", &cursor)) {
        for (int i = 0; i < 50 && e->args[i]; ++i) {
            if (match(name, e->args[i]))
                return 1;
        }
    }
    return 0;
}

static dupefile_record* chunk_buffer()
{
    if (!df_buffer)
        df_buffer = static_cast<dupefile_record*>(malloc(DF_CACHE_SIZE * sizeof(dupefile_record)));
    return df_buffer;
}

// --- Locks ---

int lock_dupefile(int fd)
{
    return lock_record_or_pass(fd) < 0 ? -1 : 0;
}

void unlock_dupefile(int fd)
{
    unlock_record(fd);
}

// The dupe file opened for a writer: the site's other daemons are kept out
// by the turn at its name, held for the object's lifetime, and outside tools
// by the record lock. Pruning puts a new file in place under the turn, so
// the file opened is the one the name gives; the look after the lock stays
// for a tool that replaces the file under the record lock alone. fd is
// empty when the file cannot be opened.
namespace {
struct locked_dupefile {
    explicit locked_dupefile(int flags);
    locked_dupefile(const locked_dupefile&) = delete;
    locked_dupefile& operator=(const locked_dupefile&) = delete;

    char path[4096];
    file_turn turn;
    unique_fd fd;
    struct stat held;                // the file as stated once locked
    // The record lock is held: no writer of the site or outside changes the
    // file until fd closes, so it is as held says. Without the lock (passed
    // for a holder that may hold it for ever) a tool may write meanwhile.
    int held_alone = 0;
};
} // namespace

static const char* dupefile_path_of(char* out)
{
    dupefile_path(out, 4096);
    return out;
}

locked_dupefile::locked_dupefile(int flags) : turn(dupefile_path_of(path))
{
    for (;;) {
        fd.reset(::open(path, flags | O_CLOEXEC, 0644));
        if (fd.fd < 0)
            return;
        struct stat named;
        int locked = lock_record_or_pass(fd.fd);
        if (locked < 0 || fstat(fd.fd, &held) < 0) {
            fd.reset();
            return;
        }
        held_alone = locked == 0;
        if (stat(path, &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            return;
        // Replaced while we waited: this one closes and the name is opened anew.
    }
}

// --- Checks ---

static int names_equal(const char* a, const char* b, int nocase)
{
    return nocase ? strcasecmp(a, b) == 0 : strcmp(a, b) == 0;
}

// 1 when the record was made under a "privpath" entry by another user: who
// made it there, and when, are not his to be told, as the record is not
// shown to him in SITE FDUPE.
static int private_to_another(const dupefile_record& r)
{
    return r.private_path && strncmp(r.uploader, uf.name, sizeof(r.uploader)) != 0;
}

static void answer_dupe(const dupefile_record* r, const char* name, const char* path)
{
    if (send_xdupe)
        show_xdupe(path, 553);
    // Still refused: the name is taken, wherever it lies. The name told is
    // the one the user gave.
    if (private_to_another(*r)) {
        stringreply(553, str::file_exists, 0, name);
        return;
    }
    char uploader[DUPE_UPLOADER_SIZE];
    bounded_copy(uploader, r->uploader, sizeof(uploader));
    char age[32];
    bounded_copy(age, hms_format(r->timeup), sizeof(age));
    stringreply(553, str::file_exists, 1, name);
    stringreply(553, str::file_exists_owner_age, 0, uploader, age);
}

// Fills the copy from the newest records of the open file, as stated.
static void dupechk_create_cache(int fd, const struct stat& st)
{
    free(df_cache);
    df_cache_num_entries = 0;
    df_cache = static_cast<dupefile_record*>(malloc(DF_CACHE_SIZE * sizeof(dupefile_record)));
    if (!df_cache)
        return;
    off_t count = st.st_size / static_cast<off_t>(sizeof(dupefile_record));
    off_t first = count > DF_CACHE_SIZE ? count - DF_CACHE_SIZE : 0;
    size_t n = static_cast<size_t>(count - first);
    ssize_t got = n ? pread(fd, df_cache, n * sizeof(dupefile_record), first * static_cast<off_t>(sizeof(dupefile_record)))
                    : 0;
    if (got < 0)
        return;
    df_cache_num_entries = static_cast<int>(static_cast<size_t>(got) / sizeof(dupefile_record));
    cache_time = time(nullptr);
}

// 1 on a hit in a copy still to be trusted (replies sent), else 0; st: the
// file as stated now.
static int dupechk_search_cache(const char* name, time_t cutoff, int nocase, const char* path, const struct stat& st)
{
    time_t now = time(nullptr);
    if (now - cache_time > DF_CACHE_TRUST && st.st_mtime >= cache_time)
        return 0;
    for (int i = df_cache_num_entries - 1; i >= 0; --i) {
        const dupefile_record& r = df_cache[i];
        if (r.timeup == 0)
            continue;
        if (r.timeup < cutoff)
            return 0;
        if (names_equal(r.filename, name, nocase)) {
            answer_dupe(&r, name, path);
            return 1;
        }
    }
    return 0;
}

namespace {
// The dupe file as a check stated it, opened only once a record must be
// read: the copy in memory or the index alone answer most checks.
struct checked_dupefile {
    const char* path;
    struct stat st;
    int fd = -1;                     // open on the file stated, or -1
    unique_fd opened;                // what get() opened

    // The descriptor of the file stated; -1 when it cannot be opened or
    // the name no longer gives it (a prune put another in its place).
    int get()
    {
        if (fd >= 0)
            return fd;
        opened.reset(::open(path, O_RDONLY | O_CLOEXEC));
        struct stat now;
        if (opened.fd >= 0 && (fstat(opened.fd, &now) < 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino))
            opened.reset();
        fd = opened.fd;
        return fd;
    }
};
} // namespace

// The newest live record of the name at or after the cut-off, found through
// the index: 1 (*hit filled), 0 none, -1 when only the scan can answer.
static int search_index(const recindex* ix, checked_dupefile* file, const char* name, time_t cutoff, int nocase,
                        dupefile_record* hit)
{
    std::vector<uint32_t> numbers;
    if (recindex_candidates(ix, name, &numbers) < 0)
        return -1;
    int fd = numbers.empty() ? -1 : file->get();
    if (!numbers.empty() && fd < 0)
        return -1;
    for (uint32_t n : numbers) {
        dupefile_record r;
        if (read_record_at(fd, &r, sizeof(r), static_cast<off_t>(n) * static_cast<off_t>(sizeof(r))) != 1)
            continue;
        if (r.timeup == 0 || r.timeup < cutoff)
            continue;
        char stored[DUPE_NAME_SIZE];
        bounded_copy(stored, r.filename, sizeof(stored));
        if (!names_equal(stored, name, nocase))
            continue;
        // The scan stops at the first record older than the cut-off, so a
        // record out of time order after this one would hide it.
        if (ix->head.disorder_last > static_cast<uint64_t>(n) + 1 && ix->head.disorder_min < cutoff)
            return -1;
        *hit = r;
        return 1;
    }
    return 0;
}

// The check through the index of the dupe file as stated; as search_index.
static int dupechk_indexed(checked_dupefile* file, const char* name, time_t cutoff, int nocase,
                           dupefile_record* hit)
{
    char index[4096];
    dupe_index_path(index, sizeof(index));
    {
        recindex ix;
        if (recindex_open_current(&ix, &dupe_index_kind, index, file->st))
            return search_index(&ix, file, name, cutoff, nocase, hit);
    }
    // Missing or stale: made current under the writers' lock, which root
    // takes, and read there, so no writer is half way through meanwhile.
    priv_section root;
    locked_dupefile held(O_RDWR);
    checked_dupefile locked{held.path, held.held, held.fd.fd, unique_fd()};
    recindex ix;
    if (locked.fd < 0 || recindex_open_for_update(&ix, &dupe_index_kind, index, locked.fd) != 0)
        return -1;
    return search_index(&ix, &locked, name, cutoff, nocase, hit);
}

int dupechk(const char* name, time_t cutoff, int nocase, const char* path)
{
    char file[4096];
    dupefile_path(file, sizeof(file));
    checked_dupefile checked{file, {}, -1, unique_fd()};
    if (!df_cache) {
        checked.opened.reset(::open(file, O_RDONLY | O_CLOEXEC));
        checked.fd = checked.opened.fd;
        if (checked.fd < 0 || fstat(checked.fd, &checked.st) < 0)
            return 0;
        dupechk_create_cache(checked.fd, checked.st);
    } else {
        if (stat(file, &checked.st) != 0)
            return 0;
        if (dupechk_search_cache(name, cutoff, nocase, path, checked.st))
            return 1;
    }

    dupefile_record found;
    int indexed = dupechk_indexed(&checked, name, cutoff, nocase, &found);
    if (indexed == 1)
        answer_dupe(&found, name, path);
    if (indexed >= 0)
        return indexed;

    // The scan reads the file stated, or the one the name gives now.
    unique_fd fd(checked.opened.release());
    if (fd.fd < 0)
        fd.reset(::open(file, O_RDONLY | O_CLOEXEC));
    dupefile_record* chunk = chunk_buffer();
    struct stat st;
    if (fd.fd < 0 || !chunk || fstat(fd.fd, &st) < 0)
        return 0;
    off_t count = st.st_size / static_cast<off_t>(sizeof(dupefile_record));
    int newest = 1;
    while (count > 0) {
        off_t first = count > DF_CACHE_SIZE ? count - DF_CACHE_SIZE : 0;
        size_t n = static_cast<size_t>(count - first);
        if (read_record_at(fd.fd, chunk, n * sizeof(dupefile_record), first * static_cast<off_t>(sizeof(dupefile_record))) != 1)
            break;
        if (newest && df_cache) {
            memcpy(df_cache, chunk, n * sizeof(dupefile_record));
            df_cache_num_entries = static_cast<int>(n);
            cache_time = time(nullptr);
        }
        newest = 0;
        for (size_t i = n; i-- > 0;) {
            const dupefile_record& r = chunk[i];
            if (r.timeup == 0)
                continue;
            if (r.timeup < cutoff)
                return 0;
            if (names_equal(r.filename, name, nocase)) {
                dupefile_record hit = r;
                answer_dupe(&hit, name, path);
                return 1;
            }
        }
        count = first;
    }
    return 0;
}

int check_dupe(const char* path)
{
    int nocase = 0;
    int days = dupe_days(&nocase);
    if (days == 0)
        return 0;
    char name[DUPE_NAME_MAX + 1];
    name_of(path, name);
    if (ignored_type(name))
        return 0;
    // A deletion an ended process left may still hold the name's record.
    settle_credit_moves_left(CREDIT_MOVE_DELETE, nullptr);
    return dupechk(name, cutoff_of(days), nocase, path);
}

// --- Writers ---

// 1 when the open file holds a record that pruning at the cut-off drops (or
// cannot be read through). A file that would be copied whole is left as it
// is: the copy would cost a write of the whole file, and the index, which
// it would put out of date, a rebuild.
static int drops_any(int fd, dupefile_record* chunk, off_t size, time_t cutoff)
{
    off_t count = size / static_cast<off_t>(sizeof(dupefile_record));
    for (off_t first = 0; first < count; first += DF_CACHE_SIZE) {
        size_t n = static_cast<size_t>(count - first < DF_CACHE_SIZE ? count - first : DF_CACHE_SIZE);
        if (read_record_at(fd, chunk, n * sizeof(*chunk), first * static_cast<off_t>(sizeof(*chunk))) != 1)
            return 1;
        for (size_t i = 0; i < n; ++i) {
            if (chunk[i].timeup <= cutoff)
                return 1;
        }
    }
    return size % static_cast<off_t>(sizeof(dupefile_record)) != 0;
}

// A prune copies the file without its lock and then, under the lock, takes
// over what the writers did meanwhile: the records appended it finds past
// the end it copied, and the records rewritten in place (deleted, renamed)
// it learns from the journal "<dupefile>.prune", to which every writer that
// rewrites a record while a prune holds the journal's flock adds the
// record's number. The journal is root's alone: no other account can hold
// its flock and make the writers keep a journal nobody reads.
static void prune_journal_path(char* out, size_t size)
{
    char file[4096];
    dupefile_path(file, sizeof(file));
    qv_sprintf(out, size, "%s.prune", file);
}

// Opened by a writer under the dupe file's lock: the journal when a prune
// is running, else an empty one.
static unique_fd open_prune_journal()
{
    char path[4096 + 8];
    prune_journal_path(path, sizeof(path));
    unique_fd fd(::open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.fd >= 0 && (fstat(fd.fd, &st) < 0 || st.st_uid != 0 || (st.st_mode & 077) != 0))
        fd.reset();
    // A shared flock had while no prune holds its own: none is running.
    if (fd.fd >= 0 && (flock(fd.fd, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK))
        fd.reset();
    return fd;
}

// After the record numbered `number` was rewritten in place while a prune
// runs. A number that cannot be added takes the journal's name away, which
// the prune finds and gives up.
static void journal_rewrite(int journal, uint64_t number)
{
    if (journal < 0 || write_full(journal, &number, sizeof(number)) == 0)
        return;
    char path[4096 + 8];
    prune_journal_path(path, sizeof(path));
    errorlog("could not add to %s: %s", path, strerror(errno));
    (void) unlink(path);   // a failure here leaves the record to the next prune's copy
}

namespace {

// What one prune keeps between its copy and its catch-up. Never a local of a
// function a long jump can cross: the prune runs in a process of its own.
struct dupe_prune {
    time_t cutoff;
    char path[4096];
    char fresh[4096 + 16];
    char fresh_index[4096 + 32];
    unique_fd journal;               // flocked for the prune's whole run
    unique_fd old;                   // the file copied, unlocked while copying
    unique_fd out;                   // the copy
    off_t copied = 0;                // records of the old file the copy has seen
    std::vector<uint32_t> kept;      // their numbers in the old file, ascending
    recindex ix;                     // the copy's index, under fresh_index until the end
    unique_fd replaced_index;        // the one the copy's index replaced, held open
};

} // namespace

// Copies the records after the cut-off of the first `count` records of the
// old file to the end of the copy, noting their numbers. 0, or -1.
static int copy_kept(dupe_prune* p, dupefile_record* chunk, off_t from, off_t count, int index)
{
    for (off_t first = from; first < count; first += DF_CACHE_SIZE) {
        size_t n = static_cast<size_t>(count - first < DF_CACHE_SIZE ? count - first : DF_CACHE_SIZE);
        if (read_record_at(p->old.fd, chunk, n * sizeof(*chunk), first * static_cast<off_t>(sizeof(*chunk))) != 1)
            return -1;
        // The records kept move up within the chunk and go out in one
        // write: a write a record made the copy of a big file cost seconds.
        size_t kept = 0;
        uint64_t at = p->kept.size();
        for (size_t i = 0; i < n; ++i) {
            if (chunk[i].timeup <= p->cutoff)
                continue;
            if (index && recindex_add(&p->ix, at + kept, &chunk[i]) != 0)
                return -1;
            if (kept != i)
                chunk[kept] = chunk[i];
            p->kept.push_back(static_cast<uint32_t>(first + static_cast<off_t>(i)));
            ++kept;
        }
        if (kept && write_record_at(p->out.fd, chunk, kept * sizeof(*chunk),
                                    static_cast<off_t>(at * sizeof(*chunk))) < 0)
            return -1;
    }
    p->copied = count;
    return 0;
}

// The records rewritten in place since the copy, as the journal names them,
// written over their copies. 0, or -1.
static int catch_up_rewrites(dupe_prune* p)
{
    struct stat st;
    if (fstat(p->journal.fd, &st) < 0)
        return -1;
    std::vector<uint64_t> numbers(static_cast<size_t>(st.st_size) / sizeof(uint64_t));
    if (!numbers.empty() && read_record_at(p->journal.fd, numbers.data(), numbers.size() * sizeof(uint64_t), 0) != 1)
        return -1;
    for (uint64_t number : numbers) {
        // Records the copy dropped stay dropped: a writer rewrites only
        // live records after its cut-off, which is no earlier than this one.
        auto it = std::lower_bound(p->kept.begin(), p->kept.end(), number);
        if (number >= static_cast<uint64_t>(p->copied) || it == p->kept.end() || *it != number)
            continue;
        auto at = static_cast<off_t>(it - p->kept.begin()) * static_cast<off_t>(sizeof(dupefile_record));
        dupefile_record now, copy;
        if (read_record_at(p->old.fd, &now, sizeof(now), static_cast<off_t>(number * sizeof(now))) != 1 ||
            read_record_at(p->out.fd, &copy, sizeof(copy), at) != 1)
            return -1;
        if (memcmp(&now, &copy, sizeof(now)) == 0)
            continue;
        // A record deleted meanwhile stays in the copy, deleted: dropping it
        // would move every record after it. The next prune drops it.
        if (write_record_at(p->out.fd, &now, sizeof(now), at) < 0)
            return -1;
        if (strncmp(now.filename, copy.filename, sizeof(now.filename)) != 0 &&
            recindex_add(&p->ix, static_cast<uint64_t>(it - p->kept.begin()), &now) != 0)
            return -1;
    }
    return 0;
}

// Under the dupe file's lock: the writers' work since the copy taken over,
// the old file kept as "<dupefile>.old", and the copy and its index put in
// place. 0, or -1 (nothing put in place).
static int finish_prune(dupe_prune* p, dupefile_record* chunk, int locked_fd)
{
    char journal[4096 + 8];
    prune_journal_path(journal, sizeof(journal));
    struct stat held, old, named;
    // Another prune, or an outside tool, put a file in place meanwhile; or a
    // writer could not add to the journal.
    if (fstat(locked_fd, &held) < 0 || fstat(p->old.fd, &old) < 0 || held.st_dev != old.st_dev ||
        held.st_ino != old.st_ino || stat(journal, &named) < 0 || fstat(p->journal.fd, &held) < 0 ||
        named.st_ino != held.st_ino || named.st_dev != held.st_dev)
        return -1;
    if (recindex_begin(&p->ix) != 0 || catch_up_rewrites(p) != 0 ||
        copy_kept(p, chunk, p->copied, old.st_size / static_cast<off_t>(sizeof(dupefile_record)), 1) != 0)
        return -1;
    // The old file is kept under a link; the copy then takes the name in one
    // step, so the name never goes missing.
    char old_name[4096 + 8];
    qv_sprintf(old_name, sizeof(old_name), "%s.old", p->path);
    (void) link(p->path, old_name);    // best effort: the copy is a courtesy
    if (rename(p->fresh, p->path) < 0)
        return -1;
    // The index follows; until its header is written it shows itself stale,
    // so a reader in between goes to the writers' lock, which is still held.
    // The index replaced is freed when the prune closes it, after the lock.
    char index[4096 + 8];
    dupe_index_path(index, sizeof(index));
    p->replaced_index.reset(::open(index, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (rename(p->fresh_index, index) == 0) {
        bounded_copy(p->ix.path, index, sizeof(p->ix.path));
        (void) recindex_commit(&p->ix, p->out.fd);   // a failure leaves it stale, which readers handle
    } else {
        (void) unlink(p->fresh_index);   // the index in place names the old file: stale
    }
    (void) ftruncate(p->journal.fd, 0);   // best effort: the next prune empties it first
    return 0;
}

void prune_dupefile(time_t cutoff)
{
    dupefile_record* chunk = static_cast<dupefile_record*>(malloc(DF_CACHE_SIZE * sizeof(dupefile_record)));
    if (!chunk)
        return;
    auto p = std::make_unique<dupe_prune>();
    p->cutoff = cutoff;
    dupefile_path(p->path, sizeof(p->path));
    qv_sprintf(p->fresh, sizeof(p->fresh), "%s.%d", p->path, static_cast<int>(getpid()));
    recindex_path(p->fresh_index, sizeof(p->fresh_index), p->fresh);
    char journal[4096 + 8];
    prune_journal_path(journal, sizeof(journal));

    priv_section root;
    // One prune at a time: the journal's flock is its turn.
    p->journal.reset(::open(journal, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat st {};
    if (p->journal.fd >= 0 && fstat(p->journal.fd, &st) == 0 && (st.st_uid != 0 || (st.st_mode & 077) != 0)) {
        errorlog("%s is not root's alone: removed", journal);
        (void) unlink(journal);
        p->journal.reset();
    }
    int ok = p->journal.fd >= 0 && flock(p->journal.fd, LOCK_EX | LOCK_NB) == 0;
    if (ok) {
        // What prunes killed on the way left, each copy as big as the file.
        remove_dead_temporaries(p->path, "");
        remove_dead_temporaries(p->path, ".index");
        remove_dead_temporaries(p->path, ".index.new");
        // The end of the copy and the start of the journal are one moment
        // for the writers.
        locked_dupefile held(O_RDWR);
        ok = held.fd.fd >= 0 && fstat(held.fd.fd, &st) == 0 && ftruncate(p->journal.fd, 0) == 0;
        if (ok)
            p->old.reset(::dup(held.fd.fd));   // unlocked when held ends below
    }
    off_t count = st.st_size / static_cast<off_t>(sizeof(dupefile_record));
    ok = ok && p->old.fd >= 0 && drops_any(p->old.fd, chunk, st.st_size, cutoff);
    if (ok) {
        (void) unlink(p->fresh);
        p->out.reset(::open(p->fresh, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
        ok = p->out.fd >= 0;
    }
    if (ok) {
        (void) fchmod(p->out.fd, st.st_mode & 07777);   // best effort: the umask may have cut it
        ok = copy_kept(p.get(), chunk, 0, count, 0) == 0 &&
             recindex_open_for_update(&p->ix, &dupe_index_kind, p->fresh_index, p->out.fd) == 0;
    }
    if (ok) {
        // The copy and its index go to the disk before the lock: a rename
        // over a file starts the writing of what the renamed one still has
        // in memory (hundreds of megabytes here), and every writer would
        // wait for it. On the disk before it takes the name, it is also
        // what a crash leaves there.
        ok = fdatasync(p->out.fd) == 0 && fdatasync(p->ix.fd.fd) == 0;
    }
    if (ok) {
        // Freeing a file as big as this one takes a while: not under the lock.
        char old_name[4096 + 8];
        qv_sprintf(old_name, sizeof(old_name), "%s.old", p->path);
        (void) unlink(old_name);   // none there is fine
        locked_dupefile held(O_RDWR);
        ok = held.fd.fd >= 0 && finish_prune(p.get(), chunk, held.fd.fd) == 0;
    }
    if (!ok && p->out.fd >= 0) {
        errorlog("could not prune %s: %s", p->path, strerror(errno));
        (void) unlink(p->fresh);
        (void) unlink(p->fresh_index);
    }
    free(chunk);
}

// The prune runs in a process of its own, a grandchild that init takes over:
// neither the client whose record drew it nor the daemon waits for the copy,
// and the daemon has no child to reap.
static void start_prune(time_t cutoff)
{
    // Held until the grandchild has reset every disposition: a signal in
    // between would run the daemon's handlers (logout, online slot) there.
    sigset_t all, old;
    sigfillset(&all);
    (void) sigprocmask(SIG_BLOCK, &all, &old);   // cannot fail with valid sets
    pid_t pid = fork();
    if (pid == 0) {
        if (fork() != 0)
            _exit(0);
        // The control and data connections are the daemon's: held here, a
        // client would wait for the prune to see them closed. Files stay
        // open, among them those whose owners look for a fork themselves.
        // One poll tells the open descriptors from the rest (POLLNVAL), so
        // that only those are looked at, not every number below the limit.
        struct rlimit rl {};
        int limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536 ? static_cast<int>(rl.rlim_cur) : 65536;
        std::vector<pollfd> fds(static_cast<size_t>(limit));
        for (int fd = 0; fd < limit; ++fd)
            fds[static_cast<size_t>(fd)] = {fd, 0, 0};
        int polled = poll(fds.data(), fds.size(), 0) >= 0;
        for (int fd = 0; fd < limit; ++fd) {
            struct stat st;
            if (polled && (fds[static_cast<size_t>(fd)].revents & POLLNVAL))
                continue;
            if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode))
                (void) close(fd);   // closing cannot fail in a way that matters here
        }
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        for (int sig = 1; sig < NSIG; ++sig)
            (void) sigaction(sig, &dfl, nullptr);   // fails only for signals that cannot be caught
        sigset_t none;
        sigemptyset(&none);
        (void) sigprocmask(SIG_SETMASK, &none, nullptr);
        prune_dupefile(cutoff);
        _exit(0);
    }
    (void) sigprocmask(SIG_SETMASK, &old, nullptr);
    if (pid > 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

// Removes the copies of prunes that were killed, as remove_dead_temporaries,
// unless the folder is as a look that found none left it: a prune makes its
// copy there.
static void sweep_prune_copies(const char* file)
{
    static folder_watch prune_copies;
    const char* slash = strrchr(file, '/');
    char folder[4096];
    if (!slash || slash == file || static_cast<size_t>(slash - file) >= sizeof(folder)) {
        remove_dead_temporaries(file, "");
        return;
    }
    bounded_copy(folder, file, static_cast<size_t>(slash - file) + 1);
    if (prune_copies.needs_look(folder))
        prune_copies.looked(sweep_temporaries(file, ""));
}

int add_dupe(const char* path)
{
    char name[DUPE_NAME_MAX + 1];
    name_of(path, name);
    if (ignored_type(name))
        return 0;
    int days = dupe_days(nullptr);
    if (days == 0)
        return 0;

    dupefile_record rec{};
    bounded_copy(rec.filename, name, sizeof(rec.filename));
    rec.timeup = static_cast<int32_t>(time(nullptr) + zonecorr);
    qv_strcpy(rec.uploader, uf.name, sizeof(rec.uploader));
    rec.private_path = privpath_covers(path) ? 1 : 0;
    int written = 0;
    int err = 0;
    {
        priv_section root;
        locked_dupefile held(O_RDWR | O_CREAT);
        err = errno;
        unique_fd& fd = held.fd;
        if (fd.fd >= 0) {
            // A killed prune's copy is as big as the file: it goes with the
            // next record.
            char file[4096];
            dupefile_path(file, sizeof(file));
            sweep_prune_copies(file);
            recindex ix;
            const struct stat* as_held = held.held_alone ? &held.held : nullptr;
            int indexed = begin_dupe_index(&ix, fd.fd, as_held);
            off_t at = as_held ? append_record_sized(fd.fd, &rec, sizeof(rec), as_held->st_size)
                               : append_record(fd.fd, &rec, sizeof(rec));
            err = errno;
            written = at >= 0;
            // A slot not put leaves the index marked stale: no commit.
            if (indexed && (!written || recindex_add(&ix, static_cast<uint64_t>(at) / sizeof(rec), &rec) == 0))
                (void) recindex_commit(&ix, fd.fd);   // a failure leaves it stale, which readers handle
        }
    }
    if (!written) {
        char shown[LOG_TEXT_SIZE];
        errorlog("Cannot add %s to the dupe file: %s", escape_for_log(shown, sizeof(shown), name), strerror(err));
        errno = err;
        return -1;
    }
    if (random() % 5000 < 5)
        start_prune(cutoff_of(days));
    return 1;
}

// The index of the oldest record of the run at or after the cut-off that ends
// the file. Records are in time order, so the history before it is never
// read or matched.
static off_t first_at_or_after(int fd, dupefile_record* chunk, off_t count, time_t cutoff)
{
    while (count > 0) {
        off_t first = count > DF_CACHE_SIZE ? count - DF_CACHE_SIZE : 0;
        size_t n = static_cast<size_t>(count - first);
        if (read_record_at(fd, chunk, n * sizeof(dupefile_record), first * static_cast<off_t>(sizeof(dupefile_record))) != 1)
            return count;
        for (size_t i = n; i-- > 0;) {
            if (chunk[i].timeup != 0 && chunk[i].timeup < cutoff)
                return first + static_cast<off_t>(i) + 1;
        }
        count = first;
    }
    return 0;
}

// Walks the live records at or after the cut-off under the dupe file's lock,
// writing back in place each one that change() altered. The number written.
// With the exact name that change() looks for, the index names the records
// to look at, unless records out of time order leave only the walk to say
// which records it would reach.
template <typename Change>
static int rewrite_records(time_t cutoff, const char* exact, int renames, Change change)
{
    dupefile_record* chunk = chunk_buffer();
    if (!chunk)
        return 0;
    int written = 0;
    {
        priv_section root;
        locked_dupefile held(O_RDWR);
        unique_fd& fd = held.fd;
        unique_fd journal = open_prune_journal();
        const struct stat& st = held.held;
        recindex ix;
        int indexed = 0;
        // The record numbered `number`, as read: written back when changed.
        auto rewrite = [&](dupefile_record& r, uint64_t number) {
            if (r.timeup == 0 || r.timeup < cutoff || !change(r))
                return;
            if (write_record_at(fd.fd, &r, sizeof(r), static_cast<off_t>(number * sizeof(r))) < 0) {
                indexed = 0;   // what the record holds now is not known
                journal_rewrite(journal.fd, number);
                return;
            }
            journal_rewrite(journal.fd, number);
            ++written;
            // A renamed record is found under its new name too; its old
            // slot no longer matches it.
            if (indexed && renames && recindex_add(&ix, number, &r) != 0)
                indexed = 0;
        };
        // Without the lock the file is stated again now, as the walk starts.
        if (fd.fd >= 0 && (held.held_alone || fstat(fd.fd, &held.held) == 0)) {
            indexed = begin_dupe_index(&ix, fd.fd, &st);
            std::vector<uint32_t> numbers;
            if (exact && indexed && !(ix.head.disorder_last != 0 && ix.head.disorder_min < cutoff) &&
                recindex_candidates(&ix, exact, &numbers) == 0) {
                // In the file's order, as the walk meets them.
                std::sort(numbers.begin(), numbers.end());
                for (uint32_t number : numbers) {
                    dupefile_record r;
                    if (read_record_at(fd.fd, &r, sizeof(r), static_cast<off_t>(number) * static_cast<off_t>(sizeof(r))) == 1)
                        rewrite(r, number);
                }
            } else {
                off_t count = st.st_size / static_cast<off_t>(sizeof(dupefile_record));
                off_t from = first_at_or_after(fd.fd, chunk, count, cutoff);
                for (off_t first = from; first < count; first += DF_CACHE_SIZE) {
                    size_t n = static_cast<size_t>(count - first < DF_CACHE_SIZE ? count - first : DF_CACHE_SIZE);
                    off_t base = first * static_cast<off_t>(sizeof(dupefile_record));
                    if (read_record_at(fd.fd, chunk, n * sizeof(dupefile_record), base) != 1)
                        break;
                    for (size_t i = 0; i < n; ++i)
                        rewrite(chunk[i], static_cast<uint64_t>(first) + i);
                }
            }
            if (indexed)
                (void) recindex_commit(&ix, fd.fd);   // a failure leaves it stale, which readers handle
        }
    }
    cache_time = 0;
    return written;
}

// Marks deleted the records from cutoff up to upto with the name, or whose
// names match it as a pattern; the number marked.
static int mark_deleted(const char* name, int as_pattern, time_t cutoff, int verbose,
                        time_t upto = std::numeric_limits<time_t>::max())
{
    return rewrite_records(cutoff, as_pattern ? nullptr : name, 0, [&](dupefile_record& r) {
        if (as_pattern ? !match(r.filename, name) : strcmp(r.filename, name) != 0)
            return false;
        if (r.timeup > upto)
            return false;
        r.timeup = 0;
        if (verbose)
            stringreply(200, str::dupe_removed, 1, r.filename);
        return true;
    });
}

int dupedel(const char* pattern, time_t cutoff, int verbose)
{
    return mark_deleted(pattern, 1, cutoff, verbose);
}

static void undupe(const char* path, int as_pattern, int verbose, time_t upto = std::numeric_limits<time_t>::max())
{
    int days = dupe_days(nullptr);
    if (days == 0)
        return;
    char name[DUPE_NAME_MAX + 1];
    name_of(path, name);
    if (ignored_type(name))
        return;
    int count = mark_deleted(name, as_pattern, cutoff_of(days), verbose, upto);
    if (verbose)
        stringreply(200, str::dupes_removed_count, 1, count);
}

// A file's own name, which may hold "*", "?" or "[": only its records go.
void delete_dupe(const char* path, int verbose)
{
    undupe(path, 0, verbose);
}

void delete_dupe_of(const char* path, time_t when)
{
    undupe(path, 0, 0, when + zonecorr);
}

void rename_dupe(const char* from, const char* to)
{
    int days = dupe_days(nullptr);
    if (days == 0)
        return;
    char old_name[DUPE_NAME_MAX + 1];
    char new_name[DUPE_NAME_MAX + 1];
    name_of(from, old_name);
    name_of(to, new_name);
    if (strcmp(old_name, new_name) == 0 || ignored_type(old_name))
        return;
    // A name that is never recorded keeps no record under it either.
    if (ignored_type(new_name)) {
        delete_dupe(from, 0);
        return;
    }
    // The record keeps its uploader and its time: the upload did not change.
    rewrite_records(cutoff_of(days), old_name, 1, [&](dupefile_record& r) {
        if (strcmp(r.filename, old_name) != 0)
            return false;
        memset(r.filename, 0, sizeof(r.filename));
        memcpy(r.filename, new_name, strlen(new_name));
        return true;
    });
}

// --- X-DUPE lines ---

static const char* const default_xdupe_patterns[] = {"*.zip", "*.[Rr][0-9][0-9]", "*.[Rr][Aa][Rr]",
                                                     "*.[mM][pP][3]"};

int check_xdupe(const char* name)
{
    config_entry* cursor = nullptr;
    config_entry* e = getaclentry("xdupe", &cursor);
    if (!e) {
        for (const char* p : default_xdupe_patterns) {
            if (match(name, p))
                return 1;
        }
        return 0;
    }
    for (int i = 0; e->args[i]; ++i) {
        if (match(name, e->args[i]))
            return 1;
    }
    return 0;
}

constexpr size_t XDUPE_SHORT_LINE = 75;      // modes 1 and 2
constexpr size_t XDUPE_LONG_LINE = 1020;     // mode 4

void show_xdupe(const char* path, int code)
{
    char dir[4096];
    bounded_copy(dir, path, sizeof(dir));
    char* slash = strrchr(dir, '/');
    if (slash == dir)
        dir[1] = '\0';
    else if (slash)
        *slash = '\0';
    else
        qv_strcpy(dir, ".", sizeof(dir));
    DIR* d = opendir(dir);
    if (!d) {
        lreply_always(code, "local system error: opendir()");
        return;
    }

    char line[XDUPE_LONG_LINE + 1] = "X-DUPE:";
    size_t len = strlen(line);
    int names = 0;
    while (struct dirent* ent = readdir(d)) {
        if (!check_xdupe(ent->d_name))
            continue;
        char full[4096 + 256];
        qv_trunc_sprintf(full, sizeof(full), "%s/%s", dir, ent->d_name);
        struct stat st;
        if (stat(full, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
            continue;
        size_t nlen = strlen(ent->d_name);
        switch (send_xdupe) {
        case 1:
            if (len + 1 + nlen <= XDUPE_SHORT_LINE) {
                line[len++] = ' ';
                memcpy(line + len, ent->d_name, nlen + 1);
                len += nlen;
                ++names;
                break;
            }
            if (names)
                lreply_always(code, "%s", line);
            if (sizeof("X-DUPE: ") - 1 + nlen < XDUPE_SHORT_LINE) {
                len = static_cast<size_t>(snprintf(line, sizeof(line), "X-DUPE: %s", ent->d_name));
                names = 1;
            } else {
                // Too long for a line of this mode: sent whole, as mode 3 does,
                // since a cut name would tell the client of a file that is not there.
                lreply_always(code, "X-DUPE: %s", ent->d_name);
                len = static_cast<size_t>(snprintf(line, sizeof(line), "X-DUPE:"));
                names = 0;
            }
            break;
        case 2:
        case 3:
            // Mode 2 bounds the line to 74 characters; a longer name goes out
            // whole for the reason above, which makes it mode 3's line.
            lreply_always(code, "X-DUPE: %s", ent->d_name);
            break;
        case 4:
            if (len + 1 + nlen <= XDUPE_LONG_LINE) {
                line[len++] = ' ';
                memcpy(line + len, ent->d_name, nlen + 1);
                len += nlen;
                ++names;
            }
            break;
        default:
            break;
        }
    }
    closedir(d);
    if ((send_xdupe == 1 || send_xdupe == 4) && names)
        lreply_always(code, "%s", line);
}

// --- The dupe log ---

void dupelog(const char* path)
{
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    time_t now = time(nullptr) + zonecorr;
    struct tm tm;
    localtime_r(&now, &tm);
    char date[16];
    strftime(date, sizeof(date), "%m%d%y", &tm);
    char line[4096 + 16];
    int len = snprintf(line, sizeof(line), "%s %s\n", date, name);
    if (len < 0 || static_cast<size_t>(len) >= sizeof(line))
        return;
    char file[4096];
    qv_sprintf(file, sizeof(file), "%s/logs/dupelog", datapath);
    priv_section root;
    file_turn turn(file);
    unique_fd fd(::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd.fd < 0)
        return;
    if (append_whole(fd.fd, line, static_cast<size_t>(len)) < 0)
        errorlog("could not append to %s: %s", file, strerror(errno));
}

// A date MMDDYY as day + month * 100 + year * 10000 in the right century, or
// -1 when the text is no such date.
static long dupe_date(const char* text)
{
    for (int i = 0; i < 6; ++i) {
        if (!isdigit(static_cast<unsigned char>(text[i])))
            return -1;
    }
    int month = (text[0] - '0') * 10 + (text[1] - '0');
    int day = (text[2] - '0') * 10 + (text[3] - '0');
    int year = (text[4] - '0') * 10 + (text[5] - '0');
    if (month < 1 || month > 12 || day < 1 || day > 31)
        return -1;
    return day + month * 100L + year * 10000L + (year < 51 ? 20000000L : 19000000L);
}

static int all_digits(const char* s)
{
    if (!*s)
        return 0;
    for (; *s; ++s) {
        if (!isdigit(static_cast<unsigned char>(*s)))
            return 0;
    }
    return 1;
}

static void lower_inplace(char* s)
{
    for (; *s; ++s)
        *s = static_cast<char>(tolower(static_cast<unsigned char>(*s)));
}

// The dupe log names a directory by its last component only; the directory
// database holds its whole path. The names of the directories it records
// under paths the user may not see, less the names it also records where he
// may: the dupe-log lines that only a private directory explains.
static std::unordered_set<std::string> private_dir_names()
{
    std::unordered_set<std::string> hidden;
    path_filters filters;
    gather_path_filters(&filters);
    if (filters.nprivpath == 0)
        return hidden;
    char file[4096];
    qv_sprintf(file, sizeof(file), "%s/logs/dirlog", datapath);
    FILE* f = fopen(file, "rb");
    if (!f)
        return hidden;
    std::unordered_set<std::string> shown;
    dirlog_record r;
    while (fread(&r, sizeof(r), 1, f) == 1) {
        char path[DIRLOG_NAME_SIZE + 1];
        memcpy(path, r.dirname, DIRLOG_NAME_SIZE);
        path[DIRLOG_NAME_SIZE] = '\0';
        const char* slash = strrchr(path, '/');
        std::string name = slash ? slash + 1 : path;
        (check_gpath_in(&filters, path) ? shown : hidden).insert(std::move(name));
    }
    fclose(f);
    for (const std::string& n : shown)
        hidden.erase(n);
    return hidden;
}

void sitedupe(int code, const char* arg)
{
    char text[4096];
    bounded_copy(text, arg ? arg : "", sizeof(text));
    lower_inplace(text);

    char* words[2048];
    int nwords = 0;
    char* save = nullptr;
    for (char* w = strtok_r(text, " ", &save); w && nwords < 2048; w = strtok_r(nullptr, " ", &save))
        words[nwords++] = w;
    if (nwords == 0) {
        stringreply(code, str::dupe_no_search_word, 1);
        return;
    }

    int max = 20;
    long from = -1, to = -1;
    char* search[2048];
    int nsearch = 0;
    for (int i = 0; i < nwords; ++i) {
        const char* w = words[i];
        int is_max = strcmp(w, "-max") == 0;
        int is_from = strcmp(w, "-from") == 0;
        int is_to = strcmp(w, "-to") == 0;
        if (!is_max && !is_from && !is_to) {
            search[nsearch++] = words[i];
            continue;
        }
        if (i + 1 >= nwords) {
            stringreply(code, str::dupe_option_needs_value, 1, w);
            return;
        }
        const char* v = words[++i];
        if (is_max) {
            if (!all_digits(v)) {
                stringreply(code, str::dupe_max_not_number, 1);
                return;
            }
            long n = strlen(v) > 9 ? LONG_MAX : strtol(v, nullptr, 10);
            if (n <= 0) {
                stringreply(code, str::dupe_max_too_small, 1);
                return;
            }
            max = n > DUPE_MAX_SHOWN ? DUPE_MAX_SHOWN : static_cast<int>(n);
        } else {
            long date = strlen(v) == 6 ? dupe_date(v) : -1;
            if (date < 0) {
                stringreply(code, str::dupe_option_needs_date, 1, w);
                return;
            }
            (is_from ? from : to) = date;
        }
    }
    if (nsearch == 0) {
        stringreply(code, str::dupe_no_search_word, 1);
        return;
    }

    char file[4096];
    qv_sprintf(file, sizeof(file), "%s/logs/dupelog", datapath);
    FILE* f = fopen(file, "r");
    if (!f) {
        stringreply(code, str::dupelog_open_failed, 1);
        return;
    }
    std::unordered_set<std::string> hidden = private_dir_names();
    // The last `max` matches, oldest first from `next` on.
    auto kept = static_cast<char(*)[DUPELOG_LINE_SIZE]>(malloc(static_cast<size_t>(max) * DUPELOG_LINE_SIZE));
    if (!kept) {
        fclose(f);
        return;
    }
    int next = 0, matched = 0, scanned = 0;
    char line[DUPELOG_LINE_SIZE];
    char lower[DUPELOG_LINE_SIZE];
    while (fgets(line, sizeof(line), f)) {
        size_t len = strlen(line);
        if (len == 0 || line[len - 1] != '\n') {
            // The end of the file without a newline, or a line too long to
            // be the log's own: the rest of it is passed over.
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n') {
            }
            continue;
        }
        if (len < 8)
            continue;
        ++scanned;
        if (!hidden.empty()) {
            std::string name(line + 7, len - 8);
            if (hidden.count(name))
                continue;
        }
        bounded_copy(lower, line, sizeof(lower));
        lower_inplace(lower);
        int hit = 1;
        for (int i = 0; i < nsearch && hit; ++i)
            hit = strstr(lower + 7, search[i]) != nullptr;
        if (!hit)
            continue;
        if (from >= 0 || to >= 0) {
            long date = dupe_date(line);
            if (date < 0 || (from >= 0 && date < from) || (to >= 0 && date > to))
                continue;
        }
        ++matched;
        bounded_copy(kept[next], line, DUPELOG_LINE_SIZE);
        trim_inplace(kept[next]);
        next = (next + 1) % max;
    }
    fclose(f);

    int shown = matched < max ? matched : max;
    int start = matched < max ? 0 : next;
    for (int i = 0; i < shown; ++i)
        lreply(code, "%s", kept[(start + i) % max]);
    free(kept);
    stringreply(code, str::dupe_summary, 1, shown, matched, scanned);
}

void sitefdupe(int code, const char* arg)
{
    char text[4096];
    bounded_copy(text, arg ? arg : "", sizeof(text));
    char* save = nullptr;
    char* first = strtok_r(text, " ", &save);
    if (!first)
        return;
    long max = 20;
    char* search = first;
    if (all_digits(first)) {
        max = strlen(first) > 9 ? LONG_MAX : strtol(first, nullptr, 10);
        search = strtok_r(nullptr, " ", &save);
        if (!search)
            return;
    }
    lower_inplace(search);

    char file[4096];
    dupefile_path(file, sizeof(file));
    unique_fd fd(::open(file, O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0)
        return;
    dupefile_record* chunk = chunk_buffer();
    if (!chunk)
        return;
    // The first matches are sent as they are found: any match means the
    // lines are due, and they come in file order.
    long matched = 0, shown = 0, read = 0;
    off_t at = 0;
    for (;;) {
        ssize_t got = pread(fd.fd, chunk, DF_CACHE_SIZE * sizeof(dupefile_record), at);
        if (got < 0 && errno == EINTR)
            continue;
        size_t n = got > 0 ? static_cast<size_t>(got) / sizeof(dupefile_record) : 0;
        if (n == 0)
            break;
        at += static_cast<off_t>(n * sizeof(dupefile_record));
        for (size_t i = 0; i < n; ++i) {
            const dupefile_record& r = chunk[i];
            ++read;
            if (r.timeup == 0)
                continue;
            // A name made in a private path is not told to others.
            if (private_to_another(r))
                continue;
            char name[DUPE_NAME_SIZE];
            bounded_copy(name, r.filename, sizeof(name));
            char lname[DUPE_NAME_SIZE];
            bounded_copy(lname, name, sizeof(lname));
            lower_inplace(lname);
            if (!strstr(lname, search))
                continue;
            ++matched;
            if (shown < max) {
                time_t when = r.timeup;
                struct tm tm;
                localtime_r(&when, &tm);
                char date[16];
                strftime(date, sizeof(date), "%m%d%y", &tm);
                lreply(code, "%s %s", date, name);
                ++shown;
            }
        }
    }
    if (matched)
        stringreply(code, str::dupe_summary, 1, static_cast<int>(shown), static_cast<int>(matched > INT_MAX ? INT_MAX : matched),
                    static_cast<int>(read > INT_MAX ? INT_MAX : read));
}

// --- SITE commands ---

int set_xdupemode(const site_call& call)
{
    long mode = strtol(call.arg, nullptr, 10);
    if (mode == 0) {
        send_xdupe = 0;
        stringreply(call.code, str::xdupe_turned_off, 0);
        return 0;
    }
    if (mode > 4 || mode < 0)
        mode = 3;
    send_xdupe = static_cast<int>(mode);
    stringreply(call.code, str::xdupe_mode_set, 0, send_xdupe);
    return 0;
}

int get_xdupemode(const site_call& call)
{
    if (send_xdupe)
        stringreply(call.code, str::xdupe_mode_shown, 0, send_xdupe);
    else
        stringreply(call.code, str::xdupe_off_shown, 0);
    return 0;
}

int sitecmd_dupe(const site_call& call)
{
    sitedupe(call.code, call.arg);
    stringreply(call.code, str::done, 0);
    return 0;
}

int sitecmd_fdupe(const site_call& call)
{
    sitefdupe(call.code, call.arg);
    stringreply(call.code, str::done, 0);
    return 0;
}

int sitecmd_undupe(const site_call& call)
{
    // The operator's argument is a pattern: "a.*" takes every part of a.
    undupe(call.arg, 1, 1);
    stringreply(call.code, str::done, 0);
    return 0;
}

int sitecmd_predupe(const site_call& call)
{
    if (add_dupe(call.arg) == 1) {
        stringreply(call.code, str::done, 0);
        return 0;
    }
    stringreply(call.code, str::predupe_failed, 0, call.arg);
    return 0;
}
