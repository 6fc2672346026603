// MKD, RMD, DELE and RNFR/RNTO, the operators' check programs they run first,
// the take-back of a deleted upload's statistics and credits, and the move
// across file systems that RNTO falls back on.
#include "files/dirops.h"

#include "accounts/accountlock.h"
#include "accounts/acl.h"
#include "accounts/creditmove.h"
#include "accounts/flags.h"
#include "accounts/pwdb.h"
#include "accounts/rights.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/ending.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/patterns.h"
#include "base/popen.h"
#include "base/privsec.h"
#include "base/reply.h"
#include "base/self.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/timeutil.h"
#include "base/unique_fd.h"
#include "core/online.h"
#include "files/cwd.h"
#include "files/accounting.h"
#include "files/dirlog.h"
#include "files/dupe.h"
#include "files/privpath.h"
#include "files/state.h"
#include "files/transfer.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

// --- Paths ---

// Splits path at its last "/" into parent (4096 bytes; "/" for a name right
// under "/", "." for a path without "/") and the name, which points into path.
static const char* split_path(const char* path, char* parent)
{
    const char* slash = strrchr(path, '/');
    if (!slash) {
        qv_strcpy(parent, ".", 4096);
        return path;
    }
    size_t n = static_cast<size_t>(slash - path);
    if (n == 0)
        n = 1;
    bounded_copy(parent, path, n + 1 < 4096 ? n + 1 : 4096);
    return slash + 1;
}

// 1 when the directory, with every link in it resolved, is one the user may
// see and lies in home, compared by whole components: a link inside the site
// that points out of it does not count as inside.
static int real_dir_in_home(const char* dir)
{
    char real[PATH_MAX];
    return realpath(dir, real) && check_gpath(real) && check_home(real);
}

// The same for a path whose last component may be a link or missing: the
// path as given and its parent resolved.
static int visible_in_home(const char* path)
{
    if (!check_gpath(path) || !check_home(path))
        return 0;
    char parent[4096];
    const char* name = split_path(path, parent);
    char real[PATH_MAX];
    if (!realpath(parent, real))
        return 0;
    char joined[4096];
    if (strlen(real) + strlen(name) + 2 > sizeof(joined))
        return 0;
    qv_sprintf(joined, sizeof(joined), "%s/%s", strcmp(real, "/") == 0 ? "" : real, name);
    return check_gpath(joined) && check_home(joined);
}

// The rights of the delete commands: the owner may use "deleteown" as well.
static int may_delete(const char* path, const struct stat* st, rights_path kind)
{
    if (st->st_uid == effective_uid() && rights_check("deleteown", path, kind))
        return 1;
    return rights_check("delete", path, kind);
}

// --- Check programs ---

// Runs the first applicable entry of keyword ("pre_dir_check" or
// "pre_del_check") for the path. 0 go on; 1 refused, the reply sent.
static int run_check_program(const char* keyword, const char* path, str::id refused, str::id failed)
{
    config_entry* cursor = nullptr;
    config_entry* use = nullptr;
    while (config_entry* e = getaclentry(keyword, &cursor)) {
        if (!e->args[0])
            return 0;
        if (!e->args[1] || e->args[1][0] == '\0' || match_path_pattern(e->args[1], path, 1)) {
            use = e;
            break;
        }
    }
    if (!use)
        return 0;
    struct stat st;
    if (stat(use->args[0], &st) != 0)
        return 0;

    char parent[4096];
    const char* name = split_path(path, parent);
    FILE* out = qorvex_popen(use->args[0], 2, name, parent);
    if (!out) {
        const char* slash = strrchr(use->args[0], '/');
        stringreply(550, str::check_program_start_failed, 0, slash ? slash + 1 : use->args[0]);
        errorlog("Unable to execute %s script '%s'", keyword, use->args[0]);
        return 1;
    }
    char line[8192];
    while (fgets(line, sizeof(line), out)) {
        size_t n = strlen(line);
        if (n > 0 && line[n - 1] == '\n')
            line[--n] = '\0';
        if (strncmp(line, "#0", 2) == 0)
            lreply_noflush(257, "%s", line + 2);
        else
            lreply_noflush(550, "%s", line);
    }
    qv_flush(&ctrl_conn);
    int status = ftpd_pclose(out);
    if (status == 0)
        return 0;
    stringreply(550, status == 1 || status == 127 ? refused : failed, 0);
    return 1;
}

// The NEWDIR and DELDIR lines of "qorvex.log".
static int wants_event_line(const char* path)
{
    return logging == LOGGING_DIRS ||
           (logging == LOGGING_EVENTS && rights_check("dirlog", path, RIGHTS_PATH_AS_DIRECTORY));
}

