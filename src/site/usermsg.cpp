// User messages and credit transfers.
#include "site/usermsg.h"

#include "accounts/accountlock.h"
#include "accounts/acl.h"
#include "accounts/creditmove.h"
#include "accounts/flags.h"
#include "accounts/rights.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/ending.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/privsec.h"
#include "base/reply.h"
#include "base/sitecall.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/turns.h"
#include "base/unique_fd.h"
#include "site/messages.h"
#include "site/state.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The sender's name of the messages the daemon writes itself.
constexpr const char* SYSTEM_SENDER = "qorvex";
constexpr size_t MSG_BODY_MAX = 1024;       // a body must stay below this
constexpr int MULT_MSG_MAX = 30;            // recipients of SITE MSG { ... }

void mailbox_path(char* out, size_t size, const char* name, int which)
{
    qv_sprintf(out, size, which ? "%s/msgs/%s" : "%s/msgs/%s.purge", datapath, name);
}

// The header and the rule of one message, added to its text.
void add_header(std::string& out, const char* sender)
{
    char text[256];
    time_t now = time(nullptr);
    char when[32];
    if (!ctime_r(&now, when))
        when[0] = '\0';
    int n = snprintf(text, sizeof(text), "!HFrom: !C%.23s !H(!C%.24s!H)!0\n", sender, when);
    out.append(text, static_cast<size_t>(n));
    out.append(74, '-');
    out += '\n';
}

void add_body(std::string& out, const char* body)
{
    char text[MSG_BODY_MAX + 16];
    int n = snprintf(text, sizeof(text), "!H%s!0\n", body);
    out.append(text, static_cast<size_t>(n));
}

// Calls each(name) for every user file that can be read; the count of calls
// that returned 0, or -1 when the users folder cannot be read (answered).
template <class Each>
int for_each_user(int code, Each each)
{
    char path[4096 + 8];
    qv_sprintf(path, sizeof(path), "%s/users", datapath);
    DIR* d = opendir(path);
    if (!d) {
        stringreply(code, str::directory_open_failed, 0, path);
        return -1;
    }
    int sent = 0;
    while (dirent* e = readdir(d)) {
        if (invaliduser(e->d_name, 1) != 0 || load_userfile(e->d_name) != 0)
            continue;
        if (each(e->d_name) == 0)
            ++sent;
    }
    closedir(d);
    return sent;
}

int in_groups(const char (*groups)[15], const char* group, int ignore_case)
{
    for (int i = 0; i < MAX_GROUPS; ++i) {
        if (!groups[i][0])
            continue;
        if (ignore_case ? strcasecmp(groups[i], group) == 0 : strcmp(groups[i], group) == 0)
            return 1;
    }
    return 0;
}

// Sends "name text" as a message of the kind.
int send_to(int code, const char* name, const char* text, int kind)
{
    char line[24 + 1 + MSG_BODY_MAX];
    qv_trunc_sprintf(line, sizeof(line), "%s %s", name, text);
    return send_msg(code, line, kind);
}

// Appends "text" to out (size bytes), cut so that reserve bytes stay free.
void append_cut(char* out, size_t size, const char* text, size_t reserve)
{
    size_t used = strlen(out);
    if (used + reserve >= size)
        return;
    size_t room = size - reserve - used - 1;
    size_t n = strlen(text);
    if (n > room)
        n = room;
    memcpy(out + used, text, n);
    out[used + n] = '\0';
}

// The body of a credit transfer's system message: head, then " saying: " and
// the words when there are any, then "."; the words are cut so that the body
// fits a message.
void credit_notice(char* out, size_t size, const char* head, const char* words)
{
    bounded_copy(out, head, size);
    if (words[0]) {
        append_cut(out, size, " saying: ", 1);
        append_cut(out, size, words, 1);
    }
    append_cut(out, size, ".", 0);
}

// The parsed arguments of GIVE and TAKE.
struct credit_args {
    char user[24];
    long long amount;
    char words[MSG_BODY_MAX];        // each word followed by a blank
};

