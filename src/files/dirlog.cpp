// The directory database, the shared cache of its record offsets, and the
// bot script that announces new and deleted directories. Every change runs
// as root under the site lock; the bot script runs after both are left.
#include "files/dirlog.h"

#include "accounts/acl.h"
#include "base/ending.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/popen.h"
#include "base/privsec.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/unique_fd.h"
#include "core/online.h"
#include "core/state.h"
#include "files/recindex.h"
#include "files/state.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

static void dirlog_file_path(char* out, size_t size)
{
    qv_sprintf(out, size, "%s/logs/dirlog", datapath);
}

static int dirlog_damaged(const void* record)
{
    dirlog_record r;
    memcpy(&r, record, sizeof(r));
    return check_dirlog_struct(&r);
}

// Paths compare exactly; the records carry no time order to watch.
static const recindex_kind dirlog_index_kind = {sizeof(dirlog_record), offsetof(dirlog_record, dirname),
                                                DIRLOG_NAME_SIZE, 0, nullptr, dirlog_damaged};

// Opens the index of the open dirlog for update, rebuilding it when stale;
// as recindex_open_for_update. The caller holds the site lock, as root.
static int open_dirlog_index(recindex* ix, int fd)
{
    char file[4096];
    dirlog_file_path(file, sizeof(file));
    char index[4096 + 8];
    recindex_path(index, sizeof(index), file);
    return recindex_open_for_update(ix, &dirlog_index_kind, index, fd);
}

// The low 32 bits of the file's size, or -1 (logged with the caller's text).
static int32_t dirlog_filesize(const char* failure_line)
{
    char path[4096];
    dirlog_file_path(path, sizeof(path));
    struct stat st;
    if (stat(path, &st) != 0) {
        errorlog(failure_line, path, errno);
        return -1;
    }
    // Only the low 32 bits are kept: the word is compared, never used as a size.
    return static_cast<int32_t>(st.st_size);
}

static void update_dirlog_filesize()
{
    char path[4096];
    dirlog_file_path(path, sizeof(path));
    struct stat st;
    *last_dirlog_filesize = stat(path, &st) == 0 ? static_cast<int32_t>(st.st_size) : -1;
}

static void empty_dirlog_cache()
{
    for (int i = 0; i < DIRLOG_CACHE_ENTRIES; ++i) {
        dirlog_cache_entry& e = shm_dirlog_cache[i];
        e.path[0] = '\0';
        e.filepos = -1;
        e.state = DIRLOG_CACHE_FREE;
    }
}

// Empties every entry and remembers the file's current size; for a segment
// this process has just created.
static void init_dirlog_cache()
{
    empty_dirlog_cache();
    update_dirlog_filesize();
}

static int dirlog_shmid = -1;

void attach_dirlog_cache()
{
    int key = read_ipc_key("ipc_key_dirlog", online_ipc_key + 1, 1);
    int created = 0;
    site_lock held;
    void* cache = attach_site_segment(key, DIRLOG_CACHE_SIZE, &dirlog_shmid, &created);
    shm_dirlog_cache = static_cast<dirlog_cache_entry*>(cache);
    last_dirlog_filesize = reinterpret_cast<int32_t*>(shm_dirlog_cache + DIRLOG_CACHE_ENTRIES);
    if (created)
        init_dirlog_cache();
}

// --- The shared cache ---

void get_dirlog_cache()
{
    qv_assert(is_qorvex_locked());
    int32_t size = dirlog_filesize("dirlog file could not be stated (dirlogpath) %s (errno) %d");
    if (size != *last_dirlog_filesize) {
        errorlog("external utility modified dirlog, remembered filesize %d is not actual %d, "
                 "this is not an error, cleaning cache...",
                 *last_dirlog_filesize, size);
        empty_dirlog_cache();
        // The cache now fits the file as it is: a use that leaves the size
        // as it found it need not store it again at its end.
        *last_dirlog_filesize = size;
    }
}

