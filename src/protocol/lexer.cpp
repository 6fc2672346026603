// Reads one command line at a time and hands the grammar its terminals.
// Errors found here are answered once and leave the parse by line_rejected,
// which the command loop catches to start the next line.
#include "base/privsec.h"
#include "accounts/state.h"
#include "protocol/lexer.h"

#include "base/config.h"
#include "base/conn.h"
#include "base/ending.h"
#include "base/log.h"
#include "base/patterns.h"
#include "base/popen.h"
#include "base/reply.h"
#include "base/state.h"
#include "base/strutil.h"
#include "accounts/acl.h"
#include "core/online.h"
#include "core/state.h"
#include "core/timers.h"
#include "files/state.h"
#include "ftpcmd.tab.h"
#include "protocol/site.h"
#include "protocol/state.h"
#include "site/wipe.h"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <strings.h>
#include <unistd.h>

// The line without its line end, for the online status and the refusal of a
// line not understood; and its upper-case copy for the status check.
static char mystatus[1024];
static char tempbuf[1024];
// The "cscript" lines, read once at start-up by read_cscripts().
static cscript_entry* cscript_head = nullptr;
// Idle time to restore after a line not understood: set by the command
// reader, taken by reply_not_understood().
static idle_alarm oldalarm{};

static int lex_pos = 0;                 // next character of cbuf to scan
static int state = LEX_COMMAND;
static char saved_delimiter = 0;
static int prescript_status = 0;

enum { IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251 };

static void telnet_answer(connection* conn, int verb, int option)
{
    qv_putc(conn, IAC);
    qv_putc(conn, verb);
    qv_putc(conn, option);
    qv_flush(conn);
}

// A SITE word whose row says its argument is a password.
static int secret_site_word(std::string_view word)
{
    const site_row* row = find_site_row(word);
    return row && (row->flags & SITE_SECRET);
}

// Lines that carry a password: PASS and the SITE commands that set one,
// under their own word or a "site_cmd" alias of it. Their arguments never
// reach the debug log, the online status or a command script.
static int secret_line(const char* line)
{
    if (strncasecmp(line, "PASS", 4) == 0 && (line[4] == ' ' || line[4] == '\0' || line[4] == '\r' ||
                                               line[4] == '\n'))
        return 1;
    if (strncasecmp(line, "SITE ", 5) != 0)
        return 0;
    const char* word = line + 5;
    size_t len = strcspn(word, " \r\n");
    if (secret_site_word(std::string_view(word, len)))
        return 1;
    config_entry* cursor = nullptr;
    for (config_entry* e = getaclentry("site_cmd", &cursor); e; e = getaclentry("site_cmd", &cursor)) {
        if (!e->args[0])
            break;
        if (strlen(e->args[0]) != len || strncasecmp(e->args[0], word, len) != 0)
            continue;
        if (!e->args[1] || !e->args[2] || strcasecmp(e->args[1], "is") != 0)
            return 0;
        return secret_site_word(e->args[2]);
    }
    return 0;
}

// The command words of a secret line followed by "password".
static void mask_secret_line(const char* line, char* out, size_t size)
{
    size_t words = strncasecmp(line, "PASS", 4) == 0 ? 4 : 5 + strcspn(line + 5, " \r\n");
    char head[64];
    bounded_copy(head, line, words + 1 < sizeof(head) ? words + 1 : sizeof(head));
    upper(head);
    snprintf(out, size, "%s password", head);
}

// The debug log's share of one connection, in bytes of log lines (the
// command and about 50 bytes of time, process id and label): a client that
// floods commands would otherwise fill the disk through it.
constexpr size_t DEBUG_COMMANDS_LOGGED_MAX = 256 * 1024;
constexpr size_t DEBUG_LINE_OVERHEAD = 50;

// Logs the command line under -d while the connection's share lasts; the
// line that uses it up says so.
static size_t debug_logged = 0;

void reset_debug_log_share()
{
    debug_logged = 0;
}

static void debug_log_command(const char* shown)
{
    size_t& logged = debug_logged;
    if (logged > DEBUG_COMMANDS_LOGGED_MAX)
        return;
    logged += strlen(shown) + DEBUG_LINE_OVERHEAD;
    if (logged <= DEBUG_COMMANDS_LOGGED_MAX) {
        errorlog("command: %s", shown);
        return;
    }
    errorlog("command: %s (debug log of this connection's commands ends here, after %zu bytes)", shown, logged);
}

