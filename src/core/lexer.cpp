// Reads one command line at a time and hands the grammar its terminals.
// Errors found here are answered once and jump back to errcatch, where the
// command loop restarts the parser; nothing on this path owns a destructor.
#include "core/lexer.h"

#include "core/conn.h"
#include "core/log.h"
#include "core/reply.h"
#include "core/signals.h"
#include "core/state.h"
#include "ftpcmd.tab.h"

#include <cctype>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <strings.h>
#include <unistd.h>

// The current command line as read, with its CR turned into LF; the command word at its head is
// upper-cased in place only during the lookup.
char cbuf[1024];
// The line without its end of line, echoed in the 500 reply when the line is not understood.
char mystatus[1024];
int commandret = 0;
cscript_entry* cscript_head = nullptr;

// Index in cbuf just past the command word, where yylex looks for the arguments.
static int lex_pos = 0;
// Which terminal yylex hands next; each jump back to errcatch first sets it to LEX_COMMAND, so the
// restarted parser begins with a new line.
static int state = LEX_COMMAND;

int qv_getline(char* buf, int size, connection* conn)
{
    // Returns -1 at input end with nothing read, 0 when the line fills the buffer (the last byte
    // read gives way to the terminator: with size 4, three bytes are kept), and 1 for a line
    // ending in newline or input end.
    int n = 0;
    for (;;) {
        int c = qv_getc(conn);
        if (c < 0) {
            if (n == 0)
                return -1;
            buf[n] = '\0';
            break;
        }
        // XXX: telnet option requests (IAC) are answered with the full reader.
        buf[n++] = static_cast<char>(c);
        if (size - n <= 0) {
            buf[n - 1] = '\0';
            return 0;
        }
        if (c == '\n') {
            buf[n] = '\0';
            break;
        }
    }
    // PASS lines are logged without their argument.
    if (debug) {
        if (strncasecmp(buf, "PASS ", 5) == 0)
            errorlog("command: %s", "PASS password\r\n");
        else
            errorlog("command: %s", buf);
    }
    return 1;
}

void toolong(int sig)
{
    // With sig above 0 this runs as the alarm handler that read_command installs, and every signal
    // is blocked so none interrupts the reply and logout; otherwise it is a direct call.
    if (sig > 0) {
        qv_assert(sig == 14);
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, nullptr);
        stringreply(421, 185, 0, timeout);
    } else {
        reply(421, "Timeout : closing control connection.");
    }
    if (logging) {
        // XXX: names the account once login exists.
        if (loglogins)
            loginlog("TIMEOUT: %s (disabled@disabled) timed out after being idle %d seconds.", "unknown",
                     timeout);
        else
            loginlog("TIMEOUT: %s (%s@%s) timed out after being idle %d seconds.", "unknown", authuser,
                     remoteip, timeout);
    }
    connection_timeout = 1;
    dologout(10);
}

void nack(const char* name)
{
    stringreply(502, 555, 0, name);
}

// Replies 500 echoing the line once logged in, 530 before; yyerrorcalled keeps a later yyerror or
// lex_error from answering the same line twice.
static void reply_not_understood()
{
    if (logged_in)
        stringreply(500, 5, 0, mystatus);
    else
        stringreply(530, 8, 0);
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
    siglongjmp(errcatch, 1);
}

static const cmdtab_row* lookup(const cmdtab_row* table, const char* word)
{
    // The table ends at a row whose name is empty.
    for (const cmdtab_row* row = table; row->name[0]; ++row)
        if (strcmp(row->name, word) == 0)
            return row;
    return nullptr;
}

static int read_command()
{
    yyerrorcalled = 0;
    signal(SIGALRM, toolong);

    int res = qv_getline(cbuf, sizeof(cbuf) - 1, &ctrl_conn);
    if (res < 0)
        dologout(0);
    if (res == 0) {
        reply(502, "Command line too long. Logging out...");
        errorlog("WARNING: line too long detected (%s)...", cbuf);
        dologout(0);
    }
    // Armed after the line is read, so the time-out spans running this command and waiting for the
    // next line; a line that never arrives ends in toolong.
    if (timeout > 0)
        alarm(static_cast<unsigned>(timeout));

    // "NOOP\r\n" becomes "NOOP\n", and anything after the CR is dropped.
    char* cr = strchr(cbuf, '\r');
    if (cr) {
        cr[0] = '\n';
        cr[1] = '\0';
    }
    size_t n = strcspn(cbuf, "\n");
    memcpy(mystatus, cbuf, n);
    mystatus[n] = '\0';

    int pos = static_cast<int>(strcspn(cbuf, " \n"));
    if (cbuf[pos] == '\0')
        pos = static_cast<int>(strlen(cbuf));
    if (pos == 0)
        pos = 4;
    // The word is cut and upper-cased for the lookup, then the cut character is put back, so
    // "noop\n" finds the NOOP row while the arguments keep their case.
    char saved = cbuf[pos];
    cbuf[pos] = '\0';
    for (char* p = cbuf; *p; ++p)
        *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    commandret = 0;
    const cmdtab_row* row = lookup(cmdtab, cbuf);
    cbuf[pos] = saved;
    lex_pos = pos;

    if (!row)
        lex_error();
    // A known command that is not offered gets 502 and the line is dropped, without the 500 that
    // yyerror would give.
    if (!row->implemented) {
        state = LEX_COMMAND;
        nack(row->name);
        siglongjmp(errcatch, 1);
    }
    yylval.str = const_cast<char*>(row->name);
    // An unbuilt command reads no arguments: the next yylex call closes it with CRLF.
    state = row->terminal == UNBUILT || row->terminal == UNBUILT_LOGIN ? static_cast<int>(LEX_OPT_REST) : row->state;
    return row->terminal;
}

int yylex()
{
    switch (state) {
    case LEX_COMMAND:
        return read_command();
    case LEX_OPT_REST:
        // A command whose handler is not built yet: its arguments are not read.
        state = LEX_COMMAND;
        return CRLF;
    case LEX_ARGS:
        // Only a bare end of line passes here; any argument text is refused as not understood.
        if (cbuf[lex_pos] == '\n') {
            state = LEX_COMMAND;
            return CRLF;
        }
        lex_error();
    default:
        // XXX: the argument states come with the full grammar.
        lex_error();
    }
}
