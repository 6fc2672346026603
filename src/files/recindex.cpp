// Hash indexes of record files. Open addressing with linear probing over a
// power-of-two table kept at most three quarters full; a record gets a slot
// under each name it comes to hold, and a look-up gathers every slot on the
// name's probe run whose tag matches. Writers put slots before the header, and
// rebuilds go to "<index>.new" renamed over the index, so a process killed
// at any point leaves an index that is either right or found stale.
#include "files/recindex.h"

#include "base/fileio.h"
#include "base/log.h"
#include "base/strutil.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

constexpr uint64_t MIN_SLOTS = 1024;
// Record numbers are stored as 1 + the number in 32 bits.
constexpr uint64_t MAX_RECORDS = UINT32_MAX - 1;
constexpr uint64_t MAX_SLOTS = uint64_t{1} << 32;
// Slots read at once along a probe run; runs are short at the loads kept.
constexpr size_t PROBE_RUN = 32;
// Records read at once by a rebuild.
constexpr size_t REBUILD_CHUNK = 2048;

void recindex_path(char* out, size_t size, const char* data_path)
{
    qv_sprintf(out, size, "%s.index", data_path);
}

// The most slots in use before the table grows: linear probing stays short
// up to three quarters full.
static uint64_t max_used(uint64_t slots)
{
    return slots / 4 * 3;
}

