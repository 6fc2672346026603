// The transfer engine: one loop that moves a transfer's bytes from a source
// to a sink in chunks, and owns what every transfer shares: the counters,
// the stall limit, the ABOR, STAT and NOOP served between chunks, the speed
// limits, a file still growing under a download, and short writes.
// Downloads, uploads and listings all move their bytes through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct config_entry;

// Where the bytes come from.
enum xfer_source_kind : int32_t {
    XFER_SOURCE_FILE = 0,        // read() from fd
    XFER_SOURCE_MAPPING = 1,     // a mapping of the whole file, written from without a copy
    XFER_SOURCE_SENDFILE = 2,    // fd handed to the kernel, straight to the data socket
    XFER_SOURCE_DATA_CONN = 3,   // the data connection, clear or TLS
};

// Where they go.
enum xfer_sink_kind : int32_t {
    XFER_SINK_DATA_CONN = 0,     // the data connection, clear or TLS
    XFER_SINK_FILE = 1,          // write() to fd
    XFER_SINK_STDIO = 2,         // a stdio stream over the file (buffered uploads)
};

// What happens to the bytes on the way: binary leaves them alone; ASCII
// sends each bare LF as CR LF, and takes each CR LF in as LF.
enum xfer_text_kind : int32_t {
    XFER_TEXT_BINARY = 0,
    XFER_TEXT_ASCII_OUT = 1,
    XFER_TEXT_ASCII_IN = 2,
};

// How a stalled transfer is noticed; either way it fails alone, with its
// reply, and the session goes on. By sendfile, the send time-out brings the
// loop back to the clock; otherwise the watchdog makes the blocked read or
// write fail.
enum xfer_stall_kind : int32_t {
    XFER_STALL_CLOCK = 1,
    XFER_STALL_WATCHDOG = 2,
};

enum xfer_result : int32_t {
    XFER_DONE = 0,               // the source ended and all of it was written
    XFER_ABORTED = 1,            // an ABOR was answered
    XFER_SOURCE_FAILED = 2,      // errno kept
    XFER_SINK_FAILED = 3,        // errno kept
    XFER_CHANGED = 4,            // the file's size did not match what was sent
    XFER_STALLED = 5,            // the watchdog's limit: nothing came for the data time-out (ETIMEDOUT)
};

// The data time-out: seconds without progress.
constexpr int XFER_DATA_TIMEOUT = 120;

struct xfer_job {
    xfer_source_kind source = XFER_SOURCE_FILE;
    xfer_sink_kind sink = XFER_SINK_DATA_CONN;
    xfer_text_kind text = XFER_TEXT_BINARY;
    int fd = -1;                 // the file: the source's or the sink's
    FILE* stdio = nullptr;       // XFER_SINK_STDIO
    const char* map = nullptr;   // XFER_SOURCE_MAPPING
    long long length = 0;        // XFER_SOURCE_MAPPING: the bytes mapped
    char* buf = nullptr;         // the chunk (not for a mapping or sendfile)
    size_t size = 0;             // its size; for sendfile, the chunk asked of the kernel
    char* converted = nullptr;   // ASCII: room for twice the chunk
    int follow_growth = 0;       // 1: a file still being uploaded is read on at its end
    int download = 1;            // which speed limit and which slot counters
    const config_entry* rule = nullptr;   // the "speed_limit" line that applies, looked up once
    int crc = 0;                 // 1: xfer.filecrc takes in every chunk
    long bare_lf = 0;            // ASCII in: linefeeds that came without CR
};

// The stall form a job gets.
xfer_stall_kind xfer_stall_of(const xfer_job& job);

// Moves the job's bytes; xfer.byte_count counts what was taken from the
// source, and of a chunk the data connection failed to take, what of it
// went out before the failure.
// Replies nothing but an ABOR's; the caller answers the other results.
xfer_result run_transfer(xfer_job& job);

// What every transfer does around its bytes: the slot's counters and speed
// window start at nought, and the stall limit in force is the data time-out
// rather than the idle one. At the end the idle alarm is armed again, and an
// aborted transfer shows no bytes in the slot.
struct xfer_bracket {
    xfer_bracket();
    ~xfer_bracket();
    xfer_bracket(const xfer_bracket&) = delete;
    xfer_bracket& operator=(const xfer_bracket&) = delete;
};

// The file bytes of the chunk being written when a signal ends the
// session in its midst that went out (xfer.byte_count counts whole chunks).
long long xfer_in_flight();

// Of a file's first `end` bytes sent as ASCII (from its start, each bare
// LF as CR LF), how many the last `unsent` bytes of that output hold whole.
// last_half_out: only the CR of the last byte, a LF, went out.
long long xfer_ascii_tail(int fd, long long end, long long unsent, bool last_half_out);

// Whether the last ASCII download's count ends on a LF whose CR alone went out.
bool xfer_ascii_last_half_out();

// Writes all of len on the data connection, going on after short writes; an
// ABOR answered between the pieces is the caller's to see in
// xfer.aborted. 0, or -1 with errno.
int xfer_put_data(const char* p, size_t len);
