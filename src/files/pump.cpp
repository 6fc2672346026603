// Out-of-band commands, and downloads and uploads set up on the transfer
// engine and answered when they fail. SIGURG's handler only records that
// urgent data arrived; the command is read and answered from the engine's
// poll between chunks, and no jump leaves a transfer.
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
#include "files/engine.h"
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
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

// Set by SIGURG's handler during a transfer; taken by check_for_cmd().
static volatile sig_atomic_t urgent_arrived = 0;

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

void myoob(int)
{
    if (xfer.transflag != TRANSFLAG_EMPTY)
        urgent_arrived = 1;
}

// Reads and answers one ABOR, STAT or NOOP line. An ABOR is answered 426
// and 226 and sets xfer.aborted.
static void serve_oob_command()
{
    int saved_errno = errno;
    char line[512];
    if (read_oob_line(line, sizeof(line)) < 0)
        dologout(0);
    for (char* p = line; *p; ++p)
        *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    if (strcmp(line, "ABOR\r\n") == 0) {
        stringreply(426, str::transfer_aborted, 0);
        stringreply(226, str::abort_done, 0);
        xfer.aborted = 1;
    } else if (strcmp(line, "STAT\r\n") == 0) {
        if (xfer.file_size != -1)
            stringreply(213, str::transfer_status, 0, xfer.byte_count, xfer.file_size);
        else
            stringreply(213, str::transfer_status_size_unknown, 0, xfer.byte_count, xfer.file_size);
    } else if (strcmp(line, "NOOP\r\n") == 0) {
        stringreply(200, str::command_done, 0, "NOOP");
    } else {
        stringreply(500, str::only_abor_stat_noop, 0);
    }
    errno = saved_errno;
}

void check_for_cmd()
{
    if (xfer.transflag == TRANSFLAG_EMPTY || xfer.aborted)
        return;
    int waiting = urgent_arrived || qv_pending(&ctrl_conn) > 0;
    if (!waiting) {
        pollfd p = {ctrl_conn.rsock, POLLIN, 0};
        waiting = poll(&p, 1, 0) > 0;
    }
    if (!waiting)
        return;
    urgent_arrived = 0;
    serve_oob_command();
}

int wait_for_data(int fd, short events)
{
    for (;;) {
        if (qv_pending(&ctrl_conn) > 0 || urgent_arrived) {
            check_for_cmd();
            if (xfer.aborted)
                return 0;
        }
        pollfd p[2] = {{fd, events, 0}, {ctrl_conn.rsock, POLLIN, 0}};
        int n = poll(p, 2, -1);
        if (n < 0 && errno == EINTR) {
            // The idle alarm's stall report, or the watchdog's tick or limit.
            if (act_on_signals)
                act_on_signals();
            if (watchdog_tick_taken())
                check_for_cmd();
            if (xfer.aborted)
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
            if (xfer.aborted)
                return 0;
        }
        if (p[0].revents)
            return 1;
    }
}

// --- Downloads and uploads on the engine ---

constexpr size_t DEFAULT_CHUNK = 256 * 1024;     // reaches the loopback limit
constexpr size_t ASCII_CHUNK = 4096;

// The "speed_limit" value that limits downloads under the rule.
static long long rule_download_limit(const config_entry* rule)
{
    if (!rule)
        return 0;
    const char* v = rule->args[1] ? rule->args[1] : rule->args[2];
    return v ? strtoll(v, nullptr, 10) : 0;
}

// The own slot shows the file while a binary transfer runs; its directory
// text comes back afterwards.
struct slot_shows_path {
    char text[257];

    explicit slot_shows_path(const char* path)
    {
        text[0] = '\0';
        if (online && own_slot >= 0) {
            memcpy(text, online[own_slot].currentdir, sizeof(online[own_slot].currentdir));
            text[sizeof(online[own_slot].currentdir)] = '\0';
        }
        online_set_currentdir(path);
    }
    ~slot_shows_path() { online_set_currentdir(text); }
    slot_shows_path(const slot_shows_path&) = delete;
    slot_shows_path& operator=(const slot_shows_path&) = delete;
};

void drop_unsent_download(int fd)
{
    if (data_conn_status != DATA_CONN_STATUS_CONNECTED || data_conn.wsock < 0)
        return;
    long long unsent = qv_unacknowledged(&data_conn);
    if (unsent > 0 && xfer.type == TYPE_A && fd >= 0)
        unsent = xfer_ascii_tail(fd, xfer.byte_count, unsent, xfer_ascii_last_half_out());
    xfer.byte_count -= std::min(unsent, xfer.byte_count);
    linger drop = {1, 0};
    (void) setsockopt(data_conn.wsock, SOL_SOCKET, SO_LINGER, &drop, sizeof(drop));   // else a close delivers them
}

