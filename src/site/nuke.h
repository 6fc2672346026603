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
// The accounting of the whole tally, nuke or unnuke by nukes.nuke_flag. A
// nuke's charges are written with the charged nukees' locks held and the
// change recorded, until release_nukees once add_nukelog has written their
// records.
void update_nukees(const char* reason);
// The nuke log records (appended, or marked unnuked) and the event line.
void add_nukelog(char* reason);
// Ends the record of a nuke's change and releases the locks it holds.
void release_nukees();

// --- The record of a nuke's charges (see creditmove.h) ---

struct nukee;
struct nukelog_record;
struct credit_move_head;
struct credit_move_part;
// Takes the user's lock for the nuke's change, held until release_nukees
// (r: his tally, or null). 0, or 1 when it could not be taken.
int hold_nukee(const char* name, nukee* r);
// Adds to the change the charge of the user loaded in ug, his lock held:
// his nuke count in section goes up by one, and rec is the nuke log record
// that books it. 0, or 1.
int add_nuke_part(const char* name, int section, const nukelog_record& rec);
// Adds to the change the refund of the user loaded in ug, his lock held:
// refund(arg) applies it to ug, and the figures it changes in the two
// sections before and after are kept (nothing when it changes none). 0,
// or 1.
int add_refund_part(const char* name, int credit_section, int stats_section, void (*refund)(void*), void* arg);
// Writes the refunds of the parts, with the locks held. The number that
// could not be written (the nukee's unbooked set).
int write_refunds();
// Writes the record of the change (a NUKE's before its first charge, an
// UNNUKE's before the records are marked; nothing without parts). 0, or 1
// (logged): the change may not go ahead.
enum credit_move_kind : int32_t;
int record_nuke_change(credit_move_kind kind);
// Settles a nukee's part that an ended process left: the nuke log record
// of a charge written, appended unless the log holds it.
int settle_nuke_charge(const credit_move_head& head, const credit_move_part* part, long pid);
// Settles a nukee's refund that an ended process left: written when his
// record is marked unnuked and his file still stands as before it.
int settle_unnuke_refund(const credit_move_head& head, const credit_move_part* part, long pid);

// The result table and the bot script's event.
void output_result();