// Splits and checks user and amount; 0 ready, 1 answered.
int parse_credit_args(const site_call& call, str::id no_amount, credit_args* out)
{
    char buf[4096];
    bounded_copy(buf, call.arg ? call.arg : "", sizeof(buf));
    char* save = nullptr;
    char* user = strtok_r(buf, " ", &save);
    if (!user) {
        stringreply(call.code, str::no_user_name, 0);
        return 1;
    }
    if (invaliduser(user, 0) != 0) {
        stringreply(call.code, str::no_such_user, 0, user);
        return 1;
    }
    qv_assert(strlen(user) < sizeof(out->user));
    qv_strcpy(out->user, user, sizeof(out->user));

    char* amount = strtok_r(nullptr, " ", &save);
    if (!amount) {
        stringreply(call.code, no_amount, 0);
        return 1;
    }
    size_t len = strlen(amount);
    if (len > 19) {
        reply(call.code, "Credits too long! Must be <= 19 chars.");
        return 1;
    }
    long long factor = 1;
    switch (amount[len - 1]) {
    case 'M': case 'm': factor = 1024; break;
    case 'G': case 'g': factor = 1048576; break;
    case 'T': case 't': factor = 1073741824; break;
    default: break;
    }
    if (factor != 1)
        amount[--len] = '\0';
    for (size_t i = 0; i < len; ++i) {
        if (amount[i] < '0' || amount[i] > '9') {
            stringreply(call.code, str::amount_not_number, 0);
            return 1;
        }
    }
    errno = 0;
    long long value = strtoll(amount, nullptr, 0);
    // A value that fits before its letter may still overflow after it.
    if (errno == ERANGE || __builtin_mul_overflow(value, factor, &out->amount)) {
        stringreply(call.code, str::amount_out_of_range, 0);
        return 1;
    }

    out->words[0] = '\0';
    while (char* w = strtok_r(nullptr, " ", &save)) {
        append_cut(out->words, sizeof(out->words), w, 1);
        append_cut(out->words, sizeof(out->words), " ", 0);
    }
    return 0;
}

} // namespace

int send_msg(int code, const char* text, int kind)
{
    char buf[4096];
    bounded_copy(buf, text, sizeof(buf));
    char* body = strchr(buf, ' ');
    if (!body) {
        stringreply(code, str::msg_no_body, 0);
        return 1;
    }
    *body++ = '\0';
    qv_assert(strlen(body) < MSG_BODY_MAX);
    if (char* lf = strchr(body, '\n'))
        *lf = '\0';
    char* name = trim(buf);

    if (strchr(name, '/') || strchr(name, ':')) {
        stringreply(code, str::name_forbidden_characters, 0);
        return 1;
    }
    if (invaliduser(name, 0) != 0) {
        if (kind == MSG_KIND_USER)
            stringreply(code, str::no_such_user, 0, name);
        return 1;
    }

    char path[4096 + 64];
    mailbox_path(path, sizeof(path), name, 1);
    struct stat st;
    int existed = stat(path, &st) == 0;
    int answer;
    {
        priv_section priv;
        file_turn turn(path);
        // Only the daemon writes mailboxes; their owner reads them.
        unique_fd fd(open(path, O_WRONLY | O_APPEND | O_CREAT, 0644));
        if (fd.fd < 0) {
            int err = errno;
            if (kind == MSG_KIND_USER)
                stringreply(code, str::mailbox_open_failed, 0, strerror(err));
            return 1;
        }
        // The flock outside tools may take on a mailbox is only tried: any
        // account that can open the file can hold it. The daemons take
        // turns, and a message goes out in one append, whole or not at all.
        (void) flock(fd.fd, LOCK_EX | LOCK_NB);
        // Whether the mailbox was emptied or written by another connection
        // since this one wrote is known only in the turn.
        if (fstat(fd.fd, &st) == 0 && st.st_size == 0)
            existed = 0;
        const char* sender = kind == MSG_KIND_SYSTEM ? SYSTEM_SENDER : uf.name;

        std::string text;
        char recipient[sizeof(msg_recipient)];
        qv_strcpy(recipient, msg_recipient, sizeof(recipient));
        if (!(!existed && recipient[0]))
            text += '\n';
        if (!existed || !recipient[0]) {
            qv_strcpy(recipient, name, sizeof(recipient));
            add_header(text, sender);
            answer = 458;
        } else if (strcmp(recipient, name) == 0 && st.st_size == msg_recipient_end) {
            answer = 457;
        } else if (strcmp(recipient, name) == 0) {
            // Another connection wrote under this header meanwhile.
            add_header(text, sender);
            answer = 458;
        } else {
            recipient[0] = '\0';
            text += '\n';
            add_header(text, sender);
            answer = 458;
        }
        add_body(text, body);
        if (append_whole(fd.fd, text.data(), text.size()) != 0) {
            int err = errno;
            if (kind == MSG_KIND_USER)
                stringreply(code, str::mailbox_open_failed, 0, strerror(err));
            return 1;
        }
        qv_strcpy(msg_recipient, recipient, sizeof(msg_recipient));
        msg_recipient_end = fstat(fd.fd, &st) == 0 ? st.st_size : -1;
    }
    if (kind == MSG_KIND_USER)
        stringreply(code, answer == 457 ? str::msg_appended : str::msg_sent, 0, name);
    return 0;
}