// The reply for a download that failed; an ABOR was answered already. The
// connection is dropped first: a client that reads on once it has the reply
// would get more of what the socket holds than was counted.
static void reply_download_failure(const xfer_job& job, xfer_result result)
{
    if (result == XFER_DONE || result == XFER_ABORTED)
        return;
    int saved_errno = errno;
    drop_unsent_download(job.fd);
    qv_close_data();
    errno = saved_errno;
    if (job.source == XFER_SOURCE_SENDFILE) {
        if (result == XFER_CHANGED)
            reply(426, "Timeout while sending data");
        else
            perror_reply(426, "Sendfile error");
        return;
    }
    if (result == XFER_SOURCE_FAILED) {
        perror_reply(551, "Error on input file");
        return;
    }
    // A file cut short under the mapping makes the write fail (the kernel
    // reads the pages, so no signal comes).
    int saved = errno;
    struct stat st;
    if (job.source == XFER_SOURCE_MAPPING &&
        (saved == EFAULT || (fstat(job.fd, &st) == 0 && st.st_size < job.length))) {
        reply(551, "%s: %s.", "Error on input file", "file truncated while being sent");
        return;
    }
    errno = saved;
    if (job.text == XFER_TEXT_ASCII_OUT)
        reply(426, "Data connection: EOF occured.");
    else
        perror_reply(426, "Data connection");
}

// A binary download: sendfile in clear when nothing limits the speed, else
// chunks from a mapping or from reads. TLS encrypts in this process, where
// a file cut short under a mapping would fault: a protected channel reads
// into a buffer.
static int send_binary(xfer_job& job, size_t bufsize, long long length, int whole_file)
{
    int limited = rule_download_limit(job.rule) != 0 || uf.max_dlspeed != 0;
    void* map = MAP_FAILED;
    char* own = nullptr;
    if (!limited && !dsettings.tls_on_data && sendfile_size > 0) {
        timeval tv = {1, 0};
        if (setsockopt(data_conn.wsock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) < 0) {
            perror_reply(426, "Cannot set timeout with setsockopt()");
            return -1;
        }
        job.source = XFER_SOURCE_SENDFILE;
        job.size = static_cast<size_t>(sendfile_size) * 1024;
        job.follow_growth = 1;
    } else {
        if (!dsettings.tls_on_data && whole_file && length > 0 &&
            length < static_cast<long long>(mmap_amount) * 1024 * 1024)
            map = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, job.fd, 0);
        job.size = bufsize;
        if (map != MAP_FAILED) {
            job.source = XFER_SOURCE_MAPPING;
            job.map = static_cast<const char*>(map);
            job.length = length;
        } else if (dl_buffer && static_cast<size_t>(dl_buffer_size) >= bufsize) {
            job.buf = dl_buffer;
        } else if ((own = static_cast<char*>(malloc(bufsize))) != nullptr) {
            job.buf = own;
        } else {
            perror_reply(451, "Local resource failure: malloc");
            return -1;
        }
        job.follow_growth = map == MAP_FAILED;
    }
    xfer_result result = run_transfer(job);
    reply_download_failure(job, result);
    if (map != MAP_FAILED)
        munmap(map, static_cast<size_t>(length));
    free(own);
    return result == XFER_DONE ? 0 : -1;
}

int send_data(int fd, const char* path, size_t bufsize, long long length, int whole_file)
{
    qv_assert(data_conn_status == DATA_CONN_STATUS_CONNECTED);
    qv_assert(xfer.transflag == TRANSFLAG_DOWNLOAD);
    if (xfer.type != TYPE_A && xfer.type != TYPE_I && xfer.type != TYPE_L) {
        stringreply(550, str::unknown_transfer_type, 0, static_cast<int>(xfer.type), "send_data");
        return -1;
    }
    xfer_bracket bracket;
    xfer_job job;
    job.fd = fd;
    job.download = 1;
    // The rule is looked up once; each chunk only throttles by it.
    job.rule = speed_limit_rule(path);
    if (xfer.type == TYPE_A) {
        char in[ASCII_CHUNK];
        char out[2 * ASCII_CHUNK];
        job.text = XFER_TEXT_ASCII_OUT;
        job.buf = in;
        job.size = sizeof(in);
        job.converted = out;
        xfer_result result = run_transfer(job);
        reply_download_failure(job, result);
        return result == XFER_DONE ? 0 : -1;
    }
    if (bufsize == 0)
        bufsize = DEFAULT_CHUNK;
    slot_shows_path shown(path);
    return send_binary(job, bufsize, length, whole_file);
}