// --- MKD ---

int makedir(const char* arg)
{
    char text[4096];
    bounded_copy(text, arg, sizeof(text));
    path_buf dir;
    if (!qv_real_path(text, dir, 1)) {
        system_error_reply(550, text, 50);
        return 1;
    }
    change_file_name("dir_names", dir.text);

    if (!rights_check("makedir", dir, RIGHTS_PATH_AS_DIRECTORY)) {
        stringreply(550, str::mkdir_not_allowed, 0);
        return 1;
    }

    char parent[4096];
    char name[4096];
    bounded_copy(name, split_path(dir, parent), sizeof(name));
    struct stat st;
    if (stat(parent, &st) != 0 || !S_ISDIR(st.st_mode)) {
        change_file_name("dir_names", parent);
        if (stat(parent, &st) != 0 || !S_ISDIR(st.st_mode)) {
            stringreply(550, str::mkdir_parent_not_directory, 0);
            return 1;
        }
        // The mapped parent may be shorter than the one asked for: the new
        // path is rebuilt from it rather than written over the old text.
        char rebuilt[4096];
        if (strlen(parent) + strlen(name) + 2 > sizeof(rebuilt)) {
            stringreply(550, str::mkdir_parent_not_directory, 0);
            return 1;
        }
        attach(rebuilt, parent, name);
        (void) dir.assign(rebuilt);      // shorter than the buffer, checked above
    }

    if (!fn_check(name))
        return 1;
    if (!check_gpath(parent) || !check_home(parent) || !real_dir_in_home(parent)) {
        stringreply(550, str::mkdir_parent_missing, 0);
        return 1;
    }
    get_free_space(parent);
    if (free_space < static_cast<float>(min_freespace)) {
        stringreply(553, str::disk_space_low, 0);
        return 1;
    }
    if (run_check_program("pre_dir_check", dir, str::mkdir_refused, str::mkdir_check_refused))
        return 1;

    if (mkdir(dir, 0777) != 0) {
        system_error_reply(550, strip_homedir(dir), 50);
        return 1;
    }
    if (rights_check("dirlog", dir, RIGHTS_PATH_AS_DIRECTORY)) {
        logdir(dir);
        dupelog(dir);
    }
    if (wants_event_line(dir))
        log_wtmp("NEWDIR: \"%s\" \"%.23s\" \"%.15s\" \"%.64s\"", dir.text, uf.name, uf.groups[0], uf.tagline);
    stringreply(257, str::directory_created, 0, strip_homedir(dir));
    return 0;
}

// --- RMD and DELE ---

// Resolves the argument of RMD and DELE and reads its status without
// following a final link. 0 usable; 1 after the reply.
static int resolve_for_delete(const char* arg, path_buf& path, struct stat* st)
{
    if (!qv_real_path(arg, path, 0) || lstat(path, st) != 0) {
        int saved = errno;
        reply(550, "%s: %s.", arg, strerror(saved));
        return 1;
    }
    if (!S_ISLNK(st->st_mode) && !qv_real_path(arg, path, 1)) {
        int saved = errno;
        reply(550, "%s: %s.", arg, strerror(saved));
        return 1;
    }
    // Refused before the rights are asked, like RNFR: a path the user may
    // not see, or one outside his root, is not his to remove.
    if (!visible_in_home(path)) {
        stringreply(550, str::no_such_file, 0, arg);
        return 1;
    }
    return 0;
}

// Removes the directory and records it. 0 done; 1 after the reply.
static int remove_directory(const char* arg, const char* path, int busy_code)
{
    if (rmdir(path) != 0) {
        int saved = errno;
        reply(saved == EBUSY ? busy_code : 550, "%s: %s.", arg, strerror(saved));
        return 1;
    }
    if (rights_check("dirlog", path, RIGHTS_PATH_AS_DIRECTORY))
        dirlog_edit(path, nullptr, DIRLOG_STATUS_DELETED);
    if (wants_event_line(path))
        log_wtmp("DELDIR: \"%s\" \"%.23s\" \"%s\" \"%s\"", path, uf.name, uf.groups[0], uf.tagline);
    return 0;
}

int removedir(const char* arg)
{
    path_buf path;
    struct stat st;
    if (resolve_for_delete(arg, path, &st) != 0)
        return 1;
    if (!may_delete(path, &st, RIGHTS_PATH_AS_DIRECTORY)) {
        stringreply(550, str::delete_not_allowed, 0);
        return 1;
    }
    if (run_check_program("pre_del_check", path, str::delete_refused, str::delete_check_refused))
        return 1;
    if (remove_directory(arg, path, 450) != 0)
        return 1;
    ack("RMD");
    return 0;
}

