// Downloads and uploads on the transfer engine, and the out-of-band commands
// served during a transfer.
#pragma once

#include <cstddef>

// SIGURG's handler: records that urgent data arrived during a transfer,
// for check_for_cmd() to read.
void myoob(int sig);

// Serves an ABOR, STAT or NOOP waiting on the control connection during a
// transfer: after every chunk, and from the watchdog's tick. An ABOR is
// answered 426 and 226 and sets xfer.aborted.
void check_for_cmd();

// Waits until fd is ready for events while serving the control connection;
// 1 ready, 0 after an ABOR (answered), -1 with errno when poll failed.
int wait_for_data(int fd, short events);

// Sends the open file (from its current offset) on the connected data
// connection; transflag must be download. bufsize is the chunk wanted;
// whole_file allows mapping the file (a regular file sent from offset 0).
// 0 when every byte went out; -1 after the failure or the ABOR was answered
// (a failure drops the data connection before its reply).
int send_data(int fd, const char* path, size_t bufsize, long long length, int whole_file);

// A download that ends early is charged for what the client took: what the
// data socket still holds unacknowledged never reached it, and is dropped
// with the connection (reset when it closes) rather than delivered
// uncharged afterwards. With the file open (fd), an ASCII download's output
// is mapped back to the file's bytes, its added CRs left out.
void drop_unsent_download(int fd);

// Receives into the open file until the end of the data; transflag must be
// upload. stdio_mib buffers the file's writes (0 unbuffered). 0 on success;
// -1 after the failure or the ABOR was answered. After an ASCII upload with
// bare linefeeds their continued 226 lines are out; the caller sends the final one.
int receive_data(int fd, const char* path, int stdio_mib);