// The reply for an upload that failed; an ABOR was answered already.
static void reply_upload_failure(xfer_result result)
{
    if (result == XFER_SOURCE_FAILED || result == XFER_STALLED) {
        perror_reply(426, "Data Connection");
    } else if (result == XFER_SINK_FAILED) {
        xfer.upload_write_failed = 1;
        perror_reply(452, "Error writing file");
    }
}

// A stdio stream over a copy of fd with a buffer of stdio_bytes, for an
// upload whose writes are gathered; null after the failure was answered.
static FILE* open_upload_stream(int fd, size_t stdio_bytes, char** stdio_buf)
{
    *stdio_buf = static_cast<char*>(malloc(stdio_bytes));
    int copy = *stdio_buf ? dup(fd) : -1;
    FILE* out = copy >= 0 ? fdopen(copy, "w") : nullptr;
    if (!out) {
        if (copy >= 0)
            close(copy);
        free(*stdio_buf);
        *stdio_buf = nullptr;
        perror_reply(451, "Local resource failure: malloc");
        return nullptr;
    }
    setvbuf(out, *stdio_buf, _IOFBF, stdio_bytes);
    return out;
}

// A binary upload: 0, or -1 after the failure was answered.
static int receive_binary(xfer_job& job, size_t stdio_bytes)
{
    char* stdio_buf = nullptr;
    if (stdio_bytes > 0) {
        job.sink = XFER_SINK_STDIO;
        job.stdio = open_upload_stream(job.fd, stdio_bytes, &stdio_buf);
        if (!job.stdio) {
            // Also told as a failed write: the upload check books nothing of it.
            reply_upload_failure(XFER_SINK_FAILED);
            return -1;
        }
    }
    char* own = nullptr;
    job.buf = ul_buffer;
    job.size = ul_buffer && ul_buffer_size > 0 ? static_cast<size_t>(ul_buffer_size) : 0;
    if (job.size == 0) {
        own = static_cast<char*>(malloc(DEFAULT_CHUNK));
        qv_assert(own);
        job.buf = own;
        job.size = DEFAULT_CHUNK;
    }
    job.crc = xfer.calc_crc;
    xfer_result result = run_transfer(job);
    int saved = errno;
    if (job.stdio) {
        // Data still queued may not fit on the disk: that is a failed upload.
        if (fclose(job.stdio) != 0 && result == XFER_DONE) {
            saved = errno;
            result = XFER_SINK_FAILED;
        }
        free(stdio_buf);
    }
    free(own);
    errno = saved;
    reply_upload_failure(result);
    return result == XFER_DONE ? 0 : -1;
}

int receive_data(int fd, const char* path, int stdio_mib)
{
    qv_assert(data_conn_status == DATA_CONN_STATUS_CONNECTED);
    qv_assert(xfer.transflag == TRANSFLAG_UPLOAD);
    xfer.upload_write_failed = 0;
    if (xfer.type == TYPE_E) {
        stringreply(553, str::ebcdic_refused, 0);
        return -1;
    }
    if (xfer.type != TYPE_A && xfer.type != TYPE_I && xfer.type != TYPE_L) {
        stringreply(550, str::unknown_transfer_type, 0, static_cast<int>(xfer.type), "receive_data");
        return -1;
    }
    xfer_bracket bracket;
    xfer_job job;
    job.source = XFER_SOURCE_DATA_CONN;
    job.sink = XFER_SINK_FILE;
    job.fd = fd;
    job.download = 0;
    job.rule = speed_limit_rule(path);
    int rc;
    if (xfer.type == TYPE_A) {
        char in[ASCII_CHUNK];
        char out[ASCII_CHUNK + 1];
        job.text = XFER_TEXT_ASCII_IN;
        job.buf = in;
        job.size = sizeof(in);
        job.converted = out;
        xfer_result result = run_transfer(job);
        reply_upload_failure(result);
        rc = result == XFER_DONE ? 0 : -1;
        if (rc == 0 && job.bare_lf > 0) {
            stringreply(226, str::bare_linefeeds_count, 1, static_cast<int>(job.bare_lf));
            stringreply(226, str::bare_linefeeds_advice, 1);
        }
    } else {
        slot_shows_path shown(path);
        rc = receive_binary(job, static_cast<size_t>(stdio_mib) * 1024 * 1024);
    }
    if (xfer.aborted)
        rc = -1;
    return rc;
}
