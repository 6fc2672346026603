// SITE NUKE and SITE UNNUKE.
#pragma once

#include <cstdint>

struct site_call;

// 0 after the final reply 200 with str::done, 1 after a refusal.
int nuke(const site_call& call);
int unnuke(const site_call& call);

// --- Shared with the nuke styles ---

// A nukee's nuke counters of the section, for a nuke (g 1) or an unnuke
// (g -1), which never takes them below 0.
struct section_stats;
void count_nuke(section_stats& s, uint64_t mb, int g);
// The accounting of the whole tally, nuke or unnuke by nukes.nuke_flag.
void update_nukees();
// The nuke log records (appended, or marked unnuked) and the event line.
void add_nukelog(char* reason);
// The result table and the bot script's event.
void output_result();
