// Start-up settings with their defaults and limits.
#include "core/settings.h"

#include "core/config.h"
#include "core/strutil.h"

#include <cstdlib>

char datapath[4096] = "/ftp-data";
char pwd_path[4096] = "/etc/passwd";
char grp_path[4096] = "/etc/group";
time_t zonecorr = 0;

void read_datapath_setting()
{
    qv_strcpy(datapath, get_from_acl("datapath", "/ftp-data"), sizeof(datapath));
}

void read_path_settings()
{
    qv_strcpy(pwd_path, get_from_acl("pwd_path", "/etc/passwd"), sizeof(pwd_path));
    qv_strcpy(grp_path, get_from_acl("grp_path", "/etc/group"), sizeof(grp_path));
    zonecorr = static_cast<time_t>(get_from_acl_numeric("timezone", 0)) * 3600;
}

// XXX: transfer buffers, display units, command scripts, port ranges and the
// banner are read here once the code that uses them exists.
void read_remaining_settings() {}
