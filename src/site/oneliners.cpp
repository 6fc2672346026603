// Oneliners, requests and last-online list.
#include "site/oneliners.h"

#include "base/reply.h"
#include "base/sitecall.h"
#include "site/messages.h"

// XXX: the oneliner, request and last-online files come with the site
// services; the commands answer as unimplemented and the lists show nothing.
int add_oneliner(const site_call&)
{
    nack("ONEL");
    return 1;
}

int show_oneliners(int)
{
    return 0;
}

int add_request(const site_call&)
{
    nack("REQUEST");
    return 1;
}

int request_filled(const site_call&)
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

int sitecmd_onel(const site_call& call)
{
    show_text(call.code, "onel.head");
    show_oneliners(call.code);
    show_text(call.code, "onel.foot");
    stringreply(call.code, str::done, 0);
    return 0;
}

int sitecmd_request(const site_call& call)
{
    show_text(call.code, "request.head");
    show_requests(call.code);
    show_text(call.code, "request.foot");
    stringreply(call.code, str::done, 0);
    return 0;
}

int sitecmd_laston(const site_call& call)
{
    show_text(call.code, "laston.head");
    show_lastonline(call.code, call.arg ? call.arg : "");
    show_text(call.code, "laston.foot");
    stringreply(call.code, str::done, 0);
    return 0;
}
