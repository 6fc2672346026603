// Upload checks and transfer accounting.
#include "files/accounting.h"

#include "accounts/accountlock.h"
#include "accounts/acl.h"
#include "accounts/creditmove.h"
#include "accounts/flags.h"
#include "accounts/rights.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/log.h"
#include "base/patterns.h"
#include "base/popen.h"
#include "base/privsec.h"
#include "base/reply.h"
#include "base/self.h"
#include "base/state.h"
#include "base/strutil.h"
#include "files/dirlog.h"
#include "files/dupe.h"
#include "files/state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

// A post-check status from 10 to 1010 holds the client for status - 10 s.
constexpr int PENALTY_OFFSET = 10;
constexpr int PENALTY_MAX = 1000;
// The post-check's output kept for the reply; what goes beyond is dropped.
constexpr size_t PROGRAM_LINES_MAX = 65536;

// --- Check programs ---

// The program of the first line of the keyword whose optional pattern is
// absent, empty or matches the path; null when a line without a program
// comes first, none matches, or the program does not exist.
static const char* check_program_for(const char* keyword, const char* path)
{
    config_entry* cursor = nullptr;
    for (config_entry* e; (e = getaclentry(keyword, &cursor)) != nullptr;) {
        if (!e->args[0])
            return nullptr;
        const char* pattern = e->args[1];
        if (pattern && pattern[0] && !match_path_pattern(pattern, path, 1))
            continue;
        struct stat st;
        return stat(e->args[0], &st) == 0 ? e->args[0] : nullptr;
    }
    return nullptr;
}

// The path split at its last "/"; without one the directory is "/".
static void split_path(const char* path, char* dir, size_t size, const char** name)
{
    const char* slash = strrchr(path, '/');
    if (!slash) {
        qv_strcpy(dir, "/", size);
        *name = path;
        return;
    }
    size_t n = static_cast<size_t>(slash - path);
    if (n >= size)
        n = size - 1;
    memcpy(dir, path, n);
    dir[n] = '\0';
    if (n == 0)
        qv_strcpy(dir, "/", size);
    *name = slash + 1;
}

// Reads one output line of a check program without its newline; 0 at the end.
static int read_program_line(FILE* in, char* line, size_t size)
{
    if (!fgets(line, static_cast<int>(size), in))
        return 0;
    line[strcspn(line, "\n")] = '\0';
    return 1;
}

int run_pre_check(const char* path)
{
    const char* program = check_program_for("pre_check", path);
    if (!program)
        return 0;
    char dir[4096];
    const char* name;
    split_path(path, dir, sizeof(dir), &name);
    FILE* in = qorvex_popen(program, 2, name, dir);
    if (!in) {
        errorlog("Unable to execute pre_check script '%s'", program);
        return 0;
    }
    char line[8192];
    while (read_program_line(in, line, sizeof(line))) {
        if (strncmp(line, "#0", 2) == 0)
            lreply(150, "%s", line + 2);
        else
            lreply(553, "%s", line);
        reply_flush();   // the program's pace, not our buffer's, sets when lines show
    }
    int status = ftpd_pclose(in);
    if (status == 0)
        return 0;
    if (status == 1 || status == 127)
        stringreply(553, str::upload_refused, 0, name);
    else
        stringreply(553, str::upload_check_refused, 0, name);
    return 1;
}

int check_file(const char* path, uint32_t crc, int success, std::string* lines)
{
    const char* program = check_program_for("post_check", path);
    if (!program)
        return 0;
    char dir[4096];
    const char* name;
    split_path(path, dir, sizeof(dir), &name);
    char crc_text[9];
    qv_sprintf(crc_text, sizeof(crc_text), "%08X", crc);
    FILE* in = qorvex_popen(program, 3, name, dir, crc_text);
    if (!in) {
        errorlog("Unable to execute post_check script '%s'", program);
        return 0;
    }
    char line[8192];
    while (read_program_line(in, line, sizeof(line))) {
        if (success && lines->size() + strlen(line) < PROGRAM_LINES_MAX)
            lines->append(line).push_back('\n');
    }
    return ftpd_pclose(in);
}

