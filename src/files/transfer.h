// RETR and STOR, and the statistics line they and SITE STAT show.
#pragma once

#include <cstdint>
#include <type_traits>

// What the running transfer is, kept in xfer.transflag.
enum transflag_t : int32_t {
    TRANSFLAG_EMPTY = 0,
    TRANSFLAG_DOWNLOAD = 1,
    TRANSFLAG_UPLOAD = 2,
    TRANSFLAG_LIST = 3,
};

// TYPE's code, kept in xfer.type; the grammar hands TYPE's codes over
// in the same values.
enum transfer_type_code : std::uint8_t { TYPE_A = 1, TYPE_E = 2, TYPE_I = 3, TYPE_L = 4 };
// STRU's and MODE's codes, in the grammar's values.
enum transfer_stru : std::uint8_t { STRU_F = 1, STRU_R = 2, STRU_P = 3 };
enum transfer_mode_code : std::uint8_t { MODE_S = 1, MODE_B = 2, MODE_C = 3 };

// The transfer record: what the commands before a transfer set up for it and
// what the running transfer knows of itself, kept in xfer (files/state.h).
// The members start as the program starts; reset_transfer_record() puts
// them back.
struct transfer_record {
    // Set by TYPE (STRU and MODE accept only their start values); read by
    // STAT, SIZE, the transfers and the listings' line ends.
    transfer_type_code type = TYPE_I;
    transfer_stru structure = STRU_F;
    transfer_mode_code mode = MODE_S;
    // REST's offset for the next transfer: set by REST; the grammar clears
    // it after each command that does not carry it over.
    long long restart_point = 0;
    // Set once for the connection when the "-stat" test passed, by the
    // statistics line of transfers or SITE STAT; the test is not run again.
    int stat_passed = 0;

    // What runs: set by the transfer and listing commands while their data
    // moves; read by the signal handlers, the command reader and the logout
    // routine, which clears it.
    transflag_t transflag = TRANSFLAG_EMPTY;

    // The running transfer's size (-1 unknown) and the bytes of the file
    // moved so far: set up by dataconn(), counted by the transfer engine;
    // read by STAT during the transfer and by the transfer commands after it.
    long long file_size = -1;
    long long byte_count = 0;
    // Set by check_for_cmd() once an ABOR during a transfer was answered;
    // the set-up or transfer that polled leaves with -1, and dataconn()
    // clears it for the next transfer.
    int aborted = 0;

    // The resolved path of the running upload, written by STOR; read by the
    // upload checks and accounting after the transfer and by the logout's
    // settling.
    char path[4096] = "";
    // The charge factor of the running download (0 free), set by RETR; read
    // by the download accounting.
    int dl_ratio = 0;
    // Set by STOR when the upload added a dupe record; the upload check
    // removes the record with a rejected file and clears it.
    int added_dupe = 0;
    // Set by the upload when a write failed and by STOR when closing or
    // stating the file failed: the upload check then books nothing.
    int upload_write_failed = 0;
    // Set by the upload command when it wants the file's CRC-32; the upload
    // engine keeps filecrc.
    int calc_crc = 0;
    std::uint32_t filecrc = 0;
    // The size the file had before the running upload wrote to it, which a
    // failed resume or append gives it back; -1 when the upload made the
    // file or replaced its content, which a failure removes.
    long long upload_kept_size = -1;
    // What the upload is booked against: the size the file had before it
    // (0 for a new file, the old size of one it replaced), the offset of its
    // first byte, and whether it made the file. Set by STOR as it opens it.
    long long upload_size_before = 0;
    long long upload_start = 0;
    int upload_made_file = 0;
    // The bytes the running upload put into its file, counted by the
    // transfer engine: fewer than came when an ASCII upload drops CRs.
    long long upload_stored = 0;
    // The file the running upload writes to, which alone a failure may
    // take back: the name may have gone to another file meanwhile.
    std::uint64_t upload_dev = 0;
    std::uint64_t upload_ino = 0;

    // The resolved path of the running download, for the settling of one
    // that the logout cuts short: retrieve's own, for as long as its data
    // moves.
    const char* running_download = nullptr;
    // Start of the running transfer in microseconds, set when its data
    // starts to flow; the durations and the settling of a cut transfer
    // measure from it.
    std::int64_t start_usec = 0;
    // Durations of the last transfer, measured as it ends; read by calc_time,
    // which takes deltax once deltay is set (after a transfer), by the
    // accounting and the transfer log.
    double deltax = 0;           // seconds
    int deltay = 0;
    long diffsecs = 0;           // whole seconds
    long diffmsecs = 0;          // milliseconds
};
// A long jump (ABOR, the watchdog) may leave any frame that writes it.
static_assert(std::is_trivially_destructible_v<transfer_record>);

// Puts the transfer record back as the program starts with it.
void reset_transfer_record();

// Sends the statistics line from its template: the site services'
// send_statline, which the commands above hand in, since only the site
// services' cookie engine writes it. With continued 0 its last line is the
// final reply.
using statline_fn = void (*)(int code, int continued);

// 0 after a transfer was attempted, 1 when refused before it. A transfer
// that completes ends with the statistics line through statline.
int retrieve(const char* name, statline_fn statline);
// mode "w" (STOR) or "a" (APPE); unique is always 0 from the parser.
int store(const char* name, const char* mode, int unique, statline_fn statline);
// The statistics line: the final 226 reply, or a continued line. The user's
// "-stat" right decides whether statline is called or a plain 226 is sent.
void show_stats(int continued, statline_fn statline);

// Measures the file system of path ("." when null) into free_space and
// free_space_gib; both 0 when it cannot be measured.
void get_free_space(const char* path);
// Settles a transfer the logout cut short: the upload check of a partial
// upload, the charge of a partial download.
void settle_cut_transfer();

// The current speed of online slot i in KiB/s: 0 below 500 bytes, never
// exactly 0 above.
double calc_time(int i);
// 1 when the upload of path gets a CRC-32 ("calc_crc"); never when resumed.
int check_crc(const char* path);