// One counter of an upload taken back: a file, its KiB and its share of the
// seconds. Counters without files are left alone.
static void take_back(xfer_stats* s, uint64_t kib)
{
    if (s->files == 0)
        return;
    uint64_t share = s->seconds / s->files;
    s->files -= 1;
    s->amount = s->amount > kib ? s->amount - kib : 0;
    s->seconds = share < s->seconds ? s->seconds - share : 0;
}

// --- A DELE recorded while it is written ---
//
// A DELE changes four things: the uploader's user file (the take-back), the
// file itself, the directory database's totals and the dupe file. It is
// recorded as a change in progress (accounts/creditmove.h) before the
// first of them, with the uploader's lock held until the last: a process
// killed on the way leaves the record, and whoever next takes that lock
// (or, without an uploader, next relies on the dupe file or deletes the
// same path) finishes the deletion when the file is gone, or undoes the
// take-back when it is still there. The take-back is written first: a
// deletion cut anywhere has taken the credits back or is undone whole.
// SITE WIPE of a file records its removal the same way, without a part.

enum deletion_stage : int32_t {
    DELETION_BEGUN = 0,          // the take-back may be written; the file may be gone
    DELETION_UNLINKED = 1,       // the file is gone
    DELETION_DIRLOG = 2,         // the directory totals are booked too
};

// What a DELE keeps in the note of its record: the path first, as the
// record is looked up by it, then the file and how far the deletion got.
constexpr size_t DELETION_FIGURES = 128;
struct deletion_note {
    char path[sizeof(credit_move_head::note) - DELETION_FIGURES];
    uint64_t dev;                // the file deleted
    uint64_t ino;
    int64_t size;
    int64_t when;                // dupe records up to then are the file's
    int32_t stage;               // a deletion_stage
    int32_t dupe;                // 1: the file's dupe records go too (DELE, not WIPE)
    dirlog_step dirlog;          // the folder record being written
    char spare[56];
};
static_assert(sizeof(deletion_note) == sizeof(credit_move_head::note));
static_assert(offsetof(deletion_note, dirlog) == sizeof(deletion_note::path) + 40);
static_assert(std::is_trivially_copyable_v<deletion_note>);

// The uploader's part: the upload counters of the statistics section before
// and after the take-back (the credits are the part's own figures), which
// tell whether the user file was written.
constexpr int TAKE_BACK_COUNTERS = 4;
struct take_back_note {
    int32_t section;
    int32_t pad;
    xfer_stats before[TAKE_BACK_COUNTERS];
    xfer_stats after[TAKE_BACK_COUNTERS];
};
static_assert(sizeof(take_back_note) <= sizeof(credit_move_part::note));
static_assert(std::is_trivially_copyable_v<take_back_note>);

static xfer_stats* upload_counter(section_stats& s, int i)
{
    xfer_stats section_stats::*const counters[TAKE_BACK_COUNTERS] = {&section_stats::allup, &section_stats::wkup,
                                                                     &section_stats::monthup, &section_stats::dayup};
    return &(s.*counters[i]);
}

static int counters_at(section_stats& s, const xfer_stats* figures)
{
    for (int i = 0; i < TAKE_BACK_COUNTERS; ++i) {
        const xfer_stats& c = *upload_counter(s, i);
        if (c.files != figures[i].files || c.amount != figures[i].amount || c.seconds != figures[i].seconds)
            return 0;
    }
    return 1;
}

static void set_counters(section_stats& s, const xfer_stats* figures)
{
    for (int i = 0; i < TAKE_BACK_COUNTERS; ++i)
        *upload_counter(s, i) = figures[i];
}

static void note_stage(long pid, int32_t stage)
{
    (void) credit_move_note_write(pid, offsetof(deletion_note, stage), &stage, sizeof(stage));
}

// Books the file's removal in the directory totals and the dupe file, from
// where the deletion recorded by process pid got (this one's, or an ended
// one's).
static void book_removal(const deletion_note& n, long pid)
{
    if (n.stage < DELETION_DIRLOG) {
        char parent[4096];
        split_path(n.path, parent);
        dirlog_note_at at{pid, offsetof(deletion_note, dirlog)};
        dirlog_journal journal{note_dirlog_step, &at, n.dirlog.level == DIRLOG_NO_STEP ? nullptr : &n.dirlog};
        dirlog_update(parent, static_cast<uint64_t>(n.size), DIRLOG_FILE_REMOVED, &journal);
        note_stage(pid, DELETION_DIRLOG);
    }
    // Marking the records again changes nothing: the end of the record is
    // this step's mark.
    if (n.dupe)
        delete_dupe_of(n.path, n.when);
}

