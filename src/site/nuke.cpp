// SITE NUKE and UNNUKE: the checks, the accounting of the uploaders, the
// nuke log records, the event line and the result table.
#include "site/nuke.h"

#include "accounts/accountlock.h"
#include "accounts/creditmove.h"
#include "accounts/acl.h"
#include "accounts/flags.h"
#include "accounts/pwdb.h"
#include "accounts/rights.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/privsec.h"
#include "base/reply.h"
#include "base/sitecall.h"
#include "base/state.h"
#include "base/strutil.h"
#include "files/dirlog.h"
#include "files/privpath.h"
#include "site/nukedir.h"
#include "site/nukelog.h"
#include "site/state.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t REASON_MAX = 128;
constexpr long DEFAULT_THRESHOLD = 50000;
// What an unnuked directory is given back: the nuke left it read-only, and
// its mode from before is not kept anywhere.
constexpr mode_t UNNUKED_DIR_MODE = 0755;

// The directory (in braces when it holds blanks) and the text after it.
struct nuke_args {
    char dir[4096];
    char rest[4096];
};

void split_args(const char* arg, nuke_args* out)
{
    out->dir[0] = out->rest[0] = '\0';
    const char* after;
    if (const char* open = strchr(arg, '{')) {
        const char* close = strchr(open + 1, '}');
        size_t n = close ? static_cast<size_t>(close - open - 1) : strlen(open + 1);
        if (n >= sizeof(out->dir))
            n = sizeof(out->dir) - 1;
        memcpy(out->dir, open + 1, n);
        out->dir[n] = '\0';
        after = close ? close + 1 : "";
    } else {
        while (*arg == ' ' || *arg == '\t')
            ++arg;
        size_t n = strcspn(arg, " \t");
        after = arg + n;
        if (n >= sizeof(out->dir))
            n = sizeof(out->dir) - 1;
        memcpy(out->dir, arg, n);
        out->dir[n] = '\0';
    }
    bounded_copy(out->rest, after, sizeof(out->rest));
    trim_inplace(out->rest);
}

void reset_state(int code, int flag)
{
    free_nuke_queue();
    nukes.code = code;
    nukes.section = 0;
    nukes.multiplier = flag < 0 ? 1 : 0;
    nukes.nuke_flag = flag;
    nukes.path[0] = nukes.logged[0] = '\0';
    nukes.files = nukes.nukees = 0;
    nukes.bytes = 0;
}

// The first "nukedir_style" line's style and size threshold.
void style_and_threshold(int* style, long* threshold)
{
    config_entry* cursor = nullptr;
    config_entry* e = getaclentry("nukedir_style", &cursor);
    *style = NUKE_STYLE_KEEP;
    *threshold = DEFAULT_THRESHOLD;
    if (e && e->args[0] && e->args[1]) {
        *style = atoi(e->args[1]);
        if (e->args[2])
            *threshold = strtol(e->args[2], nullptr, 10);
    }
}

// n's counters of one set taken back (g 1, a nuke) or given back (g -1).
void adjust_set(xfer_stats& set, uint32_t n, uint64_t kb, bool all_time, int g)
{
    uint64_t avg = set.files ? set.seconds / set.files : 0;
    if (g > 0) {
        if (set.files == 0 || (!all_time && (n == 0 || set.amount == 0)))
            return;
        set.files = n >= set.files ? 0 : set.files - n;
        set.amount = kb >= set.amount ? 0 : set.amount - kb;
        set.seconds = avg == 0 || avg >= set.seconds ? 0 : set.seconds - avg;
    } else {
        if (!all_time && n == 0)
            return;
        set.files += n;
        set.amount += kb;
        set.seconds += avg;
    }
}

} // namespace

void count_nuke(section_stats& s, uint64_t mb, int g)
{
    if (g > 0) {
        s.nuke_last = time(nullptr);
        ++s.nuke_count;
        s.nuke_amount += mb;
    } else {
        if (s.nuke_count > 0)
            --s.nuke_count;
        s.nuke_amount = mb >= s.nuke_amount ? 0 : s.nuke_amount - mb;
    }
}

