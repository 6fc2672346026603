// Transfer pumps and out-of-band commands. The pumps move whole chunks,
// keep the online slot's counters, hold the speed limits and, after every
// chunk, serve an ABOR, STAT or NOOP waiting on the control connection. No
// jump leaves a pump: an ABOR is answered by the poll and the pump returns.
#include "files/pump.h"

#include "accounts/state.h"
#include "base/config.h"
#include "base/conn.h"
#include "base/ending.h"
#include "base/fileio.h"
#include "base/reply.h"
#include "base/state.h"
#include "base/strutil.h"
#include "core/online.h"
#include "core/state.h"
#include "core/timers.h"
#include "files/crc32.h"
#include "files/state.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

constexpr int DATA_TIMEOUT = 120;                // seconds without progress
constexpr size_t DEFAULT_CHUNK = 256 * 1024;     // reaches the loopback limit
constexpr size_t ASCII_CHUNK = 4096;
constexpr int GROWING_MODE = 0755;               // an upload still in progress
constexpr int GROWING_AGE = 30;                  // seconds since its last change

// Set by SIGURG's handler during a transfer; taken by check_for_cmd().
static volatile sig_atomic_t urgent_arrived = 0;
// The second in which a chunk last armed the stall alarm; 0 at the start of
// each transfer, so that its first chunk arms it.
static time_t stall_alarm_second = 0;

// --- Out-of-band commands ---

