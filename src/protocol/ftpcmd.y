/* The FTP command grammar: one rule for each form of each command line.
   The lexer hands over one line at a time; each action is a guard, one
   handler call and the frees. Errors the lexer finds never get here: it
   answers them and throws line_rejected, which ends this parse. */
%code requires {
#include <cstdlib>

struct site_row;
}

%code {
#include "base/ending.h"
#include "base/log.h"
#include "base/reply.h"
#include "base/state.h"
#include "base/strutil.h"
#include "accounts/acl.h"
#include "files/cwd.h"
#include "files/dataaddr.h"
#include "files/dirops.h"
#include "files/listcmd.h"
#include "files/transfer.h"
#include "site/cookies.h"
#include "site/messages.h"
#include "protocol/builtins.h"
#include "protocol/lexer.h"
#include "protocol/login.h"
#include "protocol/site.h"
#include "protocol/state.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

/* The value stack starts with room for 200 entries and may double up to 10000. */
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000

static void helpcmd(char* arg);
static int open_after_epsv_all(const char* word);
static int transfer_may_start(int upload);
static long long octal_of(long long decimal_digits);
}

%define api.token.prefix {TOK_}

%union {
    long long num;
    char* str;              /* heap text, owned by the rule that takes it */
    const char* word;       /* the command table's own name; never freed */
    const site_row* site;   /* a SITE word's row */
}

%destructor { free($$); } <str>

/* Punctuation and values */
%token SP CRLF COMMA
%token <str> STRING
%token <num> NUMBER

/* Single letters of TYPE, STRU, MODE and ALLO */
%token A B C E F I L N P R S T

/* FTP command words, in the order of cmdtab */
%token <word> USER PASS IDNT ACCT SMNT REIN QUIT PORT PASV TYPE STRU MODE
%token <word> RETR STOR APPE MLFL MAIL MSND MSOM MSAM MRSQ MRCP ALLO REST
%token <word> RNFR RNTO ABOR FEAT DELE CWD LIST NLST SITE SYST STAT HELP
%token <word> NOOP MKD RMD PWD CDUP STOU SIZE MDTM AUTH PBSZ PROT CPSV SSCN
%token <word> EPRT EPSV CEPR

/* SITE words by the forms their rows take (see site_row) */
%token <site> SITE_WORD         /* with or without an argument */
%token <site> SITE_BARE         /* without one only */
%token <site> SITE_ARG          /* with one only */
%token <site> SITE_NUMBER       /* with or without a number */
%token <site> SITE_NUMBER_ARG   /* with a number and an argument */

%type <str> username password path_name path_string auth_type prot_level
%type <num> require_login byte_size pbsz_size octal_number form_code
%type <num> type_code struct_code mode_code ext_host_port host_port
%type <site> site_bare_form site_arg_form

%expect 0

%%

command_list
        : %empty
        | command_list command
                {
                    free(fromname);
                    fromname = NULL;
                    xfer.restart_point = 0;
                }
        | command_list rename_or_restart
        ;