// The post-check's lines as continued lines of the reply whose code the
// upload's outcome decides.
static void send_program_lines(int code, const std::string& lines)
{
    for (size_t at = 0, end; at < lines.size(); at = end + 1) {
        end = lines.find('\n', at);
        lreply(code, "%.*s", static_cast<int>(end - at), lines.c_str() + at);
    }
    reply_flush();
}

// --- Accounting ---

// The duration the statistics count, 1 to 100000 s; the transfer log
// keeps the measured one.
static long clamped_seconds()
{
    if (xfer.diffsecs < 1)
        return 1;
    return xfer.diffsecs > 100000 ? 100000 : xfer.diffsecs;
}

// Adds a transfer to a counter; an upload that left its file smaller
// gives back the KiB it took away (never below 0).
static void add_transfer(xfer_stats& s, int64_t kib, long seconds, int file)
{
    if (kib >= 0)
        s.amount += static_cast<uint64_t>(kib);
    else
        s.amount = s.amount > static_cast<uint64_t>(-kib) ? s.amount - static_cast<uint64_t>(-kib) : 0;
    s.seconds += static_cast<uint64_t>(seconds);
    s.files += static_cast<uint32_t>(file);
}

// An upload whose data did not all reach the file, or that could not be
// booked, earns nothing, so it leaves nothing either. Kept, its bytes would
// hold the disk full and be taken back from the uploader's credits by a
// DELE, although they were never credited.
void discard_upload()
{
    struct stat named;
    if (stat(xfer.path, &named) < 0 || named.st_dev != xfer.upload_dev || named.st_ino != xfer.upload_ino)
        return;
    if (xfer.upload_kept_size < 0)
        (void) unlink(xfer.path);   // gone meanwhile: nothing left to remove
    else if (truncate(xfer.path, static_cast<off_t>(xfer.upload_kept_size)) < 0)
        errorlog("Cannot take %s back to %lld bytes: %s", xfer.path, xfer.upload_kept_size, strerror(errno));
}

// The removal of a rejected upload and of the dupe record it added.
static void remove_upload()
{
    (void) unlink(xfer.path);   // already gone: nothing left to remove
    if (xfer.added_dupe)
        delete_dupe(xfer.path, 0);
}

// The KiB that a file of the size earns at the ratio, rounded toward zero.
// An upload is booked as the difference of this before and after it, so
// that resumes and appends, whatever their pieces, add up to what a DELE of
// the whole file takes back, and bytes written over earn nothing.
static int64_t credit_kib(int64_t ratio, long long size)
{
    return ratio * static_cast<int64_t>(size) / 1024;
}

// The size the file has once the upload's bytes are in: from the offset of
// its first byte on, over what the file held unless the upload replaced it.
// What was stored counts, not what came: an ASCII upload drops CRs.
static long long size_after_upload()
{
    long long end = xfer.upload_start + xfer.upload_stored;
    if (xfer.upload_kept_size >= 0 && xfer.upload_size_before > end)
        return xfer.upload_size_before;
    return end;
}

// --- The record of an upload not yet booked ---

// The head note of an upload's record: the path first, so that a touch of
// the path finds it by name, and what booking it takes.
struct upload_note {
    char path[3072 - 136];
    char name[24];
    uint64_t dev;
    uint64_t ino;
    int64_t size_before;
    int64_t size_after;          // once booking: the size booked
    int64_t started;
    int64_t seconds;             // once booking: the duration booked
    int32_t made_file;
    int32_t witnessed;           // a settler's: the figures below are set
    dirlog_step dirlog;          // the folder record being written by the booking
    // A settler's witness of whether it wrote the user file: the hash of
    // the uploader's figures before and after its booking.
    uint64_t witness_before;
    uint64_t witness_after;
    char end[8];                 // the note's last byte is its reader's terminator
};
static_assert(sizeof(upload_note) == sizeof(credit_move_head::note));
static_assert(offsetof(upload_note, name) == 3072 - 136);
static_assert(offsetof(upload_note, dirlog) == 3072 - 136 + 24 + 6 * 8 + 8);
static_assert(offsetof(upload_note, end) == sizeof(credit_move_head::note) - 8);

// Whether this process's record stands for the running upload.
static int upload_recorded = 0;