// One command line (at most size - 1 bytes kept) with telnet commands taken
// out, as a client sends urgent data: IAC IP, IAC DM before the command.
// The length, or -1 at the end of input or on error.
static int read_oob_line(char* line, size_t size)
{
    size_t n = 0;
    for (;;) {
        int c = qv_getc(&ctrl_conn);
        if (c < 0)
            return -1;
        if (c == 255) {
            int cmd = qv_getc(&ctrl_conn);
            if (cmd < 0)
                return -1;
            if (cmd != 255) {
                // WILL, WONT, DO and DONT carry an option byte.
                if (cmd >= 251 && cmd <= 254 && qv_getc(&ctrl_conn) < 0)
                    return -1;
                continue;
            }
        }
        if (n + 1 < size)
            line[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    line[n] = '\0';
    return static_cast<int>(n);
}

void myoob(int sig)
{
    if (sig > 0) {
        if (transflag != TRANSFLAG_EMPTY)
            urgent_arrived = 1;
        return;
    }
    int saved_errno = errno;
    char line[512];
    if (read_oob_line(line, sizeof(line)) < 0)
        dologout(0);
    for (char* p = line; *p; ++p)
        *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    if (strcmp(line, "ABOR\r\n") == 0) {
        stringreply(426, str::transfer_aborted, 0);
        stringreply(226, str::abort_done, 0);
        transfer_aborted = 1;
    } else if (strcmp(line, "STAT\r\n") == 0) {
        if (file_size != -1)
            stringreply(213, str::transfer_status, 0, byte_count, file_size);
        else
            stringreply(213, str::transfer_status_size_unknown, 0, byte_count, file_size);
    } else if (strcmp(line, "NOOP\r\n") == 0) {
        stringreply(200, str::command_done, 0, "NOOP");
    } else {
        stringreply(500, str::only_abor_stat_noop, 0);
    }
    errno = saved_errno;
}

void check_for_cmd()
{
    if (transflag == TRANSFLAG_EMPTY || transfer_aborted)
        return;
    int waiting = urgent_arrived || qv_pending(&ctrl_conn) > 0;
    if (!waiting) {
        pollfd p = {ctrl_conn.rsock, POLLIN, 0};
        waiting = poll(&p, 1, 0) > 0;
    }
    if (!waiting)
        return;
    urgent_arrived = 0;
    myoob(0);
}

int wait_for_data(int fd, short events)
{
    for (;;) {
        if (qv_pending(&ctrl_conn) > 0 || urgent_arrived) {
            check_for_cmd();
            if (transfer_aborted)
                return 0;
        }
        pollfd p[2] = {{fd, events, 0}, {ctrl_conn.rsock, POLLIN, 0}};
        int n = poll(p, 2, -1);
        if (n < 0 && errno == EINTR) {
            // The idle alarm's stall report, or the watchdog's tick or limit.
            if (act_on_signals)
                act_on_signals();
            watchdog_poll_if_ticked();
            if (transfer_aborted)
                return 0;
            if (watchdog_expired) {
                errno = ETIMEDOUT;
                return -1;
            }
            continue;
        }
        if (n < 0)
            return -1;
        if (p[1].revents) {
            check_for_cmd();
            if (transfer_aborted)
                return 0;
        }
        if (p[0].revents)
            return 1;
    }
}

// --- Shared steps ---

// Writes the whole chunk on the data connection, going on after short
// writes. 0, or -1 with errno.
static int write_chunk(const char* p, size_t len)
{
    while (len > 0) {
        long n = qv_write(&data_conn, p, len);
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// After each chunk: the counters, the stall alarm, the control connection.
// 1 to go on, 0 when an ABOR was answered.
static int chunk_done(size_t n)
{
    // A stall alarm that rang while the last write was still moving its
    // first bytes interrupted nothing: the time-out is acted on here, before
    // the alarm is armed again.
    if (act_on_signals)
        act_on_signals();
    byte_count += static_cast<long long>(n);
    online_add_bytes(n);
    // Armed again once a second, not after every chunk: the stall alarm
    // needs no finer grain, and a system call per chunk shows in the speed.
    time_t now = time(nullptr);
    if (now != stall_alarm_second) {
        alarm(DATA_TIMEOUT);
        stall_alarm_second = now;
    }
    check_for_cmd();
    return transfer_aborted ? 0 : 1;
}

// The "speed_limit" value that limits downloads under the rule.
static long long rule_download_limit(const config_entry* rule)
{
    if (!rule)
        return 0;
    const char* v = rule->args[1] ? rule->args[1] : rule->args[2];
    return v ? strtoll(v, nullptr, 10) : 0;
}

// The own slot's directory text, put back after a transfer showed the file.
struct slot_dir {
    char text[257];
};

static void show_path_in_slot(const char* path, slot_dir* saved)
{
    saved->text[0] = '\0';
    if (online && own_slot >= 0) {
        memcpy(saved->text, online[own_slot].currentdir, sizeof(online[own_slot].currentdir));
        saved->text[sizeof(online[own_slot].currentdir)] = '\0';
    }
    online_set_currentdir(path);
}

// The growing-file rule at the end of the data read so far: 1 to read on.
// A file still being uploaded (mode 0755, changed within 30 seconds) is
// followed, waiting a second when it did not grow since the last look.
static int still_growing(int fd, off_t* last_size)
{
    struct stat st;
    if (fstat(fd, &st) < 0)
        return 0;
    if ((st.st_mode & 0777) != GROWING_MODE || time(nullptr) - st.st_mtime > GROWING_AGE)
        return 0;
    if (st.st_size == *last_size)
        sleep(1);
    *last_size = st.st_size;
    return 1;
}

// While a pump runs, a time-out is the transfer's stall limit, not the
// idle limit between commands.
struct stall_limit_in_force {
    stall_limit_in_force() { transfer_stall_timeout = DATA_TIMEOUT; }
    ~stall_limit_in_force() { transfer_stall_timeout = 0; }
};

// An aborted transfer shows no bytes in the slot, and takes no share of
// the speed limits any more.
static void forget_aborted_bytes()
{
    online_set_bytes(0);
    online_start_rate_window();
}

// --- Downloads ---

// The send time-out is a second, so that the control connection is looked
// at while the client reads nothing; the data time-out counts from the last
// byte that went out, whatever the calls in between returned.
static int dl_sendfile(int fd)
{
    timeval tv = {1, 0};
    if (setsockopt(data_conn.wsock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) < 0) {
        perror_reply(426, "Cannot set timeout with setsockopt()");
        return -1;
    }
    alarm(0);
    off_t offset = lseek(fd, 0, SEEK_CUR);
    if (offset < 0)
        offset = 0;
    size_t chunk = static_cast<size_t>(sendfile_size) * 1024;
    off_t last_size = -1;
    int last_try = 0;
    int rc = 0;
    timespec progress;
    clock_gettime(CLOCK_MONOTONIC, &progress);
    for (;;) {
        ssize_t n = sendfile(data_conn.wsock, fd, &offset, chunk);
        if (n < 0 && errno == EINTR) {
            if (act_on_signals)
                act_on_signals();
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - progress.tv_sec < DATA_TIMEOUT) {
                check_for_cmd();
                if (transfer_aborted) {
                    rc = -1;
                    break;
                }
                continue;
            }
            errno = EAGAIN;
        }
        if (n > 0)
            clock_gettime(CLOCK_MONOTONIC, &progress);
        if (n < 0) {
            perror_reply(426, "Sendfile error");
            rc = -1;
            break;
        }
        if (n > 0) {
            byte_count += n;
            online_add_bytes(static_cast<uint64_t>(n));
            check_for_cmd();
            if (transfer_aborted) {
                rc = -1;
                break;
            }
        }
        if (static_cast<size_t>(n) == chunk)
            continue;
        if (still_growing(fd, &last_size)) {
            last_try = 0;
            continue;
        }
        if (last_try)
            break;
        last_try = 1;
    }
    if (rc == 0) {
        struct stat st;
        if (fstat(fd, &st) < 0 || st.st_size != offset) {
            reply(426, "Timeout while sending data");
            rc = -1;
        }
    }
    (void) lseek(fd, offset, SEEK_SET);   // the position only matters to a caller that looks
    return rc;
}

// Writes from the mapping. A file cut short under the mapping makes the
// write fail (the kernel reads the pages, so no signal comes); that ends the
// download as a failure.
static int dl_mmap(int fd, const char* map, size_t chunk, long long length, const config_entry* rule)
{
    for (long long off = 0; off < length;) {
        size_t n = static_cast<size_t>(std::min<long long>(static_cast<long long>(chunk), length - off));
        if (write_chunk(map + off, n) < 0) {
            int saved = errno;
            struct stat st;
            if (saved == EFAULT || (fstat(fd, &st) == 0 && st.st_size < length)) {
                reply(551, "%s: %s.", "Error on input file", "file truncated while being sent");
            } else {
                errno = saved;
                perror_reply(426, "Data connection");
            }
            return -1;
        }
        off += static_cast<long long>(n);
        if (!chunk_done(n))
            return -1;
        check_rate_rule(rule, uf.max_dlspeed, 1);
    }
    return 0;
}

static int dl_oldway(int fd, char* buf, size_t size, const config_entry* rule)
{
    off_t last_size = -1;
    int last_try = 0;
    for (;;) {
        ssize_t n = read(fd, buf, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            perror_reply(551, "Error on input file");
            return -1;
        }
        if (n == 0) {
            if (still_growing(fd, &last_size)) {
                last_try = 0;
                continue;
            }
            if (last_try)
                return 0;
            last_try = 1;
            continue;
        }
        if (write_chunk(buf, static_cast<size_t>(n)) < 0) {
            perror_reply(426, "Data connection");
            return -1;
        }
        if (!chunk_done(static_cast<size_t>(n)))
            return -1;
        check_rate_rule(rule, uf.max_dlspeed, 1);
    }
}

// ASCII: a LF not preceded by CR goes out as CR LF.
static int dl_ascii(int fd, const config_entry* rule)
{
    char in[ASCII_CHUNK];
    char out[2 * ASCII_CHUNK];
    char prev = '\0';
    for (;;) {
        ssize_t n = read(fd, in, sizeof(in));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            perror_reply(551, "Error on input file");
            return -1;
        }
        if (n == 0)
            return 0;
        size_t o = 0;
        for (ssize_t i = 0; i < n; ++i) {
            if (in[i] == '\n' && prev != '\r')
                out[o++] = '\r';
            out[o++] = in[i];
            prev = in[i];
        }
        if (write_chunk(out, o) < 0) {
            reply(426, "Data connection: EOF occured.");
            return -1;
        }
        if (!chunk_done(static_cast<size_t>(n)))
            return -1;
        check_rate_rule(rule, uf.max_dlspeed, 1);
    }
}

int send_data(int fd, const char* path, size_t bufsize, long long length, int whole_file)
{
    qv_assert(data_conn_status == DATA_CONN_STATUS_CONNECTED);
    qv_assert(transflag == TRANSFLAG_DOWNLOAD);
    stall_limit_in_force stall_limit;
    stall_alarm_second = 0;
    if (bufsize == 0)
        bufsize = DEFAULT_CHUNK;
    online_set_bytes(0);
    online_start_rate_window();
    // The rule is looked up once; each chunk only throttles by it.
    const config_entry* rule = speed_limit_rule(path);
    int rc;
    if (transfer_type == TYPE_A) {
        alarm(DATA_TIMEOUT);
        rc = dl_ascii(fd, rule);
    } else if (transfer_type != TYPE_I && transfer_type != TYPE_L) {
        stringreply(550, str::unknown_transfer_type, 0, static_cast<int>(transfer_type), "send_data");
        return -1;
    } else {
        slot_dir saved;
        show_path_in_slot(path, &saved);
        alarm(DATA_TIMEOUT);
        int limited = rule_download_limit(rule) != 0 || uf.max_dlspeed != 0;
        // TLS encrypts in this process, where a file cut short under a
        // mapping would fault: a protected channel reads into a buffer.
        void* map = MAP_FAILED;
        if (!limited && !tls_on_data && sendfile_size > 0) {
            rc = dl_sendfile(fd);
        } else {
            if (!tls_on_data && whole_file && length > 0 && length < static_cast<long long>(mmap_amount) * 1024 * 1024)
                map = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
            if (map != MAP_FAILED) {
                rc = dl_mmap(fd, static_cast<const char*>(map), bufsize, length, rule);
                munmap(map, static_cast<size_t>(length));
            } else if (dl_buffer && static_cast<size_t>(dl_buffer_size) >= bufsize) {
                rc = dl_oldway(fd, dl_buffer, bufsize, rule);
            } else {
                char* buf = static_cast<char*>(malloc(bufsize));
                if (!buf) {
                    perror_reply(451, "Local resource failure: malloc");
                    rc = -1;
                } else {
                    rc = dl_oldway(fd, buf, bufsize, rule);
                    free(buf);
                }
            }
        }
        online_set_currentdir(saved.text);
    }
    alarm(static_cast<unsigned>(idle_timeout));
    if (transfer_aborted)
        forget_aborted_bytes();
    return rc;
}

// --- Uploads ---

static int ul_ascii(int fd, const config_entry* rule, long* bare_lf)
{
    char in[ASCII_CHUNK];
    char out[ASCII_CHUNK + 1];
    int pending_cr = 0;
    for (;;) {
        if (qv_pending(&data_conn) == 0) {
            int ready = wait_for_data(data_conn.rsock, POLLIN);
            if (ready == 0)
                return -1;
        }
        long n = qv_read(&data_conn, in, sizeof(in));
        if (n < 0) {
            perror_reply(426, "Data Connection");
            return -1;
        }
        size_t o = 0;
        if (n == 0) {
            if (pending_cr)
                out[o++] = '\r';
        }
        for (long i = 0; i < n; ++i) {
            char c = in[i];
            if (pending_cr) {
                pending_cr = 0;
                if (c == '\n') {
                    out[o++] = '\n';
                    continue;
                }
                out[o++] = '\r';
            }
            if (c == '\r') {
                pending_cr = 1;
                continue;
            }
            if (c == '\n')
                ++*bare_lf;
            out[o++] = c;
        }
        if (o > 0 && write_full(fd, out, o) < 0) {
            upload_write_failed = 1;
            perror_reply(452, "Error writing file");
            return -1;
        }
        if (n == 0)
            return 0;
        if (!chunk_done(static_cast<size_t>(n)))
            return -1;
        check_rate_rule(rule, uf.max_ulspeed, 0);
    }
}

// The binary upload loop: 0 at the end of the data, negative on a read
// error, positive on a write error (errno kept); an ABOR leaves with 0 and
// transfer_aborted set. No data for data_timeout seconds ends the session as
// the idle time-out does, once the loop has let go of what it holds.
static int ul_unified(int fd, size_t stdio_bytes, const config_entry* rule)
{
    FILE* out = nullptr;
    char* stdio_buf = nullptr;
    if (stdio_bytes > 0) {
        stdio_buf = static_cast<char*>(malloc(stdio_bytes));
        int copy = stdio_buf ? dup(fd) : -1;
        out = copy >= 0 ? fdopen(copy, "w") : nullptr;
        if (!out) {
            if (copy >= 0)
                close(copy);
            free(stdio_buf);
            perror_reply(451, "Local resource failure: malloc");
            return 1;
        }
        setvbuf(out, stdio_buf, _IOFBF, stdio_bytes);
    }
    char* buf = ul_buffer;
    size_t size = ul_buffer && ul_buffer_size > 0 ? static_cast<size_t>(ul_buffer_size) : 0;
    char* own = nullptr;
    if (size == 0) {
        own = static_cast<char*>(malloc(DEFAULT_CHUNK));
        qv_assert(own);
        buf = own;
        size = DEFAULT_CHUNK;
    }
    init_toolong(DATA_TIMEOUT);
    int rc = 0;
    int saved = 0;
    time_t refreshed = time(nullptr);
    for (;;) {
        // Data already waiting is taken without a poll first: the control
        // connection is looked at after every chunk anyway.
        long n = qv_read_waiting(&data_conn, buf, size);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (qv_pending(&data_conn) == 0) {
                int ready = wait_for_data(data_conn.rsock, POLLIN);
                if (ready == 0)
                    break;
                if (ready < 0) {
                    saved = errno;
                    rc = -1;
                    break;
                }
            }
            n = qv_read(&data_conn, buf, size);
            // Under TLS that is one record; the others that came with it
            // join it. An end or error after them shows at the next read.
            if (n > 0 && static_cast<size_t>(n) < size && data_conn.ssl) {
                long more = qv_read_waiting(&data_conn, buf + n, size - static_cast<size_t>(n));
                if (more > 0)
                    n += more;
            }
        }
        if (n < 0) {
            saved = errno;
            rc = -1;
            break;
        }
        if (n == 0)
            break;
        size_t len = static_cast<size_t>(n);
        if (out ? fwrite(buf, 1, len, out) != len : write_full(fd, buf, len) < 0) {
            saved = errno;
            rc = 1;
            break;
        }
        // Downloads of the growing file judge it by its modification time.
        if (out && time(nullptr) - refreshed > 3) {
            refreshed = time(nullptr);
            (void) futimens(fd, nullptr);   // a stale time only slows a follower
        }
        if (calc_crc)
            filecrc = crc32_16bytes_prefetch(buf, len, filecrc, 256);
        if (!chunk_done(len))
            break;
        check_rate_rule(rule, uf.max_ulspeed, 0);
        reset_toolong_timer();
    }
    int stalled = clean_toolong();
    if (out) {
        // Data still queued may not fit on the disk: that is a failed upload.
        if (fclose(out) != 0 && rc == 0) {
            saved = errno;
            rc = 1;
        }
        free(stdio_buf);
    }
    free(own);
    if (stalled)
        idle_logout(0);
    errno = saved;
    return rc;
}

int receive_data(int fd, const char* path, int stdio_mib)
{
    qv_assert(data_conn_status == DATA_CONN_STATUS_CONNECTED);
    qv_assert(transflag == TRANSFLAG_UPLOAD);
    stall_limit_in_force stall_limit;
    stall_alarm_second = 0;
    upload_write_failed = 0;
    online_set_bytes(0);
    online_start_rate_window();
    const config_entry* rule = speed_limit_rule(path);
    int rc = 0;
    if (transfer_type == TYPE_A) {
        alarm(DATA_TIMEOUT);
        long bare_lf = 0;
        rc = ul_ascii(fd, rule, &bare_lf);
        if (rc == 0 && bare_lf > 0) {
            stringreply(226, str::bare_linefeeds_count, 1, static_cast<int>(bare_lf));
            stringreply(226, str::bare_linefeeds_advice, 1);
        }
    } else if (transfer_type == TYPE_E) {
        stringreply(553, str::ebcdic_refused, 0);
        return -1;
    } else if (transfer_type != TYPE_I && transfer_type != TYPE_L) {
        stringreply(550, str::unknown_transfer_type, 0, static_cast<int>(transfer_type), "receive_data");
        return -1;
    } else {
        slot_dir saved;
        show_path_in_slot(path, &saved);
        int res = ul_unified(fd, static_cast<size_t>(stdio_mib) * 1024 * 1024, rule);
        online_set_currentdir(saved.text);
        if (res < 0) {
            perror_reply(426, "Data Connection");
            rc = -1;
        } else if (res > 0) {
            upload_write_failed = 1;
            perror_reply(452, "Error writing file");
            rc = -1;
        }
    }
    if (transfer_aborted) {
        forget_aborted_bytes();
        rc = -1;
    }
    alarm(static_cast<unsigned>(idle_timeout));
    return rc;
}