void send_glob_msg(const char* text)
{
    if (!has_access("-msg*", 0, 0, nullptr))
        return;
    int sent = for_each_user(200, [text](const char* name) { return send_to(200, name, text, MSG_KIND_BULK); });
    if (sent >= 0)
        stringreply(200, str::messages_sent, 0, sent);
}

void send_grp_msg(const char* text)
{
    char buf[4096];
    bounded_copy(buf, text, sizeof(buf));
    char* group = buf;
    while (*group == ' ')
        ++group;
    if (!*group) {
        stringreply(200, str::msg_no_group, 0);
        return;
    }
    char* rest = strchr(group, ' ');
    if (rest)
        *rest++ = '\0';
    while (rest && *rest == ' ')
        ++rest;
    if (!rest || !*rest) {
        stringreply(200, str::msg_no_body, 0);
        return;
    }
    if (!has_access("-msg=", 1, 0, nullptr) &&
        (!has_access("-msg", 1, 0, nullptr) ||
         !(in_groups(uf.groups, group, 0) || in_groups(uf.private_groups, group, 0)))) {
        stringreply(200, str::msg_group_refused, 0);
        return;
    }
    int sent = for_each_user(200, [group, rest](const char* name) {
        if (!in_groups(ug.groups, group, 1) && !in_groups(ug.private_groups, group, 1))
            return 1;
        return send_to(200, name, rest, MSG_KIND_BULK);
    });
    if (sent >= 0)
        stringreply(200, str::messages_sent, 0, sent);
}

void send_mult_msg(const char* text)
{
    if (!has_access("-msg{", 0, 0, nullptr))
        return;
    char buf[4096];
    bounded_copy(buf, text + 2, sizeof(buf));
    char* names[MULT_MSG_MAX];
    int count = 0;
    char* body = nullptr;
    char* p = buf;
    for (;;) {
        while (*p == ' ')
            ++p;
        if (!*p)
            break;
        char* word = p;
        while (*p && *p != ' ')
            ++p;
        if (*word == '}') {
            body = word + 1;
            while (*body == ' ')
                ++body;
            break;
        }
        if (count == MULT_MSG_MAX) {
            count = MULT_MSG_MAX + 1;
            break;
        }
        names[count++] = word;
        if (*p)
            *p++ = '\0';
    }
    if (!body || count > MULT_MSG_MAX) {
        stringreply(530, str::name_list_bad, 0);
        return;
    }
    if (!*body) {
        stringreply(530, str::msg_no_body, 0);
        return;
    }
    for (int i = count - 1; i >= 0; --i) {
        if (send_to(200, names[i], body, MSG_KIND_BULK) == 0)
            stringreply(200, str::msg_sent_to, 1, names[i]);
        else
            stringreply(200, str::msg_not_sent_to, 1, names[i]);
    }
    stringreply(200, str::name_list_done, 0);
}

int msg_waiting(int which)
{
    char path[4096 + 64];
    mailbox_path(path, sizeof(path), uf.name, which);
    struct stat st;
    if (stat(path, &st) != 0)
        return 0;
    (void) load_userfile(uf.name);
    return 1;
}

