// Message files: the site's texts sent as continued reply lines, with their
// cookies, line directives and rotated variants; plain files, the help and
// text directories, the log views, SITE SHOW and SITE NEW, and the messages
// of the directory CWD enters.
#pragma once

struct site_call;
struct userfile;

// Sends the file as continued lines with the code; the caller sends the final
// line. 0 when the path does not exist, 1 when the chosen variant cannot be
// opened, else 1 + the number of lines sent (and what the counted directives
// add). A file that is not root's, or that others may write, is shown as
// show_user_message shows it.
int show_message(int code, const char* path);
// show_message of the file a setting names: a file that cannot be found is
// logged with the setting's keyword and the cause, and the caller goes on.
int show_configured_message(int code, const char* keyword, const char* path);
// show_message under another name, for the callers that have it.
int show_file(int code, const char* path);
// show_message of a file that users can write (a message file in a
// directory): its "%EXEC" lines run nothing, its include lines ("%!",
// "%=", "%@") include nothing and its "%LOGOUT" ends nothing.
int show_user_message(int code, const char* path);
// show_message with the user cookies, flag tests and group tests describing
// subject (another user's page) instead of the logged-in user. uf stays the
// caller's record, so a logout in the middle books the caller's session.
int show_message_about(int code, const char* path, const userfile* subject);
// show_message of "<datapath>/text/<name>", the name formatted from fmt (cut
// at 8191 characters); a path that does not fit is an assertion report.
[[gnu::format(printf, 2, 3)]] int show_text(int code, const char* fmt, ...);
// The same for "<datapath>/help/<name>".
[[gnu::format(printf, 2, 3)]] int show_help(int code, const char* fmt, ...);
// Sends every line of the file unchanged as continued lines: no cookies, no
// directives. 0 when it cannot be opened, else 1.
int display_file(int code, const char* path);

// The line directives that run or include something; each sends continued
// lines. show_flag_equal and show_group_equal return show_message's result
// for the file they include, 0 when they include none.
void exec_cookie(int code, const char* cmdline);
int show_flag_equal(int code, const char* text);
int show_group_equal(int code, const char* text);

// SITE SYSLOG, ERRLOG, REQLOG and LOGINS over the log file of that name;
// arg (day limit and search word) may be null. Ends the reply.
void show_log(int code, const char* arg, const char* file);
// The same over the call's file.
int sitecmd_log(const site_call& call);
// SITE SHOW of the user's file. Ends the reply.
int show_userfile(const site_call& call);
// CWD: the directory entered through change_dir(), then its messages (the
// news files once per connection, the "msgpath" and description files, the
// totals of "show_totals") and ack's success reply. 0 entered, 1 refused;
// the reply is sent either way.
int cwd(const char* path);
// SITE NEW [. ][count]: the newest directories, each row from the "new.body"
// template, between the "new.head" and "new.foot" texts. Ends the reply.
int sitecmd_new(const site_call& call);
