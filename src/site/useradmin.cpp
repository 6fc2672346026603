// User account commands.
#include "site/useradmin.h"

#include "base/reply.h"

// XXX: the account commands come with the user-file writer and the passwd
// database; each answers as unimplemented.
int adduser(int, const char* group, const char*)
{
    nack(group ? "GADDUSER" : "ADDUSER");
    return 1;
}

int deluser(int, const char*)
{
    nack("DELUSER");
    return 1;
}

int readd(int, const char*)
{
    nack("READD");
    return 1;
}

int renuser(int, const char*)
{
    nack("RENUSER");
    return 1;
}

void addip(int, const char*)
{
    nack("ADDIP");
}

void delip(int, const char*)
{
    nack("DELIP");
}

void purge_users(int, const char*)
{
    nack("PURGE");
}