// The figures an upload changes, of every section, hashed: the part's
// witness of whether the user file was written.
static uint64_t upload_figures(const userfile& u)
{
    uint64_t h = 0;
    for (const section_stats& s : u.sections) {
        uint64_t f[13] = {static_cast<uint64_t>(s.credits)};
        int i = 1;
        for (const xfer_stats* x : {&s.allup, &s.wkup, &s.dayup, &s.monthup}) {
            f[i++] = x->files;
            f[i++] = x->amount;
            f[i++] = x->seconds;
        }
        h = fnv1a_64(f, sizeof(f)) ^ (h * 0x100000001b3ULL);
    }
    return h;
}

static void upload_head(credit_move_head* head, long long after, long seconds)
{
    memset(head, 0, sizeof(*head));
    head->kind = CREDIT_MOVE_UPLOAD;
    upload_note n{};
    qv_strcpy(n.path, xfer.path, sizeof(n.path));
    bounded_copy(n.name, uf.name, sizeof(n.name));
    n.dev = xfer.upload_dev;
    n.ino = xfer.upload_ino;
    n.size_before = xfer.upload_size_before;
    n.size_after = after;
    n.seconds = seconds;
    n.started = time(nullptr);
    n.made_file = xfer.upload_made_file;
    n.dirlog.level = DIRLOG_NO_STEP;
    memcpy(head->note, &n, sizeof(n));
}

void record_upload()
{
    upload_recorded = 0;
    // Nothing is booked for the anonymous account, nor for a path that
    // the record cannot name.
    if (has_type(uf.flags, FLAG_TYPE_ANONYMOUS) || strlen(xfer.path) >= sizeof(upload_note::path))
        return;
    credit_move_head head;
    upload_head(&head, -1, 0);
    // Unrecorded, an upload goes on as it always did: a kill leaves it
    // unbooked, which makes no credits.
    upload_recorded = write_upload_move(head, nullptr) == 0;
}

void end_upload_record()
{
    if (upload_recorded)
        end_upload_move();
    upload_recorded = 0;
}

// The statistics and credits in ug of an upload of path that took the file
// from before to after bytes.
static void credit_upload(const char* path, long long before, long long after, long seconds, int made_file)
{
    // "nostats" granted for the path keeps the upload out of the statistics.
    if (!rights_check("nostats", path, RIGHTS_PATH_AS_GIVEN)) {
        int64_t kib = credit_kib(1, after) - credit_kib(1, before);
        section_stats& s = ug.sections[get_section(path)];
        for (xfer_stats* x : {&s.allup, &s.wkup, &s.dayup, &s.monthup})
            add_transfer(*x, kib, seconds, made_file);
    }
    // Signed, as the counters: a replacement smaller than the file it
    // replaced gives back what the bytes no longer there had earned.
    int ratio = get_ulratio(&ug, path, get_section(path));
    if (ratio != 0)
        ug.sections[get_credit_section(path)].credits += credit_kib(ratio, after) - credit_kib(ratio, before);
}

void note_dirlog_step(const dirlog_step& step, void* context)
{
    const auto* at = static_cast<const dirlog_note_at*>(context);
    (void) credit_move_note_write(at->pid, at->offset, &step, sizeof(step));
}

// The directory totals of an upload of path: a new file, or what an
// existing one gained or lost. With a record (recorded: the process whose
// record it is, see credit_move_note_write), noted step by step; resume is
// where an ended process got.
static void book_directory(const char* path, long long before, long long after, int made_file,
                           const long* recorded = nullptr, const dirlog_step* resume = nullptr)
{
    char dir[4096];
    const char* name;
    split_path(path, dir, sizeof(dir), &name);
    dirlog_note_at at{recorded ? *recorded : 0, offsetof(upload_note, dirlog)};
    dirlog_journal journal{note_dirlog_step, &at, resume && resume->level != DIRLOG_NO_STEP ? resume : nullptr};
    const dirlog_journal* kept = recorded ? &journal : nullptr;
    if (made_file)
        dirlog_update(dir, static_cast<uint64_t>(after), DIRLOG_FILE_ADDED, kept);
    else if (after > before)
        dirlog_update(dir, static_cast<uint64_t>(after - before), DIRLOG_FILE_GREW, kept);
    else if (after < before)
        dirlog_update(dir, static_cast<uint64_t>(before - after), DIRLOG_FILE_SHRANK, kept);
}

