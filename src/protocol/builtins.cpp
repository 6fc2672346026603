// The FTP commands the parser answers itself: transfer parameters, STAT
// without argument, SIZE, MDTM, FEAT, HELP, REST, QUIT, the TLS commands and
// the limits of simultaneous transfers.
#include "protocol/builtins.h"

#include "accounts/rights.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/conn.h"
#include "base/ending.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/patterns.h"
#include "base/reply.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/tls.h"
#include "accounts/acl.h"
#include "core/online.h"
#include "files/dataaddr.h"
#include "files/privpath.h"
#include "files/state.h"
#include "protocol/lexer.h"
#include "protocol/site.h"
#include "protocol/state.h"
#include "site/messages.h"
#include "site/usermsg.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// STAT's names of the transfer parameters, by their codes.
static const char* const typenames[] = {"0", "ASCII", "EBCDIC", "Image", "Local"};
static const char* const strunames[] = {"0", "File", "Record", "Page"};
static const char* const modenames[] = {"0", "Stream", "Block", "Compressed"};

// --- Transfer parameters ---

int typecmd(int code, int form_or_size)
{
    switch (code) {
    case TYPE_A:
        if (form_or_size != FORM_N) {
            stringreply(504, str::type_a_format_refused, 0);
            return 1;
        }
        xfer.type = TYPE_A;
        stringreply(200, str::type_set, 0, 'A');
        return 0;
    case TYPE_E:
        stringreply(504, str::ebcdic_refused, 0);
        return 1;
    case TYPE_I:
        xfer.type = TYPE_I;
        stringreply(200, str::type_set, 0, 'I');
        return 0;
    case TYPE_L:
        if (form_or_size != 8) {
            stringreply(504, str::byte_size_refused, 0);
            return 1;
        }
        xfer.type = TYPE_L;
        stringreply(200, str::type_l8_accepted, 0);
        return 0;
    }
    my_assert_fail("type code", __FILE__, __LINE__, __func__);
}

int strucmd(int code)
{
    if (code == STRU_F) {
        stringreply(200, str::stru_file_accepted, 0);
        return 0;
    }
    stringreply(504, str::stru_refused, 0);
    return 1;
}

int modecmd(int code)
{
    if (code == MODE_S) {
        stringreply(200, str::mode_stream_accepted, 0);
        return 0;
    }
    stringreply(502, str::mode_refused, 0);
    return 1;
}

// --- STAT, SIZE, MDTM, FEAT ---

void statcmd()
{
    const char* sitename = get_from_acl("sitename_long", "FTP");

    char login[50];
    if (sess.logged_in)
        qv_sprintf(login, sizeof(login), "Logged in as %.23s", uf.name);
    else
        qv_strcpy(login, sess.askpasswd ? "Waiting for password" : "Waiting for user name", sizeof(login));

    const char* data = "No data connection";
    char addr[55] = "";
    int connected = data_conn_status == DATA_CONN_STATUS_CONNECTED;
    switch (dsettings.datacmdmode) {
    case DATACMDMODE_PASV:
    case DATACMDMODE_CPSV:
    case DATACMDMODE_EPSV:
        if (connected) {
            data = "in Passive mode";
            stat_addr_text(&dsettings.sock_addr, dsettings.datacmdmode == DATACMDMODE_EPSV, addr, sizeof(addr));
        }
        break;
    case DATACMDMODE_PORT:
    case DATACMDMODE_EPRT:
        if (connected) {
            data = "Data connection open";
        } else {
            data = dsettings.datacmdmode == DATACMDMODE_PORT ? "PORT" : "EPRT";
            stat_addr_text(&dsettings.data_dest, dsettings.datacmdmode == DATACMDMODE_EPRT, addr, sizeof(addr));
        }
        break;
    }

    stringreply(211, str::status_body, 1, sitename, GetQvVersion(), remote.host, remote.ip, login, typenames[xfer.type],
                strunames[xfer.structure], modenames[xfer.mode], data, addr);
    stringreply(211, str::status_end, 0);
}