namespace {

// One nukee's charge (g 1) or refund (-1) applied to ug: credits, nuke
// counters and statistics.
void charge_loaded(const nukee* r, int g)
{
    uint64_t kb = r->bytes / 1024;
    uint64_t mb = r->bytes / 1048576;
    section_stats& cs = ug.sections[get_credit_section(nukes.path)];
    if (nukes.multiplier != 0 && r->ratio != 0)
        cs.credits -= g * static_cast<int64_t>(kb) * (nukes.multiplier + r->ratio - 1);
    count_nuke(cs, mb, g);
    if (!rights_check_ug("nostats", nukes.path, RIGHTS_PATH_AS_GIVEN)) {
        section_stats& s = ug.sections[nukes.section];
        adjust_set(s.allup, static_cast<uint32_t>(r->files), kb, true, g);
        adjust_set(s.dayup, static_cast<uint32_t>(r->today), kb, false, g);
        adjust_set(s.wkup, static_cast<uint32_t>(r->week), kb, false, g);
        adjust_set(s.monthup, static_cast<uint32_t>(r->month), kb, false, g);
    }
}

void not_booked(nukee* r, int g, const char* what)
{
    r->unbooked = 1;
    errorlog("%s of %s: the user file of %s could not be %s; nothing booked", g > 0 ? "NUKE" : "UNNUKE",
             nukes.path, r->name, what);
}

int charged_at_all(const nukee* r)
{
    return strcmp(r->name, ":UNKNOWN:") != 0 && r->bytes != 0 && !r->unbooked;
}

// The users whose locks a nuke holds from before the record of its change
// is written (hold_nukee) until it is ended (release_nukees), and the parts
// of that record: a process killed in between leaves both, and whoever next
// takes one of the locks settles that user's part.
struct held_user {
    char name[sizeof(nukee::name)];
    nukee* r;                    // null for the owner of a small directory
    int part;                    // in held_parts, -1 without one
};
std::vector<held_user> held;
std::vector<credit_move_part> held_parts;
bool change_recorded;

// The figures an unnuke's refund changes in two sections of a user file
// (the credit section's and the statistics section's; one section twice
// when they are the same), laid out without padding: an UNNUKE part keeps
// the figures after the refund in its note, and the hashes of the figures
// before and after as its before and after.
struct figure_set {
    uint32_t files;
    uint32_t pad;
    uint64_t amount;
    uint64_t seconds;
};
static_assert(sizeof(figure_set) == 24);
struct section_figures {
    int64_t credits;
    uint32_t nuke_count;
    uint32_t pad;
    uint64_t nuke_amount;
    figure_set allup, dayup, wkup, monthup;
};
static_assert(sizeof(section_figures) == 120);
struct refund_figures {
    int32_t section[2];
    section_figures of[2];
};
static_assert(sizeof(refund_figures) == 248 && offsetof(refund_figures, of) == 8);
static_assert(sizeof(refund_figures) <= sizeof(credit_move_part::note));

figure_set set_of(const xfer_stats& x)
{
    return figure_set{x.files, 0, x.amount, x.seconds};
}

void put_set(xfer_stats& x, const figure_set& f)
{
    x.files = f.files;
    x.amount = f.amount;
    x.seconds = f.seconds;
}

refund_figures figures_of(const userfile& u, int credit_section, int stats_section)
{
    refund_figures f{};
    f.section[0] = credit_section;
    f.section[1] = stats_section;
    for (int i = 0; i < 2; ++i) {
        const section_stats& s = u.sections[f.section[i]];
        section_figures& o = f.of[i];
        o.credits = s.credits;
        o.nuke_count = s.nuke_count;
        o.nuke_amount = s.nuke_amount;
        o.allup = set_of(s.allup);
        o.dayup = set_of(s.dayup);
        o.wkup = set_of(s.wkup);
        o.monthup = set_of(s.monthup);
    }
    return f;
}

void put_figures(userfile* u, const refund_figures& f)
{
    for (int i = 0; i < 2; ++i) {
        section_stats& s = u->sections[f.section[i]];
        const section_figures& o = f.of[i];
        s.credits = o.credits;
        s.nuke_count = o.nuke_count;
        s.nuke_amount = o.nuke_amount;
        put_set(s.allup, o.allup);
        put_set(s.dayup, o.dayup);
        put_set(s.wkup, o.wkup);
        put_set(s.monthup, o.monthup);
    }
}

int64_t figures_hash(const refund_figures& f)
{
    return static_cast<int64_t>(fnv1a_64(&f, sizeof(f)));
}

// Books one nukee's charge, with his lock held and his part recorded, in
// his user file; r->unbooked is set when it could not be written.
void write_held(nukee* r, int g)
{
    if (load_userfile(r->name) != 0) {
        not_booked(r, g, "loaded");
        return;
    }
    charge_loaded(r, g);
    if (write_user(&ug) != 0)
        not_booked(r, g, "written");
}

// The nuke's charges. Every charged nukee's lock is taken, in the order of
// the names, and the change recorded before the first charge is written;
// each part holds the nuke log record that books its charge (add_nukelog
// appends them): a process killed before then leaves the record and the
// locks, and whoever next takes a nukee's lock appends the record of the
// charge it finds written (settle_nuke_charge). A charge not yet written
// stands undone, with no record: there is nothing to give back.
void charge_nukees(const char* reason)
{
    int credit_section = get_credit_section(nukes.path);
    std::vector<nukee*> order;
    for (nukee* r = nukes.head; r; r = r->next) {
        if (charged_at_all(r))
            order.push_back(r);
    }
    std::sort(order.begin(), order.end(), [](const nukee* x, const nukee* y) { return strcmp(x->name, y->name) < 0; });
    for (nukee* r : order) {
        if (hold_nukee(r->name, r) != 0 || load_userfile(r->name) != 0) {
            not_booked(r, 1, "loaded");
            continue;
        }
        if (has_type(ug.flags, FLAG_TYPE_ANONYMOUS))
            continue;
        nukelog_record rec = nukelog_nuked_record(uf.name, r->name, nukes.multiplier,
                                                  static_cast<float>(r->bytes / 1048576.0), nukes.logged, reason);
        if (add_nuke_part(r->name, credit_section, rec) != 0)
            not_booked(r, 1, "loaded");
    }
    if (record_nuke_change(CREDIT_MOVE_NUKE) != 0) {
        for (held_user& h : held)
            h.r->unbooked = 1;
        return;
    }
    for (held_user& h : held) {
        if (h.part >= 0)
            write_held(h.r, 1);
    }
}

} // namespace

