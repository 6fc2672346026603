// The nuke log and the listings of nukes and unnukes.
#pragma once

// SITE NUKES and SITE UNNUKES: up to count (a number text) of the newest
// records as continued lines.
void list_nukes(int code, const char* count);
void list_unnukes(int code, const char* count);
