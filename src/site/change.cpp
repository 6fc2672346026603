// SITE CHANGE.
#include "site/change.h"

#include "base/reply.h"

// XXX: SITE CHANGE comes with the user-file writer.
int ufchange(int, const char*, int)
{
    nack("CHANGE");
    return 1;
}

int ufchange_grp(const char*)
{
    nack("CHANGE");
    return 1;
}

int ufchange_all(const char*)
{
    nack("CHANGE");
    return 1;
}

int ufchange_mult(const char*)
{
    nack("CHANGE");
    return 1;
}