void read_msgs(int code, int which)
{
    if (!msg_waiting(which)) {
        stringreply(code, str::no_mailbox, 0);
        return;
    }
    char path[4096 + 64];
    mailbox_path(path, sizeof(path), uf.name, which);
    FILE* f = fopen(path, "r");
    if (!f) {
        stringperror_reply(code, str::mailbox_open_failed);
        return;
    }
    char line[256];
    while (fgets(line, sizeof(line), f)) {
        line[strcspn(line, "\n")] = '\0';
        // The blank lines between messages would go out as reply lines
        // without text; each message's header and rule set it apart.
        if (line[0])
            lreply(code, "%s", line);
    }
    fclose(f);

    if (!which) {
        stringreply(code, str::read_messages_end, 0);
        return;
    }
    char read_path[4096 + 64];
    mailbox_path(read_path, sizeof(read_path), uf.name, 0);
    struct stat st;
    if (stat(read_path, &st) == 0) {
        stringreply(code, str::messages_kept_new, 0);
        return;
    }
    {
        priv_section priv;
        (void) rename(path, read_path);
    }
    stringreply(code, str::messages_moved_to_read, 0);
}

void save_msgs(int code)
{
    if (msg_waiting(1)) {
        stringreply(code, str::msg_save_new_waiting, 0);
        return;
    }
    if (msg_waiting(0)) {
        char path[4096 + 64], read_path[4096 + 64];
        mailbox_path(path, sizeof(path), uf.name, 1);
        mailbox_path(read_path, sizeof(read_path), uf.name, 0);
        {
            priv_section priv;
            (void) rename(read_path, path);
        }
        stringreply(code, str::msg_save_done, 0);
        return;
    }
    stringreply(code, str::msg_save_nothing, 0);
}

void del_msgs()
{
    if (!uf.name[0])
        return;
    char read_path[4096 + 64];
    mailbox_path(read_path, sizeof(read_path), uf.name, 0);
    priv_section priv;
    (void) unlink(read_path);
}

int give_credits(const site_call& call)
{
    credit_args a;
    if (parse_credit_args(call, str::give_no_amount, &a) != 0)
        return 1;
    char giver_name[24];
    qv_strcpy(giver_name, uf.name, sizeof(giver_name));

    // Both user files are locked before either is read, always in the
    // order of their names: two users giving to each other at the same
    // moment would otherwise each hold the lock the other waits for.
    bool to_self = strcmp(a.user, giver_name) == 0;
    bool receiver_first = strcmp(a.user, giver_name) < 0;
    userfile_lock giver_lock, receiver_lock;
    int receiver_locked = 1;
    if (receiver_first && !to_self)
        receiver_locked = receiver_lock.lock(a.user) == 0;
    if (giver_lock.lock(giver_name) != 0) {
        stringreply(call.code, str::account_load_failed, 0, giver_name);
        return 1;
    }
    if (!receiver_first && !to_self)
        receiver_locked = receiver_lock.lock(a.user) == 0;
    if (load_userfile(giver_name) != 0) {
        stringreply(call.code, str::account_load_failed, 0, giver_name);
        return 1;
    }
    int siteop = has_type(ug.flags, FLAG_TYPE_SITEOP);
    int64_t* own = &ug.sections[CSECTION].credits;
    if (!siteop && a.amount > *own) {
        stringreply(call.code, str::give_more_than_owned, 0);
        return 1;
    }
    if (to_self) {
        // Credits moved to oneself would be created from nothing by a siteop.
        stringreply(call.code, str::give_to_self, 0);
        return 1;
    }
    userfile giver;
    init_user(&giver);
    copy_user(&giver, &ug);

    if (!receiver_locked || load_userfile(a.user) != 0) {
        clear_user_struct(&giver);
        stringreply(call.code, str::account_load_failed, 0, a.user);
        return 1;
    }
    // A site operator's credits, and a master's, are a master's to change.
    if (!may_touch_siteop(&ug)) {
        clear_user_struct(&giver);
        stringreply(call.code, str::siteop_master_only, 0);
        return 1;
    }
    int64_t* theirs = &ug.sections[CSECTION].credits;
    int64_t sum;
    if (*theirs > 0 && __builtin_add_overflow(*theirs, a.amount, &sum)) {
        clear_user_struct(&giver);
        stringreply(call.code, str::give_overflow, 0, a.user);
        return 1;
    }
    // The move is recorded before its writes, with both locks held until it
    // is done: a process killed in between leaves the record and the locks,
    // and the next taker of either lock finishes that file's part.
    // Its head carries the move's sysop.log line, written once the move is
    // done by whoever ends the record.
    credit_move_head move{};
    move.kind = CREDIT_MOVE_GIVE;
    qv_sprintf(move.note, sizeof(move.note), "'%.23s' %s transferred %lldK to %.23s", giver_name,
               siteop ? "(siteop)" : "(non-siteop)", a.amount, a.user);
    credit_move_part parts[2]{};
    int64_t owned = giver.sections[CSECTION].credits;
    if (!siteop)
        move.parts += credit_move_part_of(&parts[move.parts], giver_name, CSECTION, owned, owned - a.amount) == 0;
    move.parts += credit_move_part_of(&parts[move.parts], a.user, CSECTION, *theirs, *theirs + a.amount) == 0;
    if (begin_credit_move(move, parts) != 0) {
        clear_user_struct(&giver);
        stringreply(call.code, str::account_save_failed, 0, giver_name);
        return 1;
    }
    *theirs += a.amount;
    // The giver's debit is written first and the receiver's credit after
    // it, each checked with both locks still held: a failed credit puts the
    // debit back, so that a failure leaves both accounts as they were and
    // nothing cut short between the two writes hands out credits.
    const char* unsaved = nullptr;
    if (!siteop) {
        giver.sections[CSECTION].credits -= a.amount;
        if (giver_lock.write(&giver) != 0)
            unsaved = giver_name;
    }
    if (!unsaved && receiver_lock.write(&ug) != 0) {
        unsaved = a.user;
        giver.sections[CSECTION].credits += a.amount;
        if (!siteop && giver_lock.write(&giver) != 0)
            errorlog("SITE GIVE: %lldK taken from %s could not be put back", static_cast<long long>(a.amount),
                     giver_name);
    }
    clear_user_struct(&giver);
    if (unsaved) {
        end_credit_move();
        stringreply(call.code, str::account_save_failed, 0, unsaved);
        return 1;
    }
    end_credit_move_logged(move.note);
    char head[128], notice[MSG_BODY_MAX];
    snprintf(head, sizeof(head), "%.23s gave you %lldK of credits", giver_name, a.amount);
    credit_notice(notice, sizeof(notice), head, a.words);
    send_to(call.code, a.user, notice, MSG_KIND_SYSTEM);
    stringreply(call.code, str::give_done, 0, a.amount, a.user);
    return 0;
}

