// USER, PASS and the admission checks.
#include "core/login.h"

#include "core/lexer.h"

// XXX: login comes with the account databases; until then nobody logs in.
void user(const char*)
{
    nack("USER");
}

void pass(const char*)
{
    nack("PASS");
}
