// SITE WHO, SWHO, KILL, KICK and ghost logins, over the online table.
#include "base/privsec.h"
#include "accounts/state.h"
#include "base/state.h"
#include "core/state.h"
#include "site/state.h"
#include "site/who.h"

#include "accounts/pwdb.h"
#include "accounts/rights.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/log.h"
#include "base/reply.h"
#include "base/settings.h"
#include "base/sitecall.h"
#include "base/strutil.h"
#include "base/timeutil.h"
#include "core/online.h"
#include "files/transfer.h"
#include "site/cookies.h"
#include "site/messages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <unistd.h>

// Seconds without a command after which a row shows the slot as idle.
constexpr int IDLE_SHOWN_AFTER = 5;

// A text field of a slot as a terminated string: the field may be full.
template <size_t M, size_t N>
static void slot_text(char (&out)[M], const char (&field)[N])
{
    static_assert(M > N);
    memcpy(out, field, N);
    out[N] = '\0';
}

// Whole KiB/s, scaled to the speed unit.
static double shown_speed(double kib)
{
    return calc_display_val(static_cast<uint64_t>(kib), static_cast<uint32_t>(speedindex));
}

// The action of a transferring slot: "UL: file at speed", the running total
// of its direction grown by the slot's speed and written into total_field.
static void transfer_action(int i, const online_slot& s, const char* tag, double* total, char* total_field)
{
    const char* unit = speedunits[speedindex];
    char status[sizeof(s.status) + 1];
    slot_text(status, s.status);
    const char* file = status + 5;
    if (const char* slash = strrchr(file, '/'))
        file = slash + 1;
    char name[13];
    bounded_copy(name, file, sizeof(name));
    trim_inplace(name);
    double speed = calc_time(i);
    char action[40];
    snprintf(action, sizeof(action), "%s: %-12.12s at %-.1f%s", tag, name, shown_speed(speed), unit);
    bounded_copy(cc.field[WHO_FIELD_ACTION], action, sizeof(cc.field[WHO_FIELD_ACTION]));
    *total += speed;
    char sum[20];
    snprintf(sum, sizeof(sum), "%-.1f%s", shown_speed(*total), unit);
    bounded_copy(total_field, sum, sizeof(cc.field[0]));
}

// The group names of one listing: the sessions online mostly share a few
// groups, and each look-up reads the group file again.
struct group_names {
    static constexpr int SIZE = 16;
    int gid[SIZE];
    char name[SIZE][sizeof(cc.field[0])];
    int used = 0;
    int next = 0;   // the entry replaced when all are used

    const char* of(int id)
    {
        for (int k = 0; k < used; ++k)
            if (gid[k] == id)
                return name[k];
        gr_entry* g = getgroupid(static_cast<uint32_t>(id));
        if (!g)
            return nullptr;
        int k = used < SIZE ? used++ : next++ % SIZE;
        gid[k] = id;
        bounded_copy(name[k], g->gr_name, sizeof(name[k]));
        return name[k];
    }
};

