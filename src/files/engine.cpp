// The transfer engine. No jump leaves it: an ABOR is answered by the poll
// between chunks and the loop returns; a time-out either ends the session
// from the I/O wrappers (the alarm's form) or makes them fail (the
// watchdog's), and the loop returns.
#include "files/engine.h"

#include "accounts/state.h"
#include "base/conn.h"
#include "base/fileio.h"
#include "base/state.h"
#include "core/online.h"
#include "core/state.h"
#include "core/timers.h"
#include "files/crc32.h"
#include "files/pump.h"
#include "files/state.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

constexpr int GROWING_MODE = 0755;               // an upload still in progress
constexpr int GROWING_AGE = 30;                  // seconds since its last change
constexpr int REFRESH_SECONDS = 3;               // a buffered upload shows its progress this often

namespace {

// --- Stalls ---

struct stall_guard {
    xfer_stall_kind kind;
    timespec progress{};         // CLOCK: the last byte that went out

    explicit stall_guard(xfer_stall_kind k) : kind(k)
    {
        if (kind == XFER_STALL_CLOCK) {
            // The kernel's send time-out wakes the loop; the alarm would
            // end the session instead of the transfer.
            alarm(0);
            clock_gettime(CLOCK_MONOTONIC, &progress);
        } else {
            init_toolong(XFER_DATA_TIMEOUT);
        }
    }

    void moved()
    {
        if (kind == XFER_STALL_CLOCK)
            clock_gettime(CLOCK_MONOTONIC, &progress);
        else
            reset_toolong_timer();
    }

    // CLOCK: 1 once nothing went out for the data time-out.
    int expired() const
    {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return now.tv_sec - progress.tv_sec >= XFER_DATA_TIMEOUT;
    }

    // 1 when the watchdog's limit was reached.
    int finish() { return kind == XFER_STALL_WATCHDOG ? clean_toolong() : 0; }
};

// --- A file still growing ---

// The end of the data read so far is looked at twice, and a file still
// being uploaded (mode 0755, changed within 30 seconds) is followed,
// waiting a second when it did not grow since the last look.
struct growth {
    off_t last_size = -1;
    int last_try = 0;
    off_t seen_size = -1;        // the size the last look found, -1 when it failed

    int still_growing(int fd)
    {
        struct stat st;
        seen_size = -1;
        if (fstat(fd, &st) < 0)
            return 0;
        seen_size = st.st_size;
        if ((st.st_mode & 0777) != GROWING_MODE || time(nullptr) - st.st_mtime > GROWING_AGE)
            return 0;
        if (st.st_size == last_size)
            sleep(1);
        last_size = st.st_size;
        return 1;
    }