int hold_nukee(const char* name, nukee* r)
{
    if (lock_userfile(name) != 0)
        return 1;
    held_user h{};
    bounded_copy(h.name, name, sizeof(h.name));
    h.r = r;
    h.part = -1;
    held.push_back(h);
    return 0;
}

// Adds the part of the held user to the change.
static void add_part(const char* name, const credit_move_part& part)
{
    for (held_user& h : held) {
        if (strcmp(h.name, name) == 0)
            h.part = static_cast<int>(held_parts.size());
    }
    held_parts.push_back(part);
}

int add_nuke_part(const char* name, int section, const nukelog_record& rec)
{
    credit_move_part part;
    uint32_t count = ug.sections[section].nuke_count;
    if (credit_move_part_of(&part, name, section, count, static_cast<int64_t>(count) + 1) != 0)
        return 1;
    static_assert(sizeof(rec) <= sizeof(part.note));
    memcpy(part.note, &rec, sizeof(rec));
    add_part(name, part);
    return 0;
}

int add_refund_part(const char* name, int credit_section, int stats_section, void (*refund)(void*), void* arg)
{
    refund_figures before = figures_of(ug, credit_section, stats_section);
    refund(arg);
    refund_figures after = figures_of(ug, credit_section, stats_section);
    credit_move_part part;
    if (credit_move_part_of(&part, name, credit_section, figures_hash(before), figures_hash(after)) != 0)
        return 1;
    if (part.before != part.after) {
        memcpy(part.note, &after, sizeof(after));
        add_part(name, part);
    }
    return 0;
}

int write_refunds()
{
    int failed = 0;
    for (held_user& h : held) {
        if (h.part < 0)
            continue;
        refund_figures after;
        memcpy(&after, held_parts[static_cast<size_t>(h.part)].note, sizeof(after));
        int step = load_userfile(h.name) != 0 ? 1 : (put_figures(&ug, after), write_user(&ug) != 0) ? 2 : 0;
        if (step == 0)
            continue;
        ++failed;
        if (h.r)
            not_booked(h.r, -1, step == 1 ? "loaded" : "written");
    }
    return failed;
}

int record_nuke_change(credit_move_kind kind)
{
    if (held_parts.empty())
        return 0;
    credit_move_head head{};
    head.kind = kind;
    head.parts = static_cast<uint32_t>(held_parts.size());
    bounded_copy(head.note, nukes.logged, sizeof(head.note));
    if (begin_credit_move(head, held_parts.data()) != 0)
        return 1;
    change_recorded = true;
    return 0;
}

// The nuke log record of the user's part of the change; 0 without one.
static int held_record(const char* name, nukelog_record* rec)
{
    for (const held_user& h : held) {
        if (strcmp(h.name, name) == 0 && h.part >= 0) {
            memcpy(rec, held_parts[static_cast<size_t>(h.part)].note, sizeof(*rec));
            return 1;
        }
    }
    return 0;
}