// This process's removal in progress: a process has one record at a time.
static deletion_note removal;

int begin_file_removal(const char* path, const struct stat* st, int with_dupe, const credit_move_part* uploader)
{
    if (strlen(path) >= sizeof(removal.path))
        return -1;
    removal = deletion_note{};
    bounded_copy(removal.path, path, sizeof(removal.path));
    removal.dev = static_cast<uint64_t>(st->st_dev);
    removal.ino = static_cast<uint64_t>(st->st_ino);
    removal.size = static_cast<int64_t>(st->st_size);
    removal.when = static_cast<int64_t>(time(nullptr));
    removal.stage = DELETION_BEGUN;
    removal.dupe = with_dupe;
    removal.dirlog.level = DIRLOG_NO_STEP;
    credit_move_head head{};
    head.kind = CREDIT_MOVE_DELETE;
    head.parts = uploader ? 1 : 0;
    memcpy(head.note, &removal, sizeof(removal));
    return begin_credit_move(head, uploader) != 0 ? 1 : 0;
}

void book_file_removal()
{
    note_stage(own_pid(), DELETION_UNLINKED);
    removal.stage = DELETION_UNLINKED;
    book_removal(removal, own_pid());
    end_credit_move();
}

int settle_deletion(const credit_move_head& head, const credit_move_part* part, long pid)
{
    deletion_note n;
    memcpy(&n, head.note, sizeof(n));
    n.path[sizeof(n.path) - 1] = '\0';
    // Before its stage is written, the file still there is the mark of a
    // process killed before the unlink.
    struct stat st;
    int unlinked = n.stage >= DELETION_UNLINKED || lstat(n.path, &st) != 0 ||
                   static_cast<uint64_t>(st.st_dev) != n.dev || static_cast<uint64_t>(st.st_ino) != n.ino;
    if (unlinked) {
        book_removal(n, pid);
        errorlog("Finished a deletion that process %ld left: %s", pid, n.path);
    }
    if (!part)
        return 0;
    take_back_note t;
    memcpy(&t, part->note, sizeof(t));
    if (t.section < 0 || t.section >= MAX_SECTIONS)
        return 0;
    section_stats& s = ug.sections[t.section];
    int64_t& credits = ug.sections[part->section].credits;
    int at_before = credits == part->before && counters_at(s, t.before);
    int at_after = credits == part->after && counters_at(s, t.after);
    if (unlinked ? at_after : at_before)
        return 0;
    if (unlinked ? !at_before : !at_after) {
        errorlog("The take-back of a deletion that process %ld left does not fit the account of %s: left alone", pid,
                 part->name);
        return 0;
    }
    credits = unlinked ? part->after : part->before;
    set_counters(s, unlinked ? t.after : t.before);
    errorlog("%s the take-back of %s that process %ld left: %s", unlinked ? "Finished" : "Undid", n.path, pid,
             part->name);
    return 1;
}

// The uploader of a file: its owner's name, or the id as "%-8u" without a
// passwd entry.
static void uploader_of(const struct stat* st, char* name, size_t size)
{
    if (pw_entry* pw = get_pw_uid(static_cast<uint16_t>(st->st_uid))) {
        if (strlen(pw->pw_name) >= size)
            my_assert_fail("strlen(pw->pw_name) < sizeof(name)", __FILE__, __LINE__, __func__);
        qv_strcpy(name, pw->pw_name, size);
    } else {
        qv_sprintf(name, size, "%-8u", static_cast<unsigned>(st->st_uid));
    }
}

// Takes the deleted file's upload back from ug, the uploader's record: its
// counters of the path's section and, with a ratio, credits. Fills the
// part's note and figures; the amount of credit in bytes.
static uint64_t take_back_upload(const char* path, const struct stat* st, take_back_note* t, int* credit_section,
                                 int64_t* before, int64_t* after)
{
    int section = get_section(path);
    section_stats& s = ug.sections[section];
    t->section = section;
    for (int i = 0; i < TAKE_BACK_COUNTERS; ++i)
        t->before[i] = *upload_counter(s, i);
    uint64_t size = static_cast<uint64_t>(st->st_size);
    if (!rights_check_ug("nostats", path, RIGHTS_PATH_DIRECTORY)) {
        uint64_t kib = size / 1024;
        time_t mtime = st->st_mtime + zonecorr;
        take_back(&s.allup, kib);
        if (mtime >= weekstart())
            take_back(&s.wkup, kib);
        if (mtime >= monthstart())
            take_back(&s.monthup, kib);
        if (mtime >= daystart())
            take_back(&s.dayup, kib);
    }
    for (int i = 0; i < TAKE_BACK_COUNTERS; ++i)
        t->after[i] = *upload_counter(s, i);

    *credit_section = get_credit_section(path);
    int64_t& credits = ug.sections[*credit_section].credits;
    *before = credits;
    int ratio = get_ulratio(&ug, path, section);
    uint64_t amount = static_cast<uint64_t>(ratio) * size;
    if (ratio != 0)
        credits -= static_cast<int64_t>(amount / 1024);
    *after = credits;
    return ratio != 0 ? amount : 0;
}

