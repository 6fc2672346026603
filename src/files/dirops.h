// MKD, RMD, DELE and RNFR/RNTO.
#pragma once

int delcmd(const char* path);
// The path kept for RNTO (malloc'ed), or null after a refusal.
char* renamefrom(const char* path);
int renamecmd(const char* from, const char* to);
int makedir(const char* path);
int removedir(const char* path);