int qv_getline(char* buf, int size, connection* conn)
{
    int n = 0;
    for (;;) {
        int c = qv_getc(conn);
        if (c < 0)
            break;
        if (c == IAC) {
            int verb = qv_getc(conn);
            if (verb < 0) {
                c = IAC;           // stored, then the end of input below
            } else if (verb == IAC) {
                c = IAC;
            } else if (verb == WILL || verb == WONT || verb == DO || verb == DONT) {
                int option = qv_getc(conn);
                if (option < 0)
                    break;
                telnet_answer(conn, verb == WILL || verb == WONT ? DONT : WONT, option);
                continue;
            } else {
                continue;          // other telnet commands are dropped
            }
            buf[n++] = static_cast<char>(c);
            if (size - n <= 0) {
                buf[n - 1] = '\0';
                return 0;
            }
            if (verb < 0)
                break;
            continue;
        }
        buf[n++] = static_cast<char>(c);
        if (size - n <= 0) {
            buf[n - 1] = '\0';
            return 0;
        }
        if (c == '\n')
            break;
    }
    if (n == 0)
        return -1;
    buf[n] = '\0';
    if (debug) {
        char shown[LOG_TEXT_SIZE];
        if (secret_line(buf)) {
            char masked[128];
            mask_secret_line(buf, masked, sizeof(masked));
            escape_for_log(shown, sizeof(shown), masked);
        } else {
            // The line end is the log's own; NULs inside the line are shown.
            int len = n;
            if (len > 0 && buf[len - 1] == '\n')
                --len;
            if (len > 0 && buf[len - 1] == '\r')
                --len;
            escape_for_log(shown, sizeof(shown), buf, static_cast<size_t>(len));
        }
        debug_log_command(shown);
    }
    return 1;
}

void upper(char* text)
{
    for (; *text; ++text)
        if (*text >= 'a' && *text <= 'z')
            *text = static_cast<char>(*text - 'a' + 'A');
}

const cmdtab_row* lookup(const cmdtab_row* table, const char* name)
{
    for (const cmdtab_row* row = table; row->name[0]; ++row)
        if (strcmp(row->name, name) == 0)
            return row;
    return nullptr;
}

char* copy(const char* text)
{
    char* p = strdup(text);
    if (!p)
        fatal("Ran out of memory.");
    return p;
}

void wipe_command_line()
{
    wipe_secret(cbuf, sizeof(cbuf));
    wipe_secret(mystatus, sizeof(mystatus));
    wipe_secret(tempbuf, sizeof(tempbuf));
    qv_wipe_read(&ctrl_conn);
    lex_pos = 0;
}

static void reply_not_understood()
{
    // A line that fails in the call that read it does not restart the idle time.
    if (oldalarm.usec) {
        idle_alarm_restore(oldalarm);
        oldalarm = idle_alarm{};
    }
    if (sess.logged_in)
        stringreply(500, str::command_not_understood, 0, mystatus);
    else
        stringreply(530, str::not_logged_in, 0);
    commandret = 1;
    yyerrorcalled = 1;
}

void yyerror(const char* msg)
{
    if (!yyerrorcalled && msg && *msg)
        reply_not_understood();
}

[[noreturn]] static void lex_error()
{
    if (!yyerrorcalled)
        reply_not_understood();
    state = LEX_COMMAND;
    throw line_rejected{};
}

// Commands whose lines carry a password or an address stay out of the
// online status, which every user listing shows.
static int status_hidden(const char* line)
{
    for (const char* h : {"PASS", "PORT", "EPRT"})
        if (strncmp(line, h, strlen(h)) == 0)
            return 1;
    if (strncmp(line, "SITE ", 5) != 0)
        return 0;
    for (const site_row& row : site_rows())
        if ((row.flags & SITE_SECRET) && strncmp(line + 5, row.word, strlen(row.word)) == 0)
            return 1;
    return 0;
}

// The line as a script sees it: without its line end.
static void line_for_script(char* out, size_t size)
{
    bounded_copy(out, cbuf, size);
    out[strcspn(out, "\r\n")] = '\0';
}

