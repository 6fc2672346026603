// Directory totals, SITE WIPE and custom commands.
#include "site/wipe.h"

#include "base/config.h"
#include "base/reply.h"
#include "base/sitecall.h"

// XXX: WIPE and the custom commands come with the directory database and the
// template engine; both answer as unimplemented, a custom command under its
// own word.
int sitewipe(const site_call&)
{
    nack("WIPE");
    return 1;
}

int custom_cmd(int, char*, config_entry* entry)
{
    nack(entry && entry->args[0] ? entry->args[0] : "SITE");
    return 1;
}
