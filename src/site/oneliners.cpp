// Oneliners, requests and last-online list.
#include "site/oneliners.h"

#include "base/reply.h"

// XXX: the oneliner, request and last-online files come with the site
// services; the commands answer as unimplemented and the lists show nothing.
int add_oneliner(const char*)
{
    nack("ONEL");
    return 1;
}

int show_oneliners(int)
{
    return 0;
}

int add_request(const char*)
{
    nack("REQUEST");
    return 1;
}

int request_filled(const char*)
{
    nack("REQFILLED");
    return 1;
}

int show_requests(int)
{
    return 0;
}

int show_lastonline(int, const char*)
{
    return 0;
}
