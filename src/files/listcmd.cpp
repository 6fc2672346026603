// LIST, NLST and STAT of a path.
#include "files/listcmd.h"

#include "base/conn.h"
#include "base/reply.h"
#include "base/state.h"
#include "files/listing.h"

#include "base/config.h"
#include "base/ending.h"
#include "base/paths.h"
#include "base/patterns.h"
#include "base/strutil.h"
#include "core/online.h"
#include "core/state.h"
#include "files/dataconn.h"
#include "files/privpath.h"
#include "files/pump.h"
#include "files/state.h"
#include "files/transfer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The words of a listing: the client's argument, or what its wildcards
// matched inside the user's home with private paths left out.
namespace {

struct word_list {
    std::vector<std::string> words;
    bool globbed = false;
};

// 1 when a name may be shown: its directory, resolved as CWD would find it
// (links followed by the kernel), lies in the user's home, neither that
// place nor the name is private or hidden, and a name that resolves further
// (a link, "..") still lands in the home on a path the user may see.
bool word_visible(const char* word)
{
    char dir[4096];
    bounded_copy(dir, word, sizeof(dir));
    char* slash = strrchr(dir, '/');
    const char* name = slash ? word + (slash - dir) + 1 : word;
    if (!slash)
        qv_strcpy(dir, ".", sizeof(dir));
    else if (slash == dir)
        dir[1] = '\0';
    else
        *slash = '\0';
    char real_dir[PATH_MAX];
    if (!realpath(dir, real_dir))
        return false;
    char full[PATH_MAX + 4096 + 2];
    snprintf(full, sizeof(full), "%s/%s", strcmp(real_dir, "/") == 0 ? "" : real_dir, name);
    if (!path_in_home(full) || !check_gpath(full) || !check_lfile(name, real_dir))
        return false;
    char real[PATH_MAX];
    if (realpath(word, real) && (!path_in_home(real) || !check_gpath(real)))
        return false;
    return true;
}

// 0 with the words; 1 after the refusal was answered.
int expand_words(const char* arg, word_list* out)
{
    if (!strpbrk(arg, "~{[*?")) {
        out->words.emplace_back(arg);
        return 0;
    }
    // An absolute pattern is the user's view: "/" is home. The expansion
    // runs on the real paths and its words are given back in the user's view.
    std::string pattern = arg;
    size_t home_len = strlen(home);
    bool absolute = arg[0] == '/';
    if (absolute && strcmp(home, "/") != 0)
        pattern = std::string(home) + arg;
    globerr = nullptr;
    char** v = ftpglob(pattern.c_str());
    if (globerr) {
        if (v) {
            blkfree(v);
            free(v);
        }
        reply(550, "%s", globerr);
        return 1;
    }
    out->globbed = true;
    for (char** w = v; w && *w; ++w) {
        std::string word = *w;
        if (!word_visible(word.c_str()))
            continue;
        if (absolute && strcmp(home, "/") != 0) {
            if (word.compare(0, home_len, home) != 0 || (word.size() > home_len && word[home_len] != '/'))
                continue;
            word = word.size() > home_len ? std::string(*w + home_len) : std::string("/");
        }
        out->words.push_back(std::move(word));
    }
    if (v) {
        blkfree(v);
        free(v);
    }
    if (out->words.empty()) {
        reply(550, "%s: %s.", arg, strerror(ENOENT));
        return 1;
    }
    return 0;
}

// The listing is written line by line; between lines an ABOR, STAT or NOOP
// waiting on the control connection is served.
int open_listing(const char* name)
{
    xfer.transflag = TRANSFLAG_LIST;
    if (dataconn(name, currentdir, -1, DATA_CONN_DIRECTION_LIST) < 0) {
        xfer.transflag = TRANSFLAG_EMPTY;
        return 0;
    }
    listing_output_start(&data_conn);
    return 1;
}

void close_listing(bool opened)
{
    if (opened)
        qv_close_data();
    xfer.transflag = TRANSFLAG_EMPTY;
}

// Ends a listing that was sent: the final 226 with the statistics line, or,
// after an ABOR (already answered), nothing more than the idle alarm again.
void finish_listing(const std::vector<std::string>& notes, statline_fn statline)
{
    if (xfer.aborted) {
        alarm(static_cast<unsigned>(idle_timeout));
        return;
    }
    listing_output_hand_over();
    online_set_bytes(static_cast<uint64_t>(xfer.byte_count));
    for (const std::string& n : notes)
        lreply(226, "%s", n.c_str());
    show_stats(0, statline);
}

// "word: error text." for the final reply.
std::string failure_note(const std::string& word, int err)
{
    char text[4096 + 256];
    snprintf(text, sizeof(text), "%s: %s.", word.c_str(), strerror(err));
    return text;
}

// 1 when the user may see the resolved path: not private, not hidden in its
// directory.
bool path_visible(const char* path)
{
    const char* slash = strrchr(path, '/');
    if (!slash)
        return check_gpath(path) != 0;
    char dir[4096];
    size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
    memcpy(dir, path, n);
    dir[n] = '\0';
    return check_gpath(path) && check_lfile(slash + 1, dir);
}

void nlst_line(const char* text, size_t len)
{
    listing_output(text, len);
    listing_output(xfer.type == TYPE_A ? "\r\n" : "\n", xfer.type == TYPE_A ? 2 : 1);
    xfer.byte_count += static_cast<long long>(len) + 1;
    listing_poll();
}

// The names in a directory NLST was given, as lines "word/name" (the name
// alone for "."). The data connection is opened for the first name only: a
// directory with nothing to show is answered without one. 0 when listed;
// the errno when the directory cannot be read; -1 when the data connection
// failed (answered).
int nlst_directory(const std::string& word, const char* path, bool globbed, bool* opened, bool* sent)
{
    DIR* d = opendir(path);
    if (!d)
        return errno;
    path_filters filters;
    gather_path_filters(&filters);
    size_t path_len = strlen(path);
    char full[4096];
    memcpy(full, path, path_len);
    full[path_len] = '/';
    while (struct dirent* de = readdir(d)) {
        if (xfer.aborted)
            break;
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
            continue;
        size_t len = strlen(de->d_name);
        if (path_len + 1 + len >= sizeof(full))
            continue;
        memcpy(full + path_len + 1, de->d_name, len + 1);
        if (!check_gpath_in(&filters, full) || !check_lfile_in(&filters, de->d_name, path))
            continue;
        if (globbed) {
            struct stat es;
            if (stat(full, &es) != 0 || !S_ISREG(es.st_mode))
                continue;
        }
        char line[sizeof(full) * 2];
        size_t line_len;
        if (word == ".") {
            memcpy(line, de->d_name, len);
            line_len = len;
        } else {
            if (word.size() + 1 + len >= sizeof(line))
                continue;
            memcpy(line, word.data(), word.size());
            line[word.size()] = '/';
            memcpy(line + word.size() + 1, de->d_name, len);
            line_len = word.size() + 1 + len;
        }
        if (!*opened && !(*opened = open_listing("file listing"))) {
            closedir(d);
            return -1;
        }
        nlst_line(line, line_len);
        *sent = true;
    }
    closedir(d);
    return 0;
}

} // namespace

