// Log files and their writers. Many daemons append to the same files, so each
// line is formatted whole and appended whole or not at all, in the writer's
// turn and under the whole-file lock that outside tools expect.
// Before the change of root the lines go to syslog, and also to the site's
// files once the configuration has named the site: a start-up that fails
// there is otherwise told nowhere an operator looks on a host without syslog.
#include "base/log.h"
#include "base/logcap.h"

#include "base/fileio.h"
#include "base/privsec.h"
#include "base/self.h"
#include "base/settings.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/turns.h"
#include "base/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

// Set by log_site_before_root(): the site root, opened before the change of
// root, and the data path and time-zone correction the configuration gives;
// read by genlog until logging_initialized. Closed by log_site_root_done().
static int early_root_fd = -1;
static char early_datapath[4096];
static time_t early_zonecorr = 0;

// open(2) of path, or with a root directory of path resolved under it as
// after a change of root into it: ".." and links stop at that root.
static int open_under(int root_fd, const char* path, int flags, int mode)
{
    if (root_fd < 0)
        return ::open(path, flags, mode);
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = flags & O_CREAT ? static_cast<uint64_t>(mode) : 0;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, root_fd, path, &how, sizeof(how)));
}

// A writer holds the lock for one line, so one still held after two seconds
// is stuck: the line goes out without it, and the caller holds the handled
// signals all the while.
constexpr int LOCK_LIMIT_MS = 2000;

// Opens the file and takes the write lock over all of it that outside tools
// expect, going on without the lock where another account's hold would
// stall the line (lock_record_or_pass). The daemons of the site are kept
// apart by the caller's turn. The descriptor, or -1 from the open with errno
// set.
static int open_and_lock(int root_fd, const char* path, int flags, int mode)
{
    // Log files are shared site records: never follow a link planted in their
    // place, and create them 0644 whatever the umask says.
    int fd = -1;
    if (flags & O_CREAT) {
        fd = open_under(root_fd, path, (flags | O_EXCL | O_NOFOLLOW | O_CLOEXEC), mode);
        if (fd >= 0)
            (void) fchmod(fd, static_cast<mode_t>(mode));  // best effort: the line still goes out
        else if (errno == EEXIST)
            fd = open_under(root_fd, path, (flags & ~O_CREAT) | O_NOFOLLOW | O_CLOEXEC, 0);
    } else {
        fd = open_under(root_fd, path, flags | O_NOFOLLOW | O_CLOEXEC, 0);
    }
    if (fd < 0)
        return -1;
    if (lock_record_or_pass(fd, LOCK_LIMIT_MS) < 0)
        // Written all the same: the turn keeps the daemons' lines apart.
        syslog(LOG_WARNING, "%s: no lock (%m), line written without it", path);
    return fd;
}

void log_site_before_root(const char* rootpath, const char* data, time_t zone)
{
    log_site_root_done();
    if (strlen(data) > DATAPATH_MAX)
        return;     // start-up refuses such a data path itself
    early_root_fd = ::open(rootpath, O_PATH | O_DIRECTORY | O_CLOEXEC);
    bounded_copy(early_datapath, data, sizeof(early_datapath));
    if (early_root_fd >= 0)
        turns_before_root(early_root_fd, early_datapath);
    early_zonecorr = zone;
}

void log_site_root_done()
{
    if (early_root_fd >= 0)
        ::close(early_root_fd);
    early_root_fd = -1;
}

// Where error-log messages go instead of the file while held.
static std::string* held_errors = nullptr;

void hold_errorlog(std::string* into)
{
    held_errors = into;
}

// What the client may still make this process write: lines left in all
// the logs together (-1 no cap), and the longest message kept (0 no cap).
static int client_lines_left = -1;
static size_t client_text_max = 0;

void log_cap_client(int lines, size_t text_max)
{
    client_lines_left = lines;
    client_text_max = text_max < 8192 ? text_max : 0;
}

static void genlog(const char* file, int with_pid, int level, const char* fmt, va_list ap)
{
    int saved_errno = errno;
    if (client_lines_left == 0)
        return;

    char msg[8192];
    vsnprintf(msg, sizeof(msg), fmt, ap);
    if (held_errors && strcmp(file, "error.log") == 0) {
        held_errors->append(msg).push_back('\n');
        errno = saved_errno;
        return;
    }
    if (client_text_max > sizeof("\\...") && strlen(msg) > client_text_max)
        qv_strcpy(msg + client_text_max - sizeof("\\..."), "\\...", sizeof("\\..."));
    if (client_lines_left > 0 && --client_lines_left == 0)
        bounded_append(msg, " (this client's further log lines before login are dropped)", sizeof(msg));

    if (!logging_initialized) {
        syslog(level, "%s", msg);
        if (early_root_fd < 0) {
            errno = saved_errno;
            return;
        }
    }
    // Before the change of root the site's files are reached from its root.
    int root_fd = logging_initialized ? -1 : early_root_fd;
    time_t now = time(nullptr) + (logging_initialized ? zonecorr : early_zonecorr);

    char path[4096];
    qv_sprintf(path, sizeof(path), "%s/logs/%s", logging_initialized ? datapath : early_datapath, file);

    char when[32];
    ctime_r(&now, when);
    char line[8192];
    int len;
    if (with_pid)
        len = snprintf(line, sizeof(line), "%.24s [%-8u] %s\n", when, static_cast<unsigned>(own_pid()), msg);
    else
        len = snprintf(line, sizeof(line), "%.24s %s\n", when, msg);
    if (len < 0)
        len = 0;
    if (static_cast<size_t>(len) >= sizeof(line))
        len = sizeof(line) - 1;

    {
        // The log files are root's; the line is written from inside a
        // section as often as not.
        priv_section root(priv_section::WHEN_NEEDED);
        if (!root.held()) {
            if (logging_initialized)
                syslog(level, "%s", msg);   // without root the file cannot be opened
        } else {
            file_turn turn(path);
            if (unique_fd fd(open_and_lock(root_fd, path, O_WRONLY | O_CREAT | O_APPEND, 0644)); fd.fd >= 0) {
                // Whole or not at all: a part would glue the next line onto it.
                (void) append_whole(fd.fd, line, static_cast<size_t>(len));  // a lost line has nowhere to be reported
                unlock_record(fd.fd);
            }
        }
    }
    errno = saved_errno;
}

#define LOG_WRITER(name, file, with_pid, level)       \
    void name(const char* fmt, ...)                   \
    {                                                 \
        va_list ap;                                   \
        va_start(ap, fmt);                            \
        genlog(file, with_pid, level, fmt, ap);       \
        va_end(ap);                                   \
    }

LOG_WRITER(log_wtmp, "qorvex.log", 0, LOG_NOTICE)
LOG_WRITER(loginlog, "login.log", 1, LOG_NOTICE)
LOG_WRITER(sysoplog, "sysop.log", 1, LOG_NOTICE)
LOG_WRITER(errorlog, "error.log", 1, LOG_ERR)
LOG_WRITER(transferlog, "transfer.log", 1, LOG_NOTICE)
LOG_WRITER(xferlog, "xferlog", 0, LOG_NOTICE)
LOG_WRITER(requestlog, "request.log", 1, LOG_NOTICE)
