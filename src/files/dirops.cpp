// MKD, RMD, DELE and RNFR/RNTO.
#include "files/dirops.h"

#include "base/reply.h"

// XXX: the directory commands come with the file service; each answers as
// unimplemented and reports the refusal.
int delcmd(const char*)
{
    nack("DELE");
    return 1;
}

char* renamefrom(const char*)
{
    nack("RNFR");
    return nullptr;
}

int renamecmd(const char*, const char*)
{
    nack("RNTO");
    return 1;
}

int makedir(const char*)
{
    nack("MKD");
    return 1;
}

int removedir(const char*)
{
    nack("RMD");
    return 1;
}
