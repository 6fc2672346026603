// The ident@host masks of user files: the matchers of connection time and
// login, mask files, the "secure_ip" policy and the masks shown by cookies.
// Masks come from user files and mask files, so a malformed one is skipped
// with an error-log line; it never ends the connection.
#include "accounts/ipmask.h"

#include "accounts/acl.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/addr.h"
#include "base/config.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/patterns.h"
#include "base/privsec.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/unique_fd.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unistd.h>

constexpr size_t HOST_MASK_MAX = 166;        // host part of a mask, normalised
constexpr size_t MASK_LINE_MAX = 260;        // a line of a mask file
constexpr size_t CLIENT_HOST_MAX = 253;      // a client's host name

// A mask split and brought to its matching form.
struct prepared_mask {
    char ident[IDENT_PATTERN_MAX + 1];
    char host[HOST_MASK_MAX + 1];            // lower case; IPv6 in full form
    int width;                               // 128 for a host part with ":", else 32
};

// Splits the mask at its last "@" (none: ident "*"); a host part ending in
// "." or ":" stands for everything below it. 0, or -1 when the mask is
// malformed (logged with whose it is).
// prepare_mask's work; what is wrong with the mask, or null.
static const char* prepare_mask_quietly(const char* mask, prepared_mask* out)
{
    const char* at = strrchr(mask, '@');
    const char* host = at ? at + 1 : mask;
    const char* why = nullptr;
    size_t ident_len = at ? static_cast<size_t>(at - mask) : 0;
    size_t host_len = strlen(host);
    if (ident_len > IDENT_PATTERN_MAX)
        why = "ident longer than 87 characters";
    else if (host_len == 0)
        why = "no host";
    else if (host_len > HOST_MASK_MAX)
        why = "host longer than 166 characters";
    if (!why) {
        if (at) {
            memcpy(out->ident, mask, ident_len);
            out->ident[ident_len] = '\0';
        } else {
            bounded_copy(out->ident, "*", sizeof(out->ident));
        }
        char raw[HOST_MASK_MAX + 2];
        memcpy(raw, host, host_len + 1);
        if (host[host_len - 1] == '.' || host[host_len - 1] == ':')
            bounded_append(raw, "*", sizeof(raw));
        if (strchr(raw, ':')) {
            // The full form can be longer than the text: "*@" when it does not
            // fit, which matches no client.
            normalize_addr(raw, out->host, sizeof(out->host));
            out->width = 128;
        } else {
            if (strlen(raw) > HOST_MASK_MAX) {
                why = "host longer than 166 characters";
            } else {
                size_t i = 0;
                for (; raw[i]; ++i)
                    out->host[i] = static_cast<char>(tolower(static_cast<unsigned char>(raw[i])));
                out->host[i] = '\0';
            }
            out->width = 32;
        }
    }
    return why;
}

static int prepare_mask(const char* mask, const char* owner, prepared_mask* out)
{
    const char* why = prepare_mask_quietly(mask, out);
    if (why) {
        char shown[LOG_TEXT_SIZE];
        errorlog("Mask '%s' of %s skipped: %s.", escape_for_log(shown, sizeof(shown), mask), owner, why);
        return -1;
    }
    return 0;
}

static int address_matches(const prepared_mask& m, const char* addr)
{
    return matchcidr(addr, m.host, m.width) || glob_pattern_match(addr, m.host);
}

// The lines of a mask file: 1 at the first allow line that matches, -1 at the
// first deny ("!") line, 0 when none matches or the file cannot be read.
static int check_mask_file(const char* path, const char* addr, const char* ident)
{
    // Only a regular file: a FIFO or a device named here would hold or feed
    // every connection.
    unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0)
        return 0;
    struct stat st;
    if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    FILE* f = fdopen(fd.fd, "r");
    if (!f)
        return 0;
    fd.release();   // the stream owns it now
    char owner[sizeof(ug.name) + 16];
    qv_sprintf(owner, sizeof(owner), "%s's mask file", ug.name);
    int result = 0;
    char line[MASK_LINE_MAX + 2];            // the line, its LF and the terminator
    while (result == 0 && fgets(line, sizeof(line), f)) {
        size_t len = strlen(line);
        if (len > 0 && line[len - 1] == '\n') {
            line[--len] = '\0';
        } else if (!feof(f)) {
            int c;
            while ((c = getc(f)) != EOF && c != '\n') {
            }
            line[40] = '\0';
            char shown[LOG_TEXT_SIZE];
            errorlog("Mask '%s...' of %s skipped: line longer than 260 characters.",
                     escape_for_log(shown, sizeof(shown), line), owner);
            continue;
        }
        int comment = 0;
        if (char* hash = strchr(line, '#')) {
            *hash = '\0';
            comment = 1;
        }
        len = strlen(line);
        while (len > 0 && (line[len - 1] == ' ' || line[len - 1] == '\t'))
            line[--len] = '\0';
        if (len == 0) {
            if (!comment)
                errorlog("Empty line of %s skipped.", owner);
            continue;
        }
        int verdict = 1;
        const char* mask = line;
        if (line[0] == '!') {
            verdict = -1;
            ++mask;
        }
        prepared_mask m;
        if (prepare_mask(mask, owner, &m) != 0)
            continue;
        if (match_ident(ident, m.ident) && address_matches(m, addr))
            result = verdict;
    }
    fclose(f);
    return result;
}