static void who_row(int code, who_mode mode, int i, double* up, double* down, group_names* groups)
{
    online_slot s;
    // Another process writes its slot while we read; a copy keeps the row whole.
    memcpy(&s, &online[i], sizeof(s));

    char status[18];   // the first 17 characters
    bounded_copy(status, s.status, sizeof(status));
    trim_inplace(status);

    online_login = s.login_time;
    online_idle = s.tstart_sec + zonecorr;
    online_xfer = s.txfer_sec;

    if (const char* group = groups->of(s.groupid))
        bounded_copy(cc.field[WHO_FIELD_GROUP], group, sizeof(cc.field[WHO_FIELD_GROUP]));
    else
        snprintf(cc.field[WHO_FIELD_GROUP], sizeof(cc.field[WHO_FIELD_GROUP]), "%d", s.groupid);
    // Fields of 256 bytes are cut to the cookie field's 254 characters.
    slot_text(cc.field[WHO_FIELD_USER], s.username);
    bounded_copy(cc.field[WHO_FIELD_HOST], s.host, sizeof(cc.field[WHO_FIELD_HOST]));
    bounded_copy(cc.field[WHO_FIELD_DIR], s.currentdir, sizeof(cc.field[WHO_FIELD_DIR]));
    slot_text(cc.field[WHO_FIELD_TAGLINE], s.tagline);
    snprintf(cc.field[WHO_FIELD_PID], sizeof(cc.field[WHO_FIELD_PID]), "%d", s.procid);
    bounded_copy(cc.field[WHO_FIELD_TLS],
                 s.ssl_flag == ONLINE_SSL_CTRL_DATA ? "ctrl&data" : s.ssl_flag == ONLINE_SSL_CTRL ? "ctrl" : "none",
                 sizeof(cc.field[WHO_FIELD_TLS]));

    int uploading = strncasecmp(s.status, "STOR", 4) == 0 || strncasecmp(s.status, "APPE", 4) == 0;
    int downloading = strncasecmp(s.status, "RETR", 4) == 0;
    if (uploading && s.bytes_xfer != 0) {
        transfer_action(i, s, "UL", up, cc.field[WHO_FIELD_UP_TOTAL]);
    } else if (downloading && s.bytes_xfer != 0) {
        transfer_action(i, s, "DL", down, cc.field[WHO_FIELD_DOWN_TOTAL]);
    } else if (time(nullptr) - s.tstart_sec > IDLE_SHOWN_AFTER) {
        char age[20];
        bounded_copy(age, hms_format(s.tstart_sec + zonecorr), sizeof(age));
        trim_inplace(age);
        snprintf(cc.field[WHO_FIELD_ACTION], sizeof(cc.field[WHO_FIELD_ACTION]), "IDLE for %-s", age);
    } else if (mode == WHO_MODE_WHO && strncmp(s.status, "PORT", 4) == 0) {
        bounded_copy(cc.field[WHO_FIELD_ACTION], "PORT", sizeof(cc.field[WHO_FIELD_ACTION]));
    } else {
        bounded_copy(cc.field[WHO_FIELD_ACTION], status, sizeof(cc.field[WHO_FIELD_ACTION]));
    }

    const char* body = mode == WHO_MODE_SWHO ? "swho.body" : "who.body";
    cookie_line* cursor = nullptr;
    for (cookie_line* l = getacookie(body, &cursor); l && l->text[0]; l = getacookie(body, &cursor)) {
        char out[256];
        cookiefmt(code, l->text, out, sizeof(out), nullptr);
        lreply(code, "%s", out);
    }
}

void who(int code, who_mode mode)
{
    const char* unit = speedunits[speedindex];
    snprintf(cc.field[WHO_FIELD_UP_TOTAL], sizeof(cc.field[WHO_FIELD_UP_TOTAL]), "%-.1f%s", 0.0, unit);
    snprintf(cc.field[WHO_FIELD_DOWN_TOTAL], sizeof(cc.field[WHO_FIELD_DOWN_TOTAL]), "%-.1f%s", 0.0, unit);
    if (mode == WHO_MODE_WHO)
        show_text(200, "who.head");
    else if (mode == WHO_MODE_SWHO)
        show_text(200, "swho.head");

    if (online && max_users >= 1) {
        double up = 0, down = 0;
        group_names groups;
        slot_liveness owners;
        for (int i = 0; i < max_users; ++i)
            if (owners.live(i) && online_visible(i))
                who_row(code, mode, i, &up, &down, &groups);
    }

    if (mode == WHO_MODE_WHO)
        show_text(200, "who.foot");
    else if (mode == WHO_MODE_SWHO)
        show_text(200, "swho.foot");
}

int sitecmd_who(const site_call& call)
{
    who(call.code, static_cast<who_mode>(call.kind));
    stringreply(call.code, str::done, 0);
    return 0;
}

// Whether uf may end the sessions of the account: his own always, a site
// operator's or a master's only when he is a master. An account whose file
// cannot be read is judged by the "master" line alone.
static int may_end_sessions_of(const char* name)
{
    if (strcmp(name, uf.name) == 0)
        return 1;
    if (invaliduser(name, 0) == 0 && load_userfile(name) == 0)
        return may_touch_siteop(&ug);
    return !is_master(name) || caller_is_master();
}

