// The dupe file of uploaded names, the dupe log, and the X-DUPE lines that
// tell a client which files a directory already holds.
#pragma once

struct site_call;

// SITE DUPE and SITE FDUPE: continued lines; the caller ends the reply.
void sitedupe(int code, const char* arg);
void sitefdupe(int code, const char* arg);
// Deletes the records of the path's name; verbose names each in a continued
// 200 line. No final reply.
void delete_dupe(const char* path, int verbose);
// 1 when a record of the path was written, 0 otherwise; no reply.
int add_dupe(const char* path);

// SITE DUPE, FDUPE, UNDUPE and PREDUPE with their argument; each ends the reply.
int sitecmd_dupe(const site_call& call);
int sitecmd_fdupe(const site_call& call);
int sitecmd_undupe(const site_call& call);
int sitecmd_predupe(const site_call& call);
// SITE XDUPE with an argument, and the reply to it without one.
int set_xdupemode(const site_call& call);
int get_xdupemode(const site_call& call);