// Unlinks the file and books it, recorded as above; sends the final reply.
// 0 done; 1 after the reply.
static int delete_file(const char* arg, const char* path, const struct stat* st)
{
    if (strlen(path) >= sizeof(removal.path)) {
        reply(550, "%s: %s.", arg, strerror(ENAMETOOLONG));
        return 1;
    }
    // A new file whose upload still runs has earned its uploader nothing
    // yet, and gone, it earns nothing at the end either. (A resumed file
    // keeps its mode 0644 and what it earned before.)
    char name[24] = "";
    userfile_lock user_lock;
    int taking = 0;
    if ((st->st_mode & 0777) == 0644 || !upload_running(path)) {
        uploader_of(st, name, sizeof(name));
        taking = user_lock.lockload(name) == 0 && !has_type(ug.flags, FLAG_TYPE_ANONYMOUS);
    }
    credit_move_part part{};
    take_back_note t{};
    int64_t before = 0, after = 0;
    uint64_t amount = 0;
    if (taking) {
        int section;
        amount = take_back_upload(path, st, &t, &section, &before, &after);
        taking = credit_move_part_of(&part, name, section, before, after) == 0;
        memcpy(part.note, &t, sizeof(t));
    }
    // Without the record no credits are taken back: the deletion could be
    // cut after the take-back with nothing to undo it. One that takes back
    // nothing goes on unrecorded (the error log says why), as a DELE is
    // what frees a full disk.
    if (begin_file_removal(path, st, 1, taking ? &part : nullptr) != 0 && taking) {
        stringreply(550, str::account_save_failed, 0, name);
        return 1;
    }
    if (taking && user_lock.write(&ug) != 0) {
        end_credit_move();
        stringreply(550, str::account_save_failed, 0, name);
        return 1;
    }
    if (unlink(path) != 0) {
        int saved = errno;
        if (taking) {
            ug.sections[part.section].credits = before;
            set_counters(ug.sections[t.section], t.before);
            if (user_lock.write(&ug) != 0)
                errorlog("DELE: the take-back of %s from %s could not be undone", path, name);
        }
        end_credit_move();
        reply(550, "%s: %s.", arg, strerror(saved));
        return 1;
    }
    book_file_removal();
    if (amount != 0) {
        char shown[32];
        commafmt(shown, sizeof(shown), amount);
        stringreply(250, str::deleted_credits_taken_back, 0, shown, name);
    } else {
        stringreply(250, str::command_done, 0, "DELE");
    }
    return 0;
}

int delcmd(const char* arg)
{
    path_buf path;
    struct stat st;
    if (resolve_for_delete(arg, path, &st) != 0)
        return 1;
    int is_dir = S_ISDIR(st.st_mode);
    if (!may_delete(path, &st, is_dir ? RIGHTS_PATH_AS_DIRECTORY : RIGHTS_PATH_DIRECTORY)) {
        stringreply(550, str::delete_not_allowed, 0);
        return 1;
    }
    if (run_check_program("pre_del_check", path, str::delete_refused, str::delete_check_refused))
        return 1;

    if (is_dir) {
        if (remove_directory(arg, path, 550) != 0)
            return 1;
        stringreply(250, str::command_done, 0, "DELE");
        return 0;
    }
    // A deletion of the same path that an ended process left is finished
    // (or found undone) first: this one would otherwise be booked twice.
    settle_credit_moves_left(CREDIT_MOVE_DELETE, path);
    // An upload of it that a kill left unbooked is booked first: the
    // take-back is of what the upload gave.
    settle_credit_moves_left(CREDIT_MOVE_UPLOAD, path);
    if (lstat(path, &st) != 0) {
        int saved = errno;
        reply(550, "%s: %s.", arg, strerror(saved));
        return 1;
    }
    return delete_file(arg, path, &st);
}

// --- RNFR and RNTO ---

char* renamefrom(const char* arg)
{
    path_buf path;
    struct stat st;
    if (!qv_real_path(arg, path, 0) || lstat(path, &st) != 0) {
        int saved = errno;
        reply(550, "%s: %s.", arg, strerror(saved));
        return nullptr;
    }
    if (!visible_in_home(path)) {
        stringreply(550, str::no_such_file, 0, arg);
        return nullptr;
    }
    if ((st.st_uid == effective_uid() && rights_check("renameown", path, RIGHTS_PATH_DIRECTORY)) ||
        rights_check("rename", path, RIGHTS_PATH_DIRECTORY)) {
        stringreply(350, str::rnfr_accepted, 0, arg);
        return strdup(arg);
    }
    stringreply(550, str::rename_not_allowed, 0, arg);
    return nullptr;
}