static const cscript_entry* find_cscript(cscript_when when)
{
    for (const cscript_entry* c = cscript_head; c; c = c->next) {
        if (c->when != when)
            continue;
        size_t len = strlen(c->command);
        if (strncasecmp(cbuf, c->command, len) == 0 && (cbuf[len] == ' ' || cbuf[len] == '\n'))
            return c;
    }
    return nullptr;
}

static FILE* start_cscript(const cscript_entry* c)
{
    char line[1024];
    line_for_script(line, sizeof(line));
    if (secret_line(line)) {
        char masked[128];
        mask_secret_line(line, masked, sizeof(masked));
        wipe_secret(line, sizeof(line));
        bounded_copy(line, masked, sizeof(line));
    }
    return qorvex_popen(c->script, 3, line, uf.name, uf.groups[0]);
}

static void run_post_script()
{
    const cscript_entry* c = find_cscript(CSCRIPT_POST);
    if (!c)
        return;
    FILE* f = start_cscript(c);
    if (!f)
        return;
    char buf[8192];
    while (fgets(buf, sizeof(buf), f))
        ;
    (void) ftpd_pclose(f);   // a post-command script cannot change the command's outcome
}

// Splits a script's output line into its reply code and text.
static int script_line(const char* line, const char** text)
{
    char code[4] = {0, 0, 0, 0};
    memcpy(code, line, strnlen(line, 3));
    *text = strlen(line) > 3 ? line + 3 : "";   // from the fourth character: the blank stays
    return atoi(code);
}

// 1 when the command may go on; 0 after the script refused it (answered).
static int run_pre_script()
{
    const cscript_entry* c = find_cscript(CSCRIPT_PRE);
    if (!c)
        return 1;
    FILE* f = start_cscript(c);
    if (!f)
        return 1;
    char last[8192];
    char buf[8192];
    int have_last = 0;
    while (fgets(buf, sizeof(buf), f)) {
        buf[strcspn(buf, "\n")] = '\0';
        if (have_last) {
            const char* text;
            int code = script_line(last, &text);
            lreply(code, "%s", text);
            reply_flush();   // the program's pace, not our buffer's, sets when lines show
        }
        strcpy(last, buf);
        have_last = 1;
    }
    int status = ftpd_pclose(f);
    if (status == 0) {
        if (have_last) {
            const char* text;
            int code = script_line(last, &text);
            lreply(code, "%s", text);
        }
        return 1;
    }
    prescript_status = status;
    const char* text = "";
    int code = have_last ? script_line(last, &text) : 0;
    if (have_last && code != 0)
        reply(code, "%s", text);
    else
        stringreply(500, str::command_refused, 0);
    yyerrorcalled = 1;
    return 0;
}

static int idle_command(const char* line)
{
    config_entry* cursor = nullptr;
    for (config_entry* e = getaclentry("idle_commands", &cursor); e; e = getaclentry("idle_commands", &cursor)) {
        if (!e->args[0])
            return 0;
        for (int i = 0; i < CONFIG_MAX_ARGS && e->args[i]; ++i)
            if (match_path_pattern(e->args[i], line, 0))
                return 1;
    }
    return 0;
}

// The terminal of a looked-up word, with the lexer's state after it; an
// unimplemented word is refused and leaves the parse.
static int word_terminal(const char* name, int implemented, int16_t next_state, int terminal)
{
    if (!implemented) {
        state = LEX_COMMAND;
        nack(name);
        throw line_rejected{};
    }
    state = next_state;
    return terminal;
}

// An unknown command word is not understood.
static int row_terminal(const cmdtab_row* row)
{
    if (!row)
        lex_error();
    yylval.word = row->name;
    return word_terminal(row->name, row->implemented, row->state, row->terminal);
}

// The grammar's terminal for a SITE word: the forms its row takes.
static int site_terminal(const site_row* row)
{
    if (!row)
        lex_error();
    yylval.site = row;
    int terminal;
    if (row->flags & SITE_NUMBER)
        terminal = row->with_arg ? TOK_SITE_NUMBER_ARG : TOK_SITE_NUMBER;
    else if (!row->with_arg)
        terminal = TOK_SITE_BARE;
    else
        terminal = row->bare ? TOK_SITE_WORD : TOK_SITE_ARG;
    return word_terminal(row->word, row->bare || row->with_arg, row->state, terminal);
}

