// USER, PASS and the admission checks.
#include "protocol/login.h"

#include "base/reply.h"
#include "protocol/lexer.h"

// XXX: login comes with the account databases; until then nobody logs in.
void user(const char*)
{
    nack("USER");
}

void pass(const char*)
{
    nack("PASS");
}
