// MKD, RMD, DELE and RNFR/RNTO.
#pragma once

int delcmd(const char* path);
// The path kept for RNTO (malloc'ed), or null after a refusal.
char* renamefrom(const char* path);
int renamecmd(const char* from, const char* to);
int makedir(const char* path);
int removedir(const char* path);

struct credit_move_head;
struct credit_move_part;
// Settles a deletion that the ended process pid left half written (a
// settler of accounts/creditmove.h): finished when the file is gone, its
// take-back undone when it is still there.
int settle_deletion(const credit_move_head& head, const credit_move_part* part, long pid);

struct stat;
// A file's removal, recorded while it is booked (as a DELE's): begun before
// the unlink, with the uploader's take-back (its lock held) or nullptr, and
// with_dupe when the file's dupe records go too. 0 recorded; 1 when the
// record could not be written (logged); -1 when the path is too long to be
// recorded. After the unlink, book_file_removal books the directory totals
// (and the dupe file) and ends the record; end_credit_move() when the
// unlink failed.
int begin_file_removal(const char* path, const struct stat* st, int with_dupe, const credit_move_part* uploader);
void book_file_removal();

// Moves a file, link or whole tree to another file system: copied whole
// first, then the source removed with the user's permissions. 1 success;
// 0 failure, replies sent, and nothing of the copy left at the target.
int qvrename(const char* source, const char* target);
// Copies one file with its mode and owner to a new target. 1 / 0 (replied;
// no partial target left).
int filecopy(const char* source, const char* target, const struct stat* st);
// qvrename's copy without any removal, reporting to the error log only.
void qvcopy(const char* source, const char* target);
