// CWD, CDUP and PWD, and the directory shortcuts of SITE ALIAS and CDPATH.
#pragma once

struct site_call;

// CWD's way to the directory: 0 entered, and taken into currentdir, the
// sections, the online slot and the environment, the reply left to the
// caller (cwd() in site/messages.h shows the directory's messages, then
// ack); 1 refused, answered.
int change_dir(const char* path);
void pwd();
// The success reply of "CWD", "RMD" and "RNTO"; after "CWD" it first names
// the numbered shortcut or the fuzzy match that found the directory.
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
