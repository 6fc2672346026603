/* The FTP command grammar. The lexer hands over one command line at a time;
   each rule checks what the command needs and calls its handler. */
%code requires {
#include <cstdlib>
}

%code {
#include "core/lexer.h"
#include "core/reply.h"
#include "core/signals.h"
#include "core/state.h"
}

%union {
    long long num;
    char* str;
}

%token CRLF
%token <str> QUIT UNBUILT UNBUILT_LOGIN

%type <num> require_login

%expect 0

%%

cmd_list
        : %empty
        | cmd_list cmd
        | cmd_list error CRLF
                { yyerrok; }
        ;

cmd
        /* RFC 959 */
        : QUIT CRLF
                { stringreply(221, 173, 0); dologout(0); }
        | UNBUILT CRLF
                { nack($1); }
        | UNBUILT_LOGIN require_login CRLF
                { if ($2) nack($1); }
        ;

require_login
        : %empty
                {
                    $$ = logged_in;
                    if (!logged_in) {
                        stringreply(530, 8, 0);
                        yyerrorcalled = 1;
                    }
                }
        ;

%%