// Resolves the client's path inside the root for SIZE and MDTM and examines
// it. 0 with st filled; -1 with errno set, a private or hidden path counting
// as one that does not exist.
static int stat_visible(const char* arg, struct stat* st)
{
    path_buf real;
    if (!qv_real_path(arg, real, 1))
        return -1;
    const char* slash = strrchr(real, '/');
    char dir[4096];
    bounded_copy(dir, real, sizeof(dir));
    if (slash)
        dir[slash == real ? 1 : slash - real] = '\0';
    const char* name = slash ? slash + 1 : real;
    if (!check_home(real) || !check_gpath(real) || !check_lfile(name, dir)) {
        errno = ENOENT;
        return -1;
    }
    return stat(real, st);
}

void sizecmd(const char* path)
{
    struct stat st;
    if (xfer.type != TYPE_I && xfer.type != TYPE_L) {
        stringreply(504, str::size_refused_in_type, 0, xfer.type == TYPE_E ? 'E' : 'A');
        return;
    }
    if (stat_visible(path, &st) < 0) {
        perror_reply(550, path);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        stringreply(550, str::not_plain_file, 0, path);
        return;
    }
    reply(213, "%llu", static_cast<unsigned long long>(st.st_size));
}

void mdtmcmd(const char* path)
{
    struct stat st;
    if (stat_visible(path, &st) < 0) {
        perror_reply(550, path);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        stringreply(550, str::not_plain_file, 0, path);
        return;
    }
    struct tm t;
    if (!gmtime_r(&st.st_mtime, &t)) {
        perror_reply(550, path);
        return;
    }
    int year = t.tm_year + 1900;
    reply(213, "%02d%02d%02d%02d%02d%02d%02d", year / 100, year % 100, t.tm_mon + 1, t.tm_mday, t.tm_hour,
          t.tm_min, t.tm_sec);
}

void featcmd()
{
    const char* features = " AUTH TLS\r\n AUTH SSL\r\n PBSZ\r\n PROT\r\n CPSV\r\n SSCN\r\n MDTM\r\n SIZE\r\n"
                           " REST STREAM\r\n SYST\r\n EPRT\r\n EPSV\r\n CEPR";
    const char* utf8 = get_from_acl("show_extension_utf8", "");
    if (strcasecmp(utf8, "yes") == 0)
        features = " AUTH TLS\r\n AUTH SSL\r\n PBSZ\r\n PROT\r\n CPSV\r\n SSCN\r\n MDTM\r\n SIZE\r\n"
                   " REST STREAM\r\n SYST\r\n UTF8\r\n EPRT\r\n EPSV\r\n CEPR";
    stringreply(211, str::features, 1, features);
    stringreply(211, str::features_end, 0);
}

// --- HELP ---

// Characters of a line of the command list, which sets names in columns at tab stops.
constexpr int HELP_LINE_WIDTH = 76;

// What HELP reads of a row of either table.
static const char* row_name(const cmdtab_row& r)
{
    return r.name;
}

static const char* row_name(const site_row& r)
{
    return r.word;
}

static int row_implemented(const cmdtab_row& r)
{
    return r.implemented;
}

static int row_implemented(const site_row& r)
{
    return r.bare || r.with_arg;
}

static void help_custom_commands();

