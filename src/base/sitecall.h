// The one signature of every SITE handler. The dispatch table sits at the
// top, the handlers live with their subsystems in every layer, so the call
// is declared here at the bottom where all of them can see it.
#pragma once

// What the dispatch hands a handler: the row's fields and the argument.
struct site_call {
    int code;                // the reply code of the dispatch, 200
    char* arg;               // the text after the word; null for the form without one
    const char* word;        // the SITE word, upper case as in its row
    int kind;                // the row's toplist_kind or who_mode; the handler casts it back
    const char* file;        // the row's log file; null when it has none
    long long number = -1;   // the number of the words that take one; -1 without
};

// The result counts as commandret only in rows that say so; an access or
// check handler returns its own values (see site_command).
using site_handler = int (*)(const site_call& call);