void release_nukees()
{
    if (change_recorded)
        end_credit_move();
    change_recorded = false;
    for (const held_user& h : held)
        unlock_userfile(h.name);
    held.clear();
    held_parts.clear();
}

int settle_nuke_charge(const credit_move_head& head, const credit_move_part* part, long pid)
{
    if (!part)
        return 0;
    nukelog_record rec;
    memcpy(&rec, part->note, sizeof(rec));
    int64_t count = ug.sections[part->section].nuke_count;
    if (count == part->after) {
        if (nukelog_append(rec, 1) == 0)
            errorlog("Recorded the charge of %.24s by the nuke of %.255s that process %ld left unrecorded",
                     part->name, head.note, pid);
        else
            errorlog("Could not record the charge of %.24s by the nuke of %.255s that process %ld left "
                     "unrecorded: %s", part->name, head.note, pid, strerror(errno));
    } else if (count != part->before) {
        errorlog("A nuke that process %ld left does not fit the nuke count of %.24s: left alone", pid, part->name);
    }
    return 0;
}

int settle_unnuke_refund(const credit_move_head& head, const credit_move_part* part, long pid)
{
    if (!part)
        return 0;
    refund_figures after;
    memcpy(&after, part->note, sizeof(after));
    for (int section : after.section) {
        if (section < 0 || section >= MAX_SECTIONS)
            return 0;
    }
    int64_t now = figures_hash(figures_of(ug, after.section[0], after.section[1]));
    if (now == part->after)
        return 0;
    if (now != part->before) {
        errorlog("An unnuke that process %ld left does not fit the figures of %.24s: left alone", pid, part->name);
        return 0;
    }
    // A nukee whose record still says nuked was not marked before the kill:
    // the next unnuke gives his charge back, with his record.
    if (nukelog_nuked_for(head.note, part->name))
        return 0;
    put_figures(&ug, after);
    errorlog("Gave back the charge of %.24s by the nuke of %.255s that process %ld left unrefunded", part->name,
             head.note, pid);
    return 1;
}

void update_nukees(const char* reason)
{
    nukes.section = get_section(nukes.path);
    for (nukee* r = nukes.head; r; r = r->next) {
        ++nukes.nukees;
        nukes.bytes += r->bytes;
    }
    if (nukes.nuke_flag > 0) {
        charge_nukees(reason);
        return;
    }
    (void) write_refunds();
}

// An unnuke's refunds. Every refunded nukee's lock is taken, in the order
// of the names, and the change recorded before the records are marked
// unnuked: a process killed before its refunds are written leaves the
// record and the locks, and whoever next takes a nukee's lock writes his
// refund once his record is marked (settle_unnuke_refund). 0, or 1 when
// the change could not be recorded: nothing may be marked.
static int hold_refunds()
{
    nukes.section = get_section(nukes.path);
    int credit_section = get_credit_section(nukes.path);
    std::vector<nukee*> order;
    for (nukee* r = nukes.head; r; r = r->next) {
        if (charged_at_all(r))      // an unnuke refunds only a charge on record
            order.push_back(r);
    }
    std::sort(order.begin(), order.end(), [](const nukee* x, const nukee* y) { return strcmp(x->name, y->name) < 0; });
    for (nukee* r : order) {
        if (hold_nukee(r->name, r) != 0 || load_userfile(r->name) != 0) {
            not_booked(r, -1, "loaded");
            continue;
        }
        if (has_type(ug.flags, FLAG_TYPE_ANONYMOUS))
            continue;
        auto refund = [](void* arg) { charge_loaded(static_cast<const nukee*>(arg), -1); };
        if (add_refund_part(r->name, credit_section, nukes.section, refund, r) != 0)
            not_booked(r, -1, "loaded");
    }
    return record_nuke_change(CREDIT_MOVE_UNNUKE);
}

