// Top lists of users and groups by the statistics of a section and period,
// and the traffic table of the whole site; every row is a body template line
// expanded with the list's cookie context.
#include "site/toplists.h"

#include "accounts/acl.h"
#include "accounts/flags.h"
#include "accounts/rights.h"
#include "accounts/state.h"
#include "base/config.h"
#include "base/ending.h"
#include "base/reply.h"
#include "base/sitecall.h"
#include "base/state.h"
#include "base/strutil.h"
#include "core/online.h"
#include "core/state.h"
#include "site/cookies.h"
#include "site/messages.h"
#include "site/state.h"
#include "site/stats.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Chooses both the sort that site_stats runs and the routine that prints the rows.
enum toplist_printer : std::uint8_t {
    PRINT_UP,
    PRINT_DOWN,
    PRINT_NUKE,
    PRINT_GROUP_UP,
    PRINT_GROUP_DOWN,
};

struct toplist_row {
    const char* stem;                // of the head, foot and body texts
    bool groups;                     // the group list, else the user list
    // Holds a stats_period value or a group_period value depending on groups; the two enums number
    // day and month differently.
    int period;                      // stats_period, or group_period for group lists
    toplist_printer printer;
};

} // namespace

// By toplist_kind.
static const toplist_row toplist_rows[] = {
    {nullptr, false, 0, PRINT_UP},
    {"wkup", false, STATS_PERIOD_WEEK, PRINT_UP},
    {"wkdn", false, STATS_PERIOD_WEEK, PRINT_DOWN},
    {"alup", false, STATS_PERIOD_ALL, PRINT_UP},
    {"aldn", false, STATS_PERIOD_ALL, PRINT_DOWN},
    {"dayup", false, STATS_PERIOD_DAY, PRINT_UP},
    {"daydn", false, STATS_PERIOD_DAY, PRINT_DOWN},
    {"monthup", false, STATS_PERIOD_MONTH, PRINT_UP},
    {"monthdn", false, STATS_PERIOD_MONTH, PRINT_DOWN},
    {"gpal", true, GROUP_PERIOD_ALL, PRINT_GROUP_UP},
    {"gpwk", true, GROUP_PERIOD_WEEK, PRINT_GROUP_UP},
    {"nuketop", false, STATS_PERIOD_NUKES, PRINT_NUKE},
    {"gpwd", true, GROUP_PERIOD_WEEK, PRINT_GROUP_DOWN},
    {"gpad", true, GROUP_PERIOD_ALL, PRINT_GROUP_DOWN},
    {"gpmu", true, GROUP_PERIOD_MONTH, PRINT_GROUP_UP},
    {"gpmd", true, GROUP_PERIOD_MONTH, PRINT_GROUP_DOWN},
    {"gpdu", true, GROUP_PERIOD_DAY, PRINT_GROUP_UP},
    {"gpdd", true, GROUP_PERIOD_DAY, PRINT_GROUP_DOWN},
};
// Keeps one row per toplist_kind, so toplist_rows[kind] indexes the table directly; row 0 is a
// placeholder that site_stats rejects.
static_assert(sizeof(toplist_rows) / sizeof(toplist_rows[0]) == TOPLIST_GPDAYDN + 1);

// --- Arguments ---

// The statistics section the words name, and the prefix of its texts.
static void choose_section(const char* word, char* prefix, size_t size)
{
    // An empty prefix selects the texts without a section prefix.
    prefix[0] = '\0';
    // A word of two or more characters is taken as a section name and compared case-insensitively
    // with the stat_section lines; its position becomes the section number.
    if (word && strlen(word) >= 2) {
        // A name that matches no line leaves section 0.
        section = 0;
        int n = 0;
        config_entry* cursor = nullptr;
        for (config_entry* e = getaclentry("stat_section", &cursor); e && e->args[0];
             e = getaclentry("stat_section", &cursor), ++n) {
            if (strcasecmp(e->args[0], word) == 0) {
                section = n;
                // The section named "DEFAULT" keeps the empty prefix; any other name, such as
                // "MP3", makes the head text "MP3wkup.head".
                if (strcmp(e->args[0], "DEFAULT") != 0)
                    bounded_copy(prefix, e->args[0], size);
                break;
            }
        }
    } else if (word) {
        // A single character is taken as the index: "3" gives section 3, and a non-digit gives 0.
        section = isdigit(static_cast<unsigned char>(word[0])) ? word[0] - '0' : 0;
        int n = 0;
        config_entry* cursor = nullptr;
        for (config_entry* e = getaclentry("stat_section", &cursor); e && e->args[0];
             e = getaclentry("stat_section", &cursor), ++n) {
            if (n == section) {
                if (strcmp(e->args[0], "DEFAULT") != 0)
                    bounded_copy(prefix, e->args[0], size);
                break;
            }
        }
    } else {
        // The section of the directory the connection stands in.
        const char* dir = online && own_slot >= 0 ? online[own_slot].currentdir : currentdir;
        char name[256];
        section = get_sect_name(dir, name, sizeof(name));
        if (strcmp(name, "DEFAULT") != 0)
            bounded_copy(prefix, name, size);
    }
    // Only one-digit sections are listed; a higher number falls back to 0.
    if (section > 9)
        section = 0;
}