command
        /* RFC 959: access control */
        : USER SP username CRLF
                { user($3); free($3); }
        | PASS SP password CRLF
                { pass($3); wipe_secret($3); free($3); wipe_command_line(); }
        | IDNT SP STRING CRLF
                {
                    // Told once: a client repeating the line must not
                    // fill the error log.
                    static bool told = false;
                    if (!told) {
                        char shown[LOG_TEXT_SIZE];
                        errorlog("SECURITY : attempt to reissue IDNT command : %s",
                                 escape_for_log(shown, sizeof(shown), $3));
                        told = true;
                    }
                    free($3);
                }
        | QUIT CRLF
                { quitcmd(); }

        /* RFC 959, RFC 2428: data-connection addresses */
        | PORT require_login SP host_port CRLF
                {
                    if ($2 && open_after_epsv_all($1))
                        portcmd(static_cast<data_dest_check>($4));
                }
        | EPRT require_login SP ext_host_port CRLF
                { if ($2 && $4 && open_after_epsv_all($1)) eprtcmd(); }
        | PASV require_login CRLF
                { if ($2 && open_after_epsv_all($1)) commandret = passive(DATACMDMODE_PASV, AF_INET); }
        | CPSV require_login CRLF
                { if ($2 && open_after_epsv_all($1)) commandret = passive(DATACMDMODE_CPSV, AF_INET); }
        | EPSV require_login CRLF
                { if ($2) commandret = passive(DATACMDMODE_EPSV, AF_UNSPEC); }
        | EPSV require_login SP STRING CRLF
                { if ($2) commandret = epsvcmd($4); free($4); }
        | CEPR require_login CRLF
                { if ($2) commandret = ceprcmd(NULL); }
        | CEPR require_login SP STRING CRLF
                { if ($2) commandret = ceprcmd($4); free($4); }
        | SSCN require_login CRLF
                { if ($2) commandret = sscncmd(NULL); }
        | SSCN require_login SP STRING CRLF
                { if ($2) commandret = sscncmd($4); free($4); }

        /* RFC 959: transfer parameters */
        | TYPE SP type_code CRLF
                { commandret = typecmd(static_cast<int>($3 >> 16), static_cast<int>($3 & 0xffff)); }
        | STRU SP struct_code CRLF
                { commandret = strucmd(static_cast<int>($3)); }
        | MODE SP mode_code CRLF
                { commandret = modecmd(static_cast<int>($3)); }
        | ALLO SP NUMBER CRLF
                { stringreply(202, str::allo_ignored, 0); }
        | ALLO SP NUMBER SP R SP NUMBER CRLF
                { stringreply(202, str::allo_ignored, 0); }

        /* RFC 959: transfers */
        | RETR require_login SP path_name CRLF
                { if ($2 && transfer_may_start(0)) commandret = retrieve($4, send_statline); free($4); }
        | STOR require_login SP path_name CRLF
                { if ($2 && transfer_may_start(1)) commandret = store($4, "w", 0, send_statline); free($4); }
        | APPE require_login SP path_name CRLF
                { if ($2 && transfer_may_start(1)) commandret = store($4, "a", 0, send_statline); free($4); }
        | STOU require_login SP path_name CRLF
                {
                    if ($2) {
                        stringreply(504, str::command_not_supported, 0, "STOU");
                        commandret = 1;
                    }
                    free($4);
                }
        | ABOR CRLF
                { stringreply(225, str::command_done, 0, "ABOR"); }

        /* RFC 959: listings and status */
        | LIST require_login CRLF
                { if ($2) list(".", 0, send_statline); }
        | LIST require_login SP path_string CRLF
                { if ($2) list($4, 0, send_statline); free($4); }
        | NLST require_login CRLF
                { if ($2) list(".", 1, send_statline); }
        | NLST require_login SP path_string CRLF
                { if ($2) list($4, 1, send_statline); free($4); }
        | STAT require_login CRLF
                { if ($2) statcmd(); }
        | STAT require_login SP path_name CRLF
                { if ($2) statfilecmd($4); free($4); }
        | SIZE require_login SP path_name CRLF
                { if ($2) sizecmd($4); free($4); }
        | MDTM require_login SP path_name CRLF
                { if ($2) mdtmcmd($4); free($4); }
        | SYST CRLF
                { stringreply(215, str::system_type, 0); }
        | FEAT CRLF
                { featcmd(); }
        | HELP require_login CRLF
                { if ($2) help(cmdtab, NULL); }
        | HELP require_login SP STRING CRLF
                { if ($2) helpcmd($4); free($4); }
        | NOOP CRLF
                { stringreply(200, str::command_done, 0, "NOOP"); }

        /* RFC 959: directories and names */
        | CWD require_login CRLF
                { if ($2) commandret = cwd("."); }
        | CWD require_login SP path_name CRLF
                { if ($2) commandret = cwd($4); free($4); }
        | CDUP require_login CRLF
                { if ($2) commandret = cwd(".."); }
        | PWD require_login CRLF
                { if ($2) pwd(); }
        | MKD require_login SP path_name CRLF
                { if ($2) commandret = makedir($4); free($4); }
        | RMD require_login SP path_name CRLF
                { if ($2) commandret = removedir($4); free($4); }
        | DELE require_login SP path_name CRLF
                { if ($2) commandret = delcmd($4); free($4); }
        | RNTO require_login SP path_name CRLF
                {
                    if ($2) {
                        if (fromname) {
                            commandret = renamecmd(fromname, $4);
                            free(fromname);
                            fromname = NULL;
                        } else {
                            stringreply(503, str::rnto_without_rnfr, 0);
                            commandret = 1;
                        }
                    }
                    free($4);
                }

        /* RFC 2228, RFC 4217: security */
        | AUTH SP auth_type CRLF
                { authcmd($3); free($3); }
        | PBSZ SP pbsz_size CRLF
                { pbszcmd($3); }
        | PROT SP prot_level CRLF
                { protcmd($3); free($3); }

        /* SITE: the word's row runs the command */
        | SITE SP require_login site_bare_form CRLF
                { if ($3) commandret = site_command(*$4, NULL); }
        | SITE SP require_login site_arg_form SP STRING CRLF
                { if ($3) commandret = site_command(*$4, $6); free($6); }
        | SITE SP require_login SITE_NUMBER CRLF
                { if ($3) commandret = site_command(*$4, NULL); }
        | SITE SP require_login SITE_NUMBER SP NUMBER CRLF
                { if ($3) commandret = site_command(*$4, NULL, $6); }
        | SITE SP require_login SITE_NUMBER_ARG SP octal_number SP path_name CRLF
                { if ($3) commandret = site_command(*$4, $8, $6); free($8); }

        /* A line no rule takes: answered once by yyerror, then skipped. */
        | error CRLF
                { yyerrok; }
        ;