    // At a read or send of nothing: 1 to read on.
    int read_on(int fd)
    {
        if (still_growing(fd)) {
            last_try = 0;
            return 1;
        }
        if (last_try)
            return 0;
        last_try = 1;
        return 1;
    }
};

// --- Sources ---

constexpr long TAKE_ABORTED = -2;

// One chunk from the data connection: what already waits is taken without
// a poll first, since the control connection is looked at after every
// chunk anyway. The count, 0 at the end, -1 with errno, TAKE_ABORTED.
long take_from_data_conn(char* buf, size_t size)
{
    long n = qv_read_waiting(&data_conn, buf, size);
    if (n >= 0 || (errno != EAGAIN && errno != EINTR))
        return n;
    if (qv_pending(&data_conn) == 0) {
        int ready = wait_for_data(data_conn.rsock, POLLIN);
        if (ready == 0)
            return TAKE_ABORTED;
        if (ready < 0)
            return -1;
    }
    n = qv_read(&data_conn, buf, size);
    // Under TLS that is one record; the others that came with it join it,
    // so that the chunk is as large as in clear. An end or error after
    // them shows at the next read.
    if (n > 0 && static_cast<size_t>(n) < size && data_conn.ssl) {
        long more = qv_read_waiting(&data_conn, buf + n, size - static_cast<size_t>(n));
        if (more > 0)
            n += more;
    }
    return n;
}

// One chunk from the job's source into *data. As take_from_data_conn.
long take(xfer_job& job, long long* map_off, const char** data)
{
    if (job.source == XFER_SOURCE_MAPPING) {
        long long left = job.length - *map_off;
        size_t n = static_cast<size_t>(std::min<long long>(static_cast<long long>(job.size), left));
        *data = job.map + *map_off;
        *map_off += static_cast<long long>(n);
        return static_cast<long>(n);
    }
    *data = job.buf;
    if (job.source == XFER_SOURCE_DATA_CONN)
        return take_from_data_conn(job.buf, job.size);
    for (;;) {
        ssize_t n = read(job.fd, job.buf, job.size);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

// --- Sinks ---

// All of len to the job's sink. 0, or -1 with errno; *sent is what of it
// reached the data connection before a failure.
int put(xfer_job& job, const char* p, size_t len, size_t* sent)
{
    *sent = 0;
    if (job.sink == XFER_SINK_DATA_CONN)
        return qv_write_all(&data_conn, p, len, sent);
    if (job.sink == XFER_SINK_FILE)
        return write_full(job.fd, p, len);
    return fwrite(p, 1, len, job.stdio) == len ? 0 : -1;
}

// --- Text conversion ---

struct ascii_state {
    char prev = '\0';            // out: the last byte sent
    int pending_cr = 0;          // in: a CR whose next byte is still to come
};

// The bytes a LF of the file goes out as, after the byte prev.
size_t ascii_out_length(char c, char prev)
{
    return c == '\n' && prev != '\r' ? 2 : 1;
}

// Of the n bytes of in that went out as ASCII after a byte prev, how many
// the first `sent` bytes of output carry. A LF whose CR went out counts:
// what is counted is never less than what the client got.
// half_out tells whether the last of them is a LF whose CR alone went out.
size_t ascii_out_taken(const char* in, size_t n, char prev, size_t sent, bool* half_out)
{
    size_t taken = 0;
    size_t out = 0;
    for (; taken < n && out < sent; ++taken) {
        out += ascii_out_length(in[taken], prev);
        prev = in[taken];
    }
    *half_out = out > sent;
    return taken;
}

// The chunk as it goes to the sink, in job.converted; its length.
size_t convert(xfer_job& job, ascii_state& a, const char* in, size_t n)
{
    char* out = job.converted;
    size_t o = 0;
    if (job.text == XFER_TEXT_ASCII_OUT) {
        for (size_t i = 0; i < n; ++i) {
            if (ascii_out_length(in[i], a.prev) == 2)
                out[o++] = '\r';
            out[o++] = in[i];
            a.prev = in[i];
        }
        return o;
    }
    for (size_t i = 0; i < n; ++i) {
        char c = in[i];
        if (a.pending_cr) {
            a.pending_cr = 0;
            if (c == '\n') {
                out[o++] = '\n';
                continue;
            }
            out[o++] = '\r';
        }
        if (c == '\r') {
            a.pending_cr = 1;
            continue;
        }
        if (c == '\n')
            ++job.bare_lf;
        out[o++] = c;
    }
    return o;
}

// --- The chunk on its way out ---

// The chunk being written to the data connection, for the count of what of
// it went out: when the write fails, and when a signal ends the session in
// its midst.
struct chunk_in_flight {
    const char* in = nullptr;    // the source's bytes; null when none is on its way
    size_t n = 0;
    char prev = '\0';            // ASCII: the byte sent before them
    int ascii = 0;
    size_t sent = 0;             // bytes of output that went out
};
chunk_in_flight in_flight;

// The last byte counted of an ASCII download is a LF whose CR alone went
// out: its share of the output is one byte, not two.
bool last_lf_half_out = false;

// The source's bytes of the chunk in flight that went out.
size_t in_flight_taken()
{
    if (!in_flight.in)
        return 0;
    return in_flight.ascii
               ? ascii_out_taken(in_flight.in, in_flight.n, in_flight.prev, in_flight.sent, &last_lf_half_out)
               : in_flight.sent;
}

// --- Between chunks ---

// After each chunk: what arrived by signal, the counters, the stall limit,
// the control connection, the file's progress and the speed limit. 1 to
// go on, 0 when an ABOR was answered.
int chunk_done(xfer_job& job, stall_guard& stall, const char* data, size_t n, time_t* refreshed)
{
    if (job.sink == XFER_SINK_STDIO && time(nullptr) - *refreshed > REFRESH_SECONDS) {
        // Downloads of the growing file judge it by its modification time.
        *refreshed = time(nullptr);
        (void) futimens(job.fd, nullptr);   // a stale time only slows a follower
    }
    if (job.crc)
        xfer.filecrc = crc32_16bytes_prefetch(data, n, xfer.filecrc, 256);
    xfer.byte_count += static_cast<long long>(n);
    online_add_bytes(n);
    // A signal that interrupted no blocking call is acted on here, once the
    // chunk is counted: it may end the session, whose accounting then
    // books the chunk.
    if (act_on_signals)
        act_on_signals();
    if (stall.kind == XFER_STALL_CLOCK)
        stall.moved();
    check_for_cmd();
    if (xfer.aborted)
        return 0;
    if (job.source != XFER_SOURCE_SENDFILE)
        check_rate_rule(job.rule, job.download ? uf.max_dlspeed : uf.max_ulspeed, job.download);
    // The watchdog counts from here: the wait for the speed limit is no stall.
    if (stall.kind == XFER_STALL_WATCHDOG)
        stall.moved();
    return 1;
}

// --- The loops ---

xfer_result run_chunks(xfer_job& job, stall_guard& stall)
{
    growth grown;
    ascii_state ascii;
    long long map_off = 0;
    time_t refreshed = time(nullptr);
    last_lf_half_out = false;
    for (;;) {
        const char* data;
        long n = take(job, &map_off, &data);
        if (n == TAKE_ABORTED)
            return XFER_ABORTED;
        if (n < 0)
            return XFER_SOURCE_FAILED;
        if (n == 0) {
            size_t sent;
            if (ascii.pending_cr) {
                if (put(job, "\r", 1, &sent) < 0)
                    return XFER_SINK_FAILED;
                if (!job.download)
                    ++xfer.upload_stored;
            }
            if (job.follow_growth && grown.read_on(job.fd))
                continue;
            return XFER_DONE;
        }
        const char* out = data;
        size_t len = static_cast<size_t>(n);
        char prev = ascii.prev;
        if (job.text != XFER_TEXT_BINARY) {
            len = convert(job, ascii, data, len);
            out = job.converted;
        }
        if (job.sink == XFER_SINK_DATA_CONN)
            in_flight = {data, static_cast<size_t>(n), prev, job.text == XFER_TEXT_ASCII_OUT, 0};
        int put_failed = len > 0 && put(job, out, len, &in_flight.sent) < 0;
        size_t taken = in_flight_taken();
        in_flight.in = nullptr;
        if (put_failed) {
            // What the client got of the chunk before the failure is
            // counted, and charged, as every byte it got.
            xfer.byte_count += static_cast<long long>(taken);
            online_add_bytes(taken);
            return XFER_SINK_FAILED;
        }
        // Counted before the chunk is done: a signal there may end the
        // session, whose accounting books the upload for what its file holds.
        if (!job.download)
            xfer.upload_stored += static_cast<long long>(len);
        if (!chunk_done(job, stall, data, static_cast<size_t>(n), &refreshed))
            return XFER_ABORTED;
    }
}

// 1 when the file goes on past offset.
int before_end(int fd, off_t offset)
{
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_size > offset;
}

// The kernel moves the file to the socket; the socket's send time-out (a
// second, set by the caller) brings the loop back to look at the control
// connection while the client reads nothing, and the data time-out counts
// from the last byte that went out.
xfer_result run_sendfile(xfer_job& job, stall_guard& stall)
{
    off_t offset = lseek(job.fd, 0, SEEK_CUR);
    if (offset < 0)
        offset = 0;
    growth grown;
    xfer_result result = XFER_DONE;
    time_t refreshed = 0;
    for (;;) {
        ssize_t n = sendfile(data_conn.wsock, job.fd, &offset, job.size);
        if (n < 0 && errno == EINTR) {
            if (act_on_signals)
                act_on_signals();
            // A signal ends the wait before the send time-out does, and
            // signals that come more often than it would never let the
            // send time out: the limit is asked here too. A stall is told
            // as the send time-out tells it.
            if (!stall.expired())
                continue;
            errno = EAGAIN;
        }
        if (n < 0 && errno == EAGAIN && !stall.expired()) {
            check_for_cmd();
            if (xfer.aborted) {
                result = XFER_ABORTED;
                break;
            }
            continue;
        }
        if (n < 0) {
            result = XFER_SINK_FAILED;
            break;
        }
        if (n > 0 && !chunk_done(job, stall, nullptr, static_cast<size_t>(n), &refreshed)) {
            result = XFER_ABORTED;
            break;
        }
        // A send short of the chunk is the end of the data as far as the
        // file is concerned, or a send cut short: by a signal, or by the
        // send time-out while the client reads slower. Only the end of the
        // file ends the loop; a cut send is progress, and the data time-out
        // alone judges a client that stops reading.
        if (static_cast<size_t>(n) == job.size)
            continue;
        if (n > 0 && before_end(job.fd, offset)) {
            grown.last_try = 0;
            continue;
        }
        if (!grown.read_on(job.fd))
            break;
    }
    int saved = errno;
    // The loop ends done only right after the last look at the file, and
    // that look is the size to check.
    if (result == XFER_DONE && grown.seen_size != offset)
        result = XFER_CHANGED;
    (void) lseek(job.fd, offset, SEEK_SET);   // the position only matters to a caller that looks
    errno = saved;
    return result;
}

} // namespace

xfer_stall_kind xfer_stall_of(const xfer_job& job)
{
    return job.source == XFER_SOURCE_SENDFILE ? XFER_STALL_CLOCK : XFER_STALL_WATCHDOG;
}

xfer_result run_transfer(xfer_job& job)
{
    stall_guard stall(xfer_stall_of(job));
    xfer_result result = job.source == XFER_SOURCE_SENDFILE ? run_sendfile(job, stall) : run_chunks(job, stall);
    int saved = errno;
    // A download's stall is already its failed write, with ETIMEDOUT.
    if (stall.finish() && !job.download) {
        result = XFER_STALLED;
        saved = ETIMEDOUT;
    }
    errno = saved;
    return result;
}

xfer_bracket::xfer_bracket()
{
    // While a transfer runs, a time-out is its stall limit, not the idle
    // limit between commands.
    transfer_stall_timeout = XFER_DATA_TIMEOUT;
    online_set_bytes(0);
    online_start_rate_window();
}

xfer_bracket::~xfer_bracket()
{
    alarm(static_cast<unsigned>(idle_timeout));
    // An aborted transfer shows no bytes in the slot, and takes no share of
    // the speed limits any more.
    if (xfer.aborted) {
        online_set_bytes(0);
        online_start_rate_window();
    }
    transfer_stall_timeout = 0;
}

long long xfer_in_flight()
{
    return static_cast<long long>(in_flight_taken());
}

bool xfer_ascii_last_half_out()
{
    return last_lf_half_out;
}

long long xfer_ascii_tail(int fd, long long end, long long unsent, bool last_half_out)
{
    constexpr size_t BLOCK = 65536;
    char buf[BLOCK + 1];
    long long count = 0;
    long long tail = 0;          // output bytes of the file bytes counted
    long long pos = end;
    while (pos > 0 && tail < unsent) {
        size_t n = static_cast<size_t>(std::min<long long>(BLOCK, pos));
        long long start = pos - static_cast<long long>(n);
        // The byte before the block says whether its first LF went as CR LF.
        size_t before = start > 0 ? 1 : 0;
        if (read_record_at(fd, buf, n + before, static_cast<off_t>(start) - static_cast<off_t>(before)) != 1)
            return unsent;   // as many as the output bytes: more than the file's, never fewer
        for (size_t i = n + before; i-- > before && tail < unsent;) {
            bool last = pos == end && i == n + before - 1;
            tail += last && last_half_out ? 1 : static_cast<long long>(ascii_out_length(buf[i], i > 0 ? buf[i - 1] : '\0'));
            ++count;
        }
        pos = start;
    }
    // The unsent bytes begin with the LF of a CR LF whose CR the client got:
    // that LF is his, as the count of a cut chunk has it.
    if (tail > unsent)
        --count;
    return count;
}

int xfer_put_data(const char* p, size_t len)
{
    size_t sent;
    return qv_write_all(&data_conn, p, len, &sent);
}