int check_user_ip_list(const char* host, const char* addr, const char* ident)
{
    const user_ip* ip = ug.ip_list;
    if (!ip)
        return 0;
    if (ip->text[0] == '!' && ip->text[1]) {
        int r = check_mask_file(ip->text + 1, addr, ident);
        if (r != 0)
            return r;
        ip = ip->next;                       // as a mask it matches nothing
    }

    // A name beyond what DNS allows can only come from a bouncer's line.
    int host_usable = strlen(host) <= CLIENT_HOST_MAX;
    char host_ci[CLIENT_HOST_MAX + 1] = "";
    if (host_usable) {
        size_t i = 0;
        for (; host[i]; ++i)
            host_ci[i] = static_cast<char>(tolower(static_cast<unsigned char>(host[i])));
        host_ci[i] = '\0';
    }
    char owner[sizeof(ug.name) + 8];
    qv_sprintf(owner, sizeof(owner), "user %s", ug.name);
    for (; ip; ip = ip->next) {
        prepared_mask m;
        if (prepare_mask(ip->text, owner, &m) != 0)
            continue;
        if (!match_ident(ident, m.ident))
            continue;
        if (ip->kind == USER_IP_HOST) {
            if (host_usable && match_ident(host_ci, m.host))
                return 1;
        } else if (address_matches(m, addr)) {
            return 1;
        }
    }
    return 0;
}

// --- The index of masks ---
//
// Every connection asks whether some user file admits the client, before any
// login; reading the user files one by one for that costs a big site dearly.
// "<datapath>/users.masks" holds what the last walk over the user files
// found: for each file a line "name TAB S TAB stamp" (its inode, size and
// change time) and a line "name TAB kind TAB mask" a mask, all under a first
// line "TAB T TAB start TAB hash" (when that walk began, and a hash of the
// rest). An admission is always that of the user file as it stands now: the
// index only names whom to ask first. A refusal comes from a walk that looks
// at every user file: one whose stamp is the index's, and which had settled
// before the walk that wrote it, is judged by the masks the index holds for
// it; any other is read. So a hand edit, a writer or a kill that left the
// index behind makes a connection slower, never answered otherwise, and a
// client no user admits costs a stat of each user file, not a read.

// Seconds before a walk's start that a file must have been changed last for
// its stamp to vouch for its masks: a change within the same tick of the
// file-system clock as the one the walk saw leaves the stamp as it was.
constexpr time_t SETTLED_BEFORE_WALK = 2;

static void mask_index_path(char* out, size_t size)
{
    qv_sprintf(out, size, "%s/users.masks", datapath);
}

// The client as the matchers take it.
struct client_id {
    const char* addr;
    const char* ident;
    int host_usable;
    char host_ci[CLIENT_HOST_MAX + 1];
};

static void client_of(const char* host, const char* addr, const char* ident, client_id* c)
{
    c->addr = addr;
    c->ident = ident;
    // A name beyond what DNS allows can only come from a bouncer's line.
    c->host_usable = strlen(host) <= CLIENT_HOST_MAX;
    c->host_ci[0] = '\0';
    if (c->host_usable) {
        size_t i = 0;
        for (; host[i]; ++i)
            c->host_ci[i] = static_cast<char>(tolower(static_cast<unsigned char>(host[i])));
        c->host_ci[i] = '\0';
    }
}

