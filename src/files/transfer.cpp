// RETR and STOR, and the statistics line.
#include "files/transfer.h"

#include "accounts/accountlock.h"
#include "accounts/acl.h"
#include "accounts/pwdb.h"
#include "accounts/rights.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/conn.h"
#include "base/ending.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/patterns.h"
#include "base/privsec.h"
#include "base/reply.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/timeutil.h"
#include "base/unique_fd.h"
#include "core/online.h"
#include "core/state.h"
#include "accounts/creditmove.h"
#include "files/accounting.h"
#include "files/cwd.h"
#include "files/dataconn.h"
#include "files/dupe.h"
#include "files/engine.h"
#include "files/privpath.h"
#include "files/pump.h"
#include "files/state.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/vfs.h>
#include <unistd.h>

// Bytes a transfer moves before its slot shows a speed.
constexpr uint64_t SPEED_MIN_BYTES = 500;
// Downloads up to this size are never charged and need no credits.
constexpr long long FREE_DOWNLOAD_BYTES = 1023;

static const char* const ascii_resume_refused = "Error: its not allowed to resume an ASCII transfer !";

// A REST offset beyond the file's end names no byte of it: a download would
// send nothing, an upload would leave a hole the size of the offset.
static void refuse_rest_past_end(long long rest, long long size)
{
    reply(554, "Restart point %lld is past the end of the file (%lld bytes).", rest, size);
}

void reset_transfer_record()
{
    xfer = transfer_record{};
}

static int64_t now_usec()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

static void clear_slot_bytes()
{
    if (online && own_slot >= 0) {
        online[own_slot].bytes_xfer = 0;
        online[own_slot].bytes_txfer = 0;
    }
}

