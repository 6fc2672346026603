// USER, PASS and the admission checks.
#include "protocol/login.h"

#include "accounts/acl.h"
#include "accounts/creditmove.h"
#include "accounts/ipmask.h"
#include "accounts/membership.h"
#include "accounts/password.h"
#include "accounts/pwdb.h"
#include "accounts/rights.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/ending.h"
#include "base/log.h"
#include "base/logcap.h"
#include "base/paths.h"
#include "base/privsec.h"
#include "base/remote.h"
#include "base/reply.h"
#include "base/state.h"
#include "base/strutil.h"
#include "core/online.h"
#include "core/state.h"
#include "files/state.h"
#include "files/transfer.h"
#include "site/cookies.h"
#include "site/messages.h"
#include "site/who.h"
#include "protocol/main.h"
#include "protocol/state.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The log line's client part: ident, host and address, or the hidden form.
void login_failure_line(const char* name, const char* what)
{
    if (loglogins == IDENTS_HIDDEN_ALL)
        loginlog("%.23s: disabled@disabled (disabled): %s", name, what);
    else
        loginlog("%.23s: %s@%s (%s): %s", name, remote.authuser, remote.host, remote.ip, what);
}

// Ends a login that got past the point of no return: the record's lock goes,
// and so does the connection.
[[noreturn]] void refuse_and_logout(const char* name)
{
    unlock_userfile(name);
    dologout(0);
}

} // namespace

// The private copy of the account's entry, or false when there is none.
static bool sgetpwnam(const char* name)
{
    sess.pw = login_entry{};
    const pw_entry* e = pw_find(name);
    if (!e)
        return false;
    // A field of a line the reader took fits: the line's size bounds it.
    bounded_copy(sess.pw.name, e->pw_name, sizeof(sess.pw.name));
    bounded_copy(sess.pw.passwd, e->pw_passwd, sizeof(sess.pw.passwd));
    bounded_copy(sess.pw.dir, e->pw_dir, sizeof(sess.pw.dir));
    sess.pw.uid = e->pw_uid;
    sess.pw.gid = e->pw_gid;
    sess.pw.valid = 1;
    return true;
}

// The reply and the count of a failed login, whose log line the caller wrote.
static void answer_failed_login(const char* name, str::id answer)
{
    stringreply(530, answer, 0);
    if (sess.login_attempts++ >= 3) {
        if (loglogins == IDENTS_HIDDEN_ALL)
            loginlog("%.23s: disabled@disabled  (disabled): Repeated login failures.", name);
        else
            loginlog("%.23s: %s@%s (%s): Repeated login failures.", name, remote.authuser, remote.host, remote.ip);
        dologout(0);
    }
}

// The reply names why: string 6 for a wrong password, or the reason's own
// string, so a failed login gets one final reply.
static void report_failed_login(const char* name, const char* reason, str::id answer)
{
    if (loglogins == IDENTS_HIDDEN_ALL)
        loginlog("%.23s: disabled@disabled (disabled): Login failure. (%s)", name, reason);
    else
        loginlog("%.23s: %s@%s (%s): Login failure. (%s)", name, remote.authuser, remote.host, remote.ip, reason);
    answer_failed_login(name, answer);
}

void report_failed_login(const char* name, const char* reason)
{
    report_failed_login(name, reason, str::login_incorrect);
}

// An unknown name costs the hash of a known one, so that the time of the
// answer does not tell which names exist. The salt and digest are arbitrary.
static void spend_password_check(const char* passwd)
{
    static const char stand_in[] = "$5f0e2a17$3c9d0b6e41f87a25d0c63e9b1a4f7d28e5b0c916";
    static_assert(sizeof(stand_in) == PASSWORD_HASH_LEN + 1);
    (void) pw_check("", passwd, stand_in);
}

// Whether the account's address masks admit the client, read before
// anything of the login is done: from an address they refuse, a right
// password must get the answer a wrong one gets, and the connection stays
// as open. The log keeps the real reason.
static bool address_admitted(const char* name)
{
    if (load_userfile(name) != 0)
        return true;                // the locked load of the login answers that
    int masks = check_user_ip_list(remote.host, remote.ip, remote.authuser);
    clear_user_struct(&ug);
    if (masks >= 1)
        return true;
    login_failure_line(name, masks < 0 ? "Banned user@host." : "Bad user@host.");
    return false;
}