void add_nukelog(char* reason)
{
    char line[4096];
    size_t len = 0;
    auto add = [&](int n) {
        if (n > 0)
            len = std::min(len + static_cast<size_t>(n), sizeof(line) - 1);
    };
    if (logging)
        add(qv_trunc_sprintf(line, sizeof(line), "%s: \"%s\" \"%s\" \"%d\" \"%s\"",
                             nukes.nuke_flag > 0 ? "NUKE" : "UNNUKE", nukes.path, uf.name, nukes.multiplier, reason));
    for (nukee* r = nukes.head; r; r = r->next) {
        trim_inplace(reason);
        // Only a charge that was booked is recorded, and only a recorded
        // one is given back.
        if (nukes.nuke_flag > 0 && !r->unbooked) {
            nukelog_record held_rec;
            bool rec = held_record(r->name, &held_rec);
            int failed = rec ? nukelog_append(held_rec, 0)
                             : nukelog_update(uf.name, r->name, nukes.multiplier,
                                              static_cast<float>(r->bytes / 1048576.0), nukes.logged, reason);
            if (failed && rec) {
                // No unnuke could give back a charge without its record:
                // it is given back now, as an unnuke would, under the lock
                // still held.
                errorlog("NUKE of %s: the nuke log record of %s could not be written (%s); the charge is "
                         "given back", nukes.path, r->name, strerror(errno));
                write_held(r, -1);
                r->unbooked = 1;
            } else if (failed) {
                // Nothing was charged (anonymous): nothing to give back.
                errorlog("NUKE of %s: the nuke log record of %s could not be written (%s)", nukes.path, r->name,
                         strerror(errno));
                r->unbooked = 1;
            }
        } else if (nukes.nuke_flag < 0) {
            // Only an unnuke marks the directory's records: a nukee this
            // nuke could not charge has none, and the others' must stand.
            nukelog_edit(nukes.logged, uf.name, reason);
        }
        if (logging)
            add(qv_trunc_sprintf(line + len, sizeof(line) - len, " \"%s %3.1f\"", r->name,
                                 static_cast<double>(r->bytes) / 1024.0));
    }
    if (logging)
        log_wtmp("%s", line);
}

void output_result()
{
    bool nuking = nukes.nuke_flag > 0;
    int code = nukes.code;
    stringreply(code, nuking ? str::nuke_head : str::unnuke_head, 1);
    stringreply(code, str::nuke_table_rule, 1);
    char bytes[64];
    commafmt(bytes, sizeof(bytes), nukes.bytes);
    stringreply(code, nuking ? str::nuke_totals : str::unnuke_totals, 1, nukes.nukees, nukes.files, bytes);
    stringreply(code, str::nuke_table_rule, 1);
    for (nukee* r = nukes.head; r; r = r->next) {
        double mb = static_cast<double>(r->bytes) / 1048576.0;
        double charged =
            r->ratio && nukes.multiplier && !r->unbooked ? (r->ratio + nukes.multiplier - 1) * mb : 0.0;
        stringreply(code, nuking ? str::nuke_row : str::unnuke_row, 1, r->name, mb, charged);
    }
    stringreply(code, str::nuke_table_rule, 1);
    botscript_exec(nuking ? "NUKE" : "UNNUKE", nukes.path);
}

