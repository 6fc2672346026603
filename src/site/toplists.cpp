// Top lists and traffic.
#include "site/toplists.h"

#include "base/reply.h"
#include "base/sitecall.h"

// XXX: the statistics lists come with the user-file reader; the lists answer
// as unimplemented, under the SITE word of their kind.
void site_stats(int, toplist_kind kind, const char*)
{
    static const char* const words[] = {
        "",        "WKUP",    "WKDN",   "ALUP",      "ALDN",      "DAYUP",   "DAYDN",
        "MONTHUP", "MONTHDN", "GPAL",   "GPWK",      "NUKETOP",   "GPWD",    "GPAD",
        "GPMONTHUP", "GPMONTHDN", "GPDAYUP", "GPDAYDN",
    };
    static_assert(sizeof(words) / sizeof(words[0]) == TOPLIST_GPDAYDN + 1);
    nack(kind > TOPLIST_NONE && kind <= TOPLIST_GPDAYDN ? words[kind] : "STATS");
}

void site_traffic(int)
{
    nack("TRAFFIC");
}

int sitecmd_toplist(const site_call& call)
{
    site_stats(call.code, static_cast<toplist_kind>(call.kind), call.arg ? call.arg : "10");
    stringreply(call.code, str::done, 0);
    return 0;
}

int sitecmd_traffic(const site_call& call)
{
    site_traffic(call.code);
    stringreply(call.code, str::done, 0);
    return 0;
}