// Exactly one "@", neither first nor last.
static bool looks_like_email(const char* text)
{
    const char* at = strchr(text, '@');
    return at && at != text && at[1] && !strchr(at + 1, '@');
}

void reset_session_record()
{
    sess = session_record{};
    reset_remote_record();
}

int check_email(const char* text)
{
    if (looks_like_email(text))
        return 0;
    stringreply(530, str::anonymous_email_wanted, 0);
    return 1;
}

void user(const char* name)
{
    if (sess.logged_in) {
        stringreply(530, str::already_logged_in, 0);
        return;
    }
    sess.ghostuser = 0;
    sess.askpasswd = 0;
    sess.have_user_name = 0;
    sess.user_name[0] = '\0';

    for (;; ++name) {
        if (*name == '!')
            sess.ghostuser = 1;
        else if (*name == '/')
            use_dir_size = 0;
        else
            break;
    }

    const char* rule = sess.tls_on_ctrl ? "userrejectsecure" : "userrejectinsecure";
    if (has_access_user(rule, name)) {
        stringreply(530, sess.tls_on_ctrl ? str::login_tls_refused : str::login_tls_required, 0, name);
        dologout(0);
    }
    bounded_copy(sess.user_name, name, sizeof(sess.user_name));   // the command line bounds it
    sess.have_user_name = 1;
    sess.askpasswd = 1;
    stringreply(331, str::user_accepted, 0, name);
}

// Past this point every refusal ends the connection: the caller has switched
// ids and may hold the user file's lock.
static void admit(const char* name, const char* passwd, bool open_password);

void pass(const char* passwd)
{
    if (sess.logged_in || !sess.askpasswd || !sess.have_user_name) {
        stringreply(503, str::login_out_of_sequence, 0);
        return;
    }
    sleep(static_cast<unsigned>(sess.login_attempts));
    sess.askpasswd = 0;

    char name[sizeof(sess.user_name)];
    bounded_copy(name, sess.user_name, sizeof(name));
    sess.user_name[0] = '\0';
    sess.have_user_name = 0;
    if (!sgetpwnam(name)) {
        spend_password_check(*passwd == '-' ? passwd + 1 : passwd);
        report_failed_login(name, "user does not exist");
        return;
    }
    if (*passwd == '-') {
        dolreplies = 0;
        ++passwd;
    }

    // The stored hash is kept no longer than its check: an open account's
    // field is only a marker.
    bool open_password = false;
    if (strcmp(sess.pw.passwd, "@") == 0) {
        if (!looks_like_email(passwd)) {
            sess.pw = login_entry{};
            report_failed_login(name, "incorrect email address", str::anonymous_email_wanted);
            return;
        }
        open_password = true;
    } else if (strcmp(sess.pw.passwd, "*") == 0) {
        open_password = true;
    } else {
        bool wrong = sess.pw.passwd[0] == '\0' || pw_check(sess.pw.name, passwd, sess.pw.passwd) != 0;
        wipe_secret(sess.pw.passwd, sizeof(sess.pw.passwd));
        if (wrong) {
            sess.pw = login_entry{};
            report_failed_login(name, "wrong password");
            return;
        }
    }
    if (!address_admitted(sess.pw.name)) {
        sess.pw = login_entry{};
        answer_failed_login(name, str::login_incorrect);
        return;
    }
    admit(sess.pw.name, passwd, open_password);
}

// The first "welcome_msg" line whose rule admits the user names the text; a
// line without a rule ends the search.
static void show_welcome()
{
    config_entry* cursor = nullptr;
    while (config_entry* e = getaclentry("welcome_msg", &cursor)) {
        if (!e->args[0] || !e->args[1])
            return;
        if (has_access("welcome_msg", 1, 1, e)) {
            show_configured_message(230, "welcome_msg", e->args[0]);
            return;
        }
    }
}

// The shutdown line keeps out whom its rule does not admit.
static bool shut_out()
{
    config_entry* cursor = nullptr;
    config_entry* e = getaclentry("shutdown", &cursor);
    if (!e || !e->args[0] || e->args[0][0] == '0')
        return false;
    return !has_access("shutdown", 1, 0, e);
}