void return_dirlog_cache()
{
    *last_dirlog_filesize =
        dirlog_filesize("in return_dirlog_cache dirlog file could not be stated (dirlogpath) %s (errno) %d");
}

static int used_entries(const dirlog_cache_entry* cache)
{
    int n = 0;
    while (n < DIRLOG_CACHE_ENTRIES && cache[n].state != DIRLOG_CACHE_FREE)
        ++n;
    return n;
}

int32_t search_cache_for_dir(dirlog_cache_entry* cache, const char* path, int* index)
{
    int used = used_entries(cache);
    for (int i = 0; i < used; ++i) {
        if (strcmp(cache[i].path, path) != 0)
            continue;
        if (i > 0) {
            dirlog_cache_entry hit = cache[i];
            memmove(cache + 1, cache, static_cast<size_t>(i) * sizeof(*cache));
            cache[0] = hit;
        }
        *index = 0;
        return cache[0].state == DIRLOG_CACHE_PRESENT ? cache[0].filepos : -1;
    }
    *index = -1;
    return -1;
}

void add_dir_to_cache(dirlog_cache_entry* cache, const char* path, int32_t offset)
{
    int used = used_entries(cache);
    dirlog_cache_entry* e = cache + used;
    if (used == DIRLOG_CACHE_ENTRIES) {
        memmove(cache + 1, cache, (DIRLOG_CACHE_ENTRIES - 1) * sizeof(*cache));
        e = cache;
    }
    bounded_copy(e->path, path, sizeof(e->path));
    e->filepos = offset;
    e->state = offset == -1 ? DIRLOG_CACHE_ABSENT : DIRLOG_CACHE_PRESENT;
}

void remove_dir_from_cache(dirlog_cache_entry* cache, const char* path)
{
    int index;
    (void) search_cache_for_dir(cache, path, &index);   // brings the entry to 0
    if (index < 0) {
        errorlog("nothing to remove");
        return;
    }
    int used = used_entries(cache);
    memmove(cache, cache + 1, static_cast<size_t>(used - 1) * sizeof(*cache));
    dirlog_cache_entry& last = cache[used - 1];
    last.path[0] = '\0';
    last.filepos = -1;
    last.state = DIRLOG_CACHE_FREE;
}

// The path's entry, made or replaced, with the offset; offsets beyond what the
// entry can hold are not cached, and the path is then looked up by a scan.
static void set_cache_entry(const char* path, off_t offset)
{
    int index;
    (void) search_cache_for_dir(shm_dirlog_cache, path, &index);
    if (index == 0)
        remove_dir_from_cache(shm_dirlog_cache, path);
    if (offset <= INT32_MAX)
        add_dir_to_cache(shm_dirlog_cache, path, static_cast<int32_t>(offset));
}

// --- The database ---

int check_dirlog_struct(const dirlog_record* r)
{
    return r->status > DIRLOG_STATUS_DELETED || memchr(r->dirname, '\0', sizeof(r->dirname)) == nullptr;
}