// The length of the parent part of a path, its last "/" included.
static size_t parent_length(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? static_cast<size_t>(slash - path) + 1 : 0;
}

int renamecmd(const char* from, const char* to)
{
    qv_assert(from);
    qv_assert(to);
    path_buf source;
    path_buf target;
    if (!qv_real_path(from, source, 0) || !qv_real_path(to, target, 0)) {
        int saved = errno;
        reply(550, "rename: %s.", strerror(saved));
        return 1;
    }

    struct stat st;
    int is_dir = stat(source, &st) == 0 && S_ISDIR(st.st_mode);
    change_file_name(is_dir ? "dir_names" : "file_names", target.text);
    if (!fn_check(target))
        return 1;

    size_t sp = parent_length(source), tp = parent_length(target);
    if (sp != tp || strncmp(source, target, sp) != 0) {
        if (!rights_check("filemove", source, RIGHTS_PATH_DIRECTORY)) {
            stringreply(550, str::move_not_allowed, 0, from, to);
            return 1;
        }
    }
    if (lstat(target, &st) == 0) {
        stringreply(550, str::rnto_target_exists, 0, to);
        return 1;
    }
    if (!visible_in_home(target)) {
        stringreply(550, str::no_such_file, 0, to);
        return 1;
    }
    // A DELE of the file that an ended process left before its unlink is
    // found undone first: moved away, the file would look deleted.
    // An upload of it left unbooked is booked while it is found by name.
    if (!is_dir) {
        settle_credit_moves_left(CREDIT_MOVE_DELETE, source);
        settle_credit_moves_left(CREDIT_MOVE_UPLOAD, source);
    }
    if (rename(source, target) != 0) {
        int saved = errno;
        if (saved != EXDEV) {
            reply(550, "rename: %s.", strerror(saved));
            return 1;
        }
        if (!qvrename(source, target))
            return 1;
    }
    dirlog_edit(source, target, 0);
    // The file's name is its dupe record's: the record follows it.
    if (!is_dir)
        rename_dupe(source, target);
    ack("RNTO");
    return 0;
}

// --- Copies across file systems ---

// How a copy reports: to the client (a move) or to the error log (qvcopy).
static int copy_quietly = 0;

static void copy_failed(const char* what, int err)
{
    if (copy_quietly)
        errorlog("%s: %s", what, strerror(err));
    else
        reply(550, "%s: %s.", what, strerror(err));
}

static void copy_step_failed(const char* op, const char* path, int err)
{
    if (copy_quietly) {
        errorlog("%s(%s): %s", op, path, strerror(err));
        return;
    }
    stringreply(550, str::move_step_failed, 0, op, strip_homedir(path), strerror(err));
    errorlog("%s(%s): %s", op, path, strerror(err));
}

// Sets owner and group on the open descriptor as root. 0, or -1 with errno.
static int give_owner(int fd, const struct stat* st)
{
    priv_section root;
    return fchown(fd, st->st_uid, st->st_gid);
}

// Copies the bytes of in to out: sendfile while it works, then blocks.
// 0, or -1 with errno and the failing step in *what.
static int copy_bytes(int in, int out, off_t size, const char** what)
{
    off_t done = 0;
    while (done < size) {
        ssize_t n = sendfile(out, in, nullptr, static_cast<size_t>(size - done));
        if (n <= 0)
            break;
        done += n;
    }
    if (done == size)
        return 0;
    if (lseek(in, done, SEEK_SET) != done || lseek(out, done, SEEK_SET) != done) {
        *what = "filecopy, error reading";
        return -1;
    }
    static char block[131072];
    for (;;) {
        ssize_t n = read(in, block, sizeof(block));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *what = "filecopy, error reading";
            return -1;
        }
        if (n == 0)
            return 0;
        if (write_full(out, block, static_cast<size_t>(n)) != 0) {
            *what = "filecopy, short write";
            return -1;
        }
    }
}