static void write_login_line()
{
    const char* via = sess.bncused ? sess.bnchost : "NONE";
    if (loglogins != IDENTS_SHOWN)
        loginlog("LOGIN: disabled@disabled (disabled) %s \"%.23s\" \"%.15s\" \"%.64s\"", sess.bncused ? "disabled" : "NONE",
                 uf.name, uf.groups[0], uf.tagline);
    else
        loginlog("LOGIN: %s@%s (%s) %s \"%.23s\" \"%.15s\" \"%.64s\"", sess.authenticated ? remote.authuser : "<UNKNOWN>",
                 remote.host, remote.ip, via, uf.name, uf.groups[0], uf.tagline);
}

// Gives up root's ids for the account's: group, the site's groups, then the
// user, whose id every later privileged section returns to.
static void take_user_ids_or_logout(const char* name)
{
    if (setegid(sess.pw.gid) != 0) {
        stringreply(550, str::setegid_failed, 0);
        dologout(0);
    }
    groupid = static_cast<int>(sess.pw.gid);
    online_set_groupid(groupid);
    // Root's own supplementary groups must not survive into the user's ids.
    // The groups come from the site's group file alone, never through the
    // host's name services (see accounts/membership.h).
    if (set_member_groups("/etc/group", name, sess.pw.gid) != 0) {
        gid_t only = sess.pw.gid;
        if (setgroups(1, &only) != 0) {
            stringreply(550, str::setegid_failed, 0);
            dologout(0);
        }
    }
    userid = sess.pw.uid;
    if (set_effective_uid(sess.pw.uid) != 0) {
        stringreply(550, str::seteuid_failed, 0);
        dologout(0);
    }
}

// Loads the account into uf, locked when the lock can be had. 1 when the
// lock is held, for the login count to be written under it.
static int load_account_or_logout(const char* name)
{
    // A user file that cannot be locked (a full disk leaves no room for the
    // lock) is still read: the login goes on and books its count at logout,
    // so that the site operator can always come in and clean up.
    // An upload a kill left unbooked is booked before the account is read;
    // so is whatever an ended process of this id left, which no other
    // process takes for ended while this one runs.
    settle_own_id_left();
    settle_credit_moves_left(CREDIT_MOVE_UPLOAD, nullptr);
    int locked = lock_userfile(name) == 0;
    if (!locked && invaliduser(name, 0) != 0) {
        stringreply(550, str::account_load_failed, 0, name);
        dologout(0);
    }
    if (load_userfile(name) != 0) {
        stringreply(550, str::account_load_failed, 0, name);
        refuse_and_logout(name);
    }
    copy_user(&uf, &ug);

    if (uf.expires != 0 && uf.expires < time(nullptr) + zonecorr) {
        stringreply(550, str::account_expired, 0);
        loginlog("%.23s: user expired.", name);
        refuse_and_logout(name);
    }
    return locked;
}

// The refusals of a loaded account: a full site, the limits of simultaneous
// logins, a shut-down, the hours, a deleted account. The colours the replies
// take are set first, as the refusals are answered in them.
static void refuse_or_logout(const char* name)
{
    if (has_type(uf.flags, FLAG_TYPE_COLOR))
        usecolor = 1;
    // The ghost's line is part of this login's answer: its code is the one
    // of the reply that follows, a refusal's when the site is still full.
    ghost_report ghost{};
    bool ghost_asked = sess.ghostuser && !has_type(uf.flags, FLAG_TYPE_ANONYMOUS);
    if (ghost_asked)
        ghost = end_ghost(name);
    bool exempt = has_type(uf.flags, FLAG_TYPE_EXEMPT);
    // One read of the table for every count below; a count is probed only
    // where it could refuse.
    login_census census(name, groupid);
    bool full = !exempt && census.reaches(login_census::SITE, non_exempt + 1LL);
    if (ghost_asked)
        report_ghost(full ? 530 : 230, ghost);
    if (full) {
        show_text(530, "sitefull");
        reply(530, "%s", "");
        refuse_and_logout(name);
    }

    config_entry* cursor = nullptr;
    config_entry* cm = getaclentry("color_mode", &cursor);
    color_mode = (cm && cm->args[0] && atoi(cm->args[0]) == 0) ? 0 : 1;

    if (uf.num_logins[1] > 0 && census.reaches(login_census::ADDRESS, uf.num_logins[1])) {
        stringreply(530, str::logins_per_address_limit, 0, uf.num_logins[1]);
        refuse_and_logout(name);
    }
    if (uf.num_logins[0] != 0 && census.reaches(login_census::ACCOUNT, uf.num_logins[0])) {
        stringreply(530, str::logins_per_account_limit, 0, uf.num_logins[0]);
        refuse_and_logout(name);
    }
    if (!exempt) {
        int limit = group_login_limit(uf.groups[0]);
        if (limit > 0 && census.reaches(login_census::GROUP, limit + 1LL)) {
            stringreply(530, str::logins_per_group_limit, 0, limit);
            refuse_and_logout(name);
        }
    }
    if (shut_out()) {
        show_text(530, "shutdown");
        reply(530, "%s", "");
        refuse_and_logout(name);
    }
    if (!in_timeframe(uf.timeframe[0], uf.timeframe[1])) {
        stringreply(530, str::login_hours, 0, uf.timeframe[0], uf.timeframe[1]);
        refuse_and_logout(name);
    }
    if (has_type(uf.flags, FLAG_TYPE_DELETED)) {
        char bye[4096];
        qv_trunc_sprintf(bye, sizeof(bye), "%s/byefiles/%s.bye", datapath, name);
        show_message(530, bye);
        stringreply(530, str::account_deleted, 0);
        errorlog("'%.23s' tried to login but has been deleted.", name);
        login_failure_line(name, "Deleted.");
        refuse_and_logout(name);
    }
}