int nuke(const site_call& call)
{
    int code = call.code;
    reset_state(code, 1);
    nuke_args a;
    split_args(call.arg ? call.arg : "", &a);
    if (!a.dir[0]) {
        stringreply(code, str::nuke_no_directory, 0);
        return 1;
    }
    char* reason = a.rest;
    size_t n = strcspn(reason, " \t");
    if (n == 0) {
        stringreply(code, str::nuke_no_multiplier, 0);
        return 1;
    }
    for (size_t i = 0; i < n; ++i) {
        if (!isdigit(static_cast<unsigned char>(reason[i]))) {
            stringreply(code, str::nuke_multiplier_not_number, 0);
            return 1;
        }
    }
    // The nuke log keeps the multiplier in 16 bits: a larger one would be
    // charged at one value and recorded at another.
    unsigned long multiplier = n > 5 ? ULONG_MAX : strtoul(reason, nullptr, 10);
    long max = get_from_acl_numeric("multiplier_max", -1);
    if (multiplier > UINT16_MAX || (get_from_acl("multiplier_max", nullptr) && static_cast<long>(multiplier) > max)) {
        stringreply(code, str::nuke_multiplier_too_large, 0);
        return 1;
    }
    nukes.multiplier = static_cast<int>(multiplier);
    reason += n;
    trim_inplace(reason);
    if (!reason[0]) {
        stringreply(code, str::nuke_no_reason, 0);
        return 1;
    }
    if (strlen(reason) > REASON_MAX) {
        stringreply(code, str::nuke_reason_too_long, 0);
        return 1;
    }

    path_buf as_written;
    path_buf resolved;
    struct stat st;
    // A path too long to resolve is one stat would refuse.
    if (!qv_real_path(a.dir, as_written, 0) || !qv_real_path(a.dir, resolved, 1)) {
        stringreply(code, str::nuke_stat_failed, 0);
        return 1;
    }
    if (lstat(as_written, &st) == 0 && S_ISLNK(st.st_mode)) {
        stringreply(code, str::nuke_symlink_refused, 0);
        return 1;
    }
    qv_strcpy(nukes.path, resolved, sizeof(nukes.path));
    qv_strcpy(nukes.logged, nukes.path, sizeof(nukes.logged));
    if (!rights_check("nuke", nukes.path, RIGHTS_PATH_AS_GIVEN)) {
        stringreply(code, str::nuke_not_allowed, 0, a.dir);
        return 1;
    }
    if (!check_gpath(nukes.path) || !check_home(nukes.path)) {
        stringreply(code, str::no_such_file, 0, a.dir);
        return 1;
    }
    if (stat(nukes.path, &st) != 0) {
        stringreply(code, str::nuke_stat_failed, 0);
        return 1;
    }
    int style;
    long threshold;
    style_and_threshold(&style, &threshold);
    if (style < NUKE_STYLE_DELETE || style > NUKE_STYLE_KEEP_SMALL) {
        stringreply(code, str::nuke_unknown_style, 0, style);
        return 1;
    }

    uint64_t total;
    nuke_dir target;
    {
        priv_section root;
        if (open_nuke_dir(nukes.path, &target, 1) != 0) {
            stringreply(code, str::nuke_not_readable_directory, 0, a.dir);
            return 1;
        }
        total = get_total_dir_size(target.dir.fd);
    }

    if (total > static_cast<uint64_t>(std::max(threshold, 0L))) {
        int failed;
        if (style == NUKE_STYLE_DELETE)
            failed = nuke_style0(nukes.path, target, reason);
        else if (style == NUKE_STYLE_EMPTY)
            failed = nuke_style1(nukes.path, target, reason);
        else
            failed = nuke_style2(nukes.path, target, reason);
        if (!failed)
            connection_nuked = 1;
    } else {
        nuke_empty_dir(nukes.path, target, reason, style != NUKE_STYLE_KEEP_SMALL);
    }
    free_nuke_queue();
    stringreply(code, str::done, 0);
    return 0;
}

namespace {

// "<base>.<n>" for n from 2 up to 29999, the first whose directory exists
// (want 1) or whose name is free (want 0), looked for in the directory of
// at, whose name follows. 1 found.
int numbered_name(const char* base, char* out, nuke_dir& at, int want)
{
    for (int i = 2; i < 30000; ++i) {
        if (qv_trunc_sprintf(out, 4096, "%s.%d", base, i) >= 4096 ||
            !sized_copy(at.name, strrchr(out, '/') + 1, sizeof(at.name)))
            return 0;
        int present = want ? is_directory_at(at.parent.fd, at.name) : entry_exists(at.parent.fd, at.name);
        if (present == want)
            return 1;
    }
    return 0;
}

// The name of the marker "NUKED <n>x ..." in the open directory; 0 when
// there is none.
int find_marker(int dirfd, char* name, size_t size)
{
    DIR* d = reopen_dir(dirfd);
    if (!d)
        return 0;
    int found = 0;
    while (dirent* de = readdir(d)) {
        if (strncmp(de->d_name, "NUKED ", 6) == 0) {
            bounded_copy(name, de->d_name, size);
            found = 1;
            break;
        }
    }
    closedir(d);
    return found;
}

// The multiplier of the directory's marker, which is removed; -1 when there
// is none.
int take_marker(int dirfd)
{
    char name[256];
    if (!find_marker(dirfd, name, sizeof(name)))
        return -1;
    const char* num = name + 6;
    int multiplier = strchr(num, 'x') ? atoi(num) : 1;
    (void) unlinkat(dirfd, name, AT_REMOVEDIR);
    return multiplier;
}

int has_marker(int dirfd)
{
    char name[256];
    return find_marker(dirfd, name, sizeof(name));
}

} // namespace

// The nuke style and small-directory threshold of the site, which must
// leave the nuked files to give back. 0, or 1 after the refusal was answered.
static int unnuke_style(int code, long* threshold)
{
    int style;
    style_and_threshold(&style, threshold);
    if (style < NUKE_STYLE_KEEP) {
        stringreply(code, str::unnuke_files_gone, 0);
        return 1;
    }
    if (style > NUKE_STYLE_KEEP_SMALL) {
        stringreply(code, str::nuke_unknown_style, 0, style);
        return 1;
    }
    return 0;
}

