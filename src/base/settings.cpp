// Start-up settings with their defaults and limits.
#include "base/settings.h"

#include "base/config.h"
#include "base/ending.h"
#include "base/log.h"
#include "base/reply.h"
#include "base/state.h"
#include "base/strutil.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// speedindex and sizeindex index into these tables. unit_index compares only the first letter, and
// each entry starts with a different one, so "m", "MB" and "MiB/s" all give index 1.
const char* const speedunits[] = {"KiB/s", "MiB/s", "GiB/s", "TiB/s", "PiB/s", "EiB/s", "ZiB/s", "YiB/s"};
const char* const sizeunits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};

void read_datapath_setting()
{
    // A value of exactly DATAPATH_MAX characters is accepted. One more character gets the 530
    // reply, with the limit as its argument.
    const char* path = get_from_acl("datapath", "/ftp-data");
    if (strlen(path) > DATAPATH_MAX) {
        stringreply(530, str::datapath_too_long, 0, DATAPATH_MAX);
        // Before logging_initialized: the line goes to syslog, as it must,
        // since the log files live under this path.
        errorlog("datapath longer than %d characters", DATAPATH_MAX);
        dologout(0);
    }
    qv_strcpy(datapath, path, sizeof(datapath));
}

void read_path_settings()
{
    qv_strcpy(pwd_path, get_from_acl("pwd_path", "/etc/passwd"), sizeof(pwd_path));
    qv_strcpy(grp_path, get_from_acl("grp_path", "/etc/group"), sizeof(grp_path));
    // The setting is in hours and is widened to time_t before the multiplication, so "timezone -2"
    // gives -7200 seconds.
    zonecorr = static_cast<time_t>(get_from_acl_numeric("timezone", 0)) * 3600;
}

// The entry of the unit table whose first letter is that of text (any case).
static int unit_index(const char* text, const char* const* units, int fallback)
{
    // The fallback is returned for an absent or empty setting and for a first letter that matches
    // no entry, such as "B".
    if (!text || !*text)
        return fallback;
    char c = static_cast<char>(toupper(static_cast<unsigned char>(text[0])));
    for (int i = 0; i < UNIT_COUNT; ++i)
        if (units[i][0] == c)
            return i;
    return fallback;
}

// An unsigned number in any base the C library reads, whole; -1 otherwise.
static long long parse_id(const char* text)
{
    // errno is cleared because strtoull only sets it on failure. Base 0 reads "0x1f" as hex and
    // "017" as octal. The leading-minus test is needed because strtoull accepts "-1" and wraps it.
    // 4294967294 is the largest id kept; 4294967295 gives -1.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v > 4294967294ULL || text[0] == '-')
        return -1;
    return static_cast<long long>(v);
}

// Both bounds are inclusive: mmap_amount may be 0 or 1000, while 1001 is logged and ends the
// connection.
static void read_limit(const char* key, int* value, int low, int high, int def)
{
    *value = static_cast<int>(get_from_acl_numeric(key, def));
    if (*value < low) {
        errorlog("%s lower then %d", key, low);
        dologout(0);
    }
    if (*value > high) {
        errorlog("%s higher then %d", key, high);
        dologout(0);
    }
}

void read_limit_settings()
{
    qv_strcpy(botscript_path, get_from_acl("botscript_path", "/bin/botscript"), sizeof(botscript_path));

    // Compared unsigned, so a negative value is out of range too.
    unsigned long all = static_cast<unsigned long>(get_from_acl_numeric("botscript_all_characters", 0));
    if (all > 1) {
        errorlog("botscript_all_characters must be 0 or 1");
        dologout(0);
    }
    botscript_all_characters = static_cast<int>(all);

    read_limit("mmap_amount", &mmap_amount, 0, 1000, 100);
    // This value has no range check. A value of 1 is replaced by 512, the same as the default.
    sendfile_size = static_cast<int>(get_from_acl_numeric("dl_sendfile", 512));
    if (sendfile_size == 1)
        sendfile_size = 512;
    read_limit("ul_buffered_force", &ul_buffered_write_size, 0, 1000, 0);

}

void read_remaining_settings()
{
    min_freespace = static_cast<int>(get_from_acl_numeric("free_space", 10));
    const char* dirsize = get_from_acl("use_dir_size", nullptr);
    if (dirsize) {
        const char* letters = "BKMG";
        // strchr also finds the terminator, so an empty value would match; the dirsize[0] test
        // turns that into 0. B, K, M and G give 1 to 4 and any other letter gives 0. Without the
        // setting, the earlier value stays.
        const char* p = strchr(letters, toupper(static_cast<unsigned char>(dirsize[0])));
        use_dir_size = p && dirsize[0] ? static_cast<int>(p - letters) + 1 : 0;
    }

    speedindex = unit_index(get_from_acl("display_speed_unit", nullptr), speedunits, 0);
    sizeindex = unit_index(get_from_acl("display_size_unit", nullptr), sizeunits, 1);

    config_entry* cursor = nullptr;
    config_entry* hide = getaclentry("hide_user_or_group", &cursor);
    // The entry is used only when its first three arguments exist, though only two are read. A
    // number that parse_id rejects leaves that id at -1, meaning none.
    if (hide && hide->args[0] && hide->args[1] && hide->args[2]) {
        hide_user = parse_id(hide->args[0]);
        hide_group = parse_id(hide->args[1]);
    }

    const char* ul = get_from_acl("upload_buffer", nullptr);
    // The setting counts KiB, so 256 gives 262144 bytes. A zero or non-numeric value makes the
    // size 0, which the assertion below rejects.
    if (ul)
        ul_buffer_size = atoi(ul) * 1024;
    qv_assert(ul_buffer_size > 0);
    ul_buffer = static_cast<char*>(malloc(static_cast<size_t>(ul_buffer_size)));
    if (!ul_buffer) {
        errorlog("Failed to allocate upload buffer.");
        dologout(-1);
    }
    const char* dl = get_from_acl("download_buffer", nullptr);
    if (dl) {
        dl_buffer_size = atoi(dl) * 1024;
        // A size of zero or less allocates nothing, which is reported as an allocation failure and
        // ends the connection.
        dl_buffer = dl_buffer_size > 0 ? static_cast<char*>(malloc(static_cast<size_t>(dl_buffer_size))) : nullptr;
        if (!dl_buffer) {
            errorlog("Failed to allocate download buffer.");
            dologout(-1);
        }
    } else {
        // Without the setting there is no download buffer: the size stays 0 and the pointer null,
        // as state.cpp starts them.
        qv_assert(dl_buffer_size == 0);
        qv_assert(dl_buffer == ((void *)0));
    }

    ignore_recursive_dirlist = static_cast<int>(get_from_acl_numeric("ignore_recursive_dirlist", 0));
    cursor = nullptr;
    config_entry* ls = getaclentry("lslong", &cursor);
    if (ls && ls->args[0]) {
        // An lslong value of 30 characters or more fails qv_strcpy's check. The second argument,
        // when present, sets maxstars.
        qv_strcpy(switches, ls->args[0], sizeof(switches));
        if (ls->args[1])
            maxstars = atoi(ls->args[1]);
    }
    file_dl_count = static_cast<int>(get_from_acl_numeric("file_dl_count", 1));

    cursor = nullptr;
    // Without sim_xfers both totals keep -1, meaning no limit. A single argument sets only the
    // downloads.
    config_entry* sim = getaclentry("sim_xfers", &cursor);
    if (sim && sim->args[0]) {
        total_sim_downloads = atoi(sim->args[0]);
        if (sim->args[1])
            total_sim_uploads = atoi(sim->args[1]);
    }
}
