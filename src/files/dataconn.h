// Opening the data connection of a transfer or listing: the passive accept
// or the active connect, the check of a foreign data peer, the 150 reply and
// the data channel's TLS handshake.
#pragma once

#include "base/conn.h"

#include <sys/socket.h>

// Opens the data connection for the running transfer (transflag set): name
// and size (-1 unknown) go into the 150 reply; path is what is transferred,
// as resolved, for the checks of a foreign data peer. 1 when connected; -1
// after the failure was answered, with the data connection closed.
int dataconn(const char* name, const char* path, long long size, data_conn_direction_t direction);

// 0 when the data peer may take part, 1 when refused (answered with code, or
// with the check program's own refusal). path is what is transferred. A peer
// at the client's own address passes unchecked unless any_peer is set.
int check_fxp(int code, const struct sockaddr_storage* peer, socklen_t len, data_conn_direction_t direction,
              const char* path, int any_peer);

// The upload and download speeds in KiB/s of the connections whose data
// connection used the ring entry (every connection when entry is null).
struct active_addr_entry;
void sum_active_addr_speeds(double* upload, double* download, const active_addr_entry* entry);
