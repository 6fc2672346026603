// src/files/state.h: per-process state of the file service.
#pragma once

#include <cstdint>

enum transflag_t : int32_t {
    TRANSFLAG_EMPTY = 0,
    TRANSFLAG_DOWNLOAD = 1,
    TRANSFLAG_UPLOAD = 2,
    TRANSFLAG_LIST = 3,
};

// Set by the transfer commands while a transfer runs; read by the signal
// handlers and the logout routine.
extern transflag_t transflag;
// Set while an upload check program runs; SIGPIPE is then ignored.
extern int testing_file;

// Durations of the last transfer, written by the transfer commands; read by
// calc_time, which takes deltax once deltay is set (after a transfer).
extern double deltax;            // seconds
extern int deltay;
