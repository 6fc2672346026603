// Reply lines on the control connection, numbered reply strings loaded from
// "qvstrings.bin", and the colour-code translator every line passes through.
#pragma once

#include "qvstr_ids.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct connection;

// A numbered string: count lines, each ended by a NUL and followed by the
// next, the first at first (inside the loaded file's text, never freed).
struct string_record {
    uint32_t id;
    uint32_t count;
    const char* first;
};

// The line after line within its record.
const char* next_string_line(const char* line);

// Final line "%d text", then flush.
[[gnu::format(printf, 2, 3)]] void reply(int code, const char* fmt, ...);
[[gnu::format(printf, 2, 3)]] void reply_noflush(int code, const char* fmt, ...);
void reply_flush();
// While a command holds an account lock, reply_flush only queues: what it
// answers goes out once its last such lock is released, so a client that
// has the answer finds the lock gone. Taken and given back by the lock owners.
void hold_reply_flush();
void release_reply_flush();
// "%s: %s." with the text and strerror(errno).
void perror_reply(int code, const char* text);
// perror_reply's answer for a failure the file system gave no better words
// for: "System Error- name", the name cut to fit cut bytes (at most 80).
void system_error_reply(int code, const char* name, size_t cut);

// Continued line "%d- text": sent only while dolreplies is set. Continued
// lines wait in the control connection's buffer for the reply's last line,
// a full buffer, or reply_flush: a reply of many lines leaves in few writes.
// Whoever makes the client wait after them (a program's slow output, a
// sleep) calls reply_flush first; the next command is read only after one.
[[gnu::format(printf, 2, 3)]] void lreply(int code, const char* fmt, ...);
[[gnu::format(printf, 2, 3)]] void lreply_noflush(int code, const char* fmt, ...);
[[gnu::format(printf, 2, 3)]] void lreply_always(int code, const char* fmt, ...);

// Reply with a numbered string; continued chooses lreply (1) or reply (0) for the
// last line, which takes the arguments the signature table lists for it.
void stringreply(int code, str::id number, int continued, ...);
// stringreply as a final reply with strerror(errno) as the only argument.
void stringperror_reply(int code, str::id number);
// Shows a message file as continued lines, with show_message's results,
// through message_shower: the site services install it at start-up, since
// message files expand cookies; before that every file counts as missing
// and 0 comes back.
int show_message_file(int code, const char* path);
// The same for a file that users can write (a directory's message file):
// its program and include lines are passed over.
int show_user_message_file(int code, const char* path);
// 502 with the not-implemented string and the command's name: a command not built.
void nack(const char* name);

// Loads the strings file. 0 success, 1 failure (logged). A record whose
// last line reads arguments its callers do not pass is left out (logged).
int read_stringfile(const char* path);

// The translation alone, into out (8192 bytes); colorformat writes its result.
void colorformat_to(char* out, const char* text);