// Into the home, then the account's start directory, which set the current
// directory, section and free space.
static void enter_start_dir_or_logout(const char* name)
{
    if (chdir(sess.pw.dir) != 0) {
        stringreply(530, str::login_home_change_failed, 0, name, sess.pw.dir);
        refuse_and_logout(name);
    }

    online_set_user(name, uf.tagline);
    qv_strcpy(home, sess.pw.dir, sizeof(home));
    qv_strcpy(currentdir, home, sizeof(currentdir));
    path_buf start;
    if (!qv_real_path(uf.startup_dir, start, 1) || chdir(start) != 0) {
        errorlog("Error: can't start user %s in directory %s: %s", name, uf.startup_dir, strerror(errno));
        // Answered as a home that cannot be entered: a client left without
        // a reply would wait for one until its own time-out.
        stringreply(530, str::login_home_change_failed, 0, name, uf.startup_dir);
        refuse_and_logout(name);
    }

    if (!getcwd(currentdir, sizeof(currentdir)))
        qv_strcpy(currentdir, home, sizeof(currentdir));
    qv_strcpy(pwddir, currentdir, sizeof(pwddir));
    online_set_currentdir(currentdir);
    char section[64];
    SECTION = get_sect_name(currentdir, section, sizeof(section));
    CSECTION = get_credit_section(currentdir);
    qv_trunc_sprintf(environ_block + ENV_SECTION.offset, ENV_SECTION.size, "SECTION=%s", section);
    load_environ(1);
    get_free_space(currentdir);
}

// The account's idle time-out, or the site's default, armed.
static void start_idle_timer()
{
    if (uf.idle_time < 0) {
        idle_timeout = defaulttimeout;
    } else {
        idle_timeout = uf.idle_time;
        if (idle_timeout)
            maxtimeout = idle_timeout;
    }
    if (has_type(uf.flags, FLAG_TYPE_IDLER))
        idle_timeout = 0;
    alarm(static_cast<unsigned>(idle_timeout));
}

static void admit(const char* name, const char* passwd, bool open_password)
{
    qv_trunc_sprintf(environ_block + ENV_USER.offset, ENV_USER.size, "USER=%s", name);
    putenv(environ_block + ENV_USER.offset);
    sess.login_attempts = 0;
    load_groups();
    init_cookie();

    take_user_ids_or_logout(name);
    int locked = load_account_or_logout(name);
    refuse_or_logout(name);
    enter_start_dir_or_logout(name);

    show_welcome();
    qvsetproctitle("%s", name);
    if (logging)
        write_login_line();

    sess.logged_in = 1;
    log_cap_client(-1, 0);
    // The open accounts' password is the visitor's e-mail address by custom;
    // anything else typed there may be a secret and is not written down.
    if (open_password) {
        if (strcmp(sess.pw.passwd, "@") == 0)
            loginlog("User '%s' logged in with password '%s'", name, passwd);
        else
            loginlog("User '%s' logged in without a password check", name);
    }

    umask(0);
    ++uf.login_count;
    uf.last_login = sess.logintime;
    if (!locked || update_user(&uf) != 0) {
        errorlog("The login of %s could not be written to the user file; it is booked at logout", name);
        sess.login_unrecorded = 1;
    }
    stringreply(230, str::logged_in, 0, name);
    start_idle_timer();
}
