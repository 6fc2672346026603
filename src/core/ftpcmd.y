/* The FTP command grammar. The lexer hands over one command line at a time;
   each rule checks what the command needs and calls its handler. */
%code requires {
#include <cstdlib>
}

%code {
#include "core/lexer.h"
#include "core/reply.h"
#include "core/signals.h"
}

%union {
    long long num;
    char* str;
}

%token CRLF
%token <str> QUIT UNBUILT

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
        ;

%%