// The work between two commands: the post-command script of the last one,
// the idle alarm put back, the daily time limit, and the repair of states a
// command must not leave behind.
static void between_commands()
{
    yyerrorcalled = 0;
    if (cscript_head && commandret == 0 && prescript_status == 0)
        run_post_script();
    prescript_status = 0;
    yyerrorcalled = 0;

    // What a signal recorded during the last command (the idle time ran out
    // while it worked, say) is acted on before the next line is awaited.
    if (act_on_signals)
        act_on_signals();

    keep_toolong();
    check_sigalrm();

    if (xfer.transflag == TRANSFLAG_EMPTY)
        online_mark_tstart();

    time_t now = time(nullptr) + zonecorr;
    if (sess.logintime != 0 && uf.time_limit != 0 && now - sess.logintime > static_cast<time_t>(uf.time_limit) * 60) {
        stringreply(421, str::daily_time_limit_used, 0, uf.time_limit);
        connection_timeout = 1;
        dologout(1);
    }

    char shown[LOG_TEXT_SIZE];
    if (sess.logged_in && userid != 0 && effective_uid() == 0) {
        errorlog("FATAL ERROR: command (%s) left us in uid=0 mode, report this problem to qorvex developers ASAP !",
                 escape_for_log(shown, sizeof(shown), cbuf));
        dologout(0);
    }
    if (delaying) {
        enable_signaling();
        errorlog("WARNING: command (%s) left us in signal delaying mode, report this problem to qorvex developers "
                 "ASAP !",
                 escape_for_log(shown, sizeof(shown), cbuf));
    }

    if (idle_timeout > 0 && idle_alarm_left().usec == 0) {
        errorlog("WARNING: after (%s) alarm() was left with 0, reseting...",
                 escape_for_log(shown, sizeof(shown), cbuf));
        alarm(static_cast<unsigned>(idle_timeout));
    }
}

// Reads the next line into cbuf and restarts the idle time unless the line
// only keeps the client awake, or the client has not logged in: the login
// limit counts from the greeting, and no command before login extends it.
// Ends the connection at the end of input, on a line too long, and when the
// idle time ran out before the line could be taken.
static void read_command_line()
{
    constexpr int line_size = 1023;
    // Whatever the last command queued goes out before we wait on the client.
    reply_flush();
    int res = qv_getline(cbuf, line_size, &ctrl_conn);
    if (res < 0)
        dologout(0);
    if (res == 0) {
        reply(502, "Command line too long. Logging out...");
        // A line too long fills the buffer, NULs and all.
        char shown[LOG_TEXT_SIZE];
        errorlog("WARNING: line too long detected (%s)...", escape_for_log(shown, sizeof(shown), cbuf, line_size - 1));
        dologout(0);
    }

    char line[1024];
    line_for_script(line, sizeof(line));
    int idle = !sess.logged_in || idle_command(line);
    if (secret_line(line))
        wipe_secret(line, sizeof(line));
    idle_alarm left;
    if (idle) {
        left = idle_alarm_left();
        oldalarm = idle_alarm{};
    } else {
        left = idle_alarm_restart(static_cast<unsigned>(idle_timeout));
        oldalarm = left;
    }
    if (idle_expired)
        idle_logout(SIGALRM);
    if (left.usec == 0 && idle_timeout > 0)
        idle_logout(0);
}

// The reload SIGHUP asked for, made between two commands: the handler only
// records the request, since the code it interrupts may be walking the list
// that the reload replaces. A file that cannot be read, whatever the cause,
// leaves the running configuration in force: the session goes on with it,
// and its account is never loaded or written under a configuration that
// did not load whole.
static void reload_config()
{
    if (!reload_requested)
        return;
    reload_requested = 0;
    const char* name = get_from_acl("reload_config", nullptr);
    if (!name)
        return;
    // The name points into the text that the reload frees.
    char path[4096];
    if (strlen(name) >= sizeof(path))
        return;
    strcpy(path, name);
    // A file that stays unreadable through a storm of signals is reported
    // once, and again only when what is wrong with it changes: its lines
    // are held and compared with those of the last failed reload.
    static std::string last_failure;
    std::string why;
    hold_errorlog(&why);
    int ok = readacl(path);
    hold_errorlog(nullptr);
    if (ok) {
        last_failure.clear();
        return;
    }
    std::string failure = why + '\0' + path;
    if (failure == last_failure)
        return;
    last_failure = failure;
    for (size_t start = 0, end; (end = why.find('\n', start)) != std::string::npos; start = end + 1)
        errorlog("%s", why.substr(start, end - start).c_str());
    errorlog("Error reading config file %s: the running configuration is kept", path);
}