int dokill(int code, const char* text)
{
    long pid = strtol(text, nullptr, 10);
    for (int i = 0; online && i < max_users; ++i) {
        if (online[i].procid == 0 || online[i].procid != pid)
            continue;
        char name[sizeof(online[i].username) + 1];
        slot_text(name, online[i].username);
        // A process id reaches the sessions that SITE KICK keeps from him.
        if (pid != getpid() && !may_end_sessions_of(name)) {
            stringreply(code, str::siteop_master_only, 0);
            return 1;
        }
        int ended;
        {
            priv_section root;
            ended = end_slot_process(i);
            if (ended == 1)
                sysoplog("'%.23s' killed PID %ld (%.23s).", uf.name, pid, name);
        }
        if (ended != 1)
            break;   // the slot's process was gone or no daemon of ours
        stringreply(code, str::kill_ended, 0, pid, name);
        return 0;
    }
    stringreply(code, str::kill_no_such_process, 0, static_cast<int>(pid));
    return 1;
}

int sitecmd_kill(const site_call& call)
{
    return dokill(call.code, call.arg);
}

int killuser(int code, const char* text)
{
    const char* word = text + strspn(text, " \t");
    size_t len = strcspn(word, " \t");
    if (len == 0) {
        stringreply(code, str::kick_no_user_name, 0);
        return 1;
    }
    char name[24];
    if (len > sizeof(name) - 1)
        len = sizeof(name) - 1;
    memcpy(name, word, len);
    name[len] = '\0';

    if (invaliduser(name, 0) != 0 || load_userfile(name) != 0) {
        stringreply(code, str::account_load_failed, 0, name);
        return 1;
    }
    // A site operator, or a master, is kicked only by a master.
    if (!may_touch_siteop(&ug)) {
        stringreply(code, str::kick_siteop_refused, 0);
        return 1;
    }

    int ended = 0;
    pid_t self = getpid();
    for (int i = 0; online && i < max_users; ++i) {
        char slot_name[sizeof(online[i].username) + 1];
        slot_text(slot_name, online[i].username);
        long pid = online[i].procid;
        if (pid == 0 || pid == self || strcmp(slot_name, name) != 0)
            continue;
        priv_section root;
        if (end_slot_process(i) == 1) {
            sysoplog("'%.23s' killed PID %ld (%.23s).", uf.name, pid, name);
            ++ended;
        }
    }
    if (ended == 0) {
        stringreply(code, str::kick_none_ended, 0);
        return 1;
    }
    stringreply(code, str::kick_ended, 0, ended, ended == 1 ? "" : "s");
    return 0;
}

int sitecmd_kick(const site_call& call)
{
    return killuser(call.code, call.arg);
}

ghost_report end_ghost(const char* name)
{
    time_t now = time(nullptr);
    pid_t self = getpid();
    // A slot whose process turns out gone is freed and the choice made again
    // among the rest; each round frees one slot or ends.
    for (int round = 0; online && round <= max_users; ++round) {
        int count = 0, ghost = -1;
        for (int i = 0; i < max_users; ++i) {
            char slot_name[sizeof(online[i].username) + 1];
            slot_text(slot_name, online[i].username);
            if (online[i].procid == 0 || online[i].procid == self || strcmp(slot_name, name) != 0)
                continue;
            ++count;
            if (online[i].tstart_sec < now && (ghost < 0 || online[i].tstart_sec < online[ghost].tstart_sec))
                ghost = i;
        }
        if (ghost < 0)
            break;
        long pid = online[ghost].procid;
        time_t idle_since = online[ghost].tstart_sec;
        int ended;
        {
            priv_section root;
            ended = end_slot_process(ghost);
            if (ended == 1)
                loginlog("'%.23s' killed a ghost with PID %ld.", name, pid);
        }
        if (ended == 1)
            return ghost_report{1, static_cast<int>(now - idle_since), count};
        if (ended < 0)
            break;
    }
    return ghost_report{0, 0, 0};
}

void report_ghost(int code, const ghost_report& r)
{
    if (r.ended)
        stringreply(code, str::ghost_login_ended, 1, r.idle, r.count, r.count > 1 ? "s" : "");
    else
        stringreply(code, str::no_ghost_login, 1);
}

void killghost(int code, const char* name)
{
    report_ghost(code, end_ghost(name));
}