// As root, renames the nuked directory back to nukes.path and takes its
// marker, which sets nukes.multiplier; recorded is the multiplier on record,
// -1 when none. Every step goes through the directories held open, so an
// entry that others swap for a link is never followed. 0 with the size of
// what came back in *total and its owner in *owner, or 1 after the refusal
// was answered (dir as the user gave it).
static int restore_nuked_dir(int code, const char* dir, int recorded, uint64_t* total, uid_t* owner)
{
    priv_section root;
    char nuked[4096];
    nuke_dir from, to;
    if (!nuke_cookie_fmt(nukes.path, nuked) || open_nuke_dir(nuked, &from, 0) != 0 ||
        open_nuke_dir(nukes.path, &to, 0) != 0) {
        stringreply(code, str::unnuke_failed, 0, dir);
        return 1;
    }
    bool back_already = false;
    if (strcmp(nuked, nukes.path) != 0) {
        char base[4096];
        if (!is_directory_at(from.parent.fd, from.name)) {
            qv_strcpy(base, nuked, sizeof(base));
            if (!numbered_name(base, nuked, from, 1)) {
                if (recorded < 0 || !is_directory_at(to.parent.fd, to.name)) {
                    stringreply(code, str::unnuke_failed, 0, dir);
                    return 1;
                }
                back_already = true;
            }
        }
        if (!back_already && is_directory_at(to.parent.fd, to.name)) {
            qv_strcpy(base, nukes.path, sizeof(base));
            if (!numbered_name(base, nukes.path, to, 0)) {
                stringreply(code, str::unnuke_failed, 0, dir);
                return 1;
            }
        }
    }
    nuke_dir& back = back_already ? to : from;
    back.dir.reset(openat(back.parent.fd, back.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (back.dir.fd < 0 || (recorded < 0 && !has_marker(back.dir.fd))) {
        stringreply(code, str::unnuke_failed, 0, dir);
        return 1;
    }
    if (!back_already && renameat(from.parent.fd, from.name, to.parent.fd, to.name) != 0) {
        stringreply(code, str::unnuke_failed, 0, dir);
        return 1;
    }
    (void) fchmod(back.dir.fd, UNNUKED_DIR_MODE);
    int marked = take_marker(back.dir.fd);
    nukes.multiplier = marked >= 0 ? marked : recorded >= 0 ? recorded : 1;
    *total = get_total_dir_size(back.dir.fd);
    struct stat st;
    *owner = fstat(back.dir.fd, &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
    return 0;
}

// A directory under the threshold was charged as an "empty_nuke" to its
// owner alone: he gets that back, and the table shows him. His lock is
// held and the refund recorded before his record is marked, as a big
// directory's nukees' are. 0, or 1 after the refusal was answered (dir as
// the user gave it): the refund could not be recorded, and nothing is
// marked.
static int refund_small_dir(int code, const char* dir, char* reason, uid_t owner_uid)
{
    char owner[sizeof(nukee::name)] = ":UNKNOWN:";
    if (owner_uid != static_cast<uid_t>(-1)) {
        pw_entry* pw = qv_getpwuid(static_cast<uint16_t>(owner_uid));
        if (pw)
            bounded_copy(owner, pw->pw_name, sizeof(owner));
        qv_endpwent();
    }
    trim_inplace(reason);
    long empty_nuke = get_from_acl_numeric("empty_nuke", 0);
    long refund = 0;
    long amount = 0;
    if (strcmp(owner, ":UNKNOWN:") != 0 && hold_nukee(owner, nullptr) == 0 && load_userfile(owner) == 0) {
        if (get_ulratio(&ug, nukes.path, 0) != 0)
            refund = empty_nuke * nukes.multiplier;
        amount = empty_nuke;
        struct small_refund {
            int credit_section;
            long credits;
            long kb;
        } give{get_credit_section(nukes.path), refund, empty_nuke};
        auto apply = [](void* arg) {
            const small_refund& g = *static_cast<const small_refund*>(arg);
            ug.sections[g.credit_section].credits += g.credits;
            count_nuke(ug.sections[0], static_cast<uint64_t>(g.kb / 1024), -1);
        };
        if (add_refund_part(owner, give.credit_section, 0, apply, &give) != 0)
            refund = amount = 0;
    }
    if (record_nuke_change(CREDIT_MOVE_UNNUKE) != 0) {
        release_nukees();
        stringreply(code, str::unnuke_failed, 0, dir);
        return 1;
    }
    nukelog_edit(nukes.logged, uf.name, reason);
    if (write_refunds() != 0) {
        errorlog("UNNUKE of %s: the user file of %s could not be written; nothing booked", nukes.path, owner);
        refund = 0;
        amount = 0;
    }
    release_nukees();
    if (logging)
        log_wtmp("UNNUKE: \"%s\" \"%s\" \"%d\" \"%s\" \"%s %3.1f\"", nukes.path, uf.name, nukes.multiplier,
                 reason, owner, static_cast<double>(empty_nuke));
    stringreply(code, str::unnuke_small_head, 1);
    stringreply(code, str::nuke_table_rule, 1);
    stringreply(code, str::unnuke_small_row, 1, owner, static_cast<double>(amount) / 1024.0,
                static_cast<double>(refund) / 1024.0);
    stringreply(code, str::nuke_table_rule, 1);
    botscript_exec("UNNUKE", nukes.path);
    return 0;
}

int unnuke(const site_call& call)
{
    int code = call.code;
    reset_state(code, -1);
    nuke_args a;
    split_args(call.arg ? call.arg : "", &a);
    if (!a.dir[0]) {
        stringreply(code, str::nuke_no_directory, 0);
        return 1;
    }
    if (!a.rest[0])
        qv_strcpy(a.rest, "None", sizeof(a.rest));
    char* reason = a.rest;
    if (strlen(reason) > REASON_MAX) {
        stringreply(code, str::unnuke_reason_too_long, 0);
        return 1;
    }
    long threshold;
    if (unnuke_style(code, &threshold) != 0)
        return 1;
    path_buf resolved;
    if (!qv_real_path(a.dir, resolved, 1)) {
        stringreply(code, str::unnuke_failed, 0, a.dir);
        return 1;
    }
    qv_strcpy(nukes.path, resolved, sizeof(nukes.path));
    qv_strcpy(nukes.logged, nukes.path, sizeof(nukes.logged));
    if (!rights_check("unnuke", nukes.path, RIGHTS_PATH_AS_GIVEN)) {
        stringreply(code, str::unnuke_not_allowed, 0, a.dir);
        return 1;
    }
    // Only a nuke on record is refunded: anything else would hand out
    // credits for nothing. A connection ended inside a nuke or an unnuke
    // leaves one of two half states, both finished here: a marked nuked
    // directory without records (the nuke ended before it wrote them, so
    // nobody was charged: it is given back without a refund), or records
    // still saying nuked for a directory that is back under its name (the
    // unnuke ended after the rename: the rest is done now).
    //
    // A nuke killed between its charges and their records left them to the
    // next taker of each nukee's lock: what none has taken yet is settled
    // now, so that every charge written has its record to give back.
    settle_credit_moves_left(CREDIT_MOVE_NUKE, nukes.logged);
    settle_credit_moves_left(CREDIT_MOVE_UNNUKE, nukes.logged);
    int recorded = nukelog_nuked_multiplier(nukes.logged);
    uint64_t total;
    uid_t owner;
    if (restore_nuked_dir(code, a.dir, recorded, &total, &owner) != 0)
        return 1;
    if (recorded < 0) {
        dirlog_edit(nukes.logged, strcmp(nukes.logged, nukes.path) != 0 ? nukes.path : nullptr,
                    DIRLOG_STATUS_UNNUKED);
        errorlog("UNNUKE of %s gave back a nuked directory without nuke log records; nothing refunded",
                 nukes.path);
        free_nuke_queue();
        connection_nuked = 1;
        stringreply(code, str::done, 0);
        return 0;
    }
    dirlog_edit(nukes.logged, strcmp(nukes.logged, nukes.path) != 0 ? nukes.path : nullptr,
                DIRLOG_STATUS_UNNUKED);

    // The records are marked before the refunds: records that still say
    // nuked then always mean nobody has been refunded yet. The refunds are
    // recorded, with the nukees' locks held, before the marks: a process
    // killed in between leaves them to the next taker of each lock.
    if (total > static_cast<uint64_t>(std::max(threshold, 0L))) {
        // A nukee without a record was never charged: his files are given
        // back without a refund.
        for (nukee* r = nukes.head; r; r = r->next)
            r->unbooked = !nukelog_nuked_for(nukes.logged, r->name);
        if (hold_refunds() != 0) {
            release_nukees();
            free_nuke_queue();
            stringreply(code, str::unnuke_failed, 0, a.dir);
            return 1;
        }
        add_nukelog(reason);
        update_nukees(reason);
        release_nukees();
        output_result();
    } else if (refund_small_dir(code, a.dir, reason, owner) != 0) {
        free_nuke_queue();
        return 1;
    }
    free_nuke_queue();
    connection_nuked = 1;
    stringreply(code, str::done, 0);
    return 0;
}
