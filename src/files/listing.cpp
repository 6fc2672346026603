// The listing engine: option letters, the entry table and the pending
// directories, the sort orders and the output formats. LIST, NLST and STAT
// of a path drive it; all its state is rebuilt by each ls() call.
#include "files/listing.h"
#include "files/engine.h"
#include "files/listcmd.h"
#include "files/state.h"

#include "accounts/pwdb.h"
#include "base/config.h"
#include "base/conn.h"
#include "base/ending.h"
#include "base/paths.h"
#include "base/state.h"
#include "base/strutil.h"
#include "files/privpath.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <type_traits>
#include <unistd.h>

// An ABOR leaves a listing by a long jump, so nothing below owns a
// destructor: the table and the pending list are plain heap blocks in the
// listing record, dropped at the start of the next listing as well as at its end.

namespace {

enum listing_format { FORMAT_LONG = 0, FORMAT_ONE = 1, FORMAT_COLUMNS = 2 };

struct ls_options {
    int format;
    int sort;
    int time;
    int reverse;
    int show_hidden;
    int show_dots;
    int recursive;
    int dirs_as_files;
    int follow_links;
    int indicators;
    int blocks;
    int kib;
    int numeric;
    int no_group;
    int color;
    int line_length;
    int tabsize;
    int block_width;
    int needs_status;
};

struct pending_dir {
    char* path;
    char* linkname;
    pending_dir* next;
};

// Colour table entries; "\033[" left, "m" right.
enum {
    COLOR_LEFT, COLOR_RIGHT, COLOR_END, COLOR_NORMAL, COLOR_FILE, COLOR_DIR, COLOR_LINK,
    COLOR_FIFO, COLOR_SOCK, COLOR_BLK, COLOR_CHR, COLOR_MISSING, COLOR_ORPHAN, COLOR_EXEC,
};
// Indexed by the COLOR_ names above. COLOR_END is null, so print_name_with_quoting closes each
// name with the normal sequence instead. color_of never returns COLOR_MISSING, so its null entry
// is never written.
const char* const ls_colors[] = {
    "\033[", "m", nullptr, "0", "0", "01;34", "01;36",
    "33", "01;35", "01;33", "01;33", nullptr, "01;31", "01;32",
};

// 180 days of 86400 seconds. print_long_format shows a time of day for dates newer than this and a
// year for older ones.
constexpr time_t SIX_MONTHS = 15552000;
constexpr time_t ONE_HOUR = 3600;
// The entry table's first room. new_entry doubles it from there: 100, 200, 400 entries.
constexpr int TABLE_START = 100;

// One lookup per distinct id and listing, not one per line.
constexpr int NAME_CACHE = 64;
// found 0 records an id that has no name, so that id is not looked up again for the rest of the
// listing.
struct id_name {
    unsigned id;
    int found;
    char name[32];
};

// Text is gathered in out_stage and handed to the connection in large
// pieces: a call through the connection's buffer chain for every piece of a
// line cost more than building the line. listing_output_start drops what an
// ABOR left behind.
constexpr size_t OUT_STAGE = 65536;

// The listing being made: ls() starts it with reset_listing(), the output
// calls write the stage. Plain fields only, since an ABOR leaves by a jump.
struct listing_record {
    // Zeroed by reset_listing and then filled by reset_options and the switch letters.
    ls_options opts;
    // Set to 1 by any failed stat, readlink, opendir or closedir, and by any path too long for a
    // 4096-byte buffer. ls returns it.
    int trouble;
    // Read once per ls, so every line of one listing uses the same six-month cutoff.
    time_t now;
    // files_room is the table's capacity and nfiles the entries in use. reset_listing keeps files
    // and files_room across listings, while clear_files sets only nfiles back to 0.
    listing_entry* files;
    int nfiles;
    int files_room;
    // Head of the singly linked list of directories still to list. extract_dirs_from_files pushes
    // at the head, and list_pending pops from it.
    pending_dir* pending;
    path_filters filters;        // gathered by ls() for the whole listing
    int owners_hidden;           // per directory: under a "hide_user_or_group" path
    int sizes_summed;            // per directory: under a "use_dir_size" path

    connection* out_conn;
    int out_blank_lines;         // 1 on the control connection
    // 1 when the next byte written starts a line. ls sets it to 1 before any output.
    int out_at_line_start;
    // Bytes in out_stage not yet handed to the connection.
    size_t out_staged;

    // Up to NAME_CACHE uid-to-name slots, of which user_cached are in use. reset_listing empties
    // both caches with the rest of the record.
    id_name user_cache[NAME_CACHE];
    int user_cached;
    id_name group_cache[NAME_CACHE];
    int group_cached;

    char out_stage[OUT_STAGE + 1];   // last: the reset leaves its bytes, out_staged says none count
};
static_assert(std::is_trivially_destructible_v<listing_record>);   // held across long jumps
static_assert(std::is_standard_layout_v<listing_record>);          // reset_listing() uses offsetof

// The single listing record. Every function below reads and writes this one object, so only one
// listing is built at a time.
listing_record lst;

} // namespace

// Output. On the control connection each line begins with a blank, so a
// name such as "213 x" at a line start cannot end the reply early.

void listing_output_start(connection* conn)
{
    lst.out_conn = conn;
    // Drops bytes staged by a listing that an ABOR left by a jump.
    lst.out_staged = 0;
}

void listing_output_hand_over()
{
    // Nothing staged, nothing written. An empty hand-over never calls the connection.
    if (lst.out_staged == 0)
        return;
    // out_stage holds OUT_STAGE + 1 bytes, so the terminator fits even when the stage is full.
    // qv_puts takes the text as a string, not as a length.
    lst.out_stage[lst.out_staged] = '\0';
    size_t len = lst.out_staged;
    // Cleared before the write, so the next listing_output starts from an empty stage whatever the
    // write does.
    lst.out_staged = 0;
    // The control connection gets the text by qv_puts. The data connection goes through the
    // transfer sink, which is skipped once the transfer is aborted.
    if (lst.out_conn != &data_conn) {
        (void) qv_puts(lst.out_conn, lst.out_stage);   // a client gone away ends the session at the next reply
        return;
    }
    // The data connection takes the text through the transfer engine's sink.
    if (!xfer.aborted)
        (void) xfer_put_data(lst.out_stage, len);   // a peer gone away ends the transfer elsewhere
}

