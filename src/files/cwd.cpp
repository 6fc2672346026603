// CWD, CDUP and PWD.
#include "files/cwd.h"

#include "base/reply.h"

// XXX: the current directory is kept by the file service; CWD, CDUP and PWD
// answer as unimplemented.
int cwd(const char*)
{
    nack("CWD");
    return 1;
}

void pwd()
{
    nack("PWD");
}