void listing_poll()
{
    // A poll of the control connection costs more than a line; one in 1024
    // lines still answers within milliseconds.
    static unsigned lines = 0;
    if (xfer.transflag != TRANSFLAG_EMPTY && ++lines % 1024 == 0)
        check_for_cmd();
}

void list(const char* arg, int names_only, statline_fn statline)
{
    if (maxstars != 0 && std::count(arg, arg + strlen(arg), '*') > maxstars) {
        stringreply(550, str::too_many_wildcards, 0);
        return;
    }
    if (data_conn_status != DATA_CONN_STATUS_EMPTY && data_conn_status != DATA_CONN_STATUS_PASV_LISTENING)
        my_assert_fail("data_conn_status == DATA_CONN_STATUS_EMPTY || data_conn_status == DATA_CONN_STATUS_PASV_LISTENING",
                       "list", __LINE__, "list");
    word_list wl;
    if (expand_words(arg, &wl) != 0)
        return;
    if (xfer.transflag != TRANSFLAG_EMPTY)
        my_assert_fail("transflag == TRANSFLAG_EMPTY", "list", __LINE__, "list");

    if (!names_only) {
        if (!open_listing("directory listing"))
            return;
        for (const std::string& w : wl.words) {
            (void) ls(&data_conn, w.c_str(), 0);   // what could not be read is left out
            if (xfer.aborted)
                break;
        }
        finish_listing({}, statline);
        close_listing(true);
        return;
    }

    // NLST walks the words itself. Words that fail are reported inside the one
    // final reply, so the client sees a single answer however many fail.
    bool opened = false, sent = false;
    std::vector<std::string> notes;
    for (size_t i = 0; i < wl.words.size() && !xfer.aborted; ++i) {
        const std::string& word = wl.words[i];
        if (word[0] == '-') {
            if (i + 1 == wl.words.size() && !sent) {
                if (!opened && !(opened = open_listing("file listing")))
                    return;
                (void) ls(&data_conn, word.c_str(), 1);
                finish_listing(notes, statline);
            } else {
                for (const std::string& n : notes)
                    lreply(550, "%s", n.c_str());
                reply(550, "%s: %s.", word.c_str(), strerror(EINVAL));
            }
            close_listing(opened);
            return;
        }
        path_buf path;
        if (!restrict_home(word.c_str(), path)) {
            notes.push_back(failure_note(word, errno));
            continue;
        }
        struct stat st;
        // A private or hidden name answers as one that does not exist.
        if (!path_visible(path)) {
            notes.push_back(failure_note(word, ENOENT));
            continue;
        }
        if (stat(path, &st) != 0) {
            notes.push_back(failure_note(word, errno));
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            if (!opened && !(opened = open_listing("file listing")))
                return;
            nlst_line(word.c_str(), word.size());
            sent = true;
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            continue;
        int listed = nlst_directory(word, path, wl.globbed, &opened, &sent);
        if (listed < 0)
            return;
        if (listed > 0)
            notes.push_back(failure_note(word, listed));
    }
    if (xfer.aborted) {
        alarm(static_cast<unsigned>(idle_timeout));
    } else if (sent) {
        finish_listing(notes, statline);
    } else {
        for (const std::string& n : notes)
            lreply(550, "%s", n.c_str());
        stringreply(550, str::no_files_found, 0);
    }
    close_listing(opened);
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
