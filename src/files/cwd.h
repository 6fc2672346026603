// CWD, CDUP and PWD, and the directory shortcuts of SITE ALIAS and CDPATH.
#pragma once

struct site_call;

// 0 success, 1 refused; the reply is sent either way.
int cwd(const char* path);
void pwd();
// The success reply of "CWD", "RMD" and "RNTO"; after "CWD" it also takes the
// new directory into currentdir, the sections, the online slot and the
// environment, and shows its messages.
void ack(const char* command);
// 1 with matchdir filled when a directory of that name, or beginning with it,
// exists (case ignored; the exact name first); else 0. May leave the process
// in another directory: the caller changes back.
int match_dir(const char* path, int resolve_links);
// Applies the first applicable "file_names" or "dir_names" entry (keyword)
// to the last component of the path, in place; the name never grows.
void change_file_name(const char* keyword, char* path);

// SITE ALIAS: the alias named, or the list without an argument.
int alias(const site_call& call);
// SITE CDPATH: the cdpath directories of the configuration.
int cdpath(const site_call& call);