// 1 when the mask of a user file may admit the client: a mask file (read
// only when the user is asked), or a mask that matches as check_user_ip_list
// would match it.
static int mask_may_admit(const char* mask, user_ip_kind kind, const client_id& c)
{
    if (mask[0] == '!')
        return 1;
    prepared_mask m;
    if (prepare_mask_quietly(mask, &m) || !match_ident(c.ident, m.ident))
        return 0;
    if (kind == USER_IP_HOST)
        return c.host_usable && match_ident(c.host_ci, m.host);
    return address_matches(m, c.addr);
}

// Asks the users the index names for the client, in its order, each once
// in a row, until one admits it: 1 then, else 0.
template <typename Ask>
static int ask_indexed(const char* text, size_t len, const client_id& c, Ask ask)
{
    std::string last;
    const char* end = text + len;
    for (const char* line = text; line < end;) {
        auto* nl = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        const char* line_end = nl ? nl : end;
        auto* tab1 = static_cast<const char*>(memchr(line, '\t', static_cast<size_t>(line_end - line)));
        auto* tab2 = tab1 ? static_cast<const char*>(memchr(tab1 + 1, '\t', static_cast<size_t>(line_end - tab1 - 1)))
                          : nullptr;
        char mask[sizeof(user_ip::text)];
        size_t mask_len = tab2 ? static_cast<size_t>(line_end - tab2 - 1) : 0;
        // A line the writer never makes (a torn end, a hand edit) names nobody.
        if (tab2 && tab1 > line && mask_len < sizeof(mask) && (tab2 - tab1 == 2) &&
            (tab1[1] == '0' || tab1[1] == '1')) {
            memcpy(mask, tab2 + 1, mask_len);
            mask[mask_len] = '\0';
            auto kind = tab1[1] == '1' ? USER_IP_HOST : USER_IP_ADDRESS;
            std::string_view name(line, static_cast<size_t>(tab1 - line));
            if (name != last && mask_may_admit(mask, kind, c)) {
                last = name;
                if (ask(last.c_str()))
                    return 1;
            }
        }
        line = nl ? nl + 1 : end;
    }
    return 0;
}

// A user file as the index knows it.
static std::string stamp_of(const struct stat& st)
{
    char text[96];
    snprintf(text, sizeof(text), "%llu.%lld.%lld.%ld", static_cast<unsigned long long>(st.st_ino),
             static_cast<long long>(st.st_size), static_cast<long long>(st.st_ctim.tv_sec),
             static_cast<long>(st.st_ctim.tv_nsec));
    return text;
}

// The index's lines for the user file just loaded into ug, stamped; none
// when the line format cannot carry its name or a mask, so it is always read.
static void index_lines_of_ug(const std::string& stamp, std::string* text)
{
    if (strpbrk(ug.name, "\t\n"))
        return;
    for (const user_ip* ip = ug.ip_list; ip; ip = ip->next)
        if (strchr(ip->text, '\n'))
            return;
    *text += ug.name;
    *text += "\tS\t";
    *text += stamp;
    *text += '\n';
    for (const user_ip* ip = ug.ip_list; ip; ip = ip->next) {
        *text += ug.name;
        *text += ip->kind == USER_IP_HOST ? "\t1\t" : "\t0\t";
        *text += ip->text;
        *text += '\n';
    }
}