void listing_output(const char* text, size_t len)
{
    // Copies into the stage and hands it over whenever it is full. Example: with 65530 bytes
    // staged and 10 more, 6 fill the stage, it is handed over, and 4 start the next stage.
    while (len > 0) {
        if (lst.out_staged == OUT_STAGE)
            listing_output_hand_over();
        size_t take = OUT_STAGE - lst.out_staged < len ? OUT_STAGE - lst.out_staged : len;
        memcpy(lst.out_stage + lst.out_staged, text, take);
        lst.out_staged += take;
        text += take;
        len -= take;
    }
}

static void out_text(const char* text, size_t len)
{
    // After an ABOR the listing is dropped; the walk winds down.
    if (lst.out_conn == &data_conn && xfer.aborted)
        return;
    while (len > 0) {
        // Only on the control connection, where ls sets out_blank_lines, does a blank go before
        // the first byte of each line.
        if (lst.out_at_line_start && lst.out_blank_lines)
            listing_output(" ", 1);
        const char* nl = static_cast<const char*>(memchr(text, '\n', len));
        size_t take = nl ? static_cast<size_t>(nl - text) + 1 : len;
        listing_output(text, take);
        // take is at least 1 here, because len is above 0 inside the loop.
        lst.out_at_line_start = text[take - 1] == '\n';
        text += take;
        len -= take;
        // Polling happens only after a complete line on the data connection. An ABOR seen there
        // sets xfer.aborted, and the check at the top of the next call then drops the rest.
        if (lst.out_at_line_start && lst.out_conn == &data_conn)
            listing_poll();
    }
}

// The data connection's byte count: the headers count their length plus 3,
// the long format the text before the name.
static void count_bytes(size_t n)
{
    // Only data-connection text counts toward xfer.byte_count. Control-connection output is never
    // counted.
    if (lst.out_conn == &data_conn)
        xfer.byte_count += static_cast<long long>(n);
}

static void out_puts(const char* text)
{
    out_text(text, strlen(text));
}

[[gnu::format(printf, 1, 2)]]
static void out_printf(const char* fmt, ...)
{
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the length the whole text would need. Longer text is cut to 8191 bytes,
    // and an encoding error writes nothing.
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    out_text(buf, static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf) - 1);
}

static void out_color(int entry)
{
    // Writes left marker, code, right marker. For example, COLOR_DIR gives "\033[01;34m".
    out_puts(ls_colors[COLOR_LEFT]);
    out_puts(ls_colors[entry]);
    out_puts(ls_colors[COLOR_RIGHT]);
}

// Paths and home.

static size_t home_length()
{
    // The length of home without trailing slashes. A home of "/" gives 0, which path_in_home
    // treats as the whole tree.
    size_t n = strlen(home);
    while (n > 0 && home[n - 1] == '/')
        --n;
    return n;
}