template <class Row>
static void help_rows(std::span<const Row> rows, const char* prefix, const char* name)
{
    size_t longest = 0;
    for (const Row& r : rows)
        longest = std::max(longest, strlen(row_name(r)));
    int width = static_cast<int>((longest + 8) / 8 * 8);
    int count = static_cast<int>(rows.size());

    if (name) {
        char word[1024];
        bounded_copy(word, name, sizeof(word));
        upper(word);
        const Row* r = nullptr;
        for (const Row& candidate : rows)
            if (strcmp(row_name(candidate), word) == 0) {
                r = &candidate;
                break;
            }
        if (!r)
            stringreply(502, str::help_unknown_command, 0, word);
        else if (row_implemented(*r))
            stringreply(214, str::help_syntax, 0, prefix, row_name(*r), r->help);
        else
            stringreply(214, str::help_not_implemented, 0, prefix, width, row_name(*r));
        return;
    }

    stringreply(214, str::help_head, 1, prefix);
    int columns = HELP_LINE_WIDTH / width;
    if (columns < 1)
        columns = 1;
    int lines = (count + columns - 1) / columns;
    for (int line_no = 0; line_no < lines; ++line_no) {
        char line[4096] = "   ";
        for (int col = 0; col < columns; ++col) {
            int i = line_no + col * lines;
            if (i >= count)
                break;
            const Row& r = rows[static_cast<size_t>(i)];
            bounded_append(line, row_name(r), sizeof(line));
            bounded_append(line, row_implemented(r) ? " " : "*", sizeof(line));
            // The last name of a row is not padded.
            if (col + 1 < columns && i + lines < count) {
                size_t cell = strlen(row_name(r)) + 1;
                for (; cell < static_cast<size_t>(width); ++cell)
                    bounded_append(line, " ", sizeof(line));
            }
        }
        qv_printf(&ctrl_conn, "%s\r\n", line);
    }
    help_custom_commands();
}

void help(const cmdtab_row* table, const char* name)
{
    size_t count = 0;
    while (table[count].name[0])
        ++count;
    help_rows(std::span<const cmdtab_row>(table, count), "", name);
}

void site_help(const char* name)
{
    help_rows(site_rows(), "SITE ", name);
}

// The custom SITE commands the user may run, and the contact.
static void help_custom_commands()
{
    stringreply(214, str::help_site_commands_head, 1);
    config_entry* cursor = nullptr;
    while (config_entry* e = getaclentry("site_cmd", &cursor)) {
        if (!e->args[0])
            break;
        for (char* p = e->args[0]; *p; ++p)
            *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
        // A keyword longer than the configuration takes cannot have a rule.
        char keyword[sizeof(config_entry::keyword)];
        if (static_cast<size_t>(qv_trunc_sprintf(keyword, sizeof(keyword), "custom-%s", e->args[0])) >=
            sizeof(keyword))
            continue;
        if (has_access(keyword, 1, 0, nullptr))
            lreply_noflush(214, "  %s", e->args[0]);
    }
    // The operator's local mailbox when the site names no contact.
    stringreply(214, str::help_end, 0, get_from_acl("email", "root@localhost"));
}

// --- TLS ---

void authcmd(char* type_text)
{
    upper(type_text);
    int ctrl_only = strcmp(type_text, "TLS") == 0 || strcmp(type_text, "TLS-C") == 0;
    int with_data = strcmp(type_text, "SSL") == 0 || strcmp(type_text, "TLS-S") == 0;
    if (!ctrl_only && !with_data) {
        stringreply(504, str::auth_unknown_mechanism, 0, type_text);
        return;
    }
    if (sess.tls_on_ctrl) {
        stringreply(534, str::already_protected, 0);
        return;
    }
    // The client starts its handshake once it has read this line.
    stringreply(234, ctrl_only ? str::auth_tls_accepted : str::auth_ssl_accepted, 0);
    char errbuf[4096];
    if (tls_accept_ctrl(errbuf, sizeof(errbuf)) != 0) {
        // The reply first: the log line may wait for another daemon's lock.
        stringreply(421, str::tls_handshake_failed, 0, errbuf);
        errorlog("Failed TLS negotiation on control channel, disconnected. (%s)", errbuf);
        dologout(1);
    }
    sess.tls_on_ctrl = 1;
    if (with_data)
        dsettings.tls_on_data = 1;
    online_set_ssl(with_data ? ONLINE_SSL_CTRL_DATA : ONLINE_SSL_CTRL);
}

void pbszcmd(long long size)
{
    if (size == 0)
        stringreply(200, str::pbsz_zero_set, 0);
    else
        stringreply(504, str::pbsz_refused, 0, static_cast<int>(size));   // the lexer's numbers are 32-bit
}

