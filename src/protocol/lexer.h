// The command reader: lines from the control connection, telnet answers,
// the lexer that feeds the grammar, and the idle timer.
#pragma once

#include <cstdint>

struct connection;

enum lex_state : int16_t {
    LEX_COMMAND = 0,
    LEX_ARGS = 1,
    LEX_SP_STRING = 2,
    LEX_STRING = 3,
    LEX_OPT_STRING = 4,
    LEX_SP_OPT_STRING = 5,
    LEX_OPT_REST = 6,
    LEX_SITE = 7,
    LEX_NUMBER_STRING = 8,
    LEX_WORD = 9,
};

struct cmdtab_row {
    const char* name;
    int terminal;
    int16_t state;
    int16_t implemented;
    const char* help;
};

enum cscript_when : uint32_t {
    CSCRIPT_NEVER = 0,           // neither "pre" nor "post"
    CSCRIPT_PRE = 1,             // before the command, which its output may refuse
    CSCRIPT_POST = 2,            // after the command
};

// A command script from a "cscript" line.
struct cscript_entry {
    char command[21];
    char script[51];             // program path
    cscript_when when;
    cscript_entry* next;
};

extern const cmdtab_row cmdtab[];

// 1 a line, 0 the line did not fit, -1 end of input with nothing read.
int qv_getline(char* buf, int size, connection* conn);
// The debug log's share of the connection back to whole, as a new
// connection starts with it: for a harness that runs many sessions in one
// process.
void reset_debug_log_share();
// Thrown by the lexer once it has answered a line it cannot take: the word
// is unknown or not implemented, or the line does not fit the word's form.
// The parser's frames hold only plain data and the heap texts of the tokens
// read so far, which are dropped with them.
struct line_rejected {};

int yylex();
int yyparse();
void yyerror(const char* msg);
// Reads and runs commands until the connection ends; a rejected line ends
// only its own parse.
[[noreturn]] void command_loop();
void upper(char* text);
const cmdtab_row* lookup(const cmdtab_row* table, const char* name);
// A heap copy; running out of memory ends the connection.
char* copy(const char* text);
// Clears every copy the lexer keeps of the current line, and the bytes the
// control connection's read buffer handed out up to its end, for a line that
// carries a password, once the command has used it.
void wipe_command_line();

// The "cscript" lines, read once at start-up.
void read_cscripts();