// Whether the user may restrict a list to the group.
static int may_list_group(const char* group)
{
    // Restricting a list to a group takes either the -grpstats right or being a group
    // administrator of that very group.
    return has_access("-grpstats", 1, 0, nullptr) ||
           (has_type(uf.flags, FLAG_TYPE_GADMIN) && isgadmin(&uf, group));
}

// --- Printing ---

// The first line of the body template, loading the template once when the
// cache has no line of it yet.
static void find_body(const char* name)
{
    cookie_line* cursor = nullptr;
    cookie_line* l = getacookie(name, &cursor);
    // A cached template whose first line is empty also triggers a load, and the lookup is then
    // repeated.
    if (!l || !l->text[0]) {
        readcookies(name);
        l = getacookie(name, &cursor);
    }
    // A template that cannot be found leaves statsline empty, so every row expands from an empty
    // body.
    bounded_copy(statsline, l ? l->text : "", sizeof(statsline));
}

// The row limit of the first line of the keyword whose access list applies.
static void limit_rows(const char* keyword)
{
    config_entry* cursor = nullptr;
    for (config_entry* e = getaclentry(keyword, &cursor); e && e->args[0]; e = getaclentry(keyword, &cursor)) {
        // Only the first line whose access list applies to the user is used; later lines are
        // ignored.
        if (has_access(keyword, 1, 1, e)) {
            long n = strtol(e->args[0], nullptr, 10);
            // The configured limit can only lower the requested count: a limit of 5 against a
            // request of 20 gives 5. A text that is not a number reads as 0 and prints no rows.
            if (n >= 0 && n < display_num)
                display_num = static_cast<int>(n);
            break;
        }
    }
}

static void send_row()
{
    char out[8192];
    // Expands the body line with the current fields of cc into a continued reply line under
    // msgcode.
    cookiefmt(msgcode, statsline, out, sizeof(out), nullptr);
    lreply(msgcode, "%s", out);
}

static void put_comma(int field, uint64_t value)
{
    commafmt(cc.field[field], sizeof(cc.field[field]), value);
}

static void print_users(int down)
{
    limit_rows("max_ustats");
    // cc.count serves as the row number available to the template and as the count checked against
    // display_num.
    cc.count = 0;
    double total = down ? total_bytes_down : total_bytes_up;
    // The list is sorted descending, so the first zero amount means every later entry is zero too,
    // and printing stops there.
    for (stats_user* u = uhead; u && (down ? u->down : u->up) != 0 && cc.count < display_num; u = u->next) {
        ++cc.count;
        uint64_t amount = down ? u->down : u->up;
        float speed = down ? u->down_speed : u->up_speed;
        // Field layout: 0 files, 2 tagline, 3 name, 4 group, 5 amount, 6 speed, 7 share of the
        // total; field 1 is not set here.
        put_comma(0, down ? u->files_down : u->files_up);
        bounded_copy(cc.field[2], u->tagline, sizeof(cc.field[2]));
        bounded_copy(cc.field[3], u->name, sizeof(cc.field[3]));
        bounded_copy(cc.field[4], u->group, sizeof(cc.field[4]));
        put_comma(5, static_cast<uint64_t>(calc_display_val(amount, static_cast<uint32_t>(sizeindex))));
        snprintf(cc.field[6], sizeof(cc.field[6]), "%.0f",
                 calc_display_val(static_cast<uint64_t>(speed), static_cast<uint32_t>(speedindex)));
        // total is at least this row's nonzero amount, since it sums every listed user; 300 of
        // 1200 KiB shows "25.0%".
        snprintf(cc.field[7], sizeof(cc.field[7]), "%2.1f%%", static_cast<double>(amount) / total * 100);
        send_row();
    }
}