int take_credits(const site_call& call)
{
    credit_args a;
    if (parse_credit_args(call, str::take_no_amount, &a) != 0)
        return 1;
    userfile_lock user_lock;
    if (user_lock.lockload_answered(call.code, a.user, 0) != 0)
        return 1;
    if (!may_touch_siteop(&ug)) {
        stringreply(call.code, str::siteop_master_only, 0);
        return 1;
    }
    int64_t* theirs = &ug.sections[CSECTION].credits;
    int64_t rest;
    if (*theirs < 0 && __builtin_sub_overflow(*theirs, a.amount, &rest)) {
        stringreply(call.code, str::take_overflow, 0, a.user);
        return 1;
    }
    *theirs -= a.amount;
    if (user_lock.update(&ug) != 0) {
        stringreply(call.code, str::account_save_failed, 0, a.user);
        return 1;
    }

    sysoplog("'%.23s' %s took %lldK from %.23s", uf.name,
             has_type(uf.flags, FLAG_TYPE_SITEOP) ? "(sysop)" : "(non-sysop)", a.amount, a.user);
    char head[128], notice[MSG_BODY_MAX];
    snprintf(head, sizeof(head), "%.23s took %lldK of credits away from you", uf.name, a.amount);
    credit_notice(notice, sizeof(notice), head, a.words);
    send_to(call.code, a.user, notice, MSG_KIND_SYSTEM);
    stringreply(call.code, str::take_done, 0, a.amount, a.user);
    return 0;
}

int sitecmd_msg(const site_call& call)
{
    const char* arg = call.arg;
    if (strcasecmp(arg, "read") == 0) {
        read_msgs(call.code, 1);
    } else if (strcasecmp(arg, "tread") == 0) {
        read_msgs(call.code, 0);
    } else if (strcasecmp(arg, "save") == 0) {
        save_msgs(call.code);
    } else if (strcasecmp(arg, "purge") == 0) {
        del_msgs();
        stringreply(call.code, str::messages_purged, 0);
    } else if (strncmp(arg, "{ ", 2) == 0) {
        send_mult_msg(arg);
    } else if (strncmp(arg, "* ", 2) == 0) {
        send_glob_msg(arg + 2);
    } else if (arg[0] == '=') {
        send_grp_msg(arg + 1);
    } else {
        send_msg(call.code, arg, MSG_KIND_USER);
    }
    return 0;
}