// The statistics and credits of an accepted upload, under the user file's
// lock, for what it added to the file, then the directory totals. BOOKED,
// or why the account could not be booked (logged; nothing booked).
static int book_upload()
{
    long long before = xfer.upload_size_before;
    long long after = size_after_upload();
    long seconds = clamped_seconds();
    userfile_lock user_lock;
    // The anonymous account's file is never written.
    int anonymous = has_type(uf.flags, FLAG_TYPE_ANONYMOUS);
    if (!anonymous && user_lock.lockload(uf.name) != 0) {
        errorlog("Upload of %s by %s not booked: the user file cannot be locked or read", xfer.path, uf.name);
        return BOOKING_LOAD_FAILED;
    }
    int booked_account = !anonymous && !has_type(ug.flags, FLAG_TYPE_ANONYMOUS);
    uint64_t figures_before = upload_figures(ug);
    if (booked_account)
        credit_upload(xfer.path, before, after, seconds, xfer.upload_made_file);
    {
        // The user file's and the directory totals' writes, which follow
        // each other, share one privileged section. Nothing in it waits on
        // the client: no reply was made since the lock was taken, so its
        // release sends none.
        priv_section root;
        // From here the record stands for this user's part, to the end of
        // the lock: the next taker of a lock that a kill left tells by the
        // figures whether the file was written.
        if (booked_account && upload_recorded) {
            credit_move_head head;
            credit_move_part part;
            upload_head(&head, after, seconds);
            head.parts = 1;
            if (credit_move_part_of(&part, uf.name, 0, static_cast<int64_t>(figures_before),
                                    static_cast<int64_t>(upload_figures(ug))) != 0 ||
                write_upload_move(head, &part) != 0)
                end_upload_record();
        }
        if (booked_account && user_lock.write(&ug) != 0) {
            errorlog("Upload of %s by %s not booked: the user file cannot be written", xfer.path, uf.name);
            return BOOKING_SAVE_FAILED;
        }
        const long own = CREDIT_MOVE_OWN_UPLOAD;
        book_directory(xfer.path, before, after, xfer.upload_made_file, upload_recorded ? &own : nullptr);
        end_upload_record();
        user_lock.unlock();
    }
    if (rights_check("dirlog", xfer.path, RIGHTS_PATH_AS_GIVEN) && xfer.restart_point == 0) {
        ++ul_this_call;
        ulbytes_this_call += static_cast<uint64_t>(xfer.byte_count);
    }
    return BOOKED;
}

