// LIST, NLST and STAT of a path.
#include "files/listcmd.h"

#include "base/reply.h"

// XXX: listings come with the data connections; each command answers as
// unimplemented.
void list(const char*, int names_only)
{
    nack(names_only ? "NLST" : "LIST");
}

void statfilecmd(const char*)
{
    nack("STAT");
}
