// Passwords and passwd-entry edits.
#include "accounts/password.h"

#include "base/reply.h"

// XXX: password changes come with the passwd database writer.
int userpass(int, int siteop, const char*)
{
    nack(siteop ? "CHPASS" : "PASSWD");
    return 1;
}