// The text after the last "/".
static const char* base_name(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The start of a transfer: the slot's start time and rate window are now.
static void start_transfer_clock()
{
    xfer.deltay = 0;
    online_mark_tstart();
    online_start_rate_window();
    xfer.start_usec = now_usec();
}

// The durations of the transfer that started at xfer.start_usec, and
// the speed that site programs see from now on.
static void measure_transfer(int64_t end)
{
    int64_t usec = end - xfer.start_usec;
    if (usec < 0)
        usec = 0;
    xfer.diffmsecs = static_cast<long>(usec / 1000);
    xfer.diffsecs = static_cast<long>(usec / 1000000);
    xfer.deltax = static_cast<double>(usec) / 1000000;
    xfer.deltay = 1;
    double speed = online && own_slot >= 0 ? calc_time(own_slot) : 0;
    char* slot = environ_block + ENV_SPEED.offset;
    qv_trunc_sprintf(slot, ENV_SPEED.size, "SPEED=%.0f", speed);
    (void) putenv(slot);   // out of memory: programs run without the variable
}

// After the transfer: its end starts the slot's idle time.
static void end_transfer_clock()
{
    xfer.deltay = 0;
    online_mark_tstart();
    online_start_rate_window();
}

// The path for the transfer log: white space and control characters as "?".
static void loggable_path(char* out, size_t size, const char* path)
{
    qv_strcpy(out, path, size);
    for (char* p = out; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (isspace(c) || iscntrl(c))
            *p = '?';
    }
}

// The transfer log line of the transfer just measured.
static void log_transfer(const char* path, char direction, int complete)
{
    char logged[4096];
    loggable_path(logged, sizeof(logged), path);
    xferlog_write(static_cast<unsigned long>(xferlog_msec ? xfer.diffmsecs : xfer.diffsecs),
                  static_cast<unsigned long long>(xfer.byte_count), logged, direction, complete);
}

// The file of the download running, -1 when none: for a session that ends
// in its midst.
static int running_download_fd = -1;

double calc_time(int i)
{
    const online_slot& s = online[i];
    if (s.bytes_xfer < SPEED_MIN_BYTES)
        return 0;
    // The durations of the last transfer are this process's own: another
    // slot is measured from its own start time.
    double duration = xfer.deltax;
    if (!xfer.deltay || i != own_slot) {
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

void settle_cut_transfer()
{
    // Booked for its own time, not the last finished transfer's, and
    // logged as every transfer is, marked as cut short.
    if (xfer.transflag == TRANSFLAG_UPLOAD) {
        measure_transfer(now_usec());
        xfer.filecrc = 0;
        // An upload that could not be booked was taken away: no line tells of it.
        if (testfile(0) == BOOKED && log_incoming_xfers)
            log_transfer(xfer.path, 'i', 0);
    } else if (xfer.transflag == TRANSFLAG_DOWNLOAD) {
        // Ended in the midst of a chunk, the part of it that went out counts.
        xfer.byte_count += xfer_in_flight();
        drop_unsent_download(running_download_fd);
        measure_transfer(now_usec());
        if (xfer.byte_count > 0 && log_outbound_xfers)
            log_transfer(xfer.running_download, 'o', 0);
        if (xfer.byte_count > FREE_DOWNLOAD_BYTES)
            substract_creds(xfer.running_download);
    }
    xfer.transflag = TRANSFLAG_EMPTY;
}

// --- RETR ---

// The first "ascii_downloads" line: a size limit (0 none) and the patterns
// of files that may be sent in ASCII. No line, or one without arguments,
// allows every file.
static int ascii_download_allowed(const char* name, long long size)
{
    config_entry* cursor = nullptr;
    config_entry* e = getaclentry("ascii_downloads", &cursor);
    if (!e || !e->args[0])
        return 1;
    const char* limit = e->args[0];
    if (!limit[0] || strspn(limit, "0123456789") != strlen(limit))
        return 0;
    long long max = strtoll(limit, nullptr, 10);
    if (max != 0 && max < size)
        return 0;
    for (int i = 1; i < CONFIG_MAX_ARGS && e->args[i]; ++i)
        if (match(name, e->args[i]))
            return 1;
    return 0;
}

// The first "freefile" line whose glob matches the name decides: free when
// its tokens admit the user.
static int download_is_free(const char* name)
{
    config_entry* cursor = nullptr;
    for (config_entry* e; (e = getaclentry("freefile", &cursor)) != nullptr;) {
        if (!e->args[0] || !e->args[1])
            return 0;
        if (match(name, e->args[0]))
            return has_access("freefile", 1, 1, e);
    }
    return 0;
}

// The checks of the resolved path before the file is opened: 0 to go on,
// 1 refused (answered).
static int download_refused(const char* name, const char* path, long long rest)
{
    if (check_tagline()) {
        stringreply(550, str::tagline_required, 0);
        return 1;
    }
    if (!check_gpath(path) || !check_home(path)) {
        stringreply(553, str::no_such_file, 0, name);
        return 1;
    }
    if (!rights_check("download", path, RIGHTS_PATH_AS_GIVEN)) {
        stringreply(553, str::download_not_allowed, 0);
        return 1;
    }
    if (rest && xfer.type == TYPE_A) {
        reply(553, "%s", ascii_resume_refused);
        return 1;
    }
    if (!check_noretrieve(base_name(path))) {
        stringreply(553, str::download_name_refused, 0, name);
        errorlog("WARNING: %.23s tried to retrieve (%s)", uf.name, name);
        return 1;
    }
    return 0;
}

// Opens the file to send, a plain file that holds the REST offset and may
// go in the transfer type; its descriptor, or none after the refusal was
// answered.
static unique_fd open_download(const char* name, const char* path, long long rest, struct stat* st)
{
    // Not blocking: a named pipe must not hold the open.
    unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        reply(550, "%s: %s.", name, strerror(errno));
        return fd;
    }
    if (fstat(fd.get(), st) < 0 || !S_ISREG(st->st_mode)) {
        stringreply(550, str::not_plain_file, 0, name);
        return unique_fd();
    }
    if (rest < 0 || rest > st->st_size) {
        refuse_rest_past_end(rest, st->st_size);
        return unique_fd();
    }
    // Regular files never block. Of the flags F_SETFL changes, the open
    // asked for O_NONBLOCK alone: none is what is left.
    (void) fcntl(fd.get(), F_SETFL, 0);
    if (xfer.type == TYPE_A && !ascii_download_allowed(base_name(path), st->st_size)) {
        stringreply(550, str::ascii_download_refused, 0);
        return unique_fd();
    }
    return fd;
}

enum charge_refusal : int { CHARGE_OK, CHARGE_UNLOADED, CHARGE_NOT_ALLOWED, CHARGE_NO_CREDITS };

// What download_charge_refused answers, judged under the account's lock
// and in the raise that took it, which the load and the release share.
static charge_refusal judge_charge(const char* path, long long size, long long rest)
{
    std::optional<priv_section> root;
    userfile_lock held;
    if (held.lockload_raised(uf.name, root) != 0)
        return CHARGE_UNLOADED;
    xfer.dl_ratio = get_dlratio(&uf, path, get_section(path));
    if (xfer.dl_ratio == -1)
        return CHARGE_NOT_ALLOWED;
    if (xfer.dl_ratio != 0 && download_is_free(base_name(path)))
        xfer.dl_ratio = 0;
    // Checked against what the charge will take, the factor included.
    if (xfer.dl_ratio != 0 && size > FREE_DOWNLOAD_BYTES) {
        long long kib = (size - rest) / 1024;
        if (uf.sections[get_credit_section(path)].credits < kib * xfer.dl_ratio)
            return CHARGE_NO_CREDITS;
    }
    return CHARGE_OK;
}

// Sets xfer.dl_ratio for the download; 0 to go on, 1 refused (answered).
static int download_charge_refused(const char* path, long long size, long long rest)
{
    // A download is charged to the account as it is on disk now: without
    // it the charge could not be booked, and the client would get the file
    // for nothing. Refused before the data connection is touched, with the
    // one reply a client waits for.
    // Loaded under its lock: an account whose file cannot be locked now
    // could not be charged once the data has gone out. The reply goes out
    // once the lock and root are let go: a client that reads nothing must
    // not hold a raised session in its write.
    switch (judge_charge(path, size, rest)) {
    case CHARGE_OK:
        return 0;
    case CHARGE_UNLOADED:
        errorlog("Download by %s refused: the user file cannot be locked or read", uf.name);
        stringreply(550, str::own_account_reload_failed, 0);
        return 1;
    case CHARGE_NOT_ALLOWED:
        stringreply(553, str::download_not_allowed, 0);
        return 1;
    case CHARGE_NO_CREDITS:
        stringreply(550, str::not_enough_credits, 0);
        return 1;
    }
    return 1;
}

// The data of a download from the open file, its accounting and its
// statistics line.
static void send_download(int fd, const char* path, const struct stat& st, long long rest, statline_fn statline)
{
    start_transfer_clock();
    // Without a "download_buffer" the engine picks its chunk: a system call
    // per couple of file blocks would cost more than the copying.
    size_t bufsize = dl_buffer_size > 0 ? static_cast<size_t>(dl_buffer_size) : 0;
    int whole_file = rest == 0 && (st.st_mode & (S_IFMT | 0777)) == (S_IFREG | 0644);
    running_download_fd = fd;
    int rc = send_data(fd, path, bufsize, st.st_size, whole_file);
    running_download_fd = -1;
    qv_close_data();
    measure_transfer(now_usec());
    download_count count{fd, st.st_gid};
    const download_count* counted = rest == 0 && file_dl_count ? &count : nullptr;
    int booking = BOOKED;
    if (xfer.byte_count > 0 && log_outbound_xfers)
        log_transfer(path, 'o', rc == 0);
    // A download that is booked counts in the booking's raise.
    if (xfer.byte_count > FREE_DOWNLOAD_BYTES)
        booking = substract_creds(path, counted);
    else if (counted)
        count_download(count, path);
    // The data went out, its charge could not be booked: the one final
    // reply says so (a failed send has been answered by the engine).
    if (rc == 0 && booking != BOOKED) {
        booking_failure_reply(550, booking);
        xfer.byte_count = 0;
        clear_slot_bytes();
    } else if (rc == 0) {
        show_stats(0, statline);
    }
    end_transfer_clock();
}

int retrieve(const char* name, statline_fn statline)
{
    clear_slot_bytes();
    long long rest = xfer.restart_point;
    path_buf path;
    if (!qv_real_path(name, path, 1)) {
        int saved = errno;
        reply(550, "%s: %s.", name, strerror(saved));
        return 1;
    }
    if (download_refused(name, path, rest))
        return 1;
    struct stat st;
    unique_fd fd = open_download(name, path, rest, &st);
    if (!fd)
        return 1;
    if (download_charge_refused(path, st.st_size, rest))
        return 1;
    if (rest && lseek(fd.get(), rest, SEEK_SET) < 0) {
        reply(550, "%s: %s.", name, strerror(errno));
        return 1;
    }
    xfer.transflag = TRANSFLAG_DOWNLOAD;
    xfer.running_download = path;
    if (dataconn(name, path, st.st_size, DATA_CONN_DIRECTION_DOWNLOAD) != 1) {
        xfer.running_download = nullptr;
        xfer.transflag = TRANSFLAG_EMPTY;
        return 1;
    }
    send_download(fd.get(), path, st, rest, statline);
    xfer.running_download = nullptr;
    fd.reset();
    xfer.transflag = TRANSFLAG_EMPTY;
    qv_assert(data_conn_status == DATA_CONN_STATUS_EMPTY);
    return 0;
}

// --- STOR and APPE ---

// The first "allow_ascii_uploads" line names the files that may come in
// ASCII; 1 allowed, else refused with its reply.
static int ascii_upload_allowed(const char* name)
{
    config_entry* cursor = nullptr;
    config_entry* e = getaclentry("allow_ascii_uploads", &cursor);
    if (!e || !e->args[0]) {
        reply(553, "Error: upload in ASCII mode is not allowed!");
        return 0;
    }
    for (int i = 0; i < CONFIG_MAX_ARGS && e->args[i]; ++i)
        if (match(name, e->args[i]))
            return 1;
    reply(553, "Error: upload in ASCII mode is not allowed for this file type!");
    return 0;
}

// 0 when the first "nodupecheck" line that applies turns the dupe handling off.
static int dupe_check_wanted(const char* path)
{
    config_entry* cursor = nullptr;
    for (config_entry* e; (e = getaclentry("nodupecheck", &cursor)) != nullptr;) {
        if (!e->args[0])
            return 1;
        if (!e->args[0][0] || match_path_pattern(e->args[0], path, 1))
            return 0;
    }
    return 1;
}

// The mode of a file while it is being uploaded: 0755 lets others download
// it as it grows, unless "dl_incomplete" turns that off.
static mode_t incomplete_mode()
{
    config_entry* cursor = nullptr;
    config_entry* e = getaclentry("dl_incomplete", &cursor);
    if (e && e->args[0] && atoi(e->args[0]) < 1)
        return 0600;
    return 0755;
}

// The refusal of an existing file without the overwrite right.
static void refuse_existing(const char* file)
{
    show_xdupe(xfer.path, 553);
    struct stat st;
    if (stat(xfer.path, &st) < 0) {
        stringreply(553, str::existing_file_stat_failed, 0);
        return;
    }
    const char* owner = getuser(static_cast<uint16_t>(st.st_uid));
    if (st.st_mtime == time(nullptr)) {
        stringreply(553, str::file_being_written, 0, owner);
        return;
    }
    // getuser answers in a buffer of its own; the name outlives the next call.
    char owner_name[32];
    qv_trunc_sprintf(owner_name, sizeof(owner_name), "%s", owner);
    stringreply(553, str::file_exists, 1, file);
    stringreply(553, str::file_exists_owner_age, 0, owner_name, hms_format(st.st_mtime + zonecorr));
}

int check_crc(const char* path)
{
    if (xfer.restart_point)
        return 0;
    config_entry* cursor = nullptr;
    config_entry* e = getaclentry("calc_crc", &cursor);
    if (!e)
        return 0;
    for (int i = 0; i < CONFIG_MAX_ARGS && e->args[i]; ++i) {
        const char* pattern = e->args[i];
        if (pattern[0] == '/' ? match_path_pattern(pattern, path, 1) : match(base_name(path), pattern))
            return 1;
    }
    return 0;
}

// What STOR and APPE decided before the file is opened.
struct upload_plan {
    long long rest;
    int appending;
    char dir[4096];
    char file[4096];
    int exists;
    int flags;
    int replaces;                // a new or truncated file, removed when the upload cannot start
    int dupe_on;
};

// Resolves xfer.path and its directory and file name, and checks both; 0
// to go on, 1 refused (answered).
static int upload_target_refused(const char* name, upload_plan* plan)
{
    path_buf resolved;
    if (!qv_real_path(name, resolved, 1)) {
        system_error_reply(550, name, 80);
        return 1;
    }
    qv_strcpy(xfer.path, resolved, sizeof(xfer.path));
    change_file_name("file_names", xfer.path);
    char* slash = strrchr(xfer.path, '/');
    if (!slash || !slash[1]) {
        stringreply(550, str::bad_file_name, 0);
        return 1;
    }
    qv_strcpy(plan->file, slash + 1, sizeof(plan->file));
    if (slash == xfer.path) {
        qv_strcpy(plan->dir, "/", sizeof(plan->dir));
    } else {
        *slash = '\0';
        qv_strcpy(plan->dir, xfer.path, sizeof(plan->dir));
        *slash = '/';
    }
    struct stat st;
    int found = stat(plan->dir, &st) == 0;
    if (!found) {
        change_file_name("dir_names", plan->dir);
        qv_trunc_sprintf(xfer.path, sizeof(xfer.path), "%s/%s", strcmp(plan->dir, "/") == 0 ? "" : plan->dir,
                         plan->file);
        found = stat(plan->dir, &st) == 0;
    }
    if (!found || !check_gpath(plan->dir) || !check_home(plan->dir) || !S_ISDIR(st.st_mode)) {
        stringreply(550, str::upload_directory_refused, 0);
        return 1;
    }
    if (!fn_check(plan->file))
        return 1;
    if (!rights_check("upload", xfer.path, RIGHTS_PATH_AS_GIVEN)) {
        stringreply(553, str::upload_not_allowed, 0);
        return 1;
    }
    if (xfer.type == TYPE_A) {
        if (plan->rest) {
            reply(553, "%s", ascii_resume_refused);
            return 1;
        }
        if (!ascii_upload_allowed(plan->file))
            return 1;
    }
    return 0;
}

// How the file is opened: made, resumed, appended to or replaced; 0 to go
// on, 1 refused (answered).
static int upload_mode_refused(upload_plan* plan)
{
    struct stat st;
    plan->exists = lstat(xfer.path, &st) == 0;
    plan->flags = O_RDWR | O_CLOEXEC;
    plan->replaces = 0;
    int overwrite = 1;
    if (!plan->exists) {
        plan->flags |= O_CREAT | O_EXCL;
        plan->replaces = 1;
    } else if (plan->rest || plan->appending) {
        if (!rights_check("resume", xfer.path, RIGHTS_PATH_AS_GIVEN)) {
            stringreply(553, str::resume_not_allowed, 0);
            return 1;
        }
        if ((st.st_mode & 0777) != 0644) {
            stringreply(553, str::resume_mode_refused, 0);
            return 1;
        }
        if (plan->rest < 0 || plan->rest > st.st_size) {
            refuse_rest_past_end(plan->rest, st.st_size);
            return 1;
        }
        if (plan->appending)
            plan->flags |= O_APPEND;
    } else {
        overwrite = rights_check("overwrite", xfer.path, RIGHTS_PATH_AS_GIVEN);
        plan->flags |= O_TRUNC;
        plan->replaces = 1;
    }
    if (!plan->exists && plan->rest != 0) {
        refuse_rest_past_end(plan->rest, 0);
        return 1;
    }
    plan->dupe_on = dupe_check_wanted(xfer.path);
    if (!overwrite) {
        refuse_existing(plan->file);
        return 1;
    }
    return 0;
}

// The checks a new file passes and the space the upload needs; 0 to go
// on, 1 refused (answered).
static int upload_room_refused(const upload_plan& plan)
{
    if (!plan.exists) {
        if (run_pre_check(xfer.path))
            return 1;
        if (plan.dupe_on && check_dupe(xfer.path))
            return 1;
    }
    get_free_space(plan.dir);
    if (free_space < static_cast<float>(min_freespace)) {
        stringreply(553, str::disk_space_low, 0);
        return 1;
    }
    return 0;
}

// Opens the file as planned and notes what it held before; the descriptor,
// or -1 after the refusal was answered.
static int open_upload(const upload_plan& plan)
{
    mode_t file_mode = incomplete_mode();
    // A file replaced is measured before it is emptied: the upload is
    // booked for what it adds to the site, not for what it writes over.
    int truncating = plan.exists && (plan.flags & O_TRUNC);
    int fd = open(xfer.path, truncating ? plan.flags & ~O_TRUNC : plan.flags, file_mode);
    if (fd < 0) {
        system_error_reply(550, plan.file, 80);
        return -1;
    }
    // What the file held before this upload, checked on what was opened:
    // it may have changed since it was looked at.
    struct stat opened;
    long long size = fstat(fd, &opened) == 0 ? static_cast<long long>(opened.st_size) : -1;
    if (size < 0 && plan.exists) {
        system_error_reply(550, plan.file, 80);
        close(fd);
        return -1;
    }
    if (truncating && ftruncate(fd, 0) < 0) {
        system_error_reply(550, plan.file, 80);
        close(fd);
        return -1;
    }
    xfer.upload_dev = size < 0 ? 0 : static_cast<std::uint64_t>(opened.st_dev);
    xfer.upload_ino = size < 0 ? 0 : static_cast<std::uint64_t>(opened.st_ino);
    xfer.upload_made_file = !plan.exists;
    xfer.upload_size_before = plan.exists ? size : 0;
    xfer.upload_kept_size = -1;
    xfer.upload_start = 0;
    xfer.upload_stored = 0;
    if (!plan.replaces) {
        if (plan.rest > size) {
            close(fd);
            refuse_rest_past_end(plan.rest, size < 0 ? 0 : size);
            return -1;
        }
        // A failure gives back the size the file had: the bytes it held
        // past the REST offset were the owner's before this upload began.
        xfer.upload_kept_size = size;
        xfer.upload_start = plan.appending ? size : plan.rest;
    }
    // The mode shows others whether the file is still growing: the umask
    // must not change it. The login cleared the umask: a file this open
    // made has it already.
    if (!plan.exists && (size < 0 || (opened.st_mode & 07777) != file_mode))
        (void) fchmod(fd, file_mode);   // the file is ours: a failure leaves the umask's mode
    xfer.added_dupe = 0;
    if (!plan.exists && plan.dupe_on) {
        // Without its record the file would let the same name in again
        // unchecked: the upload does not start.
        int added = add_dupe(xfer.path);
        if (added < 0) {
            int err = errno;
            close(fd);
            (void) unlink(xfer.path);   // made by this open: gone already is fine
            reply(550, "%s: %s.", "Cannot record the upload in the dupe file", strerror(err));
            return -1;
        }
        xfer.added_dupe = added;
    }
    xfer.upload_write_failed = 0;
    return fd;
}

// After the data: the file closed and looked at on its descriptor. The size
// is read there because another session may have renamed or deleted the
// path meanwhile, and the bytes still arrived. A file that did not close is
// a failed upload: never a 226, never credited. Closes fd; rc as it stands.
static int close_upload(int fd, int rc, const upload_plan& plan)
{
    struct stat after;
    int stated = fstat(fd, &after);
    int stat_errno = errno;
    int closed = close(fd);
    if (rc == 0 && closed < 0) {
        perror_reply(451, "Error closing the file");
        xfer.upload_write_failed = 1;
        rc = -1;
    }
    if (rc == 0 && stated < 0) {
        errno = stat_errno;
        perror_reply(451, "Error stating the file after close");
        xfer.upload_write_failed = 1;
        rc = -1;
    }
    // Deleted meanwhile: the site holds none of it, so it earns nothing,
    // as a DELE after the upload would have taken it all back.
    if (rc == 0 && after.st_nlink == 0) {
        reply(451, "%s was deleted during the upload.", plan.file);
        xfer.upload_write_failed = 1;
        rc = -1;
    }
    if (rc == 0 && plan.rest + xfer.byte_count != after.st_size)
        xfer.filecrc = 0;
    if (xfer.upload_write_failed)
        discard_upload();
    return rc;
}

// The data of the upload into the open file (closed here): 0 or -1 as
// receive_data gives it, 1 when the data connection failed and the upload
// left nothing. *end is when the data ended.
static int receive_upload(int fd, const upload_plan& plan, int64_t* end)
{
    if (plan.rest && lseek(fd, plan.rest, SEEK_SET) < 0) {
        reply(550, "%s: %s.", plan.file, strerror(errno));
        close(fd);
        // Nothing moved: what the last transfer counted is not this one's.
        xfer.byte_count = 0;
        xfer.start_usec = *end = now_usec();
        return -1;
    }
    if (dataconn(plan.file, xfer.path, -1, DATA_CONN_DIRECTION_UPLOAD) != 1) {
        close(fd);
        if (xfer.added_dupe)
            delete_dupe(xfer.path, 0);
        xfer.added_dupe = 0;
        if (plan.replaces)
            (void) unlink(xfer.path);   // gone already: nothing to clean
        return 1;
    }
    xfer.filecrc = 0;
    xfer.calc_crc = check_crc(xfer.path);
    start_transfer_clock();
    int rc = receive_data(fd, xfer.path, ul_buffered_write_size);
    *end = now_usec();
    qv_close_data();
    return close_upload(fd, rc, plan);
}

int store(const char* name, const char* mode, int, statline_fn statline)
{
    clear_slot_bytes();
    upload_plan plan;
    plan.rest = xfer.restart_point;
    plan.appending = mode[0] == 'a';
    if (upload_target_refused(name, &plan) || upload_mode_refused(&plan) || upload_room_refused(plan))
        return 1;
    // Data that could not be booked once it is in would be taken away again.
    if (!account_bookable()) {
        stringreply(550, str::account_load_failed, 0, uf.name);
        return 1;
    }
    // What an upload of the file that a kill cut left is booked first, so
    // that this one starts from what the file held booked.
    if (plan.exists)
        settle_credit_moves_left(CREDIT_MOVE_UPLOAD, xfer.path);
    int fd = open_upload(plan);
    if (fd < 0)
        return 1;
    record_upload();
    int64_t end = 0;
    xfer.transflag = TRANSFLAG_UPLOAD;
    int rc = receive_upload(fd, plan, &end);
    if (rc == 1) {
        end_upload_record();
        xfer.transflag = TRANSFLAG_EMPTY;
        return 1;
    }
    measure_transfer(end);
    qv_assert(rc == 0 || rc == -1);
    if (rc == -1)
        xfer.filecrc = 0;
    int booking = testfile(rc == 0);
    xfer.added_dupe = 0;
    // An upload whose data did not all reach the file, or that could not be
    // booked, leaves nothing behind: no line tells of it either.
    if (log_incoming_xfers && !xfer.upload_write_failed && booking == BOOKED)
        log_transfer(xfer.path, 'i', rc == 0);
    if (rc == 0 && booking == BOOKED)
        show_stats(0, statline);
    online_mark_tstart();
    online_start_rate_window();
    return 0;
}

// --- Free space and the statistics line ---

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

void show_stats(int continued, statline_fn statline)
{
    char note[4096];
    qv_trunc_sprintf(note, sizeof(note), "%s/msgs/%s", datapath, uf.name);
    struct stat st;
    if (stat(note, &st) == 0) {
        load_userfile(uf.name);   // a failed reload keeps the record held
        stringreply(226, str::new_messages_after_transfer, 1);
    }
    if (!xfer.stat_passed) {
        if (!has_access("-stat", 1, 0, nullptr)) {
            stringreply(226, str::transfer_complete, continued);
            return;
        }
        xfer.stat_passed = 1;
    }
    get_free_space(nullptr);
    statline(226, continued);
    xfer.byte_count = 0;
    clear_slot_bytes();
}