void protcmd(char* level)
{
    upper(level);
    if (strcmp(level, "C") == 0) {
        dsettings.tls_on_data = 0;
        online_set_ssl(ONLINE_SSL_CTRL);
        stringreply(200, str::prot_clear_set, 0);
    } else if (strcmp(level, "P") == 0) {
        // Without TLS on the control connection the commands that set a
        // data connection up go in clear and it has no session to be bound
        // to: as the daemon's TLS client it would take anyone's.
        if (!sess.tls_on_ctrl) {
            reply(503, "PROT P needs a protected control connection: AUTH TLS first.");
            return;
        }
        dsettings.tls_on_data = 1;
        online_set_ssl(ONLINE_SSL_CTRL_DATA);
        stringreply(200, str::prot_private_set, 0);
    } else {
        stringreply(504, str::prot_level_refused, 0, level);
    }
}

// "ON" or "OFF" in any case sets the switch; 0, or -1 for any other word.
static int set_switch(const char* arg, int* flag)
{
    if (!arg)
        return 0;
    if (strcasecmp(arg, "ON") == 0)
        *flag = 1;
    else if (strcasecmp(arg, "OFF") == 0)
        *flag = 0;
    else
        return -1;
    return 0;
}

// A command that sets or shows one switch: 504 with its usage for another
// word, else 200 with the state in the words for on and off.
static int switch_command(const char* arg, int* flag, str::id usage, str::id state, const char* on,
                          const char* off)
{
    if (set_switch(arg, flag) < 0) {
        stringreply(504, usage, 0);
        return 1;
    }
    stringreply(200, state, 0, *flag ? on : off);
    return 0;
}

int ceprcmd(const char* arg)
{
    return switch_command(arg, &dsettings.cepr_on, str::cepr_usage, str::cepr_state, "enabled", "disabled");
}

int sscncmd(const char* arg)
{
    return switch_command(arg, &dsettings.sscn_on, str::sscn_usage, str::sscn_state, "CLIENT", "SERVER");
}

// --- REST and QUIT ---

void restcmd(const char* arg)
{
    // Digits only, and no more than an offset can hold: a sign, a blank or a
    // trailing word makes the argument something other than a position.
    unsigned long long offset = 0;
    const char* p = arg;
    for (; *p >= '0' && *p <= '9'; ++p) {
        unsigned digit = static_cast<unsigned>(*p - '0');
        if (offset > (static_cast<unsigned long long>(LLONG_MAX) - digit) / 10)
            break;
        offset = offset * 10 + digit;
    }
    if (*p != '\0') {
        stringreply(501, str::rest_not_number, 0, arg);
        return;
    }
    xfer.restart_point = static_cast<long long>(offset);
    stringreply(350, str::restart_position_set, 0, offset);
}

void quitcmd()
{
    if (!sess.logged_in) {
        stringreply(221, str::goodbye, 0);
        dologout(0);
    }
    int said_goodbye = 0;
    config_entry* cursor = nullptr;
    while (config_entry* e = getaclentry("goodbye_msg", &cursor)) {
        if (!e->args[0] || !e->args[1])
            break;
        if (has_access("goodbye_msg", 1, 1, e)) {
            show_configured_message(221, "goodbye_msg", e->args[0]);
            reply(221, "%s", "");
            said_goodbye = 1;
            break;
        }
    }
    // QUIT is always answered, with the plain goodbye when no message fits.
    if (!said_goodbye)
        stringreply(221, str::goodbye, 0);
    del_msgs();
    dologout(0);
}

// --- Simultaneous transfers ---

int check_xfer_limits(int upload)
{
    int own = upload ? uf.max_sim_up : uf.max_sim_down;
    if (own >= 0 && check_simul_xfers(uf.name, own, upload)) {
        stringreply(553, upload ? str::user_upload_limit : str::user_download_limit, 0);
        return 0;
    }
    int site = upload ? total_sim_uploads : total_sim_downloads;
    if (site >= 0 && !has_type(uf.flags, FLAG_TYPE_EXEMPT) && check_simul_xfers(nullptr, site, upload)) {
        stringreply(553, upload ? str::site_upload_limit : str::site_download_limit, 0);
        return 0;
    }
    return 1;
}