int path_in_home(const char* path)
{
    size_t n = home_length();
    if (n == 0)
        return path[0] == '/';
    // The prefix must end at a component boundary. With home "/srv/ftp", "/srv/ftp" and
    // "/srv/ftp/a" are inside, but "/srv/ftpx" is not.
    return strncmp(path, home, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

const char* path_after_home(const char* path)
{
    // Outside home the path comes back unchanged. Inside, the rest after home comes back:
    // "/srv/ftp/a" gives "/a", and home itself gives "".
    if (!path_in_home(path))
        return path;
    return path + home_length();
}

// Returns 0 only when qv_real_path fails. A resolved path outside home is replaced by home, so
// asking for such a path lists home instead.
int restrict_home(const char* path, path_buf& result)
{
    if (!qv_real_path(path, result, 1))
        return 0;
    if (!path_in_home(result))
        (void) result.assign(home);    // home is a path_buf's size
    return 1;
}

// Modes.

void mode_string(mode_t mode, char* out)
{
    // out needs 11 bytes. A type letter, '?' for an unknown type, is followed by nine permission
    // letters and a terminator.
    char type = '?';
    switch (mode & S_IFMT) {
    case S_IFIFO: type = 'p'; break;
    case S_IFCHR: type = 'c'; break;
    case S_IFDIR: type = 'd'; break;
    case S_IFBLK: type = 'b'; break;
    case S_IFREG: type = '-'; break;
    case S_IFLNK: type = 'l'; break;
    case S_IFSOCK: type = 's'; break;
    }
    out[0] = type;
    const mode_t bits[9] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP, S_IXGRP,
                            S_IROTH, S_IWOTH, S_IXOTH};
    const char letters[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i)
        out[i + 1] = (mode & bits[i]) ? letters[i] : '-';
    // The special bits take the place of the x letter: lower case when that execute bit is also
    // set, upper case otherwise. Example: a regular file with mode 04755 gives "-rwsr-xr-x".
    if (mode & S_ISUID)
        out[3] = (mode & S_IXUSR) ? 's' : 'S';
    if (mode & S_ISGID)
        out[6] = (mode & S_IXGRP) ? 's' : 'S';
    if (mode & S_ISVTX)
        out[9] = (mode & S_IXOTH) ? 't' : 'T';
    out[10] = '\0';
}

static void filemodestring(const struct stat* st, char* out)
{
    mode_string(st->st_mode, out);
}

// Options.

static void reset_options(int names_only)
{
    // Zeroes every option, then sets the defaults. NLST starts in one-name-per-line format and
    // LIST in long format.
    lst.opts = ls_options{};
    lst.opts.format = names_only ? FORMAT_ONE : FORMAT_LONG;
    lst.opts.sort = LISTING_SORT_NAME;
    lst.opts.time = LISTING_TIME_MODIFIED;
    // Colour needs both color_mode and usecolor, and is never used for NLST.
    lst.opts.color = !names_only && color_mode && usecolor;
    lst.opts.line_length = 80;
    lst.opts.tabsize = 8;
    lst.opts.block_width = 4;
}

// Applies the letters after "-" up to a blank; the text after the first
// blank, or null when there is none.
static const char* parse_ls_switches(const char* text)
{
    // text must begin with '-'. Letters are applied in order, so a later letter overrides an
    // earlier one, and unknown letters are ignored. "-la /pub" returns "/pub", and "-la" returns
    // null.
    const char* p = text + 1;
    for (; *p && *p != ' '; ++p) {
        switch (*p) {
        case '1': lst.opts.format = FORMAT_ONE; break;
        case 'C': lst.opts.format = FORMAT_COLUMNS; break;
        case 'l': lst.opts.format = FORMAT_LONG; break;
        case 'a': lst.opts.show_hidden = 1; lst.opts.show_dots = 1; break;
        case 'A': lst.opts.show_hidden = 1; lst.opts.show_dots = 0; break;
        case 'd': lst.opts.dirs_as_files = 1; break;
        // -f turns long format into one name per line. A later 'l' in the same switches brings
        // long format back.
        case 'f':
            lst.opts.show_hidden = 1;
            lst.opts.show_dots = 1;
            lst.opts.sort = LISTING_SORT_NONE;
            lst.opts.blocks = 0;
            if (lst.opts.format == FORMAT_LONG)
                lst.opts.format = FORMAT_ONE;
            break;
        case 'F': lst.opts.indicators = 1; break;
        case 'G': case 'o': lst.opts.no_group = 1; break;
        case 'k': lst.opts.kib = 1; break;
        case 'L': lst.opts.follow_links = 1; break;
        case 'n': lst.opts.numeric = 1; break;
        // -R is ignored when ignore_recursive_dirlist is set.
        case 'R': lst.opts.recursive = !ignore_recursive_dirlist; break;
        case 'r': lst.opts.reverse = 1; break;
        case 'S': lst.opts.sort = LISTING_SORT_SIZE; break;
        case 's': lst.opts.blocks = 1; break;
        case 't': lst.opts.sort = LISTING_SORT_TIME; break;
        case 'U': lst.opts.sort = LISTING_SORT_NONE; break;
        case 'X': lst.opts.sort = LISTING_SORT_EXTENSION; break;
        // -c also switches to sorting by time; -u only changes which time is shown or used.
        case 'c': lst.opts.time = LISTING_TIME_CHANGED; lst.opts.sort = LISTING_SORT_TIME; break;
        case 'u': lst.opts.time = LISTING_TIME_ACCESSED; break;
        default: break;
        }
    }
    const char* blank = strchr(text, ' ');
    return blank ? blank + 1 : nullptr;
}

static void settle_needs_status()
{
    // Must run after all switches are parsed. Each output or sort order listed here reads the
    // status, so without it add_listing_entry skips the fstatat for entries inside a directory.
    lst.opts.needs_status = lst.opts.format == FORMAT_LONG || lst.opts.sort == LISTING_SORT_TIME ||
                        lst.opts.sort == LISTING_SORT_SIZE || lst.opts.follow_links || lst.opts.recursive ||
                        lst.opts.blocks || lst.opts.color || lst.opts.indicators;
}

// The table and the pending list.

static void clear_files()
{
    // Frees each entry's strings but keeps the table itself. block_width goes back to 4 so each
    // directory's block column is sized by its own entries.
    for (int i = 0; i < lst.nfiles; ++i) {
        free(lst.files[i].name);
        free(lst.files[i].linkname);
        free(lst.files[i].linktarget);
    }
    lst.nfiles = 0;
    lst.opts.block_width = 4;
}

// What a listing holds goes, but the entry table keeps its room for the
// next listing of the session: a big folder's table runs to megabytes, and
// given back after each listing it came back as fresh pages, a fault each,
// or not, as the rest of the heap happened to lie.
static void empty_listing()
{
    // Frees the entries' strings and every pending directory. The table keeps its room.
    clear_files();
    while (lst.pending) {
        pending_dir* next = lst.pending->next;
        free(lst.pending->path);
        free(lst.pending->linkname);
        free(lst.pending);
        lst.pending = next;
    }
}

void reset_listing()
{
    // Runs before the memset, which would otherwise zero nfiles and pending and leak what they
    // hold.
    empty_listing();
    listing_entry* const files = lst.files;
    const int room = lst.files_room;
    // Zeroes every field before out_stage: options, counters, caches, filters and pending. Stage
    // bytes stay but no longer count, because out_staged is now 0.
    memset(&lst, 0, offsetof(listing_record, out_stage));
    lst.files = files;
    lst.files_room = room;
}

static char* copy_or_fail(const char* text, const char* what)
{
    // A failed strdup ends through my_assert_fail instead of returning null to the caller.
    char* copy = strdup(text);
    if (!copy)
        my_assert_fail(what, __FILE__, __LINE__, __func__);
    return copy;
}

static listing_entry* new_entry()
{
    // Doubles the room when the table is full: 100, 200, 400 entries.
    if (lst.nfiles == lst.files_room) {
        int room = lst.files_room ? lst.files_room * 2 : TABLE_START;
        void* grown = realloc(lst.files, static_cast<size_t>(room) * sizeof(listing_entry));
        if (!grown)
            my_assert_fail("files", __FILE__, __LINE__, __func__);
        lst.files = static_cast<listing_entry*>(grown);
        lst.files_room = room;
    }
    // The slot is zeroed but not counted. add_listing_entry raises nfiles only when the entry is
    // kept, so a failed stat leaves the slot to be reused.
    listing_entry* e = &lst.files[lst.nfiles];
    memset(e, 0, sizeof(*e));
    return e;
}

// The target of the link at path (relative to at_fd), as read; null when it
// cannot be read.
static char* read_link_target(int at_fd, const char* path)
{
    char target[4097];
    // At most 4096 bytes are read, leaving room for the terminator. readlinkat does not terminate,
    // and it cuts a longer target without reporting it.
    ssize_t n = readlinkat(at_fd, path, target, 4096);
    if (n < 0) {
        lst.trouble = 1;
        return nullptr;
    }
    target[n] = '\0';
    return copy_or_fail(target, "str");
}

static unsigned long long entry_blocks(const struct stat* st)
{
    // Blocks come from st_size in 512-byte units, rounded up, not from st_blocks, and -k halves
    // them rounding up. Example: size 1025 gives 3 blocks, or 2 with -k. A negative size counts as
    // 0.
    unsigned long long size = st->st_size > 0 ? static_cast<unsigned long long>(st->st_size) : 0;
    unsigned long long blocks = (size + 511) / 512;
    if (lst.opts.kib)
        blocks = (blocks + 1) / 2;
    return blocks;
}

// The entry's block count, or 0 when it was left out. dir_fd, when not -1,
// is dir open: the status is read relative to it, sparing the kernel a walk
// of the whole path for every entry.
static unsigned long long add_listing_entry(const char* name, int explicit_arg, const char* dir, int dir_fd)
{
    char path[4096];
    // The path is dir/name unless name is absolute or dir is empty. A combined path too long for
    // the buffer marks trouble and adds nothing.
    if (name[0] != '/' && dir[0] != '\0') {
        if (strlen(dir) + strlen(name) + 2 > sizeof(path)) {
            lst.trouble = 1;
            return 0;
        }
        attach(path, dir, name);
    } else {
        qv_strcpy(path, name, sizeof(path));
    }
    // An entry refused by the filters is left out without marking trouble.
    if (!check_gpath_in(&lst.filters, path) || !check_lfile_in(&lst.filters, name, path))
        return 0;

    int at_fd = AT_FDCWD;
    const char* at_path = path;
    // Inside a directory, status is read relative to its descriptor. Named arguments and absolute
    // names use the full path.
    if (dir_fd >= 0 && name[0] != '/') {
        at_fd = dir_fd;
        at_path = name;
    }
    listing_entry* e = new_entry();
    // A named argument is always stat'ed so its kind is known. A directory entry is stat'ed only
    // when needs_status is set; otherwise st stays zeroed and the entry's kind becomes OTHER.
    if (explicit_arg || lst.opts.needs_status) {
        if (fstatat(at_fd, at_path, &e->st, AT_SYMLINK_NOFOLLOW) != 0) {
            lst.trouble = 1;
            return 0;
        }
        // With -L, the target's status replaces the link's when it can be read, and via_link keeps
        // -R from descending through it. A broken link stays a link.
        if (S_ISLNK(e->st.st_mode) && lst.opts.follow_links) {
            struct stat target;
            if (fstatat(at_fd, at_path, &target, 0) == 0) {
                e->st = target;
                e->via_link = 1;
            }
        }
    }

    const char* shown = name;
    char target_path[4096];
    // The target is read for long format, for named arguments and for colour.
    if (S_ISLNK(e->st.st_mode) && (lst.opts.format == FORMAT_LONG || explicit_arg || lst.opts.color)) {
        e->linktarget = read_link_target(at_fd, at_path);
        struct stat target;
        int target_ok = 0;
        if (e->linktarget) {
            // An absolute target is taken as it stands. A relative one is joined to the link's
            // directory: "/pub/l" gives "/pub", and "/l" keeps "/".
            if (e->linktarget[0] == '/') {
                qv_strcpy(target_path, e->linktarget, sizeof(target_path));
            } else {
                char linkdir[4096];
                qv_strcpy(linkdir, path, sizeof(linkdir));
                char* slash = strrchr(linkdir, '/');
                if (slash)
                    *(slash == linkdir ? slash + 1 : slash) = '\0';
                else
                    linkdir[0] = '\0';
                if (strlen(linkdir) + strlen(e->linktarget) + 2 > sizeof(target_path))
                    target_path[0] = '\0';
                else
                    attach(target_path, linkdir, e->linktarget);
            }
            // stat follows the target, so target_ok is 1 only when the final object exists.
            target_ok = target_path[0] != '\0' && stat(target_path, &target) == 0;
        }
        // A named link to a directory, outside long format, is listed as that directory. Its name
        // becomes the target path, and linkname keeps the client's name for the header.
        if (explicit_arg && lst.opts.format != FORMAT_LONG && target_ok) {
            if (S_ISDIR(target.st_mode)) {
                // Listed as the directory it leads to, under the link's name.
                e->st = target;
                if (!lst.opts.dirs_as_files) {
                    e->linkname = copy_or_fail(name, "str");
                    shown = target_path;
                }
            } else {
                // Any other reachable target only records its mode, which colour and indicators
                // use.
                e->linkmode = target.st_mode;
                e->linkok = 1;
            }
        } else if (lst.opts.color && target_ok) {
            // With colour, entries inside directories also record their target's mode.
            e->linkmode = target.st_mode;
            e->linkok = 1;
        }
    }

    // DIR_ARG is a directory named by the client without -d: it is listed by its contents and
    // leaves the table. SUBDIR is one listed as a line, and it is descended into only with -R.
    if (S_ISLNK(e->st.st_mode))
        e->kind = LISTING_KIND_LINK;
    else if (S_ISDIR(e->st.st_mode))
        e->kind = explicit_arg && !lst.opts.dirs_as_files ? LISTING_KIND_DIR_ARG : LISTING_KIND_SUBDIR;
    else
        e->kind = LISTING_KIND_OTHER;

    e->blocks = entry_blocks(&e->st);
    // block_width only grows within a directory. Example: an entry of 123456 blocks raises it to
    // 6.
    if (e->blocks >= 1000000 && lst.opts.block_width < 7)
        lst.opts.block_width = 7;
    else if (e->blocks >= 100000 && lst.opts.block_width < 6)
        lst.opts.block_width = 6;
    else if (e->blocks >= 10000 && lst.opts.block_width < 5)
        lst.opts.block_width = 5;

    e->name = copy_or_fail(shown, "str");
    ++lst.nfiles;
    // Returned for the directory's "total" line. Entries left out return 0 and add nothing.
    return e->blocks;
}

static const char* last_component(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Moves the directories of the table to the head of the pending list, in
// table order; directories named by the client leave the table.
static void extract_dirs_from_files(const char* dir, int recursive)
{
    // Walking backwards while pushing at the head leaves the new directories in table order, ahead
    // of those already pending. Example: dirs a, b push b, then a, giving a, b, then the older
    // ones.
    for (int i = lst.nfiles - 1; i >= 0; --i) {
        listing_entry* e = &lst.files[i];
        if (e->kind != LISTING_KIND_SUBDIR && e->kind != LISTING_KIND_DIR_ARG)
            continue;
        if (recursive) {
            // With -R, "." and ".." are never descended into, which keeps the walk from looping.
            const char* last = last_component(e->name);
            if (strcmp(last, ".") == 0 || strcmp(last, "..") == 0)
                continue;
            // Never into a link: a loop or a link out of home would make the
            // walk endless or take it outside the user's root.
            if (e->via_link)
                continue;
        }
        pending_dir* p = static_cast<pending_dir*>(calloc(1, sizeof(pending_dir)));
        if (!p)
            my_assert_fail("thispend", __FILE__, __LINE__, __func__);
        char path[4096];
        // The name is already a full path when dir is empty or the name is absolute, as for the
        // client's argument.
        if (e->name[0] == '/' || dir[0] == '\0') {
            qv_strcpy(path, e->name, sizeof(path));
        } else if (strlen(dir) + strlen(e->name) + 2 > sizeof(path)) {
            free(p);
            lst.trouble = 1;
            continue;
        } else {
            attach(path, dir, e->name);
        }
        p->path = copy_or_fail(path, "dir");
        p->linkname = e->linkname ? copy_or_fail(e->linkname, "dir") : nullptr;
        p->next = lst.pending;
        lst.pending = p;
        // The named directory is listed by its contents, not as a line, so its strings are freed
        // and the null name marks the slot for removal. A SUBDIR entry stays in the table and is
        // listed both as a line and later by its contents.
        if (e->kind == LISTING_KIND_DIR_ARG) {
            free(e->name);
            free(e->linkname);
            free(e->linktarget);
            e->name = nullptr;
        }
    }
    // Closes the gaps left by the removed entries, keeping the order of the rest.
    int kept = 0;
    for (int i = 0; i < lst.nfiles; ++i)
        if (lst.files[i].name)
            lst.files[kept++] = lst.files[i];
    lst.nfiles = kept;
}

// Sorting. Times compare by whole seconds; sizes and times compare as
// values, never by subtraction, so files over 4 GiB sort right.

template <typename T>
static int three_way(T a, T b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

static const listing_entry* entry_at(const void* p)
{
    return static_cast<const listing_entry*>(p);
}

static int cmp_by_name(const void* a, const void* b)
{
    return strcmp(entry_at(a)->name, entry_at(b)->name);
}

static int cmp_by_name_reverse(const void* a, const void* b)
{
    return cmp_by_name(b, a);
}

// Names without a dot come first. Then names compare by the text from their last dot, then by the
// whole name. Example order: "b", "a.c", "z.c".
static int cmp_by_extension(const void* a, const void* b)
{
    const char* na = entry_at(a)->name;
    const char* nb = entry_at(b)->name;
    const char* xa = strrchr(na, '.');
    const char* xb = strrchr(nb, '.');
    if (!xa && xb)
        return -1;
    if (xa && !xb)
        return 1;
    if (xa && xb) {
        int c = strcmp(xa, xb);
        if (c != 0)
            return c;
    }
    return strcmp(na, nb);
}

static int cmp_by_extension_reverse(const void* a, const void* b)
{
    return cmp_by_extension(b, a);
}

static int cmp_by_mtime_newest(const void* a, const void* b)
{
    // b is compared with a, so larger (newer) times come first. Only whole seconds count.
    return three_way(entry_at(b)->st.st_mtim.tv_sec, entry_at(a)->st.st_mtim.tv_sec);
}

static int cmp_by_mtime_oldest(const void* a, const void* b)
{
    return cmp_by_mtime_newest(b, a);
}

static int cmp_by_ctime_newest(const void* a, const void* b)
{
    return three_way(entry_at(b)->st.st_ctim.tv_sec, entry_at(a)->st.st_ctim.tv_sec);
}

static int cmp_by_ctime_oldest(const void* a, const void* b)
{
    return cmp_by_ctime_newest(b, a);
}

static int cmp_by_atime_newest(const void* a, const void* b)
{
    return three_way(entry_at(b)->st.st_atim.tv_sec, entry_at(a)->st.st_atim.tv_sec);
}

static int cmp_by_atime_oldest(const void* a, const void* b)
{
    return cmp_by_atime_newest(b, a);
}

static int cmp_by_size_largest(const void* a, const void* b)
{
    return three_way(entry_at(b)->st.st_size, entry_at(a)->st.st_size);
}

static int cmp_by_size_smallest(const void* a, const void* b)
{
    return cmp_by_size_largest(b, a);
}

// Reverse order picks the mirrored comparator rather than reversing the result afterwards.
// LISTING_SORT_NONE returns null, and sort_listing then keeps the order readdir gave.
listing_compare listing_comparator(listing_sort sort, listing_time time, int reverse)
{
    switch (sort) {
    case LISTING_SORT_NONE:
        return nullptr;
    case LISTING_SORT_NAME:
        return reverse ? cmp_by_name_reverse : cmp_by_name;
    case LISTING_SORT_EXTENSION:
        return reverse ? cmp_by_extension_reverse : cmp_by_extension;
    case LISTING_SORT_TIME:
        if (time == LISTING_TIME_CHANGED)
            return reverse ? cmp_by_ctime_oldest : cmp_by_ctime_newest;
        if (time == LISTING_TIME_ACCESSED)
            return reverse ? cmp_by_atime_oldest : cmp_by_atime_newest;
        return reverse ? cmp_by_mtime_oldest : cmp_by_mtime_newest;
    case LISTING_SORT_SIZE:
        return reverse ? cmp_by_size_smallest : cmp_by_size_largest;
    }
    return nullptr;
}

static void sort_listing()
{
    listing_compare cmp = listing_comparator(static_cast<listing_sort>(lst.opts.sort),
                                             static_cast<listing_time>(lst.opts.time), lst.opts.reverse);
    // qsort is not stable, so entries with equal times or sizes come out in no set order. Tables
    // of 0 or 1 entries are not sorted.
    if (cmp && lst.nfiles > 1)
        qsort(lst.files, static_cast<size_t>(lst.nfiles), sizeof(listing_entry), cmp);
}

// Names and their decorations.

static int has_indicator(mode_t mode)
{
    // Must match print_type_char, so that the column widths count the indicator exactly when one
    // is printed.
    return S_ISDIR(mode) || S_ISLNK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode) ||
           (S_ISREG(mode) && (mode & (S_IXUSR | S_IXGRP | S_IXOTH)));
}

static void print_type_char(mode_t mode)
{
    if (S_ISFIFO(mode))
        out_puts("|");
    else if (S_ISDIR(mode))
        out_puts("/");
    else if (S_ISREG(mode) && (mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
        out_puts("*");
    else if (S_ISLNK(mode))
        out_puts("@");
    else if (S_ISSOCK(mode))
        out_puts("=");
}

static int color_of(mode_t mode, int linkok)
{
    // Tested in this order. A mode of 0, as linkmode is when a target could not be stat'ed, gets
    // COLOR_FILE.
    if (S_ISFIFO(mode))
        return COLOR_FIFO;
    if (S_ISCHR(mode))
        return COLOR_CHR;
    if (S_ISDIR(mode))
        return COLOR_DIR;
    if (S_ISBLK(mode))
        return COLOR_BLK;
    if (S_ISSOCK(mode))
        return COLOR_SOCK;
    if (S_ISLNK(mode))
        return linkok ? COLOR_LINK : COLOR_ORPHAN;
    if (mode & (S_IXUSR | S_IXGRP | S_IXOTH))
        return COLOR_EXEC;
    return COLOR_FILE;
}

static void print_name_with_quoting(const char* name, mode_t mode, int linkok)
{
    // With colour, each name is wrapped in its colour sequence and then reset, so colour never
    // runs into the next field.
    if (lst.opts.color)
        out_color(color_of(mode, linkok));
    out_puts(strip_homedir(name));
    if (lst.opts.color) {
        if (ls_colors[COLOR_END])
            out_puts(ls_colors[COLOR_END]);
        else
            out_color(COLOR_NORMAL);
    }
}

static void print_name_and_blocks(const listing_entry* e)
{
    // Used by the one-name-per-line and column formats; long format writes its own block column.
    if (lst.opts.blocks)
        out_printf("%*llu ", lst.opts.block_width, e->blocks);
    print_name_with_quoting(e->name, e->st.st_mode, e->linkok);
    if (lst.opts.indicators)
        print_type_char(e->st.st_mode);
}

static size_t listing_name_width(const listing_entry* e)
{
    // The printed width without colour sequences, which take no screen columns. print_listing
    // relies on it to pad columns.
    size_t width = strlen(strip_homedir(e->name));
    if (lst.opts.blocks)
        width += static_cast<size_t>(lst.opts.block_width) + 1;
    if (lst.opts.indicators && has_indicator(e->st.st_mode))
        ++width;
    return width;
}

// Owner and group names.

static const char* user_name_of(unsigned uid)
{
    // Ids above 65535 show no name, because get_pw_uid takes a 16-bit id.
    if (uid > UINT16_MAX)
        return nullptr;
    pw_entry* p = get_pw_uid(static_cast<uint16_t>(uid));
    return p ? p->pw_name : nullptr;
}

static const char* group_name_of(unsigned gid)
{
    gr_entry* g = getgroupid(gid);
    return g ? g->gr_name : nullptr;
}

static const char* cached_name(id_name* cache, int* used, unsigned id, const char* (*lookup)(unsigned))
{
    // Searched linearly. A hit returns the cached answer, including a cached miss as null.
    for (int i = 0; i < *used; ++i)
        if (cache[i].id == id)
            return cache[i].found ? cache[i].name : nullptr;
    const char* name = lookup(id);
    // Full: the slots are reused in turn, the cache stays correct.
    id_name* slot = &cache[*used < NAME_CACHE ? (*used)++ : static_cast<int>(id % NAME_CACHE)];
    slot->id = id;
    slot->found = name != nullptr;
    bounded_copy(slot->name, name ? name : "", sizeof(slot->name));
    return name ? slot->name : nullptr;
}

// Summed directory sizes.

static unsigned long long count_dir_size(const char* name, const char* dir)
{
    char path[4096];
    // Sums the sizes of the regular files directly in the directory, without descending. lstat
    // means links count neither themselves nor their targets. An unopenable directory gives 0.
    if (name[0] == '/' || dir[0] == '\0')
        bounded_copy(path, name, sizeof(path));
    else if (strlen(dir) + strlen(name) + 2 > sizeof(path))
        return 0;
    else
        attach(path, dir, name);
    DIR* d = opendir(path);
    if (!d)
        return 0;
    unsigned long long sum = 0;
    while (struct dirent* de = readdir(d)) {
        char entry[4096];
        if (strlen(path) + strlen(de->d_name) + 2 > sizeof(entry))
            continue;
        attach(entry, path, de->d_name);
        struct stat st;
        if (lstat(entry, &st) == 0 && S_ISREG(st.st_mode))
            sum += static_cast<unsigned long long>(st.st_size);
    }
    closedir(d);
    // use_dir_size above 1 scales the sum by 1024 per step: 2 gives KiB and 3 gives MiB. Example:
    // 1500 bytes at 2 gives 1500 >> 10 = 1. A nonzero sum below one unit still shows as 1.
    if (sum == 0 || use_dir_size <= 1)
        return sum;
    unsigned shift = 10u * static_cast<unsigned>(use_dir_size - 1);
    unsigned long long units = sum >> shift;
    return units == 0 ? 1 : units;
}

// 1 when the path begins with one of the arguments of the first entry of
// the keyword, from the argument `first` on.
static int path_in_first_entry(const char* keyword, int first, const char* path)
{
    // Only the first entry of the keyword is read. An entry with fewer than `first` arguments
    // matches nothing.
    config_entry* cursor = nullptr;
    config_entry* e = getaclentry(keyword, &cursor);
    if (!e)
        return 0;
    for (int i = 0; i < first; ++i)
        if (!e->args[i])
            return 0;
    // A plain prefix comparison, so an argument "/pub" also matches "/public".
    for (int i = first; e->args[i]; ++i)
        if (strncmp(path, e->args[i], strlen(e->args[i])) == 0)
            return 1;
    return 0;
}

static int path_in_use_dir_size(const char* path)
{
    return path_in_first_entry("use_dir_size", 1, path);
}

static int path_in_hide_user_or_group(const char* path)
{
    return path_in_first_entry("hide_user_or_group", 2, path);
}

// The long format.

static time_t chosen_time(const struct stat* st)
{
    // A time value outside the three known ones ends through my_assert_fail.
    switch (lst.opts.time) {
    case LISTING_TIME_MODIFIED: return st->st_mtim.tv_sec;
    case LISTING_TIME_CHANGED: return st->st_ctim.tv_sec;
    case LISTING_TIME_ACCESSED: return st->st_atim.tv_sec;
    }
    my_assert_fail("0", "ls", __LINE__, "print_long_format");
}

// The columns before the name. The frequent ones are written by hand: a
// printf call per column cost as much as the rest of the line.
struct long_columns {
    // Holds the columns before the name, at most 511 bytes. column_text and column_blanks silently
    // clip at that limit.
    char text[512];
    size_t n;
};

static void column_text(long_columns* c, const char* text, size_t len)
{
    size_t room = sizeof(c->text) - 1 - c->n;
    if (len > room)
        len = room;
    memcpy(c->text + c->n, text, len);
    c->n += len;
}

static void column_blanks(long_columns* c, size_t count)
{
    size_t room = sizeof(c->text) - 1 - c->n;
    if (count > room)
        count = room;
    memset(c->text + c->n, ' ', count);
    c->n += count;
}

// As "%*llu" or, with left, "%-*llu".
static void column_number(long_columns* c, unsigned long long value, size_t width, int left)
{
    char digits[24];
    size_t first = sizeof(digits);
    // Digits are built from the right end, so 0 still gives "0". Example: 42 at width 3 gives "
    // 42", or "42 " with left.
    do {
        digits[--first] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    size_t len = sizeof(digits) - first;
    if (!left && len < width)
        column_blanks(c, width - len);
    column_text(c, digits + first, len);
    if (left && len < width)
        column_blanks(c, width - len);
}

// As "%-8.8s".
static void column_name(long_columns* c, const char* name)
{
    // Names longer than 8 bytes are cut and shorter ones padded: "ftp" gives "ftp     ".
    size_t len = strnlen(name, 8);
    column_text(c, name, len);
    column_blanks(c, 8 - len);
}

static void print_long_format(const listing_entry* e, const char* dir)
{
    long_columns columns;
    columns.n = 0;
    // A snprintf that does not fit advances only to the last free byte, keeping n within the
    // buffer.
    auto add = [&columns](const char* fmt, auto... args) {
        size_t room = sizeof(columns.text) - columns.n;
        int w = snprintf(columns.text + columns.n, room, fmt, args...);
        if (w > 0)
            columns.n += static_cast<size_t>(w) < room ? static_cast<size_t>(w) : room - 1;
    };

    if (lst.opts.blocks)
        add("%*llu ", lst.opts.block_width, e->blocks);

    char modebuf[11];
    filemodestring(&e->st, modebuf);
    // With colour and file_dl_count, a regular file shows "Dl:" and the last two digits of its
    // group id in place of the link count. Example: gid 1207 shows "Dl:7".
    if (S_ISREG(e->st.st_mode) && lst.opts.color && file_dl_count) {
        add("%s Dl:%-u ", modebuf, static_cast<unsigned>(e->st.st_gid % 100));
    } else {
        column_text(&columns, modebuf, 10);
        column_blanks(&columns, 1);
        column_number(&columns, e->st.st_nlink, 3, 0);
        column_blanks(&columns, 1);
    }

    unsigned uid = e->st.st_uid;
    // In a directory under a hide_user_or_group path, a nonnegative hide_user replaces every
    // owner.
    if (hide_user >= 0 && lst.owners_hidden)
        uid = static_cast<unsigned>(hide_user);
    const char* uname = lst.opts.numeric ? nullptr : cached_name(lst.user_cache, &lst.user_cached, uid, user_name_of);
    if (uname) {
        column_name(&columns, uname);
    } else if (lst.opts.numeric) {
        column_number(&columns, uid, 8, 1);
    } else {
        // An owner without a name shows his id in the name's field: the
        // blank after it keeps the group a column of its own for parsers.
        char id[16];
        snprintf(id, sizeof(id), "%u", uid);
        column_name(&columns, id);
    }
    column_blanks(&columns, 1);

    if (!lst.opts.no_group) {
        // The download counter lives in the last two digits of the group id
        // where the site keeps it; the group shown is then the hundred.
        unsigned gid = file_dl_count ? e->st.st_gid / 100 * 100 : e->st.st_gid;
        // With file_dl_count the group shown drops the last two digits: gid 1207 shows group 1200.
        // A nonnegative hide_group then overrides it in hidden directories.
        if (hide_group >= 0 && lst.owners_hidden)
            gid = static_cast<unsigned>(hide_group);
        const char* gname = lst.opts.numeric ? nullptr : cached_name(lst.group_cache, &lst.group_cached, gid, group_name_of);
        if (gname)
            column_name(&columns, gname);
        else
            column_number(&columns, gid, 8, 1);
        column_blanks(&columns, 1);
    }

    // Device files show major and minor numbers where other files show a size.
    if (S_ISCHR(e->st.st_mode) || S_ISBLK(e->st.st_mode)) {
        add("%3u, %3u ", major(e->st.st_rdev), minor(e->st.st_rdev));
    } else {
        unsigned long long size = static_cast<unsigned long long>(e->st.st_size);
        // A directory's size is summed only when use_dir_size is set and the listed directory
        // matched a use_dir_size path.
        if (S_ISDIR(e->st.st_mode) && use_dir_size && lst.sizes_summed)
            size = count_dir_size(e->name, dir);
        column_number(&columns, size, 8, 0);
        column_blanks(&columns, 1);
    }

    time_t when = chosen_time(&e->st);
    struct tm tm;
    char date[64];
    // The time of day is shown for times within the last six months and at most an hour ahead;
    // other times show the year. Example: a file from 200 days ago shows "%b %e  %Y".
    const char* fmt = when > lst.now - SIX_MONTHS && when <= lst.now + ONE_HOUR ? "%b %e %H:%M"
                                                                                    : "%b %e  %Y";
    size_t date_len = localtime_r(&when, &tm) ? strftime(date, sizeof(date), fmt, &tm) : 0;
    if (date_len == 0)
        column_text(&columns, "?", 1);
    else
        column_text(&columns, date, date_len);
    column_blanks(&columns, 1);

    // Only these columns are added to the byte count here; the name and link text are written
    // after it.
    count_bytes(columns.n);
    out_text(columns.text, columns.n);
    print_name_with_quoting(e->name, e->st.st_mode, e->linkok);
    if (S_ISLNK(e->st.st_mode) && e->linktarget) {
        out_puts(" -> ");
        // The target is coloured by its own mode. linkmode is 0 when the target could not be
        // stat'ed, which gives the plain file colour and no indicator.
        print_name_with_quoting(e->linktarget, e->linkmode, e->linkok - 1);
        if (lst.opts.indicators)
            print_type_char(e->linkmode);
    } else if (lst.opts.indicators) {
        print_type_char(e->st.st_mode);
    }
}

static void print_listing(const char* dir)
{
    // Every format ends each line with "\r\n".
    if (lst.opts.format == FORMAT_ONE) {
        for (int i = 0; i < lst.nfiles; ++i) {
            print_name_and_blocks(&lst.files[i]);
            out_puts("\r\n");
        }
        return;
    }
    if (lst.opts.format == FORMAT_LONG) {
        for (int i = 0; i < lst.nfiles; ++i) {
            print_long_format(&lst.files[i], dir);
            out_puts("\r\n");
        }
        return;
    }

    size_t widest = 0;
    for (int i = 0; i < lst.nfiles; ++i) {
        size_t w = listing_name_width(&lst.files[i]);
        if (w > widest)
            widest = w;
    }
    // Columns run down, then across, each as wide as the widest name plus 2. Example: 10 names,
    // the widest 14, give a column of 16, 80 / 16 = 5 columns and 2 rows; row 0 holds entries 0,
    // 2, 4, 6 and 8.
    size_t column = widest + 2;
    int cols = static_cast<int>(static_cast<size_t>(lst.opts.line_length) / column);
    if (cols < 1)
        cols = 1;
    int rows = (lst.nfiles + cols - 1) / cols;
    for (int r = 0; r < rows; ++r) {
        size_t pos = 0;
        for (int i = r; i < lst.nfiles; i += rows) {
            print_name_and_blocks(&lst.files[i]);
            // The last entry of a row gets no padding after it.
            if (i + rows >= lst.nfiles)
                break;
            size_t from = pos + listing_name_width(&lst.files[i]);
            size_t to = pos + column;
            // Pads with tabs to each tab stop not past the column's end, then with blanks. Colour
            // sets tabsize to 0, so only blanks are used.
            while (lst.opts.tabsize > 0) {
                size_t tab = (from / static_cast<size_t>(lst.opts.tabsize) + 1) * static_cast<size_t>(lst.opts.tabsize);
                if (tab > to)
                    break;
                out_puts("\t");
                from = tab;
            }
            for (; from < to; ++from)
                out_puts(" ");
            pos = to;
        }
        out_puts("\r\n");
    }
}

static void list_pending(int files_printed)
{
    int first = 1;
    // Pops the head each time. Subdirectories found by -R are pushed at the head, so the walk goes
    // depth first.
    while (lst.pending) {
        pending_dir* dir = lst.pending;
        // After an ABOR the remaining directories are freed without being opened.
        if (lst.out_conn == &data_conn && xfer.aborted) {
            lst.pending = dir->next;
            free(dir->path);
            free(dir->linkname);
            free(dir);
            continue;
        }
        lst.pending = dir->next;
        // A header is shown unless this is the only directory and no files were printed before it.
        // A plain "LIST /pub" therefore has no header.
        int header = !first || lst.pending || files_printed;
        first = 0;

        DIR* d = opendir(dir->path);
        if (!d) {
            lst.trouble = 1;
        } else {
            clear_files();
            unsigned long long total = 0;
            while (struct dirent* de = readdir(d)) {
                const char* name = de->d_name;
                int dots = strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
                if (dots ? !lst.opts.show_dots : name[0] == '.' && !lst.opts.show_hidden)
                    continue;
                // dirfd lets add_listing_entry stat each entry relative to the open directory.
                total += add_listing_entry(name, 0, dir->path, dirfd(d));
            }
            if (closedir(d) != 0)
                lst.trouble = 1;
            sort_listing();
            // Extraction runs after sorting, so subdirectories are listed in the directory's sort
            // order.
            if (lst.opts.recursive)
                extract_dirs_from_files(dir->path, 1);

            // A directory reached through a named link is shown and matched under the client's
            // name.
            const char* shown = dir->linkname ? dir->linkname : dir->path;
            if (header) {
                out_printf("%s:\r\n", strip_homedir(shown));
                count_bytes(strlen(strip_homedir(shown)) + 3);
            }
            // The total is the sum of the block counts of the entries added, with filtered entries
            // counting 0.
            if (lst.opts.format == FORMAT_LONG || lst.opts.blocks)
                out_printf("total %llu\r\n", total);
            if (lst.nfiles > 0) {
                // Hidden owners and summed sizes are decided per directory, by its shown name.
                lst.owners_hidden = (hide_user >= 0 || hide_group >= 0) && path_in_hide_user_or_group(shown);
                lst.sizes_summed = use_dir_size && path_in_use_dir_size(shown);
                print_listing(dir->path);
            }
            if (lst.pending)
                out_puts("\r\n");
        }
        free(dir->path);
        free(dir->linkname);
        free(dir);
    }
}

int ls(connection* conn, const char* arg, int names_only)
{
    // reset_listing must come first: it zeroes the whole record, including what the following
    // calls set.
    reset_listing();
    reset_options(names_only);
    lst.now = time(nullptr);
    listing_output_start(conn);
    gather_path_filters(&lst.filters);
    lst.out_blank_lines = conn == &ctrl_conn;
    lst.out_at_line_start = 1;

    // The `switches` text, when it begins with '-', is applied before the client's letters, so the
    // client's letters win.
    if (switches[0] == '-')
        parse_ls_switches(switches);
    const char* path = arg;
    // "-la" lists "." and "-la /pub" lists "/pub". An argument not starting with '-' is taken
    // whole as the path, blanks included.
    if (arg[0] == '-') {
        path = parse_ls_switches(arg);
        if (!path || !*path)
            path = ".";
    }
    settle_needs_status();

    // With colour, tab padding is turned off so columns use blanks, and output opens with the
    // normal colour.
    if (lst.opts.color) {
        lst.opts.tabsize = 0;
        out_color(COLOR_NORMAL);
    }

    path_buf real;
    // The single argument is added with an empty dir, so its resolved path is its name.
    if (restrict_home(path, real))
        add_listing_entry(real, 1, "", -1);
    else
        lst.trouble = 1;      // as for a path the system refused

    int files_printed = 0;
    if (lst.nfiles > 0) {
        sort_listing();
        // Unless -d is given, a named directory moves to the pending list, while a named file
        // stays in the table and is printed here.
        if (!lst.opts.dirs_as_files)
            extract_dirs_from_files("", 0);
        if (lst.nfiles > 0) {
            // Entries named by the client never get hidden owners or summed sizes.
            lst.owners_hidden = lst.sizes_summed = 0;
            print_listing("");
            files_printed = 1;
            if (lst.pending)
                out_puts("\r\n");
        }
    }
    list_pending(files_printed);

    // The bare "\033[" and "m" pair resets the colour at the end of the listing.
    if (lst.opts.color) {
        out_puts(ls_colors[COLOR_LEFT]);
        out_puts(ls_colors[COLOR_RIGHT]);
    }
    // The last staged text goes out before the entries and pending list are freed. The table keeps
    // its room for the next listing.
    listing_output_hand_over();
    empty_listing();
    return lst.trouble;
}