int filecopy(const char* source, const char* target, const struct stat* st)
{
    unique_fd in(open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0) {
        copy_failed("filecopy, read failed", errno);
        return 0;
    }
    int out = open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st->st_mode & 07777);
    if (out < 0) {
        copy_failed("filecopy, write failed", errno);
        return 0;
    }
    const char* what = nullptr;
    int ok = copy_bytes(in.fd, out, st->st_size, &what) == 0;
    int err = errno;
    if (ok && fchmod(out, st->st_mode & 07777) != 0) {
        err = errno;
        what = "CHMOD failed!!";
        ok = 0;
    }
    if (ok && give_owner(out, st) != 0) {
        err = errno;
        what = "CHOWN failed!!";
        ok = 0;
    }
    in.reset();
    // Closed by hand: a failed close of what was written is a failed copy.
    if (close(out) != 0 && ok) {
        err = errno;
        what = "filecopy, short write";
        ok = 0;
    }
    if (!ok) {
        // Nothing half-copied stays behind.
        (void) unlink(target);   // best effort: the failure is what gets reported
        copy_failed(what, err);
        return 0;
    }
    return 1;
}

// The paths of the tree being copied or removed, grown and cut back in place
// as the walk goes down and up, so a deep tree costs no stack per level.
static char walk_source[4096];
static char walk_target[4096];

// Appends "/name" to a walk path; the old length, or 0 when it does not fit.
static size_t walk_down(char* path, const char* name)
{
    size_t n = strlen(path);
    if (n + strlen(name) + 2 > sizeof(walk_source))
        return 0;
    path[n] = '/';
    strcpy(path + n + 1, name);
    return n;
}