int settle_upload(const credit_move_head& head, const credit_move_part* part, long pid)
{
    upload_note n;
    memcpy(&n, head.note, sizeof(n));
    n.path[sizeof(n.path) - 1] = '\0';
    char name[sizeof(n.name) + 1];
    bounded_copy(name, n.name, sizeof(name));
    if (part) {
        // Booking: the uploader's file as the ended process left it.
        uint64_t figures = upload_figures(ug);
        if (figures == static_cast<uint64_t>(part->after)) {
            priv_section root(priv_section::WHEN_NEEDED);
            book_directory(n.path, n.size_before, n.size_after, n.made_file, &pid, &n.dirlog);
            errorlog("Finished the booking of %s that process %ld left: %s", n.path, pid, name);
            return 0;
        }
        userfile saved;
        init_user(&saved);
        copy_user(&saved, &ug);
        if (figures == static_cast<uint64_t>(part->before)) {
            credit_upload(n.path, n.size_before, n.size_after, static_cast<long>(n.seconds), n.made_file);
            if (upload_figures(ug) == static_cast<uint64_t>(part->after)) {
                clear_user_struct(&saved);
                priv_section root(priv_section::WHEN_NEEDED);
                book_directory(n.path, n.size_before, n.size_after, n.made_file, &pid, &n.dirlog);
                errorlog("Booked the upload of %s that process %ld left: %s", n.path, pid, name);
                return 1;
            }
        }
        copy_user(&ug, &saved);
        clear_user_struct(&saved);
        errorlog("The booking of %s that process %ld left does not fit the account of %s: left alone", n.path, pid,
                 name);
        return 0;
    }
    // Cut before its booking: booked for what the file holds, as an upload
    // whose connection broke is, if it is still the file uploaded.
    struct stat st;
    if (lstat(n.path, &st) != 0 || static_cast<uint64_t>(st.st_dev) != n.dev ||
        static_cast<uint64_t>(st.st_ino) != n.ino) {
        errorlog("An upload of %s that process %ld left is no longer there: nothing booked", n.path, pid);
        return 0;
    }
    long long after = static_cast<long long>(st.st_size);
    long seconds = static_cast<long>(time(nullptr) - n.started);
    seconds = seconds < 1 ? 1 : seconds > 100000 ? 100000 : seconds;
    userfile saved;
    init_user(&saved);
    copy_user(&saved, &ug);
    {
        userfile_lock user_lock;
        if (user_lock.lockload(name) != 0) {
            errorlog("Upload of %s by %s that process %ld left not booked: the user file cannot be locked or read",
                     n.path, name, pid);
        } else {
            uint64_t figures = upload_figures(ug);
            if (n.witnessed && figures == n.witness_after) {
                // An earlier settler was killed after it wrote the user
                // file: only the totals are left.
                priv_section root(priv_section::WHEN_NEEDED);
                book_directory(n.path, n.size_before, n.size_after, n.made_file, &pid, &n.dirlog);
                errorlog("Finished the booking of %s that process %ld left: %s", n.path, pid, name);
            } else if (n.witnessed && figures != n.witness_before) {
                errorlog("The booking of %s that process %ld left does not fit the account of %s: left alone",
                         n.path, pid, name);
            } else {
                if (!has_type(ug.flags, FLAG_TYPE_ANONYMOUS))
                    credit_upload(n.path, n.size_before, after, seconds, n.made_file);
                // The witness goes into the record before the user file is
                // written, so that a kill of this process books nothing twice.
                n.witnessed = 1;
                n.witness_before = figures;
                n.witness_after = upload_figures(ug);
                n.size_after = after;
                n.seconds = seconds;
                priv_section root(priv_section::WHEN_NEEDED);
                if (credit_move_note_write(pid, 0, &n, sizeof(n)) != 0 || user_lock.update(&ug) != 0)
                    errorlog("Upload of %s by %s that process %ld left not booked: the user file cannot be written",
                             n.path, name, pid);
                else {
                    book_directory(n.path, n.size_before, after, n.made_file, &pid, &n.dirlog);
                    errorlog("Booked the upload of %s that process %ld left: %s", n.path, pid, name);
                }
            }
        }
    }
    copy_user(&ug, &saved);
    clear_user_struct(&saved);
    return 0;
}

void booking_failure_reply(int code, int booking)
{
    stringreply(code, booking == BOOKING_SAVE_FAILED ? str::account_save_failed : str::account_load_failed, 0,
                uf.name);
}

int testfile(int success)
{
    if (xfer.transflag != TRANSFLAG_UPLOAD)
        errorlog("testfile() was called but transflag wasnt set to TRANSFLAG_UPLOAD, transflag was %d",
                 static_cast<int>(xfer.transflag));
    if (testing_file) {
        errorlog("it seems that testfile() was called while we were testing file");
        xfer.transflag = TRANSFLAG_EMPTY;
        (void) unlink(xfer.path);
        return BOOKED;
    }
    // A reply of the check that finds the client gone is the check's own
    // failed write (the SIGPIPE handler passes over it while the flag is
    // set), not a lost connection to end the session on before the booking.
    testing_file = 1;
    // Bytes that never reached the disk: nothing to check, nothing to keep.
    std::string lines;
    int status = xfer.upload_write_failed ? -1 : check_file(xfer.path, xfer.filecrc, success, &lines);
    int booking = BOOKED;
    if (xfer.upload_write_failed) {
        // STOR has taken away what it wrote, the dupe record goes with it.
        if (xfer.added_dupe)
            delete_dupe(xfer.path, 0);
    } else if (status == 0) {
        (void) chmod(xfer.path, 0644);   // a file removed meanwhile has nothing to show
        booking = book_upload();
        if (booking != BOOKED) {
            // Kept unbooked, the file would be taken back from its uploader
            // by a DELE although it never earned him anything: it goes as a
            // failed upload does, and the client is told it failed.
            discard_upload();
            if (xfer.added_dupe)
                delete_dupe(xfer.path, 0);
            if (success) {
                send_program_lines(550, lines);
                booking_failure_reply(550, booking);
            }
        } else if (success) {
            send_program_lines(226, lines);
        }
    } else if (success && (status == 1 || status == 127)) {
        send_program_lines(226, lines);
        stringreply(226, str::upload_kept_unchecked, 1);
        errorlog("Error: zipscript could not be executed, file %s not tested. Return value %d", xfer.path,
                 status);
        (void) chmod(xfer.path, 0644);
    } else {
        remove_upload();
        int penalty = status - PENALTY_OFFSET;
        if (success)
            send_program_lines(226, lines);
        if (success && penalty >= 0 && penalty <= PENALTY_MAX) {
            stringreply(226, str::upload_failed_check, 1, penalty);
            reply_flush();
            for (unsigned left = static_cast<unsigned>(penalty); left > 0;)
                left = sleep(left);
        }
    }
    end_upload_record();
    xfer.transflag = TRANSFLAG_EMPTY;
    testing_file = 0;
    return booking;
}

