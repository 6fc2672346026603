// User messages and credit transfers.
#include "site/usermsg.h"

#include "base/reply.h"
#include "base/sitecall.h"

#include <cstring>
#include <strings.h>

// XXX: mailboxes and credit transfers come with the user-file writer; the
// commands answer as unimplemented, and there are no messages to delete.
int send_msg(int, const char*, int)
{
    nack("MSG");
    return 1;
}

void send_glob_msg(const char*)
{
    nack("MSG");
}

void send_grp_msg(const char*)
{
    nack("MSG");
}

void send_mult_msg(const char*)
{
    nack("MSG");
}

void read_msgs(int, int)
{
    nack("MSG");
}

void save_msgs(int)
{
    nack("MSG");
}

void del_msgs() {}

int give_credits(const site_call&)
{
    nack("GIVE");
    return 1;
}

int take_credits(const site_call&)
{
    nack("TAKE");
    return 1;
}

int sitecmd_msg(const site_call& call)
{
    const char* arg = call.arg;
    if (strcasecmp(arg, "read") == 0) {
        read_msgs(call.code, 1);
    } else if (strcasecmp(arg, "tread") == 0) {
        read_msgs(call.code, 0);
    } else if (strcasecmp(arg, "save") == 0) {
        save_msgs(call.code);
    } else if (strcasecmp(arg, "purge") == 0) {
        del_msgs();
        stringreply(call.code, str::messages_purged, 0);
    } else if (strncmp(arg, "{ ", 2) == 0) {
        send_mult_msg(arg);
    } else if (strncmp(arg, "* ", 2) == 0) {
        send_glob_msg(arg + 2);
    } else if (arg[0] == '=') {
        send_grp_msg(arg + 1);
    } else {
        send_msg(call.code, arg, 1);
    }
    return 0;
}
