// The nuke log and the listings of nukes and unnukes.
#pragma once

struct site_call;

// SITE NUKES and SITE UNNUKES: up to count (a number text) of the newest
// records as continued lines.
void list_nukes(int code, const char* count);
void list_unnukes(int code, const char* count);
// The same between their head and foot texts, 10 records without an
// argument; each ends the reply.
int sitecmd_nukes(const site_call& call);
int sitecmd_unnukes(const site_call& call);