int account_bookable()
{
    if (has_type(uf.flags, FLAG_TYPE_ANONYMOUS))
        return 1;
    if (probe_userfile(uf.name) == 0)
        return 1;
    errorlog("The user file of %s cannot be locked: a transfer could not be booked", uf.name);
    return 0;
}

// The last two digits of a file's group id count its downloads up to 99.
constexpr unsigned DL_COUNT_WRAP = 100;

void count_download(const download_count& count, const char* path)
{
    unsigned next = static_cast<unsigned>(count.gid) + 1;
    if (next % DL_COUNT_WRAP == 0)
        return;
    priv_section root;
    if (fchown(count.fd, static_cast<uid_t>(-1), static_cast<gid_t>(next)) < 0)
        errorlog("Cannot count the download of %s: %s", path, strerror(errno));
}

int substract_creds(const char* path, const download_count* count)
{
    long seconds = clamped_seconds();
    int whole = xfer.restart_point == 0;
    uint64_t bytes = static_cast<uint64_t>(xfer.byte_count);
    if (rights_check("dirlog", path, RIGHTS_PATH_AS_GIVEN) && whole)
        ++dl_this_call;
    dlbytes_this_call += bytes;
    // The take's raise serves the load, the counter, the rewrite and the
    // release: the account's turn is held for no change of ids.
    std::optional<priv_section> root;
    userfile_lock user_lock;
    int loaded = user_lock.lockload_raised(uf.name, root) == 0;
    if (count)
        count_download(*count, path);
    if (!loaded) {
        errorlog("Download of %s by %s not charged: the user file cannot be locked or read", path, uf.name);
        return BOOKING_LOAD_FAILED;
    }
    uint64_t kib = bytes / 1024;
    if (!rights_check("nostats", path, RIGHTS_PATH_AS_GIVEN)) {
        section_stats& s = ug.sections[get_section(path)];
        for (xfer_stats* x : {&s.alldn, &s.wkdn, &s.daydn, &s.monthdn})
            add_transfer(*x, static_cast<int64_t>(kib), seconds, whole);
    }
    if (xfer.dl_ratio != 0)
        ug.sections[get_credit_section(path)].credits -= static_cast<int64_t>(kib) * xfer.dl_ratio;
    if (user_lock.update(&ug) != 0) {
        errorlog("Download of %s by %s not charged: the user file cannot be written", path, uf.name);
        return BOOKING_SAVE_FAILED;
    }
    return BOOKED;
}

void xferlog_write(unsigned long duration, unsigned long long bytes, const char* path, char direction,
                   int complete)
{
    int hidden = loglogins != IDENTS_SHOWN;
    int ident = strcmp(remote.authuser, "*") != 0;
    // A complete transfer's line is the usual eleven fields; one cut short
    // adds the completion status that readers of such logs know, "i".
    xferlog("%lu %s %llu %s %c _ %c r %s %s %d %s%s", duration, hidden ? "disabled" : remote.host, bytes, path,
            xfer.type == TYPE_A ? 'a' : 'b', direction, uf.name, uf.groups[0][0] ? uf.groups[0] : "ftp",
            ident, hidden ? "disabled" : remote.authuser, complete ? "" : " i");
}
