// Path patterns of the configuration, glob patterns of names and masks, and
// the expansion of glob patterns over the directory tree.
#include "base/patterns.h"

#include "base/ending.h"
#include "base/state.h"
#include "base/strutil.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

using uchar = unsigned char;

static unsigned lower_ascii(unsigned c)
{
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

static unsigned upper_ascii(unsigned c)
{
    return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
}

// The exact five-character form "[x-y]"; each test stops at the terminator.
static bool is_range_form(const uchar* p)
{
    return p[0] == '[' && p[1] && p[2] == '-' && p[3] && p[4] == ']';
}

static bool path_chars_equal(unsigned pc, unsigned sc, int case_sensitive)
{
    return case_sensitive ? pc == sc : lower_ascii(pc) == lower_ascii(sc);
}

// Where a star stops before "[x-y]". Case-insensitive patterns also stop on the
// upper-cased range and on the lower-cased forms of those bounds.
static bool star_stops_in_range(unsigned c, unsigned lo, unsigned hi, int case_sensitive)
{
    if (c >= lo && c <= hi)
        return true;
    if (case_sensitive)
        return false;
    unsigned ulo = upper_ascii(lo), uhi = upper_ascii(hi);
    return (c >= ulo && c <= uhi) || (c >= lower_ascii(ulo) && c <= lower_ascii(uhi));
}

static bool star_stops_at(unsigned c, unsigned x, int case_sensitive)
{
    if (case_sensitive)
        return c == x;
    unsigned ux = upper_ascii(x);
    return c == ux || c == lower_ascii(ux);
}

// One pass, no backtracking: a star stops at the first character that can
// follow it. Configurations are written against exactly this behaviour.
int match_path_pattern(const char* pattern, const char* path, int case_sensitive)
{
    auto p = reinterpret_cast<const uchar*>(pattern);
    auto s = reinterpret_cast<const uchar*>(path);
    if (!*s)
        return !*p || (p[0] == '*' && !p[1]);
    const uchar* start = s;
    while (*s) {
        switch (*p) {
        case '\0':
            return 0;
        case '?':
            ++p;
            ++s;
            break;
        case '[':
            // The range is compared as written, whatever the case flag says.
            if (!is_range_form(p) || *s < p[1] || *s > p[3])
                return 0;
            p += 5;
            ++s;
            break;
        case '*':
            // A leading star hides dot files and always takes the first character.
            if (s == start) {
                if (*s == '.')
                    return 0;
                ++s;
            }
            ++p;
            if (!*p)
                return 1;
            if (*p == '*' || *p == '?') {
                if (!*s)
                    return 0;
                ++p;
                ++s;
                break;
            }
            if (*p == '[') {
                if (!is_range_form(p))
                    return 0;
                while (*s && !star_stops_in_range(*s, p[1], p[3], case_sensitive))
                    ++s;
                if (!*s)
                    return 0;
                p += 5;
                ++s;
                break;
            }
            while (*s && !star_stops_at(*s, *p, case_sensitive))
                ++s;
            if (!*s)
                return 0;
            ++p;
            ++s;
            break;
        default:
            if (!path_chars_equal(*p, *s, case_sensitive))
                return 0;
            ++p;
            ++s;
            break;
        }
    }
    return !*p || (p[0] == '*' && !p[1]);
}

int quote_path_pattern(char* out, size_t size, const char* text)
{
    if (size == 0)
        return -1;
    size_t n = 0;
    for (; *text; ++text) {
        char c = *text;
        // The matcher has no escape character; a one-character range is the
        // only way to write its special characters literally, and a range is
        // compared as written whatever the case flag says.
        int special = c == '*' || c == '?' || c == '[';
        size_t width = special ? 5 : 1;
        if (n + width >= size) {
            out[n] = '\0';
            return -1;
        }
        if (special) {
            out[n] = '[';
            out[n + 1] = c;
            out[n + 2] = '-';
            out[n + 3] = c;
            out[n + 4] = ']';
        } else {
            out[n] = c;
        }
        n += width;
    }
    out[n] = '\0';
    return 0;
}

int compare(const char* pattern, const char* path, int case_sensitive)
{
    return !*pattern || match_path_pattern(pattern, path, case_sensitive);
}

int comparedir(const char* pattern, const char* dir)
{
    size_t len = strlen(dir);
    if (len > 0 && dir[len - 1] == '/')
        return compare(pattern, dir, 1);
    char* with_slash = static_cast<char*>(malloc(len + 2));
    if (!with_slash)
        return 0;
    memcpy(with_slash, dir, len);
    with_slash[len] = '/';
    with_slash[len + 1] = '\0';
    int hit = compare(pattern, with_slash, 1);
    free(with_slash);
    return hit;
}

int statsection_match(const char* list, const char* path)
{
    static constexpr char separator[] = "[:and:]";
    char buf[20480];
    qv_strcpy_internal("glob", __LINE__, buf, list, sizeof(buf));
    char* member = buf;
    for (;;) {
        if (!*member)
            return 0;
        char* sep = strstr(member, separator);
        if (!sep)
            return match_path_pattern(member, path, 0);
        *sep = '\0';
        // An empty member before a separator stands for every path.
        if (!*member || match_path_pattern(member, path, 0))
            return 1;
        member = sep + sizeof(separator) - 1;
    }
}

const char globchars[] = "`{[*?";

// Matcher state. Every glob match sets globbed; the expansion sets glob_entry
// to the directory entry it matches. Callers that match while an expansion may
// be in progress save and restore both.
static int globbed = 0;
static const char* glob_entry = nullptr;

constexpr size_t GLOB_PATH_SIZE = 8192;
constexpr size_t GLOB_PATH_USABLE = GLOB_PATH_SIZE - 2;
constexpr size_t GLOB_BRACE_SIZE = 8194;

// Every brace frame holds a GLOB_BRACE_SIZE buffer on the stack; matching and
// expansion both give up on a group nested (or chained) deeper than this.
constexpr int GLOB_MAX_BRACE_DEPTH = 64;
// Work one match may do; a client's pattern must not keep the process busy.
constexpr long MATCH_STEP_LIMIT = 1L << 20;
// Work one expansion may do: matcher steps, entries read, characters of brace
// alternatives written, and directories opened, which count for more.
constexpr long GLOB_WORK_LIMIT = 1L << 25;
constexpr long GLOB_DIR_COST = 256;

// What in a glob argument asks for expansion. An argument with a wildcard
// that matches no name expands to nothing; braces and "~" expand without
// matching names.
constexpr int GLOB_KIND_WILDCARD = 1;
constexpr int GLOB_KIND_BRACE = 2;          // a brace, or a leading "~"

// Expansion state, valid during one ftpglob call. Static rather than on the
// stack, and the vector and open directories are recorded here, because ABOR
// can leave a listing by a long jump in the middle of an expansion: the next
// ftpglob releases what such a jump left behind.
static char glob_path[GLOB_PATH_SIZE];
static size_t glob_path_len = 0;
static char** glob_vec = nullptr;
static long glob_vec_room = 0;      // pointers, terminator included
static long glob_nwords = 0;
static long glob_sort_base = 0;
static long glob_arg_space = 0;
static long glob_found = 0;         // names found by directory matching
static int glob_kind = 0;           // GLOB_KIND_* bits of the argument
static bool glob_stopped = false;   // "Arguments too long": nothing more is added
static long glob_work_left = 0;
static DIR* glob_dirs[256];
static int glob_ndirs = 0;

namespace {

// A pattern text and, when it has one, the tail it shares with the pattern the
// match started from: failed brace groups in that tail are remembered.
struct glob_text {
    const uchar* text;
    size_t shared_from;             // offset in text; SIZE_MAX when nothing is shared
    size_t root_off;                // offset of that tail in the starting pattern
};

struct match_ctx {
    const uchar* name;
    const char* entry;              // set inside an expansion: "/" then continues there
    uint64_t gen;                   // tells this match's remembered failures apart
    long steps_left;
    bool exhausted;
    int cuts;                       // groups refused for depth
    int depth;                      // brace frames below this match on the stack
};

// Failed brace groups, (match, offset in its pattern, name position). A lost
// slot only costs time; a wrong hit is impossible as generations never repeat.
struct memo_slot {
    uint64_t gen;
    uint32_t off;
    uint32_t pos;
};

} // namespace

constexpr size_t MEMO_SLOTS = 4096;
static memo_slot match_memo[MEMO_SLOTS];
static uint64_t match_gen = 0;

static size_t memo_index(uint64_t gen, uint32_t off, uint32_t pos)
{
    uint64_t h = gen * 0x9e3779b97f4a7c15ULL ^ (uint64_t{off} << 32 | pos) * 0xc2b2ae3d27d4eb4fULL;
    return static_cast<size_t>(h >> 52) % MEMO_SLOTS;
}

static bool memo_failed(uint64_t gen, uint32_t off, uint32_t pos)
{
    const memo_slot& m = match_memo[memo_index(gen, off, pos)];
    return m.gen == gen && m.off == off && m.pos == pos;
}

static void memo_record(uint64_t gen, uint32_t off, uint32_t pos)
{
    match_memo[memo_index(gen, off, pos)] = memo_slot{gen, off, pos};
}

static bool take_steps(match_ctx* cx, long n)
{
    cx->steps_left -= n;
    if (cx->steps_left < 0)
        cx->exhausted = true;
    return !cx->exhausted;
}

static void glob_stop()
{
    globerr = "Arguments too long";
    glob_stopped = true;
}

// Charges expansion work; false once the expansion has been stopped.
static bool glob_charge(long n)
{
    glob_work_left -= n;
    if (glob_work_left < 0)
        glob_stop();
    return !glob_stopped;
}

// The "}" closing the group opened at g, or null when the text ends first;
// *stop is where the scan ended. A "[" inside the group skips to the next "]".
static const uchar* brace_group_end(const uchar* g, const uchar** stop)
{
    int level = 0;
    const uchar* q = g + 1;
    for (; *q; ++q) {
        if (*q == '{') {
            ++level;
        } else if (*q == '}') {
            if (level == 0) {
                *stop = q;
                return q;
            }
            --level;
        } else if (*q == '[') {
            while (q[1] && q[1] != ']')
                ++q;
            if (!q[1]) {
                *stop = q + 1;
                return nullptr;
            }
            ++q;
        }
    }
    *stop = q;
    return nullptr;
}

namespace {
// Walks the alternatives of a group already known to close at end.
struct brace_walk {
    const uchar* q;
    const uchar* end;
};
} // namespace

static bool next_alternative(brace_walk* w, const uchar** alt, size_t* len)
{
    if (w->q > w->end)
        return false;
    const uchar* start = w->q;
    int level = 0;
    for (const uchar* q = start;; ++q) {
        bool split = q == w->end;
        if (!split) {
            if (*q == '{')
                ++level;
            else if (*q == '}')
                --level;
            else if (*q == '[')     // the "]" is there: the group was seen to close
                q = reinterpret_cast<const uchar*>(strchr(reinterpret_cast<const char*>(q) + 1, ']'));
            else if ((*q == ',' || *q == 0xAC) && level == 0)
                split = true;
        }
        if (split) {
            *alt = start;
            *len = static_cast<size_t>(q - start);
            w->q = q + 1;
            return true;
        }
    }
}

static void glob_expand_path(const char* pattern, int depth);
static void glob_add_word(const char* path, const char* name);

static void glob_path_add(char c)
{
    if (glob_path_len >= GLOB_PATH_USABLE) {
        globerr = "Pathname too long";
        return;
    }
    glob_path[glob_path_len++] = c;
    glob_path[glob_path_len] = '\0';
}

static void glob_path_cut(size_t len)
{
    glob_path_len = len;
    glob_path[len] = '\0';
}

// A "/" reached at the end of the name inside an expansion: the entry is a
// directory to look into, never a match of its own.
static void glob_continue_in_dir(match_ctx* cx, const uchar* rest)
{
    if (!cx->entry || glob_stopped)
        return;
    size_t saved = glob_path_len;
    for (const char* e = cx->entry; *e; ++e)
        glob_path_add(*e);
    glob_path_add('/');
    struct stat st;
    if (glob_charge(1) && stat(glob_path, &st) == 0 && S_ISDIR(st.st_mode)) {
        if (!*rest) {
            glob_add_word(glob_path, "");
            ++glob_found;
        } else {
            glob_expand_path(reinterpret_cast<const char*>(rest), cx->depth);
        }
    }
    glob_path_cut(saved);
    if (glob_stopped)
        cx->exhausted = true;
}

// The set at p ("[" first) against the 7-bit name character c. Returns where
// the set's text ends (past its "]", or at the end of the pattern); *hit tells
// whether it takes c. No negation; the bound after a "-" is read only when c is
// not below the last member.
static const uchar* match_set(const uchar* p, unsigned c, bool* hit)
{
    unsigned last = 0x100;
    *hit = false;
    const uchar* q = p + 1;
    while (*q) {
        unsigned cc = *q++;
        if (cc == ']')
            break;
        if (cc == '-') {
            if (c >= last) {
                unsigned hi = *q;
                if (hi)
                    ++q;
                if (c <= hi)
                    *hit = true;
            }
        } else {
            last = cc;
            if (c == cc)
                *hit = true;
        }
    }
    return q;
}

static int glob_match_from(match_ctx* cx, const glob_text* gt, const uchar* p, const uchar* s);

// The rest of the name against each alternative of the group at p, joined
// with the text after the group.
static int glob_match_braces(match_ctx* cx, const glob_text* gt, const uchar* p, const uchar* s)
{
    size_t off = static_cast<size_t>(p - gt->text);
    bool shared = gt->shared_from != SIZE_MAX && off >= gt->shared_from;
    auto root = static_cast<uint32_t>(shared ? gt->root_off + (off - gt->shared_from) : 0);
    auto pos = static_cast<uint32_t>(s - cx->name);
    if (shared && memo_failed(cx->gen, root, pos))
        return 0;

    const uchar* stop;
    const uchar* end = brace_group_end(p, &stop);
    if (!take_steps(cx, stop - p))
        return 0;
    if (!end) {
        if (shared)
            memo_record(cx->gen, root, pos);
        return 0;       // an unclosed group matches nothing
    }
    if (cx->depth >= GLOB_MAX_BRACE_DEPTH) {
        ++cx->cuts;
        return 0;
    }
    const uchar* after = end + 1;
    size_t after_len = strlen(reinterpret_cast<const char*>(after));
    size_t after_off = static_cast<size_t>(after - gt->text);
    glob_text joined{nullptr, SIZE_MAX, 0};
    bool after_shared = gt->shared_from != SIZE_MAX && after_off >= gt->shared_from;

    uchar buf[GLOB_BRACE_SIZE];
    int cuts = cx->cuts;
    int hit = 0;
    ++cx->depth;
    brace_walk w{p + 1, end};
    const uchar* alt;
    size_t alt_len;
    while (next_alternative(&w, &alt, &alt_len)) {
        if (!take_steps(cx, static_cast<long>(alt_len + after_len) + 1))
            break;
        if (alt_len + after_len >= sizeof(buf))
            continue;   // cannot be written down: no match through it
        memcpy(buf, alt, alt_len);
        memcpy(buf + alt_len, after, after_len + 1);
        joined.text = buf;
        joined.shared_from = after_shared ? alt_len : SIZE_MAX;
        joined.root_off = after_shared ? gt->root_off + (after_off - gt->shared_from) : 0;
        if (glob_match_from(cx, &joined, buf, s)) {
            hit = 1;
            break;
        }
        if (cx->exhausted)
            break;
    }
    --cx->depth;
    if (!hit && shared && !cx->exhausted && cx->cuts == cuts)
        memo_record(cx->gen, root, pos);
    return hit;
}

// Only the latest star is ever resumed: whatever follows it is matched at
// every later position anyway, so resuming an earlier star cannot find
// anything new. This keeps runs of stars linear instead of exponential.
static int glob_match_from(match_ctx* cx, const glob_text* gt, const uchar* p, const uchar* s)
{
    const uchar* star_p = nullptr;
    const uchar* star_s = nullptr;
    for (;;) {
        if (!take_steps(cx, 1))
            return 0;
        bool ok = false;
        switch (*p) {
        case '\0':
            if (!*s)
                return 1;
            break;
        case '*':
            if (!p[1])
                return 1;
            if (p[1] == '/') {
                // The star takes the rest of the entry name.
                glob_continue_in_dir(cx, p + 2);
                break;
            }
            star_p = ++p;
            star_s = s;
            continue;
        case '?':
            if (*s) {
                ++p;
                ++s;
                ok = true;
            }
            break;
        case '[': {
            bool hit;
            const uchar* q = match_set(p, *s & 0x7fu, &hit);
            if (!take_steps(cx, q - p))
                return 0;
            if (hit) {
                p = q;
                ++s;
                ok = true;
            }
            break;
        }
        case '{':
            if (glob_match_braces(cx, gt, p, s))
                return 1;
            break;
        case '/':
            if (!*s)
                glob_continue_in_dir(cx, p + 1);
            break;
        default:
            if ((*s & 0x7fu) == *p) {
                ++p;
                ++s;
                ok = true;
            }
            break;
        }
        if (ok)
            continue;
        if (cx->exhausted || !star_p || !*star_s)
            return 0;
        s = ++star_s;
        p = star_p;
    }
}

// One whole match with its own work limit; entry is set inside an expansion.
static int glob_match_top(const char* name, const char* pattern, const char* entry, int depth, long budget,
                          long* used, bool* exhausted)
{
    globbed = 1;
    match_ctx cx{reinterpret_cast<const uchar*>(name), entry, ++match_gen, budget, false, 0, depth};
    glob_text gt{reinterpret_cast<const uchar*>(pattern), 0, 0};
    int hit = glob_match_from(&cx, &gt, gt.text, cx.name);
    *used = budget - cx.steps_left;
    *exhausted = cx.exhausted;
    return cx.exhausted ? 0 : hit;
}

int glob_pattern_match(const char* name, const char* pattern)
{
    long used;
    bool exhausted;
    return glob_match_top(name, pattern, nullptr, 0, MATCH_STEP_LIMIT, &used, &exhausted);
}

int match(const char* name, const char* pattern)
{
    if (name[0] == '.' && pattern[0] != '.')
        return 0;
    int saved_globbed = globbed;
    const char* saved_entry = glob_entry;
    glob_entry = name;
    int hit = glob_pattern_match(name, pattern);
    glob_entry = saved_entry;
    globbed = saved_globbed;
    return hit;
}

// A match that ran out of work stops the whole expansion with an error, so a
// listing is refused rather than silently incomplete.
static int glob_match_entry(const char* name, const char* pattern, int depth)
{
    int saved_globbed = globbed;
    const char* saved_entry = glob_entry;
    glob_entry = name;
    long budget = glob_work_left < MATCH_STEP_LIMIT ? glob_work_left : MATCH_STEP_LIMIT;
    long used;
    bool exhausted;
    int hit = glob_match_top(name, pattern, name, depth, budget, &used, &exhausted);
    glob_entry = saved_entry;
    globbed = saved_globbed;
    if (exhausted || !glob_charge(used))
        glob_stop();
    return glob_stopped ? 0 : hit;
}

static void glob_add_word(const char* path, const char* name)
{
    if (glob_stopped)
        return;
    size_t len = strlen(path) + strlen(name);
    if (len + 1 >= static_cast<size_t>(glob_arg_space) || glob_nwords >= glob_vec_room - 1) {
        glob_stop();
        return;
    }
    glob_arg_space -= static_cast<long>(len + 1);
    glob_vec[glob_nwords++] = strspl(path, name);
    glob_vec[glob_nwords] = nullptr;
}

static int compare_words(const void* a, const void* b)
{
    return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

static void glob_sort_matches()
{
    if (glob_nwords > glob_sort_base)
        qsort(glob_vec + glob_sort_base, static_cast<size_t>(glob_nwords - glob_sort_base), sizeof(char*),
              compare_words);
    glob_sort_base = glob_nwords;
}

static void glob_track_dir(DIR* d)
{
    if (glob_ndirs < static_cast<int>(sizeof(glob_dirs) / sizeof(glob_dirs[0])))
        glob_dirs[glob_ndirs] = d;
    ++glob_ndirs;
}

static void glob_close_dir(DIR* d)
{
    --glob_ndirs;
    if (glob_ndirs < static_cast<int>(sizeof(glob_dirs) / sizeof(glob_dirs[0])))
        glob_dirs[glob_ndirs] = nullptr;
    closedir(d);
}

static void glob_match_dir(const char* component, int depth)
{
    if (!glob_charge(GLOB_DIR_COST))
        return;
    DIR* d = opendir(glob_path_len ? glob_path : ".");
    if (!d) {
        if (!globbed)
            globerr = "Bad directory components";
        return;
    }
    glob_track_dir(d);
    struct stat st;
    if (fstat(dirfd(d), &st) < 0 || !S_ISDIR(st.st_mode)) {
        globerr = "Bad directory components";
    } else {
        struct dirent* de;
        while (glob_charge(1) && (de = readdir(d)) != nullptr) {
            if (de->d_ino == 0)
                continue;
            if (de->d_name[0] == '.' && component[0] != '.')
                continue;
            if (glob_match_entry(de->d_name, component, depth)) {
                glob_add_word(glob_path, de->d_name);
                ++glob_found;
            }
        }
    }
    glob_close_dir(d);
}

// text holds no wildcard before its first "{" (that part is the prefix).
static void glob_expand_braces(const char* text, int depth)
{
    auto t = reinterpret_cast<const uchar*>(text);
    auto open = reinterpret_cast<const uchar*>(strchr(text, '{'));
    const uchar* stop;
    const uchar* end = brace_group_end(open, &stop);
    if (!end || depth >= GLOB_MAX_BRACE_DEPTH)
        return;         // an unclosed group yields no words
    size_t prefix_len = static_cast<size_t>(open - t);
    const uchar* after = end + 1;
    size_t after_len = strlen(reinterpret_cast<const char*>(after));

    char buf[GLOB_BRACE_SIZE];
    brace_walk w{open + 1, end};
    const uchar* alt;
    size_t alt_len;
    while (next_alternative(&w, &alt, &alt_len)) {
        size_t len = prefix_len + alt_len + after_len;
        if (!glob_charge(static_cast<long>(len) + 1))
            break;
        if (len >= sizeof(buf)) {
            globerr = "Pathname too long";
            continue;
        }
        memcpy(buf, t, prefix_len);
        memcpy(buf + prefix_len, alt, alt_len);
        memcpy(buf + prefix_len + alt_len, after, after_len + 1);
        size_t saved = glob_path_len;
        glob_expand_path(buf, depth + 1);
        glob_path_cut(saved);
        glob_sort_matches();
    }
}

static void glob_expand_path(const char* pattern, int depth)
{
    if (glob_stopped)
        return;
    size_t entry_len = glob_path_len;
    const char* pat = pattern;
    if (*pat == '~') {
        glob_path_add('/');
        ++pat;
    }
    size_t base_len = glob_path_len;
    const char* cs = pat;
    while (*cs && !any(*cs, globchars))
        glob_path_add(*cs++);
    if (!*cs) {
        // Outside a wildcard match, a name is taken as written.
        struct stat st;
        if (!globbed)
            glob_add_word(glob_path, "");
        else if (glob_charge(1) && stat(glob_path, &st) == 0) {
            glob_add_word(glob_path, "");
            ++glob_found;
        }
    } else {
        const char* component = cs;
        while (component > pat && component[-1] != '/')
            --component;
        // Characters dropped for length were never in the path.
        size_t kept = static_cast<size_t>(component - pat);
        size_t room = base_len < GLOB_PATH_USABLE ? GLOB_PATH_USABLE - base_len : 0;
        glob_path_cut(base_len + (kept < room ? kept : room));
        if (*cs == '{')
            glob_expand_braces(component, depth);
        else
            glob_match_dir(component, depth);
    }
    glob_path_cut(entry_len);
}

// What an expansion cut short by a long jump left behind.
static void glob_release_leftovers()
{
    int tracked = glob_ndirs < static_cast<int>(sizeof(glob_dirs) / sizeof(glob_dirs[0]))
                      ? glob_ndirs
                      : static_cast<int>(sizeof(glob_dirs) / sizeof(glob_dirs[0]));
    for (int i = 0; i < tracked; ++i)
        if (glob_dirs[i])
            closedir(glob_dirs[i]);
    glob_ndirs = 0;
    if (glob_vec) {
        for (long i = 0; i < glob_nwords; ++i)
            free(glob_vec[i]);
        free(glob_vec);
        glob_vec = nullptr;
    }
    glob_nwords = 0;
}

static void glob_check_char(char c)
{
    if (any(c, globchars))
        glob_kind |= c == '{' ? GLOB_KIND_BRACE : GLOB_KIND_WILDCARD;
}

char** ftpglob(const char* arg)
{
    glob_release_leftovers();
    glob_kind = 0;
    if (arg[0] == '~')
        glob_kind |= GLOB_KIND_BRACE;
    bool plain = arg[0] != '~' && (!strcmp(arg, "") || !strcmp(arg, "{") || !strcmp(arg, "{}"));
    if (!plain)
        for (const char* c = arg; *c; ++c)
            glob_check_char(*c);
    if (!glob_kind) {
        auto v = static_cast<char**>(malloc(2 * sizeof(char*)));
        if (!v)
            fatal("Out of memory");
        v[0] = strspl(arg, "");
        v[1] = nullptr;
        return v;
    }

    long arg_max = sysconf(_SC_ARG_MAX);
    if (arg_max < _POSIX_ARG_MAX)
        arg_max = _POSIX_ARG_MAX;
    globerr = nullptr;
    glob_vec_room = arg_max / 6;
    glob_vec = static_cast<char**>(malloc(static_cast<size_t>(glob_vec_room) * sizeof(char*)));
    if (!glob_vec)
        fatal("Out of memory");
    glob_vec[0] = nullptr;
    glob_nwords = 0;
    glob_sort_base = 0;
    glob_arg_space = arg_max - 4;
    glob_found = 0;
    glob_stopped = false;
    glob_work_left = GLOB_WORK_LIMIT;
    glob_path_cut(0);
    globbed = 0;
    glob_expand_path(arg, 0);
    if (glob_nwords > glob_sort_base)
        glob_sort_matches();

    char** result = nullptr;
    if (glob_found || !(glob_kind & GLOB_KIND_WILDCARD))
        result = copyblk(glob_vec);
    else
        for (long i = 0; i < glob_nwords; ++i)
            free(glob_vec[i]);
    free(glob_vec);
    glob_vec = nullptr;
    glob_nwords = 0;
    return result;
}

char* strspl(const char* a, const char* b)
{
    size_t la = strlen(a), lb = strlen(b);
    auto r = static_cast<char*>(malloc(la + lb + 1));
    if (!r)
        fatal("Out of memory");
    memcpy(r, a, la);
    memcpy(r + la, b, lb + 1);
    return r;
}

char** copyblk(char** v)
{
    auto r = static_cast<char**>(malloc((static_cast<size_t>(blklen(v)) + 1) * sizeof(char*)));
    if (!r)
        fatal("Out of memory");
    return blkcpy(r, v);
}

// Frees the words only; the vector itself stays the caller's to free.
void blkfree(char** v)
{
    if (!v)
        return;
    for (char** w = v; *w; ++w)
        free(*w);
}

int blklen(char** v)
{
    int n = 0;
    while (v[n])
        ++n;
    return n;
}

char** blkcpy(char** dest, char** src)
{
    char** d = dest;
    while ((*d++ = *src++) != nullptr)
        ;
    return dest;
}

int letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

int digit(char c)
{
    return c >= '0' && c <= '9';
}

int any(int c, const char* s)
{
    for (; *s; ++s)
        if (*s == static_cast<char>(c))
            return 1;
    return 0;
}
