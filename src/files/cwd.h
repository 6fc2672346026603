// CWD, CDUP and PWD, and the directory shortcuts of SITE ALIAS and CDPATH.
#pragma once

struct site_call;

// 0 success, 1 refused; the reply is sent either way.
int cwd(const char* path);
void pwd();

// SITE ALIAS: the alias named, or the list without an argument.
int alias(const site_call& call);
// SITE CDPATH: the cdpath directories of the configuration.
int cdpath(const site_call& call);
