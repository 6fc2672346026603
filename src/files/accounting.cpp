// Upload checks and transfer accounting.
#include "files/accounting.h"

#include "accounts/accountlock.h"
#include "accounts/acl.h"
#include "accounts/flags.h"
#include "accounts/rights.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/log.h"
#include "base/patterns.h"
#include "base/popen.h"
#include "base/reply.h"
#include "base/state.h"
#include "base/strutil.h"
#include "files/dirlog.h"
#include "files/dupe.h"
#include "files/state.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

// A post-check status from 10 to 1010 holds the client for status - 10 s.
constexpr int PENALTY_OFFSET = 10;
constexpr int PENALTY_MAX = 1000;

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

int check_file(const char* path, uint32_t crc, int success)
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
        if (success) {
            lreply(226, "%s", line);
            reply_flush();
        }
    }
    return ftpd_pclose(in);
}

// --- Accounting ---

static long clamped_seconds()
{
    if (xfer.diffsecs < 1)
        return 1;
    return xfer.diffsecs > 100000 ? 100000 : xfer.diffsecs;
}

static void add_transfer(xfer_stats& s, uint64_t kib, long seconds, int file)
{
    s.amount += kib;
    s.seconds += static_cast<uint64_t>(seconds);
    s.files += static_cast<uint32_t>(file);
}

// The removal of a rejected upload and of the dupe record it added.
static void remove_upload()
{
    (void) unlink(xfer.path);   // already gone: nothing left to remove
    if (xfer.added_dupe)
        delete_dupe(xfer.path, 0);
}

// The statistics and credits of an accepted upload, under the user file's lock.
static void book_upload(int success)
{
    char dir[4096];
    const char* name;
    split_path(xfer.path, dir, sizeof(dir), &name);
    dirlog_update(dir, static_cast<uint64_t>(xfer.byte_count), 0);
    xfer.diffsecs = clamped_seconds();
    userfile_lock user_lock;
    if (user_lock.lockload(uf.name) != 0 || has_type(ug.flags, FLAG_TYPE_ANONYMOUS))
        return;
    uint64_t bytes = static_cast<uint64_t>(xfer.byte_count);
    uint64_t kib = bytes / 1024;
    int whole = xfer.restart_point == 0;
    // "nostats" granted for the path keeps the upload out of the statistics.
    if (!rights_check("nostats", xfer.path, RIGHTS_PATH_AS_GIVEN)) {
        section_stats& s = ug.sections[get_section(xfer.path)];
        for (xfer_stats* x : {&s.allup, &s.wkup, &s.dayup, &s.monthup})
            add_transfer(*x, kib, xfer.diffsecs, whole);
    }
    int ratio = get_ulratio(&ug, xfer.path, get_section(xfer.path));
    if (ratio != 0)
        ug.sections[get_credit_section(xfer.path)].credits +=
            static_cast<int64_t>(static_cast<uint64_t>(ratio) * bytes / 1024);
    if (user_lock.update(&ug) != 0 && success)
        stringreply(226, str::account_save_failed, 1, uf.name);
    if (rights_check("dirlog", xfer.path, RIGHTS_PATH_AS_GIVEN) && whole) {
        ++ul_this_call;
        ulbytes_this_call += bytes;
    }
}

void testfile(int success)
{
    if (xfer.transflag != TRANSFLAG_UPLOAD)
        errorlog("testfile() was called but transflag wasnt set to TRANSFLAG_UPLOAD, transflag was %d",
                 static_cast<int>(xfer.transflag));
    if (testing_file) {
        errorlog("it seems that testfile() was called while we were testing file");
        xfer.transflag = TRANSFLAG_EMPTY;
        (void) unlink(xfer.path);
        return;
    }
    testing_file = 1;
    void (*old_pipe)(int) = signal(SIGPIPE, SIG_IGN);
    // Bytes that never reached the disk: nothing to check, nothing to keep.
    int status = xfer.upload_write_failed ? -1 : check_file(xfer.path, xfer.filecrc, success);
    if (xfer.upload_write_failed) {
        // STOR has taken away what it wrote, the dupe record goes with it.
        if (xfer.added_dupe)
            delete_dupe(xfer.path, 0);
    } else if (status == 0) {
        (void) chmod(xfer.path, 0644);   // a file removed meanwhile has nothing to show
        book_upload(success);
    } else if (success && (status == 1 || status == 127)) {
        stringreply(226, str::upload_kept_unchecked, 1);
        errorlog("Error: zipscript could not be executed, file %s not tested. Return value %d", xfer.path,
                 status);
        (void) chmod(xfer.path, 0644);
    } else {
        remove_upload();
        int penalty = status - PENALTY_OFFSET;
        if (success && penalty >= 0 && penalty <= PENALTY_MAX) {
            stringreply(226, str::upload_failed_check, 1, penalty);
            reply_flush();
            for (unsigned left = static_cast<unsigned>(penalty); left > 0;)
                left = sleep(left);
        }
    }
    xfer.transflag = TRANSFLAG_EMPTY;
    signal(SIGPIPE, old_pipe);
    testing_file = 0;
}

void substract_creds(const char* path)
{
    xfer.diffsecs = clamped_seconds();
    int whole = xfer.restart_point == 0;
    uint64_t bytes = static_cast<uint64_t>(xfer.byte_count);
    if (rights_check("dirlog", path, RIGHTS_PATH_AS_GIVEN) && whole)
        ++dl_this_call;
    dlbytes_this_call += bytes;
    userfile_lock user_lock;
    if (user_lock.lockload(uf.name) != 0) {
        // The statistics line still ends the command.
        stringreply(550, str::account_load_failed, 1, uf.name);
        return;
    }
    uint64_t kib = bytes / 1024;
    if (!rights_check("nostats", path, RIGHTS_PATH_AS_GIVEN)) {
        section_stats& s = ug.sections[get_section(path)];
        for (xfer_stats* x : {&s.alldn, &s.wkdn, &s.daydn, &s.monthdn})
            add_transfer(*x, kib, xfer.diffsecs, whole);
    }
    if (xfer.dl_ratio != 0)
        ug.sections[get_credit_section(path)].credits -= static_cast<int64_t>(kib) * xfer.dl_ratio;
    user_lock.update(&ug);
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