/* Commands after which RNFR's name and REST's offset live on. */
rename_or_restart
        : RNFR require_login SP path_name CRLF
                {
                    if ($2) {
                        xfer.restart_point = 0;
                        free(fromname);
                        fromname = renamefrom($4);
                        if (!fromname)
                            commandret = 1;
                    }
                    free($4);
                }
        | REST SP STRING CRLF
                { restcmd($3); free($3); }
        ;

/* SITE words that may come without an argument. */
site_bare_form
        : SITE_WORD | SITE_BARE
        ;

/* SITE words that may come with one. */
site_arg_form
        : SITE_WORD | SITE_ARG
        ;

/* 1 when logged in; else the refusal is sent once and the rule does nothing. */
require_login
        : %empty
                {
                    $$ = sess.logged_in;
                    if (!sess.logged_in) {
                        stringreply(530, str::not_logged_in, 0);
                        yyerrorcalled = 1;
                    }
                }
        ;

username
        : STRING
        ;

password
        : %empty
                { $$ = copy(""); }
        | STRING
        ;

path_name
        : STRING
        ;

path_string
        : STRING
        ;

auth_type
        : STRING
        ;

prot_level
        : STRING
        ;

byte_size
        : NUMBER
        ;

pbsz_size
        : NUMBER
        ;

/* The digits as typed, read as octal; -1 when one is 8 or 9. */
octal_number
        : NUMBER
                { $$ = octal_of($1); }
        ;

/* The PORT address, handed to the data-connection code as soon as it is read;
   a data_dest_check. */
host_port
        : NUMBER COMMA NUMBER COMMA NUMBER COMMA NUMBER COMMA NUMBER COMMA NUMBER
                { $$ = port_argument($1, $3, $5, $7, $9, $11); }
        ;

/* The EPRT argument, checked and handed over; 0 when refused (answered). */
ext_host_port
        : STRING
                {
                    /* Before login the line has had its one refusal already. */
                    $$ = yyerrorcalled ? 0 : eprt_argument($1);
                    if (!$$)
                        commandret = 1;
                    free($1);
                }
        ;

form_code
        : N     { $$ = FORM_N; }
        | T     { $$ = FORM_T; }
        | C     { $$ = FORM_C; }
        ;

/* The type in the high half, the form or byte size in the low half; a byte
   size other than 8 is kept as 0, since the half cannot hold every number. */
type_code
        : A                     { $$ = (TYPE_A << 16) | FORM_N; }
        | A SP form_code        { $$ = (TYPE_A << 16) | $3; }
        | E                     { $$ = (TYPE_E << 16) | FORM_N; }
        | E SP form_code        { $$ = (TYPE_E << 16) | $3; }
        | I                     { $$ = TYPE_I << 16; }
        | L                     { $$ = (TYPE_L << 16) | 8; }
        | L SP byte_size        { $$ = (TYPE_L << 16) | ($3 == 8 ? 8 : 0); }
        | L byte_size           { $$ = (TYPE_L << 16) | ($2 == 8 ? 8 : 0); }
        ;

struct_code
        : F     { $$ = STRU_F; }
        | R     { $$ = STRU_R; }
        | P     { $$ = STRU_P; }
        ;

mode_code
        : S     { $$ = MODE_S; }
        | B     { $$ = MODE_B; }
        | C     { $$ = MODE_C; }
        ;

%%

/* HELP with an argument: "SITE ..." lists or explains SITE words. */
static void helpcmd(char* arg)
{
    if (strncasecmp(arg, "SITE", 4) != 0) {
        help(cmdtab, arg);
        return;
    }
    if (!has_access("-help", 0, 0, NULL))
        return;
    const char* rest = arg + 4;
    if (*rest == ' ')
        ++rest;
    site_help(*rest ? rest : NULL);
}

/* The commands EPSV ALL retires, once their line has parsed: 1 to go on,
   0 after the refusal (answered). */
static int open_after_epsv_all(const char* word)
{
    if (!dsettings.epsvall)
        return 1;
    stringreply(503, str::refused_after_epsv_all, 0, word);
    return 0;
}

/* RETR, STOR and APPE, once their line has parsed: 1 to go on, 0 when the
   limits of simultaneous transfers refused (answered); the result is 1
   unless the transfer runs. */
static int transfer_may_start(int upload)
{
    commandret = 1;
    return check_xfer_limits(upload);
}

static long long octal_of(long long decimal_digits)
{
    char digits[32];
    snprintf(digits, sizeof(digits), "%lld", decimal_digits);
    long long value = 0;
    for (const char* p = digits; *p; ++p) {
        if (*p == '8' || *p == '9')
            return -1;
        value = value * 8 + (*p - '0');
    }
    return value;
}
