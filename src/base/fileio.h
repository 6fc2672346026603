// Whole reads and writes on descriptors: the one place that retries
// interrupted and short transfers. Both return -1 with errno set on failure,
// so the caller can reply or log with the cause.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Writes all of buf. 0, or -1.
int write_full(int fd, const void* buf, size_t len);
// Appends all of buf to a file opened with O_APPEND, or nothing: a write cut
// short (a full disk) is cut back to where the file ended before it, so the
// next append never glues onto a part of this one. The caller holds what
// keeps the site's other writers out (a file_turn). 0, or -1 with errno.
int append_whole(int fd, const void* buf, size_t len);
// Reads until len bytes or the end of the file. The bytes read, or -1.
ssize_t read_full(int fd, void* buf, size_t len);

// The whole of a small file, terminated, in malloc'ed memory (the caller
// frees it), and its length; *len holds the file's size from the stat on
// (so a failed allocation can say how much it wanted). 0, or the step that
// failed: 1 open, 2 stat, 3 empty, 4 memory, 5 read, 6 not a regular file;
// errno tells the cause of 1, 2 and 5. With regular_only the file is opened
// without blocking and only a regular one is read: opening a FIFO would
// otherwise wait for a writer for ever. With shared the file is read under
// a shared flock, so that a rewrite in place, made under an exclusive one,
// is never seen half done. The flock is only tried: any account that can
// open the file can hold one, and no read waits for it. Refused, the file
// is read again until two reads agree, which a rewrite in place, a few
// bytes written at once, cannot keep up with.
int read_whole_file(const char* path, char** text, size_t* len, bool regular_only = false, bool shared = false);

// Files of fixed-size records. A file may end in part of a record (a writer
// that died mid-write); readers stop at the last whole record and appends
// start there.

// Reads the record of len bytes at off. 1 read, 0 no whole record there, -1.
int read_record_at(int fd, void* rec, size_t len, off_t off);
// Writes the record of len bytes at off. 0, or -1.
int write_record_at(int fd, const void* rec, size_t len, off_t off);
// Appends after the last whole record, cutting off a torn tail first; a short
// write is cut back, so the file stays whole records. The caller holds what
// keeps other writers out. The record's offset, or -1.
off_t append_record(int fd, const void* rec, size_t len);
// As append_record, for a caller that stated the file's size itself after it
// took what keeps other writers out.
off_t append_record_sized(int fd, const void* rec, size_t len, off_t size);

// Temporary files named after the process that writes them. One whose
// process has ended is a leftover of a kill that nothing else removes.

// 1 when the name is "<base>.<pid><suffix>" of a process that no longer
// exists (and not this one's); the id into *pid.
int dead_temporary(const char* name, const char* base, const char* suffix, long* pid);
// Removes every dead "<path>.<pid><suffix>" beside the file at path. The
// callers are the writers of a rare rewrite of a file in a small folder,
// for whom a look through it costs little.
void remove_dead_temporaries(const char* path, const char* suffix);
// The same; how many such files it left (a live process's, or one that could
// not be removed), -1 when the folder could not be read.
int sweep_temporaries(const char* path, const char* suffix);
// The process id of the name "<base>.<pid><suffix>", 0 for another name.
long temporary_id(const char* name, const char* base, const char* suffix);

// A folder looked through again and again for files that are seldom there
// (the temporary files of killed processes). Such a file is made in the
// folder, which changes its time; while the folder is as a look that found
// none saw it, no look is needed. A look that found one, live or not, is
// made again each time until one finds none.
class folder_watch {
public:
    // 1 when the folder must be looked through; call looked() after the look.
    int needs_look(const char* folder);
    // How many of its files the look found and left (-1: it could not look).
    void looked(int left);

private:
    int clean = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    long long mtime_ns = 0;
    // From needs_look, for looked.
    int seen = 0;
    dev_t seen_dev = 0;
    ino_t seen_ino = 0;
    long long seen_mtime_ns = 0;
    long long asked_ns = 0;
};