// Recreates the link walk_source at walk_target, never following it.
static int copy_link(const struct stat* st)
{
    char text[4096];
    ssize_t n = readlink(walk_source, text, sizeof(text) - 1);
    if (n < 0) {
        copy_step_failed("stat", walk_source, errno);
        return 0;
    }
    text[n] = '\0';
    // Made as the user in the folder he opened, and given its owner as root
    // only through a descriptor of the link just made: whatever takes a name
    // on its path meanwhile is never changed as root.
    char parent[sizeof(walk_target)];
    qv_strcpy(parent, walk_target, sizeof(parent));
    char* slash = strrchr(parent, '/');   // the walk's paths are absolute
    const char* name = walk_target + (slash - parent) + 1;
    slash[slash == parent ? 1 : 0] = '\0';
    unique_fd dir(open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0 || symlinkat(text, dir.fd, name) != 0) {
        copy_step_failed("symlink", walk_target, errno);
        return 0;
    }
    unique_fd link(openat(dir.fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat made;
    if (link.fd >= 0 && fstat(link.fd, &made) == 0 && S_ISLNK(made.st_mode)) {
        priv_section root;
        (void) fchownat(link.fd, "", st->st_uid, st->st_gid, AT_EMPTY_PATH);   // best effort: the link itself moved whole
    }
    return 1;
}

static int copy_tree(const struct stat* st, unique_fd* made = nullptr);

// Copies one entry of any kind from walk_source to walk_target. 1 / 0.
static int copy_entry(const struct stat* st)
{
    if (S_ISDIR(st->st_mode))
        return copy_tree(st);
    if (S_ISREG(st->st_mode))
        return filecopy(walk_source, walk_target, st);
    if (S_ISLNK(st->st_mode))
        return copy_link(st);
    copy_step_failed("stat", walk_source, EOPNOTSUPP);
    return 0;
}

// Copies the directory walk_source and what it holds to walk_target, which
// is made; mode and owner are set once it is full, on its descriptor, which
// is handed to made when asked for. 1 / 0.
static int copy_tree(const struct stat* st, unique_fd* made)
{
    if (mkdir(walk_target, 0700) != 0) {
        int saved = errno;
        struct stat there;
        if (saved != EEXIST || lstat(walk_target, &there) != 0 || !S_ISDIR(there.st_mode)) {
            if (saved == EEXIST && !copy_quietly)
                stringreply(550, str::move_target_not_directory, 0, strip_homedir(walk_target));
            else if (saved == EEXIST)
                errorlog("%s already exists but isn't a directory", walk_target);
            else if (copy_quietly)
                errorlog("mkdir(%s): %s", walk_target, strerror(saved));
            else
                reply(550, "%s: %s.", "qvrename, failed creating the new dir", strerror(saved));
            return 0;
        }
    }
    unique_fd fd(open(walk_target, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) {
        copy_step_failed("opendir", walk_target, errno);
        return 0;
    }
    DIR* d = opendir(walk_source);
    if (!d) {
        copy_step_failed("opendir", walk_source, errno);
        return 0;
    }
    int ok = 1;
    while (ok) {
        errno = 0;
        struct dirent* de = readdir(d);
        if (!de)
            break;
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
            continue;
        size_t s = walk_down(walk_source, de->d_name);
        size_t t = walk_down(walk_target, de->d_name);
        struct stat est;
        if (s == 0 || t == 0) {
            copy_step_failed("stat", walk_source, ENAMETOOLONG);
            ok = 0;
        } else if (lstat(walk_source, &est) != 0) {
            copy_step_failed("stat", walk_source, errno);
            ok = 0;
        } else {
            ok = copy_entry(&est);
        }
        if (s)
            walk_source[s] = '\0';
        if (t)
            walk_target[t] = '\0';
    }
    closedir(d);
    if (ok && fchmod(fd.fd, st->st_mode & 07777) != 0) {
        copy_failed("CHMOD failed!!", errno);
        ok = 0;
    }
    if (ok && give_owner(fd.fd, st) != 0) {
        int saved = errno;
        if (copy_quietly)
            errorlog("chown(%s): %s", walk_target, strerror(saved));
        else
            stringreply(550, str::move_chown_failed, 1, strerror(saved));
    }
    if (made)
        *made = std::move(fd);
    return ok;
}

static int remove_tree_at(int dirfd, const char* name);

// Removes all the stream's directory holds, never following a link: each
// level is opened by descriptor, and the stream is closed here (one
// descriptor a level). The failing path is left in walk_source. 0, or -1
// with errno.
static int remove_below(DIR* d)
{
    int result = 0;
    while (struct dirent* de = readdir(d)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
            continue;
        size_t s = walk_down(walk_source, de->d_name);
        if (s == 0) {
            errno = ENAMETOOLONG;
            result = -1;
            break;
        }
        if (remove_tree_at(::dirfd(d), de->d_name) != 0) {
            result = -1;
            break;
        }
        walk_source[s] = '\0';
    }
    int saved = errno;
    closedir(d);
    errno = saved;
    return result;
}

// Removes all the open directory holds, as remove_below.
static int remove_contents_at(int fd)
{
    DIR* d = reopen_dir(fd);
    return d ? remove_below(d) : -1;
}

// Removes the entry name of the directory dirfd and, for a directory, all it
// holds, never following a link. 0, or -1 with errno.
static int remove_tree_at(int dirfd, const char* name)
{
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode))
        return unlinkat(dirfd, name, 0);
    unique_fd owned(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DIR* d = adopt_as_dir(owned);
    if (!d || remove_below(d) != 0)
        return -1;
    return unlinkat(dirfd, name, AT_REMOVEDIR);
}

// Removes path and all it holds. 0, or -1 with errno and the failing path in
// walk_source.
static int remove_tree(const char* path)
{
    qv_strcpy(walk_source, path, sizeof(walk_source));
    return remove_tree_at(AT_FDCWD, path);
}

// Copies source to target; on failure takes away what was made at the target
// (the source is untouched until the copy is whole). 1 / 0.
static int copy_whole(const char* source, const char* target, const struct stat* st)
{
    qv_strcpy(walk_source, source, sizeof(walk_source));
    qv_strcpy(walk_target, target, sizeof(walk_target));
    struct stat before;
    int existed = lstat(target, &before) == 0;
    unique_fd made;
    if (S_ISDIR(st->st_mode) ? copy_tree(st, &made) : copy_entry(st))
        return 1;
    // A file or link that failed was taken away already. A folder's own
    // files may belong to others by now: emptied as root through the
    // descriptor of the folder the copy made, never by a path others may
    // have changed, and the empty folder then removed as the user.
    if (!existed && made.fd >= 0) {
        qv_strcpy(walk_source, target, sizeof(walk_source));
        {
            priv_section root;
            (void) remove_contents_at(made.fd);   // best effort: the copy's failure is what gets reported
        }
        made.reset();
    }
    if (!existed)
        (void) rmdir(target);   // the same: absent, or not a folder, when nothing is left
    return 0;
}

int qvrename(const char* source, const char* target)
{
    struct stat st;
    if (lstat(source, &st) != 0) {
        int saved = errno;
        reply(550, "%s: %s.", "qvrename, stat failed", strerror(saved));
        return 0;
    }
    if (!copy_whole(source, target, &st))
        return 0;
    // The source goes with the user's own permissions: what he could not
    // have removed stays, and the failure is told.
    if (remove_tree(source) != 0) {
        int saved = errno;
        copy_step_failed("unlink", walk_source, saved);
        return 0;
    }
    return 1;
}

void qvcopy(const char* source, const char* target)
{
    struct stat st;
    if (lstat(source, &st) != 0) {
        errorlog("qvcopy() stat(%s): %s", source, strerror(errno));
        return;
    }
    copy_quietly = 1;
    qv_strcpy(walk_source, source, sizeof(walk_source));
    qv_strcpy(walk_target, target, sizeof(walk_target));
    (void) copy_entry(&st);   // errors go to the error log only
    copy_quietly = 0;
}