// Saves the whole damaged file under a name no earlier copy holds, then puts
// a file of its good records in its place. When no copy can be saved the
// file is left as it is.
static void set_aside_damaged(int fd, const char* path)
{
    errorlog("your dirlog seems to be damaged, moving to .damaged and creating new one !!!");
    empty_dirlog_cache();

    char saved[4096 + 16];
    int linked = -1;
    for (int n = 0; n < 1000 && linked < 0; ++n) {
        if (n == 0)
            qv_sprintf(saved, sizeof(saved), "%s.damaged", path);
        else
            qv_sprintf(saved, sizeof(saved), "%s.damaged.%d", path, n);
        linked = link(path, saved);
        if (linked < 0 && errno != EEXIST)
            break;
    }
    if (linked < 0) {
        errorlog("could not keep a copy of the damaged dirlog %s: %s", path, strerror(errno));
        return;
    }

    struct stat st;
    if (fstat(fd, &st) < 0)
        return;
    char fresh[4096 + 16];
    qv_sprintf(fresh, sizeof(fresh), "%s.%d", path, static_cast<int>(getpid()));
    remove_dead_temporaries(path, "");
    (void) unlink(fresh);   // an earlier process's of this id
    unique_fd out(::open(fresh, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (out.fd < 0) {
        errorlog("could not create %s: %s", fresh, strerror(errno));
        return;
    }
    (void) fchown(out.fd, st.st_uid, st.st_gid);   // best effort: root made it, root owns it
    (void) fchmod(out.fd, st.st_mode & 07777);
    off_t count = st.st_size / static_cast<off_t>(sizeof(dirlog_record));
    int ok = 1;
    for (off_t i = 0; i < count && ok; ++i) {
        dirlog_record r;
        if (read_record_at(fd, &r, sizeof(r), i * static_cast<off_t>(sizeof(r))) != 1)
            break;
        if (!check_dirlog_struct(&r))
            ok = append_record(out.fd, &r, sizeof(r)) >= 0;
    }
    out.reset();
    if (!ok || rename(fresh, path) < 0) {
        errorlog("could not replace the damaged dirlog %s: %s", path, strerror(errno));
        (void) unlink(fresh);   // the damaged file stays in use; its copy is kept
    }
}

namespace {

constexpr int INDEX_UNTRIED = 0;
constexpr int INDEX_OPEN = 1;          // open and current
constexpr int INDEX_NONE = -1;         // cannot be had
constexpr int INDEX_DAMAGED = -2;      // a rebuild found the file damaged

// The dirlog and its index as one change under the site lock uses them: the
// file is opened once for every record the change looks up and writes, and
// the index is marked once before the first write and committed once after
// the last, so that a kill anywhere between leaves it found stale.
struct dirlog_use {
    dirlog_use() = default;
    dirlog_use(const dirlog_use&) = delete;
    dirlog_use& operator=(const dirlog_use&) = delete;
    ~dirlog_use() { finish(); }

    // Looks the path (cut to DIRLOG_NAME_MAX) up once the caller has checked
    // the cache against the file (get_dirlog_cache): 1 with r and *where
    // filled, 0 when there is no record or no file.
    int find(dirlog_record* r, const char* path, off_t* where);
    // Writes the record in place at `at`, which holds a path it had not held
    // before when named is 1. 0, or -1 with errno set.
    int write(const dirlog_record& r, off_t at, int named);
    // Appends the record to the file, made when missing: where, or -1 with
    // errno set.
    off_t append(const dirlog_record& r);
    // The index takes the writes made; the file and the index are closed.
    void finish();
    // After a find without writes: the file, positioned at `at`, for the
    // caller to close; -1.
    int release_at(off_t at);

  private:
    int open_file(int create = 0);
    int open_index();
    int damaged();
    void close_all();
    void begin();
    void written(const dirlog_record& r, off_t at, int named);

    unique_fd fd;                    // the file, open for reading and writing
    int opened = 0;                  // 1 open; -1 when it could not be
    recindex ix;
    int index = INDEX_UNTRIED;
    int begun = 0;                   // 1 marked for writes; -1 written without it
    int committable = 1;             // 0 once a write or a slot failed
};

} // namespace

int dirlog_use::open_file(int create)
{
    if (opened == 0 || (opened < 0 && create)) {
        char file[4096];
        dirlog_file_path(file, sizeof(file));
        fd.reset(::open(file, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644));
        opened = fd.fd >= 0 ? 1 : -1;
    }
    return opened == 1 ? 0 : -1;
}

int dirlog_use::open_index()
{
    if (index == INDEX_UNTRIED) {
        int got = open_dirlog_index(&ix, fd.fd);
        index = got == 0 ? INDEX_OPEN : got == RECINDEX_DAMAGED ? INDEX_DAMAGED : INDEX_NONE;
    }
    return index;
}

// The file was found damaged: it is set aside and another takes its name, so
// what this use holds open is no longer the dirlog; the next look opens the
// new one. Always 0, for find to return.
int dirlog_use::damaged()
{
    char file[4096];
    dirlog_file_path(file, sizeof(file));
    set_aside_damaged(fd.fd, file);
    // The index was made or marked for the file set aside: the new file has
    // another identity, so it is found stale and rebuilt.
    close_all();
    return_dirlog_cache();
    return 0;
}

int dirlog_use::find(dirlog_record* r, const char* path, off_t* where)
{
    char name[DIRLOG_NAME_SIZE];
    bounded_copy(name, path, sizeof(name));
    int slot;
    int32_t cached = search_cache_for_dir(shm_dirlog_cache, name, &slot);
    // A path the cache knows to have no record needs no look at the file:
    // the file still has the size the cache was made for.
    if (slot == 0 && cached < 0 && shm_dirlog_cache[0].state == DIRLOG_CACHE_ABSENT)
        return 0;
    if (open_file() < 0)
        return 0;

    if (slot == 0 && cached >= 0) {
        int got = read_record_at(fd.fd, r, sizeof(*r), cached);
        if (got == 1 && check_dirlog_struct(r))
            return damaged();
        if (got == 1 && strcmp(r->dirname, name) == 0) {
            *where = cached;
            return 1;
        }
        remove_dir_from_cache(shm_dirlog_cache, name);
    } else if (slot == 0) {
        errorlog("something was wrong with cache, the dir was found was status wasnt -1 for %s", name);
        remove_dir_from_cache(shm_dirlog_cache, name);
        return 0;
    }

    // The index names the records that may hold the path; each is read and
    // checked, the newest first. The scan below serves when the index
    // cannot be had.
    int indexed = open_index();
    if (indexed == INDEX_DAMAGED)
        return damaged();
    std::vector<uint32_t> numbers;
    if (indexed == INDEX_OPEN && recindex_candidates(&ix, name, &numbers) == 0) {
        for (uint32_t n : numbers) {
            off_t at = static_cast<off_t>(n) * static_cast<off_t>(sizeof(dirlog_record));
            if (read_record_at(fd.fd, r, sizeof(*r), at) != 1)
                continue;
            if (check_dirlog_struct(r))
                return damaged();
            if (strcmp(r->dirname, name) == 0) {
                *where = at;
                set_cache_entry(name, at);
                return 1;
            }
        }
        add_dir_to_cache(shm_dirlog_cache, name, -1);
        return 0;
    }

    struct stat st;
    if (fstat(fd.fd, &st) < 0)
        return 0;
    // Newest first, a chunk at a time; a torn last record is not counted.
    constexpr off_t CHUNK = 64;
    dirlog_record chunk[CHUNK];
    off_t count = st.st_size / static_cast<off_t>(sizeof(dirlog_record));
    while (count > 0) {
        off_t first = count > CHUNK ? count - CHUNK : 0;
        size_t len = static_cast<size_t>(count - first) * sizeof(dirlog_record);
        off_t base = first * static_cast<off_t>(sizeof(dirlog_record));
        if (read_record_at(fd.fd, chunk, len, base) != 1)
            break;
        for (off_t i = count - first - 1; i >= 0; --i) {
            if (check_dirlog_struct(&chunk[i]))
                return damaged();
            if (strcmp(chunk[i].dirname, name) == 0) {
                *r = chunk[i];
                *where = base + i * static_cast<off_t>(sizeof(dirlog_record));
                set_cache_entry(name, *where);
                return 1;
            }
        }
        count = first;
    }
    add_dir_to_cache(shm_dirlog_cache, name, -1);
    return 0;
}

void dirlog_use::begin()
{
    // Without the mark no commit follows: the index is then found stale.
    if (begun == 0)
        begun = open_index() == INDEX_OPEN && recindex_begin(&ix) == 0 ? 1 : -1;
}

// After the write of the record at `at` (-1: the write failed).
void dirlog_use::written(const dirlog_record& r, off_t at, int named)
{
    if (at < 0 || (begun == 1 && named && recindex_add(&ix, static_cast<uint64_t>(at) / sizeof(r), &r) != 0))
        committable = 0;
}

int dirlog_use::write(const dirlog_record& r, off_t at, int named)
{
    begin();
    int failed = write_record_at(fd.fd, &r, sizeof(r), at) < 0;
    int saved = errno;
    written(r, failed ? -1 : at, named);
    errno = saved;
    return failed ? -1 : 0;
}

off_t dirlog_use::append(const dirlog_record& r)
{
    if (open_file(1) < 0)
        return -1;
    begin();
    off_t at = append_record(fd.fd, &r, sizeof(r));
    int saved = errno;
    written(r, at, 1);
    errno = saved;
    return at;
}

void dirlog_use::finish()
{
    if (begun == 1 && committable)
        (void) recindex_commit(&ix, fd.fd);   // a failure leaves it stale, which the next use handles
    close_all();
}

void dirlog_use::close_all()
{
    ix.fd.reset();
    index = INDEX_UNTRIED;
    begun = 0;
    committable = 1;
    fd.reset();
    opened = 0;
}

int dirlog_use::release_at(off_t at)
{
    if (lseek(fd.fd, at, SEEK_SET) != at)
        return -1;
    opened = 0;
    return fd.release();
}

int find_in_dirlog(dirlog_record* r, const char* path, off_t* where)
{
    get_dirlog_cache();
    dirlog_use use;
    if (!use.find(r, path, where))
        return -1;
    return use.release_at(*where);
}

void logdir(const char* path)
{
    dirlog_record rec{};
    rec.status = DIRLOG_STATUS_NEW;
    rec.time = static_cast<int32_t>(time(nullptr) + zonecorr);
    rec.uploader = static_cast<uint16_t>(userid);
    rec.group = static_cast<uint16_t>(groupid);
    bounded_copy(rec.dirname, path, sizeof(rec.dirname));
    {
        priv_section root;
        site_lock held;
        get_dirlog_cache();
        dirlog_use use;
        dirlog_record old;
        off_t where;
        if (use.find(&old, rec.dirname, &where)) {
            if (use.write(rec, where, 0) < 0)
                errorlog("could not write the dirlog record of %s: %s", rec.dirname, strerror(errno));
        } else {
            off_t at = use.append(rec);
            if (at >= 0) {
                set_cache_entry(rec.dirname, at);
            } else {
                char file[4096];
                dirlog_file_path(file, sizeof(file));
                errorlog("could not append to %s: %s", file, strerror(errno));
            }
        }
        use.finish();
        return_dirlog_cache();
    }
    botscript_exec("NEWDIR", path);
}

void dirlog_edit(const char* path, const char* new_path, int status)
{
    char announce[DIRLOG_NAME_SIZE] = "";
    {
        priv_section root;
        site_lock held;
        get_dirlog_cache();
        dirlog_use use;
        dirlog_record r;
        off_t where;
        if (use.find(&r, path, &where)) {
            if (new_path) {
                char old_name[DIRLOG_NAME_SIZE];
                bounded_copy(old_name, r.dirname, sizeof(old_name));
                memset(r.dirname, 0, sizeof(r.dirname));
                bounded_copy(r.dirname, new_path, sizeof(r.dirname));
                remove_dir_from_cache(shm_dirlog_cache, old_name);
                set_cache_entry(r.dirname, where);
            }
            if (status != 0) {
                r.status = static_cast<dirlog_status>(status);
                r.time = static_cast<int32_t>(time(nullptr) + zonecorr);
                if (status == DIRLOG_STATUS_DELETED)
                    bounded_copy(announce, r.dirname, sizeof(announce));
            }
            // A renamed record is found under its new path; its old slot no
            // longer matches it.
            if (use.write(r, where, new_path != nullptr) < 0)
                errorlog("could not write the dirlog record of %s: %s", r.dirname, strerror(errno));
        }
    }
    if (announce[0])
        botscript_exec("DELDIR", announce);
}

// Where a journal's update resumes: 1 when the folder's record (its path
// len long) is still to be written.
static int still_to_do(const dirlog_step& step, size_t len, const dirlog_record& r)
{
    if (step.level == DIRLOG_NO_STEP || static_cast<size_t>(step.level) > len)
        return 1;
    if (static_cast<size_t>(step.level) < len)
        return 0;
    if (r.status == step.status_after && r.files == step.files_after && r.bytes == step.bytes_after)
        return 0;
    if (r.status == step.status_before && r.files == step.files_before && r.bytes == step.bytes_before)
        return 1;
    // Another update wrote it since: whether the cut one got there cannot
    // be told, and counting the file twice is no better than not at all.
    errorlog("The totals of %s changed since an update was cut: left as they are", r.dirname);
    return 0;
}

void dirlog_update(const char* dir, uint64_t bytes, int change, const dirlog_journal* journal)
{
    int remove = change == DIRLOG_FILE_REMOVED || change == DIRLOG_FILE_SHRANK;
    int counts_file = change == DIRLOG_FILE_ADDED || change == DIRLOG_FILE_REMOVED;
    priv_section root;
    site_lock held;
    char cur[4096];
    bounded_copy(cur, dir, sizeof(cur));
    size_t len = strlen(cur);
    if (len > 0 && cur[len - 1] == '/')
        cur[len - 1] = '\0';

    // The cache is checked against the file once for the whole walk: most
    // of the folders above have no record, and the cache knows it.
    // The file and its index are opened once for all the folders' records.
    get_dirlog_cache();
    dirlog_use use;
    while (cur[0]) {
        dirlog_record r;
        off_t where;
        int found = rights_check("dirlog", cur, RIGHTS_PATH_AS_DIRECTORY) && use.find(&r, cur, &where);
        if (found && journal && journal->resume && !still_to_do(*journal->resume, strlen(cur), r))
            found = 0;
        if (found) {
            dirlog_step step{};
            step.level = static_cast<int32_t>(strlen(cur));
            step.status_before = r.status;
            step.files_before = r.files;
            step.bytes_before = r.bytes;
            if (r.status == DIRLOG_STATUS_DELETED) {
                r.status = DIRLOG_STATUS_NEW;
                r.time = 0;
                r.uploader = 0;
                r.group = 0;
                // A file that grew is one the folder holds now.
                r.files = remove ? 0 : 1;
                r.bytes = remove ? 0 : bytes;
            } else if (!remove) {
                if (counts_file && r.files < UINT16_MAX)
                    ++r.files;
                r.bytes += bytes;
            } else {
                if (counts_file && r.files > 0)
                    --r.files;
                r.bytes = r.bytes > bytes ? r.bytes - bytes : 0;
            }
            if (journal) {
                step.status_after = r.status;
                step.files_after = r.files;
                step.bytes_after = r.bytes;
                journal->note(step, journal->context);
            }
            if (use.write(r, where, 0) < 0)
                errorlog("could not write the dirlog record of %s: %s", r.dirname, strerror(errno));
        }
        char* slash = strrchr(cur, '/');
        if (!slash) {
            errorlog("something weird happened during dirlog_update %s and %s", dir, cur);
            my_assert_fail("slash", __FILE__, __LINE__, __func__);
        }
        *slash = '\0';
    }
}

void botscript_exec(const char* event, const char* path)
{
    struct stat st;
    if (stat(botscript_path, &st) != 0)
        return;
    // The path is one argument and no shell reads it; these characters are
    // kept from scripts that pass it on to one.
    if (botscript_all_characters != 1 && strpbrk(path, "&;|`$\"'<>\\\t\n")) {
        char shown[LOG_TEXT_SIZE];
        errorlog("bad chars in path, not executing botscript. (path=%s)",
                 escape_for_log(shown, sizeof(shown), path));
        return;
    }
    FILE* out = qorvex_popen(botscript_path, 2, event, path);
    if (!out) {
        errorlog("error executing botscript: %s", strerror(errno));
        return;
    }
    char discard[1024];
    while (fread(discard, 1, sizeof(discard), out) > 0) {
    }
    (void) ftpd_pclose(out);   // the script's verdict changes nothing
}