void print_up()
{
    print_users(0);
}

void print_down()
{
    print_users(1);
}

void print_nuke()
{
    // The nuke list loads its own body, because site_stats skips the body lookup for it.
    find_body("nuketop.body");
    cc.count = 0;
    for (stats_user* u = uhead; u && u->up != 0 && cc.count < display_num; u = u->next) {
        ++cc.count;
        bounded_copy(cc.field[2], u->tagline, sizeof(cc.field[2]));
        bounded_copy(cc.field[3], u->name, sizeof(cc.field[3]));
        bounded_copy(cc.field[4], u->group, sizeof(cc.field[4]));
        put_comma(5, u->up);
        // nuked is kept in MiB, so it is multiplied by 1024 into KiB before the unit conversion; 3
        // MiB becomes 3072 KiB.
        put_comma(6, static_cast<uint64_t>(calc_display_val(u->nuked * 1024, static_cast<uint32_t>(sizeindex))));
        send_row();
    }
}

static void print_groups(int down)
{
    limit_rows("max_gstats");
    cc.count = 0;
    for (stats_group* g = ghead; g && (down ? g->down : g->up) != 0 && cc.count < display_num; g = g->next) {
        ++cc.count;
        put_comma(0, static_cast<uint64_t>(static_cast<uint32_t>(down ? g->files_down : g->files_up)));
        bounded_copy(cc.field[2], g->description, sizeof(cc.field[2]));
        // In the group list field 3 carries the member count and field 4 the group name.
        snprintf(cc.field[3], sizeof(cc.field[3]), "%d", g->members);
        bounded_copy(cc.field[4], g->name, sizeof(cc.field[4]));
        // The amount is in KiB and the integer division shows whole MiB: 5000 KiB shows as 4.
        put_comma(5, (down ? g->down : g->up) / 1024);
        send_row();
    }
}

void output_grouptops()
{
    print_groups(0);
}

void output_groupdown()
{
    print_groups(1);
}

// --- The lists ---

void site_stats(int code, toplist_kind kind, const char* arg)
{
    // The kind indexes toplist_rows, so it must name a real list.
    qv_assert(kind > TOPLIST_NONE && kind <= TOPLIST_GPDAYDN);
    const toplist_row& row = toplist_rows[kind];

    char words[4096];
    // The copy is needed because strtok_r writes into the buffer it splits; a null argument
    // becomes an empty one.
    bounded_copy(words, arg ? arg : "", sizeof(words));
    const char* group = nullptr;
    const char* section_word = nullptr;
    long count = 0;
    char* save = nullptr;
    for (char* w = strtok_r(words, " ", &save); w; w = strtok_r(nullptr, " ", &save)) {
        if (w[0] == '=') {
            group = w + 1;
        } else if (count == 0 && strspn(w, "0123456789") == strlen(w)) {
            errno = 0;
            count = strtol(w, nullptr, 10);
            // A count that overflows long or int is clamped to INT_MAX.
            if (errno == ERANGE || count > INT_MAX)
                count = INT_MAX;
        } else if (!section_word) {
            section_word = w;
        }
    }
    // No count, or "0", means 10 rows.
    display_num = count == 0 ? 10 : static_cast<int>(count);
    // A group the caller may not restrict to is dropped without a word, and the list covers
    // everyone.
    if (group && !may_list_group(group))
        group = nullptr;

    char prefix[50];
    // choose_section sets the global section, which the builders below read, so it has to run
    // first.
    choose_section(section_word, prefix, sizeof(prefix));
    msgcode = code;

    if (row.groups) {
        // The group lists take no group filter; group only narrows the user lists.
        accum_stats(row.period);
        if (row.printer == PRINT_GROUP_UP)
            qs_list_gup();
        else
            qs_list_gdn();
    } else {
        build_info(row.period, group);
        if (uhead) {
            if (row.printer == PRINT_DOWN)
                qs_list_down();
            else
                qs_list_up();
        }
    }
    if (row.printer != PRINT_NUKE) {
        char body[40];
        // The body is looked up without the section prefix, unlike the head and foot: "wkup.body"
        // serves every section.
        qv_sprintf(body, sizeof(body), "%s.body", row.stem);
        find_body(body);
    }

    show_text(code, "%s%s.head", prefix, row.stem);
    switch (row.printer) {
    case PRINT_UP: print_up(); break;
    case PRINT_DOWN: print_down(); break;
    case PRINT_NUKE: print_nuke(); break;
    case PRINT_GROUP_UP: output_grouptops(); break;
    case PRINT_GROUP_DOWN: output_groupdown(); break;
    }
    show_text(code, "%s%s.foot", prefix, row.stem);
    // The lists are freed after the foot, so nothing stays allocated between commands.
    free_stats_lists();
}