static uint64_t name_hash(const recindex_kind* kind, const char* name, size_t len)
{
    uint64_t h = 14695981039346656037ULL;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (kind->fold && c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c - 'A' + 'a');
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

static uint64_t record_hash(const recindex_kind* kind, const void* record)
{
    const char* name = static_cast<const char*>(record) + kind->name_offset;
    return name_hash(kind, name, strnlen(name, kind->name_size));
}

static uint64_t header_checksum(const recindex_header& h)
{
    return fnv1a_64(&h, offsetof(recindex_header, checksum));
}

static int64_t ns_of(const struct timespec& t)
{
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

static off_t slot_offset(uint64_t i)
{
    return static_cast<off_t>(sizeof(recindex_header) + i * sizeof(recindex_slot));
}

// The header is whole, of this kind, and its table fits the file.
static int header_whole(const recindex_header& h, const recindex_kind* kind, off_t file_size)
{
    return memcmp(h.magic, RECINDEX_MAGIC, sizeof(h.magic)) == 0 && h.version == RECINDEX_VERSION &&
           h.record_size == kind->record_size && h.name_offset == kind->name_offset &&
           h.name_size == kind->name_size && h.fold == kind->fold && h.slots >= MIN_SLOTS &&
           h.slots <= MAX_SLOTS && (h.slots & (h.slots - 1)) == 0 && h.used <= max_used(h.slots) &&
           h.records <= MAX_RECORDS && file_size >= slot_offset(h.slots) && h.checksum == header_checksum(h);
}

static int header_current(const recindex_header& h, const struct stat& data)
{
    return h.data_dev == static_cast<uint64_t>(data.st_dev) && h.data_ino == static_cast<uint64_t>(data.st_ino) &&
           h.data_size == static_cast<int64_t>(data.st_size) && h.data_mtime_ns == ns_of(data.st_mtim) &&
           h.data_ctime_ns == ns_of(data.st_ctim) &&
           h.records == static_cast<uint64_t>(data.st_size) / h.record_size;
}

static void note_data_state(recindex_header* h, const struct stat& data)
{
    h->data_dev = static_cast<uint64_t>(data.st_dev);
    h->data_ino = static_cast<uint64_t>(data.st_ino);
    h->data_size = static_cast<int64_t>(data.st_size);
    h->data_mtime_ns = ns_of(data.st_mtim);
    h->data_ctime_ns = ns_of(data.st_ctim);
    h->checksum = header_checksum(*h);
}

// Reads and checks the header of the open index. 1 whole, 0 not.
static int read_header(recindex* ix)
{
    struct stat st;
    if (fstat(ix->fd.fd, &st) < 0 || !S_ISREG(st.st_mode))
        return 0;
    if (read_record_at(ix->fd.fd, &ix->head, sizeof(ix->head), 0) != 1)
        return 0;
    return header_whole(ix->head, ix->kind, st.st_size);
}

// The time order of the records as one more is seen.
static void note_time(recindex_header* h, const recindex_kind* kind, uint64_t number, const void* record)
{
    if (!kind->time_of)
        return;
    int64_t t = kind->time_of(record);
    if (t == 0)
        return;
    if (t < h->time_max) {
        h->disorder_last = number + 1;
        if (h->disorder_min == 0 || t < h->disorder_min)
            h->disorder_min = t;
    } else {
        h->time_max = t;
    }
}

int recindex_open_current(recindex* ix, const recindex_kind* kind, const char* path, const struct stat& data)
{
    ix->kind = kind;
    bounded_copy(ix->path, path, sizeof(ix->path));
    ix->fd.reset(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (ix->fd.fd < 0)
        return 0;
    return read_header(ix) && header_current(ix->head, data);
}

// Visits the slots of the probe run of the hash in order, reading
// PROBE_RUN of them at once, each at most once: a table filled by hand may
// have no empty slot. visit(slot, slot's number) returns true to stop
// there. 0 when it stopped; -1 when the slots could not be read, or all
// were visited.
template <typename Visit>
static int probe(const recindex* ix, uint64_t h, Visit visit)
{
    uint64_t mask = ix->head.slots - 1;
    uint64_t at = h & mask;
    recindex_slot run[PROBE_RUN];
    for (uint64_t seen = 0; seen < ix->head.slots;) {
        uint64_t n = std::min<uint64_t>({PROBE_RUN, ix->head.slots - at, ix->head.slots - seen});
        if (read_record_at(ix->fd.fd, run, n * sizeof(recindex_slot), slot_offset(at)) != 1)
            return -1;
        for (uint64_t i = 0; i < n; ++i)
            if (visit(run[i], at + i))
                return 0;
        seen += n;
        at = (at + n) & mask;
    }
    return -1;
}

int recindex_candidates(const recindex* ix, const char* name, std::vector<uint32_t>* out)
{
    out->clear();
    uint64_t h = name_hash(ix->kind, name, strlen(name));
    auto tag = static_cast<uint32_t>(h >> 32);
    int rc = probe(ix, h, [&](const recindex_slot& slot, uint64_t) {
        if (slot.record == 0)
            return true;
        // A slot beyond the records the header covers was put by a writer
        // still at work, or is junk: the record is not counted.
        if (slot.tag == tag && slot.record <= ix->head.records)
            out->push_back(slot.record - 1);
        return false;
    });
    if (rc != 0)
        return -1;
    std::sort(out->begin(), out->end(), [](uint32_t a, uint32_t b) { return a > b; });
    out->erase(std::unique(out->begin(), out->end()), out->end());
    return 0;
}

// Puts a slot in the table in memory; the table is never full here.
static void put_slot(recindex_slot* table, uint64_t slots, uint64_t h, uint64_t number)
{
    uint64_t mask = slots - 1;
    uint64_t at = h & mask;
    while (table[at].record != 0)
        at = (at + 1) & mask;
    table[at].record = static_cast<uint32_t>(number + 1);
    table[at].tag = static_cast<uint32_t>(h >> 32);
}

// Writes a new index of the data file to "<index>.new" and renames it over
// the index, which ix then holds open. 0, -1, or RECINDEX_DAMAGED.
static int rebuild(recindex* ix, int data_fd)
{
    const recindex_kind* kind = ix->kind;
    struct stat data;
    if (fstat(data_fd, &data) < 0)
        return -1;
    uint64_t count = static_cast<uint64_t>(data.st_size) / kind->record_size;
    if (count > MAX_RECORDS)
        return -1;
    // At most half full after the rebuild: appends then make the file half
    // as big again at least before the next one.
    uint64_t slots = MIN_SLOTS;
    while (slots < 2 * (count + 1) && slots < MAX_SLOTS)
        slots *= 2;
    // Mapped afresh, so zero, and in huge pages where the system gives them:
    // a page fault a 4 KiB page would cost more than filling the table.
    size_t table_size = slots * sizeof(recindex_slot);
    void* mapped = mmap(nullptr, table_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    auto* table = mapped == MAP_FAILED ? nullptr : static_cast<recindex_slot*>(mapped);
    if (table)
        (void) madvise(table, table_size, MADV_HUGEPAGE);   // only advice: none given is fine
    auto* chunk = static_cast<char*>(malloc(REBUILD_CHUNK * kind->record_size));
    auto* hashes = static_cast<uint64_t*>(malloc(REBUILD_CHUNK * sizeof(uint64_t)));
    recindex_header h{};
    memcpy(h.magic, RECINDEX_MAGIC, sizeof(h.magic));
    h.version = RECINDEX_VERSION;
    h.record_size = kind->record_size;
    h.name_offset = kind->name_offset;
    h.name_size = kind->name_size;
    h.fold = kind->fold;
    h.slots = slots;
    h.time_max = INT64_MIN;
    int result = table && chunk && hashes ? 0 : -1;
    for (uint64_t first = 0; result == 0 && first < count; first += REBUILD_CHUNK) {
        uint64_t n = std::min<uint64_t>(REBUILD_CHUNK, count - first);
        if (read_record_at(data_fd, chunk, n * kind->record_size,
                           static_cast<off_t>(first * kind->record_size)) != 1) {
            result = -1;
            break;
        }
        // The hashes of the chunk first, each home slot asked of memory
        // ahead of its insert: the table is far bigger than the caches, and
        // one miss at a time would make the misses the whole cost.
        for (uint64_t i = 0; i < n; ++i) {
            const char* r = chunk + i * kind->record_size;
            if (kind->damaged && kind->damaged(r)) {
                result = RECINDEX_DAMAGED;
                break;
            }
            hashes[i] = record_hash(kind, r);
            __builtin_prefetch(&table[hashes[i] & (slots - 1)], 1);
        }
        for (uint64_t i = 0; result == 0 && i < n; ++i) {
            put_slot(table, slots, hashes[i], first + i);
            note_time(&h, kind, first + i, chunk + i * kind->record_size);
        }
    }
    free(chunk);
    free(hashes);
    h.used = count;
    h.records = count;
    note_data_state(&h, data);

    char fresh[4096 + 8];
    qv_sprintf(fresh, sizeof(fresh), "%s.new", ix->path);
    if (result == 0) {
        // Rebuilds are one at a time under the data file's lock, so one
        // name serves, and a killed rebuild's leftover is overwritten.
        // The index tells what the data file holds: whoever may read the
        // one may read the other, and no one else.
        mode_t mode = data.st_mode & 0666;
        unique_fd out(::open(fresh, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
        int ok = out.fd >= 0;
        if (ok) {
            (void) fchown(out.fd, data.st_uid, data.st_gid);   // best effort: root writes both
            (void) fchmod(out.fd, mode);                       // best effort: the umask may have cut it
        }
        ok = ok && write_record_at(out.fd, &h, sizeof(h), 0) == 0 &&
             write_record_at(out.fd, table, slots * sizeof(recindex_slot), slot_offset(0)) == 0 &&
             rename(fresh, ix->path) == 0;
        if (!ok) {
            errorlog("could not write the index %s: %s", fresh, strerror(errno));
            (void) unlink(fresh);   // none there is fine
            result = -1;
        } else {
            out.reset();
            ix->fd.reset(::open(ix->path, O_RDWR | O_CLOEXEC | O_NOFOLLOW));
            ix->head = h;
            if (ix->fd.fd < 0)
                result = -1;
        }
    }
    if (table)
        (void) munmap(table, table_size);
    return result;
}

int recindex_open_for_update(recindex* ix, const recindex_kind* kind, const char* path, int data_fd,
                             const struct stat* data)
{
    ix->kind = kind;
    ix->grow = 0;
    bounded_copy(ix->path, path, sizeof(ix->path));
    struct stat stated;
    if (!data) {
        if (fstat(data_fd, &stated) < 0)
            return -1;
        data = &stated;
    }
    ix->fd.reset(::open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (ix->fd.fd >= 0 && read_header(ix) && header_current(ix->head, *data))
        return 0;
    int rebuilt = rebuild(ix, data_fd);
    // An index that could be neither trusted nor rebuilt goes, so that no
    // later write can leave it looking current.
    if (rebuilt < 0 && unlink(path) < 0 && errno != ENOENT)
        errorlog("could not remove the stale index %s: %s", path, strerror(errno));
    return rebuilt;
}

int recindex_begin(recindex* ix)
{
    // A checksum that cannot match: a writer killed from here until its
    // commit leaves an index every later user finds stale, even when its
    // write left the data file's size and times as they were.
    uint64_t none = ~ix->head.checksum;
    if (write_record_at(ix->fd.fd, &none, sizeof(none), offsetof(recindex_header, checksum)) == 0)
        return 0;
    if (unlink(ix->path) < 0 && errno != ENOENT)
        errorlog("could not remove the index %s: %s", ix->path, strerror(errno));
    return -1;
}

int recindex_add(recindex* ix, uint64_t number, const void* record)
{
    if (ix->grow)
        return 0;
    if (number > ix->head.records || number >= MAX_RECORDS)
        return -1;
    if (ix->head.used + 1 > max_used(ix->head.slots)) {
        ix->grow = 1;
        return 0;
    }
    uint64_t h = record_hash(ix->kind, record);
    int written = 0;
    int rc = probe(ix, h, [&](const recindex_slot& slot, uint64_t at) {
        if (slot.record != 0)
            return false;
        recindex_slot s{static_cast<uint32_t>(number + 1), static_cast<uint32_t>(h >> 32)};
        written = write_record_at(ix->fd.fd, &s, sizeof(s), slot_offset(at)) == 0;
        return true;
    });
    if (rc != 0 || !written)
        return -1;
    ++ix->head.used;
    if (number == ix->head.records) {
        ++ix->head.records;
        note_time(&ix->head, ix->kind, number, record);
    }
    return 0;
}

int recindex_commit(recindex* ix, int data_fd)
{
    if (ix->grow)
        return rebuild(ix, data_fd) == 0 ? 0 : -1;
    struct stat data;
    if (fstat(data_fd, &data) < 0)
        return -1;
    note_data_state(&ix->head, data);
    // The header goes last and in one write: until it lands, the header
    // still names the file as it was, which a reader finds stale.
    if (!header_current(ix->head, data) || write_record_at(ix->fd.fd, &ix->head, sizeof(ix->head), 0) < 0)
        return -1;
    return 0;
}
