// src/files/state.h: per-process state of the file service.
#pragma once

#include "files/dataaddr.h"
#include "files/dirlog.h"
#include "files/transfer.h"

#include <cstdint>

// Set while an upload is checked and booked (testfile): a SIGPIPE then
// comes from the check's own reply to a client gone, and ends nothing.
extern int testing_file;

// The current transfer and what the commands before it set up for it
// (transfer_record in files/transfer.h says who writes each member).
extern transfer_record xfer;

// The free space of the file system of the last directory measured, set by
// get_free_space(); read by the space checks and the cookies.
extern float free_space;         // MB of 1,024,000 bytes
extern float free_space_gib;     // the same in the size unit

// What this connection moved, added to by the transfer accounting; read by
// the cookies and the last-online record.
extern int dl_this_call;         // files
extern int ul_this_call;
extern uint64_t dlbytes_this_call;
extern uint64_t ulbytes_this_call;

// The transfer log options -i, -o and -m, set by main().
extern int log_incoming_xfers;
extern int log_outbound_xfers;
extern int xferlog_msec;
// The data-connection settings (data_settings in files/dataaddr.h says who
// writes each member).
extern data_settings dsettings;
// The address rings, built by getpasvname(); the positions move with the
// data-address commands (passive) and the active connections (active).
extern pasv_addr_entry* pasv_addr;
extern active_addr_entry* active_addr;

// The site's shared directory cache, attached by attach_dirlog_cache(); the
// cache is touched only under the site lock.
extern dirlog_cache_entry* shm_dirlog_cache;
// Low 32 bits of the file's size as last seen by a writer; -1 when it could
// not be stated. Points into the segment, after the entries.
extern int32_t* last_dirlog_filesize;

// X-DUPE mode of the connection, set by SITE XDUPE; read by its report and by
// what sends X-DUPE lines.
extern int send_xdupe;           // 0 off, 1 to 4

// Written by CWD: the directory the last fuzzy match found, and how the last
// CWD found its directory (0 plain, 1 to 99 a numbered shortcut, -1 a fuzzy
// match; its success reply reads and clears it).
extern char matchdir[4096];
extern int numchk;
