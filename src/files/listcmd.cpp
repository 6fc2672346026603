// LIST, NLST and STAT of a path.
#include "files/listcmd.h"

#include "base/conn.h"
#include "base/reply.h"
#include "base/state.h"
#include "files/listing.h"

// XXX: LIST and NLST come with the data connections; they answer as
// unimplemented.
void list(const char*, int names_only)
{
    nack(names_only ? "NLST" : "LIST");
}

void statfilecmd(const char* path)
{
    // A listing in a reply carries no colour escapes, whatever the user's setting.
    int saved_color = usecolor;
    usecolor = 0;
    lreply_always(213, "status of %s:", path);
    (void) ls(&ctrl_conn, path, 0);   // what could not be read is left out of the listing
    qv_flush(&ctrl_conn);
    usecolor = saved_color;
    stringreply(213, str::path_status_end, 0);
}