// Puts the text in the index's place in one step: a new file beside it,
// renamed over it, so that a reader finds the old index or the new one whole.
static void write_mask_index(const std::string& text)
{
    char path[4096];
    mask_index_path(path, sizeof(path));
    char fresh[4096 + 16];
    qv_sprintf(fresh, sizeof(fresh), "%s.%d", path, static_cast<int>(getpid()));
    priv_section root(priv_section::WHEN_NEEDED);
    // Leftovers of writers killed on the way, this process's id among them.
    (void) unlink(fresh);
    remove_dead_temporaries(path, "");
    unique_fd fd(open(fresh, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.fd < 0)
        return;             // no index: the walks go on as before
    int ok = write_full(fd.fd, text.data(), text.size()) == 0;
    fd.reset();
    if (!ok || rename(fresh, path) != 0)
        (void) unlink(fresh);
}

// What a whole index says of each user file it has seen: the stamp, and its
// lines (the stamp's and the masks') to carry into the next index.
struct indexed_file {
    std::string_view stamp;
    std::string_view lines;
};

struct mask_index {
    time_t walk_start = 0;        // 0: the index vouches for nothing
    std::string_view body;        // all but the head line
    std::unordered_map<std::string_view, indexed_file> files;
};

static std::string index_head(time_t walk_start, std::string_view body)
{
    char head[64];
    snprintf(head, sizeof(head), "\tT\t%lld\t%016llx\n", static_cast<long long>(walk_start),
             static_cast<unsigned long long>(fnv1a_64(body.data(), body.size())));
    return head;
}

// The files of an index that is whole: its head line matches the rest. Any
// other index (torn, edited by hand, of the earlier format) vouches for none.
static void read_mask_index(const char* text, size_t len, mask_index* out)
{
    const char* end = text + len;
    auto* nl = static_cast<const char*>(memchr(text, '\n', len));
    long long start = 0;
    unsigned long long hash = 0;
    if (!nl || sscanf(text, "\tT\t%lld\t%16llx\n", &start, &hash) != 2)
        return;
    const char* body = nl + 1;
    std::string_view rest(body, static_cast<size_t>(end - body));
    if (index_head(static_cast<time_t>(start), rest) != std::string_view(text, static_cast<size_t>(body - text)))
        return;
    out->walk_start = static_cast<time_t>(start);
    out->body = rest;
    indexed_file* current = nullptr;
    std::string_view current_name;
    for (const char* line = body; line < end;) {
        auto* line_nl = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        const char* line_end = line_nl ? line_nl + 1 : end;
        auto* tab = static_cast<const char*>(memchr(line, '\t', static_cast<size_t>(line_end - line)));
        if (tab && tab > line && line_end - tab > 3 && tab[2] == '\t') {
            std::string_view name(line, static_cast<size_t>(tab - line));
            if (tab[1] == 'S') {
                current_name = name;
                current = &out->files[name];
                current->stamp = std::string_view(tab + 3, static_cast<size_t>(line_end - 1 - (tab + 3)));
                current->lines = std::string_view(line, static_cast<size_t>(line_end - line));
            } else if (current && name == current_name) {
                current->lines = std::string_view(current->lines.data(),
                                                  static_cast<size_t>(line_end - current->lines.data()));
            }
        }
        line = line_end;
    }
}

// A temporary file among the user files of a process that ended on the way
// ("<name>.lock.<pid>" of a lock's taker, "<name>.<pid>" of a rewrite):
// this walk meets every name anyway, where a look for them at every take of
// a lock would read the whole folder each time.
static void remove_if_left_over(int dir, const char* name)
{
    const char* dot = strrchr(name, '.');
    if (!dot)
        return;
    std::string base(name, static_cast<size_t>(dot - name));
    long pid;
    if (dead_temporary(name, base.c_str(), "", &pid)) {
        priv_section root(priv_section::WHEN_NEEDED);
        (void) unlinkat(dir, name, 0);
    }
}

int validip(const char* host, const char* addr, const char* ident)
{
    client_id c;
    client_of(host, addr, ident, &c);

    char path[4096];
    mask_index_path(path, sizeof(path));
    char* index = nullptr;
    size_t index_len = 0;
    {
        priv_section root(priv_section::WHEN_NEEDED);
        int rc = read_whole_file(path, &index, &index_len, true);
        if (rc != 0) {
            free(index);
            // An empty index is one of a site whose user files hold no mask.
            index = rc == 3 ? static_cast<char*>(calloc(1, 1)) : nullptr;
            index_len = 0;
        }
    }
    // Asked as the walk below asks: the user file as it stands now.
    if (index && ask_indexed(index, index_len, c, [&](const char* name) {
            return invaliduser(name, 1) == 0 && load_userfile(name) == 0 && check_user_ip_list(host, addr, ident) == 1;
        })) {
        free(index);
        return 1;
    }

    // Nobody the index names admits the client: every user file is looked
    // at, and read unless the index vouches for what it holds (whose masks
    // were judged just above). What they hold becomes the index.
    char dir[4096];
    qv_sprintf(dir, sizeof(dir), "%s/users", datapath);
    DIR* d = opendir(dir);
    if (!d) {
        free(index);
        return 0;
    }
    mask_index known;
    if (index)
        read_mask_index(index, index_len, &known);
    time_t walk_start = time(nullptr);
    int found = 0;
    int unsettled = 0;     // files read only because they changed too lately
    std::string body;
    while (struct dirent* de = readdir(d)) {
        struct stat st;
        int invalid = invaliduser_stat(de->d_name, 1, &st, dirfd(d));
        if (invalid == 2)
            remove_if_left_over(dirfd(d), de->d_name);
        if (invalid != 0)
            continue;
        std::string stamp = stamp_of(st);
        auto seen = known.files.find(de->d_name);
        if (seen != known.files.end() && seen->second.stamp == stamp) {
            if (st.st_ctim.tv_sec < known.walk_start - SETTLED_BEFORE_WALK) {
                body += seen->second.lines;
                continue;
            }
            ++unsettled;
        }
        if (load_userfile(de->d_name) != 0)
            continue;
        index_lines_of_ug(stamp, &body);
        // A deny line refuses the client for this user only.
        if (!found && check_user_ip_list(host, addr, ident) == 1)
            found = 1;
    }
    closedir(d);
    // Unchanged, the index keeps its start, so what it vouches for stays so;
    // a file read for being too young is settled by a later start.
    if (!known.walk_start || unsettled || known.body != body)
        write_mask_index(index_head(walk_start, body) + body);
    free(index);
    return found;
}

// A "secure_ip" number: doubled (or quadrupled) for IPv6 unless written as
// "IPv4:IPv6".
static int secure_ip_value(const char* text, int ipv6, int factor)
{
    const char* colon = strchr(text, ':');
    if (colon)
        return atoi(ipv6 ? colon + 1 : text);
    return atoi(text) * (ipv6 ? factor : 1);
}

// 1 when the bits after the first "/" are a plain number from 0 to width and
// no second "/" follows; the number goes to bits.
static int read_mask_bits(const char* host, int width, int* bits)
{
    const char* slash = strchr(host, '/');
    const char* b = slash + 1;
    if (strchr(b, '/') || *b == '\0' || strlen(b) > 3 || !is_numeric(b))
        return 0;
    *bits = atoi(b);
    return *bits <= width;
}

int check_ip(const char* mask, int* hostname, int* width)
{
    *hostname = 0;
    const char* at = strrchr(mask, '@');
    if (!at || at == mask || static_cast<size_t>(at - mask) > IDENT_PATTERN_MAX)
        return 2;
    const char* host = at + 1;
    if (*host == '\0')
        return 3;
    int ipv6 = strchr(host, ':') != nullptr;
    *width = ipv6 ? 128 : 32;
    int parts = ipv6 ? 8 : 4;
    int c = check_num_ip(host, ipv6 ? ':' : '.', parts);
    if (c == -3)
        return 3;
    int slashes = 0, exact = 0, bits = 0;
    if (c == -2) {
        *hostname = 1;
    } else {
        slashes = c / 100;
        if (slashes > 0 && !read_mask_bits(host, *width, &bits))
            return *width + 8;
        exact = c % 10 - c / 10 % 10;
    }

    char ident[IDENT_PATTERN_MAX + 1];
    memcpy(ident, mask, static_cast<size_t>(at - mask));
    ident[at - mask] = '\0';
    int verdict = 1;
    config_entry* cursor = nullptr;
    for (config_entry* e = getaclentry("secure_ip", &cursor); e; e = getaclentry("secure_ip", &cursor)) {
        if (!e->args[0] || !e->args[1] || !e->args[2] || !e->args[3] || !e->args[4])
            break;
        if (!has_access("secure_ip", 1, 4, e))
            continue;
        int min_exact = secure_ip_value(e->args[0], ipv6, 2);
        int min_bits = secure_ip_value(e->args[1], ipv6, 4);
        int names_allowed = atoi(e->args[2]);
        int ident_required = atoi(e->args[3]);
        if (*hostname && !names_allowed) {
            verdict = 5;
        } else if (!*hostname && slashes == 0 && exact < min_exact) {
            verdict = 6;
        } else if (!*hostname && slashes > 0 && exact != parts) {
            verdict = *width + 8;
        } else if (!*hostname && slashes > 0 && bits < min_bits) {
            verdict = 7;
        } else if (ident_required && glob_pattern_match("AbCdEfGhIHgFeDcBa", ident)) {
            // An ident pattern that takes this takes anything.
            verdict = 4;
        } else {
            return 1;
        }
    }
    return verdict;
}

int get_user_ip(const userfile* user, const char* text, char* dest, size_t size)
{
    size_t digits = strspn(text, "0123456789");
    long n = digits > 0 && digits < 6 ? atol(text) : -1;
    dest[0] = '\0';
    const user_ip* ip = user->ip_list;
    for (long i = 0; ip && i < n; ++i)
        ip = ip->next;
    if (ip && n >= 0)
        qv_trunc_sprintf(dest, size, "%s%s", ip->kind == USER_IP_HOST ? "(DNS)" : "", ip->text);
    return digits > 1 ? static_cast<int>(digits) - 1 : 0;
}