int sitecmd_toplist(const site_call& call)
{
    // Without an argument the list shows 10 rows, and the section comes from the current
    // directory.
    site_stats(call.code, static_cast<toplist_kind>(call.kind), call.arg ? call.arg : "10");
    stringreply(call.code, str::done, 0);
    return 0;
}

// --- Traffic ---

namespace {

// The counters of a section block the table sums, in the order of its lines.
constexpr xfer_stats section_stats::*traffic_counters[] = {
    &section_stats::allup, &section_stats::alldn, &section_stats::monthup, &section_stats::monthdn,
    &section_stats::wkup,  &section_stats::wkdn,  &section_stats::dayup,   &section_stats::daydn,
};
// One table line per counter in traffic_counters, eight in all.
constexpr int TRAFFIC_LINES = sizeof(traffic_counters) / sizeof(traffic_counters[0]);

struct traffic_sums {
    int files[TRAFFIC_LINES];
    double amount[TRAFFIC_LINES];    // KiB
    double seconds[TRAFFIC_LINES];
};

} // namespace

static void add_traffic(void* ctx)
{
    auto* t = static_cast<traffic_sums*>(ctx);
    // Every section of each record is added in, so the table covers the whole site and not one
    // section.
    for (const section_stats& s : ug.sections) {
        for (int i = 0; i < TRAFFIC_LINES; ++i) {
            const xfer_stats& x = s.*traffic_counters[i];
            t->files[i] += static_cast<int>(x.files);
            t->amount[i] += static_cast<double>(x.amount);
            t->seconds[i] += static_cast<double>(x.seconds);
        }
    }
}

int site_traffic(int code)
{
    // Labels padded to one width, in the order of traffic_counters.
    static const char* const labels[TRAFFIC_LINES] = {
        "Total Uploads", "Total Downloads", "Month Uploads", "Month Downloads",
        "Week Uploads",  "Week Downloads",  "Day Uploads",   "Day Downloads",
    };
    // Zeroes the file counts; the amounts and seconds are then set to 1 below.
    traffic_sums t{};
    // The sums start at 1: an empty site divides by one second, not by zero.
    for (int i = 0; i < TRAFFIC_LINES; ++i)
        t.amount[i] = t.seconds[i] = 1;
    // Hidden user files count here: the table is the site's, not a ranking.
    if (walk_user_files(0, add_traffic, &t) != 0) {
        // The path is built again only for the failure message.
        char path[4096];
        qv_sprintf(path, sizeof(path), "%s/users", datapath);
        stringreply(code, str::directory_open_failed, 0, path);
        return 1;
    }
    show_text(code, "traffic.head");
    for (int i = 0; i < TRAFFIC_LINES; ++i) {
        // The KiB sum is truncated to a whole number before it is converted to display units.
        auto kib = static_cast<uint64_t>(t.amount[i]);
        double shown = calc_display_val(kib, static_cast<uint32_t>(sizeindex));
        // The speed is the amount in the speed unit divided by the summed seconds, and those
        // seconds include the 1 the sums started from.
        double speed = calc_display_val(kib, static_cast<uint32_t>(speedindex)) / t.seconds[i];
        lreply(code, "!E| !D%-15s !F| !H%6d !F|!H%8.f !F|!H%10.1f !E|", labels[i], t.files[i], shown, speed);
    }
    show_text(code, "traffic.foot");
    return 0;
}

int sitecmd_traffic(const site_call& call)
{
    // The final line is sent only on success, because a failure was already answered with a final
    // line by site_traffic.
    if (site_traffic(call.code) == 0)
        stringreply(call.code, str::done, 0);
    return 0;
}