// The command word of cbuf looked up in cmdtab, with the line kept in mystatus
// and shown in the online table unless it carries a secret.
static const cmdtab_row* command_word()
{
    char* cr = strchr(cbuf, '\r');
    if (cr) {
        cr[0] = '\n';
        cr[1] = '\0';
    }
    bounded_copy(mystatus, cbuf, sizeof(mystatus));
    mystatus[strcspn(mystatus, "\n")] = '\0';

    int pos = static_cast<int>(strcspn(cbuf, " \n"));
    if (pos == 0)
        pos = 4;
    saved_delimiter = cbuf[pos];
    cbuf[pos] = '\0';
    upper(cbuf);
    commandret = 0;

    bounded_copy(tempbuf, mystatus, sizeof(tempbuf));
    upper(tempbuf);
    if (!status_hidden(tempbuf) && !secret_line(mystatus))
        online_set_status(mystatus);

    const cmdtab_row* row = lookup(cmdtab, cbuf);
    cbuf[pos] = saved_delimiter;
    lex_pos = pos;
    return row;
}

static int read_command()
{
    between_commands();
    read_command_line();
    reload_config();
    const cmdtab_row* row = command_word();
    if (cscript_head && !run_pre_script()) {
        state = LEX_COMMAND;
        return TOK_CRLF;
    }
    return row_terminal(row);
}

// The SITE word: custom commands and aliases first, then the SITE rows.
static int read_site_word()
{
    if (cbuf[lex_pos] == ' ') {
        ++lex_pos;
        return TOK_SP;
    }
    char* word = cbuf + lex_pos;
    char* end = word + strcspn(word, " \n");
    // A NUL of the client's, or the end of input, cut the line before its end.
    if (*end == '\0')
        lex_error();
    lex_pos = static_cast<int>(end - cbuf);
    saved_delimiter = *end;
    *end = '\0';
    upper(word);

    char target[64];
    bounded_copy(target, word, sizeof(target));
    if (sess.logged_in && !yyerrorcalled) {
        config_entry* cursor = nullptr;
        for (config_entry* e = getaclentry("site_cmd", &cursor); e; e = getaclentry("site_cmd", &cursor)) {
            if (!e->args[0])
                break;
            if (strcasecmp(e->args[0], word) != 0)
                continue;
            if (!e->args[1] || !e->args[2])
                break;
            if (strcasecmp(e->args[1], "is") != 0) {
                commandret = custom_cmd(200, mystatus + lex_pos, e);
                state = LEX_COMMAND;
                yyerrorcalled = 1;
                *end = saved_delimiter;
                return TOK_CRLF;
            }
            for (char* p = e->args[0]; *p; ++p)
                *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
            // No keyword is longer than 29 characters: a cut one names no
            // line, as the whole one would not.
            char keyword[64];
            qv_trunc_sprintf(keyword, sizeof(keyword), "custom-%s", e->args[0]);
            if (!has_access(keyword, 0, 0, nullptr)) {
                state = LEX_COMMAND;
                commandret = 1;
                yyerrorcalled = 1;
                *end = saved_delimiter;
                return TOK_CRLF;
            }
            bounded_copy(target, e->args[2], sizeof(target));
            upper(target);
            break;
        }
    }

    const site_row* row = find_site_row(target);
    *end = saved_delimiter;
    return site_terminal(row);
}

// The rest of the line up to its LF, at least one character.
static int read_string()
{
    char* start = cbuf + lex_pos;
    char* nl = strchr(start, '\n');
    if (!nl || nl == start)
        lex_error();
    *nl = '\0';
    yylval.str = copy(start);
    *nl = '\n';
    lex_pos = static_cast<int>(nl - cbuf);
    state = LEX_ARGS;
    return TOK_STRING;
}

