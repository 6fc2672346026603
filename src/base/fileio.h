// Whole reads and writes on descriptors: the one place that retries
// interrupted and short transfers. Both return -1 with errno set on failure,
// so the caller can reply or log with the cause.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Writes all of buf. 0, or -1.
int write_full(int fd, const void* buf, size_t len);
// Reads until len bytes or the end of the file. The bytes read, or -1.
ssize_t read_full(int fd, void* buf, size_t len);
