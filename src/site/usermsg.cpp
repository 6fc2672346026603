// User messages and credit transfers.
#include "site/usermsg.h"

#include "base/reply.h"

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

void give_credits(int, const char*)
{
    nack("GIVE");
}

void take_credits(int, const char*)
{
    nack("TAKE");
}