static int read_number()
{
    char* start = cbuf + lex_pos;
    char* p = start;
    while (isdigit(static_cast<unsigned char>(*p)))
        ++p;
    // The whole run counts: leading zeros do not push digits out.
    yylval.num = static_cast<int32_t>(strtoll(start, nullptr, 10));
    lex_pos = static_cast<int>(p - cbuf);
    return TOK_NUMBER;
}

static int letter_token(char c)
{
    switch (toupper(static_cast<unsigned char>(c))) {
    case 'A': return TOK_A;
    case 'B': return TOK_B;
    case 'C': return TOK_C;
    case 'E': return TOK_E;
    case 'F': return TOK_F;
    case 'I': return TOK_I;
    case 'L': return TOK_L;
    case 'N': return TOK_N;
    case 'P': return TOK_P;
    case 'R': return TOK_R;
    case 'S': return TOK_S;
    case 'T': return TOK_T;
    default: return -1;
    }
}

static int end_of_line()
{
    state = LEX_COMMAND;
    return TOK_CRLF;
}

int yylex()
{
    oldalarm = idle_alarm{};
    saved_delimiter = 0;
    if (state > LEX_WORD)
        fatal("Unknown state.");

    char c = cbuf[lex_pos];
    switch (state) {
    case LEX_COMMAND:
        return read_command();

    case LEX_ARGS:
        if (isdigit(static_cast<unsigned char>(c)))
            return read_number();
        ++lex_pos;
        if (c == '\n')
            return end_of_line();
        if (c == ' ')
            return TOK_SP;
        if (c == ',')
            return TOK_COMMA;
        if (letter_token(c) > 0)
            return letter_token(c);
        break;

    case LEX_SP_STRING:
        if (c == ' ') {
            ++lex_pos;
            state = LEX_STRING;
            return TOK_SP;
        }
        break;

    case LEX_STRING:
        return read_string();

    case LEX_OPT_STRING:
        if (c == '\n') {
            ++lex_pos;
            return end_of_line();
        }
        if (c == ' ') {
            ++lex_pos;
            state = LEX_STRING;
            return TOK_SP;
        }
        break;

    case LEX_SP_OPT_STRING:
        if (c == ' ') {
            ++lex_pos;
            state = LEX_OPT_REST;
            return TOK_SP;
        }
        break;

    case LEX_OPT_REST:
        if (c == '\n') {
            ++lex_pos;
            return end_of_line();
        }
        return read_string();

    case LEX_SITE:
        return read_site_word();

    case LEX_NUMBER_STRING:
        if (c == ' ') {
            ++lex_pos;
            return TOK_SP;
        }
        state = LEX_SP_STRING;
        if (isdigit(static_cast<unsigned char>(c)))
            return read_number();
        break;

    case LEX_WORD:
        if (c == ' ') {
            ++lex_pos;
            return TOK_SP;
        }
        {
            char* start = cbuf + lex_pos;
            size_t n = strcspn(start, " \n");
            if (n >= 2) {
                char save = start[n];
                start[n] = '\0';
                yylval.str = copy(start);
                start[n] = save;
                lex_pos += static_cast<int>(n);
                state = LEX_OPT_STRING;
                return TOK_STRING;
            }
        }
        break;
    }
    lex_error();
}

void command_loop()
{
    for (;;) {
        try {
            yyparse();
        } catch (const line_rejected&) {
            // The rejected line is answered; the next starts a fresh parse.
        }
    }
}

void read_cscripts()
{
    cscript_entry** tail = &cscript_head;
    config_entry* cursor = nullptr;
    for (config_entry* e = getaclentry("cscript", &cursor); e; e = getaclentry("cscript", &cursor)) {
        if (!e->args[0] || !e->args[1] || !e->args[2])
            break;
        auto* c = static_cast<cscript_entry*>(calloc(1, sizeof(cscript_entry)));
        if (!c)
            fatal("malloc failed");
        qv_strcpy(c->command, e->args[0], sizeof(c->command));
        qv_strcpy(c->script, e->args[2], sizeof(c->script));
        if (strcasecmp(e->args[1], "pre") == 0)
            c->when = CSCRIPT_PRE;
        else if (strcasecmp(e->args[1], "post") == 0)
            c->when = CSCRIPT_POST;
        else
            c->when = CSCRIPT_NEVER;
        *tail = c;
        tail = &c->next;
    }
}
