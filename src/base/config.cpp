// Reading the configuration file into the entry list, and lookups by keyword.
// Arguments point into the file text, which lives as long as its list.
#include "base/config.h"

#include "base/addr.h"
#include "base/ending.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/patterns.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/unique_fd.h"
#include "config_keywords.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// Every file text of a list; freed only with the whole list.
struct text_block {
    text_block* next;
    char* text;
};

// The entries in file order, with the texts they point into.
struct config_list {
    config_entry* head = nullptr;
    config_entry* tail = nullptr;
    text_block* texts = nullptr;
};

// The configuration in force, which every lookup reads, and the one a
// readacl() is building. A file is read into a list of its own and put in
// force only once all of it was read: a reload that fails, or that ends the
// session half-way, leaves the running configuration whole.
static config_list active;
static config_list building;

enum { IFIP_NONE, IFIP_AFTER_IF, IFIP_AFTER_ELSE };

struct read_state {
    int block;
    int skipping;
};

// Includes nest at most this deep; deeper is taken for a loop.
constexpr int MAX_INCLUDE_DEPTH = 16;
static int include_depth = 0;

static char* read_config_text(const char* path)
{
    // Only regular files are read: a device or a FIFO is refused before any
    // read, and never waited on.
    char* buf;
    size_t size;
    switch (read_whole_file(path, &buf, &size, true)) {
    case 0:
        break;
    case 1:
        errorlog("cannot open config file (%s) : %s", path, strerror(errno));
        return nullptr;
    case 2:
        errorlog("cannot fstat config file: %s", strerror(errno));
        return nullptr;
    case 4:
        errorlog("could not malloc aclbuf (%llu bytes)", static_cast<unsigned long long>(size) + 1);
        return nullptr;
    case 5:
        errorlog("error reading config file: %s", strerror(errno));
        return nullptr;
    case 6:
        errorlog("config file (%s) is not a regular file", path);
        return nullptr;
    default:                    // empty
        return nullptr;
    }
    if (buf[0] == '\0') {
        free(buf);
        return nullptr;
    }
    return buf;
}

// Replaces every "[:space:]" by a blank and every "[:hash:]" by "#", in
// place and in one pass: the text only shrinks, so the write position never
// passes the read position. Neither marker can overlap the other or be
// formed by a replacement, so the order does not matter.
static void unescape(char* s)
{
    static const char space[] = "[:space:]";
    static const char hash[] = "[:hash:]";
    char* out = s;
    for (const char* in = s; *in;) {
        if (strncmp(in, space, sizeof(space) - 1) == 0) {
            *out++ = ' ';
            in += sizeof(space) - 1;
        } else if (strncmp(in, hash, sizeof(hash) - 1) == 0) {
            *out++ = '#';
            in += sizeof(hash) - 1;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}

static int ifip_matches(char** words, int nwords)
{
    for (int i = 1; i < nwords; ++i) {
        size_t len = strlen(words[i]) + 38;
        char* mask = static_cast<char*>(malloc(len));
        if (!mask)
            fatal("malloc failed");
        normalize_addr(words[i], mask, len);
        // match() keeps the matcher's state: a reload may interrupt an expansion.
        int hit = match(remote.ip, mask);
        free(mask);
        if (hit)
            return 1;
    }
    return 0;
}

static int read_file(const char* path);

static int parse_line(char* line, read_state* st)
{
    char* hash = strchr(line, '#');
    if (hash && (hash == line || hash[-1] != '\\'))
        *hash = '\0';

    char* words[CONFIG_MAX_ARGS + 1];
    int nwords = 0;
    int too_many = 0;   // reported only for a line that defines an entry
    char* save = nullptr;
    for (char* w = strtok_r(line, " \t", &save); w; w = strtok_r(nullptr, " \t", &save)) {
        if (nwords == CONFIG_MAX_ARGS + 1) {
            too_many = 1;
            break;
        }
        words[nwords++] = w;
    }
    if (nwords == 0)
        return 1;

    if (strcasecmp(words[0], "include") == 0) {
        if (nwords < 2) {
            errorlog("Missing filename for `include' in config file");
            return 0;
        }
        if (!read_file(words[1])) {
            errorlog("Error including file %s in config file", words[1]);
            return 0;
        }
        return 1;
    }
    if (strcasecmp(words[0], "ifip") == 0) {
        if (!st->skipping) {
            st->block = IFIP_AFTER_IF;
            st->skipping = !ifip_matches(words, nwords);
        }
        return 1;
    }
    if (strcasecmp(words[0], "elseip") == 0) {
        st->skipping = st->skipping ? st->block != IFIP_AFTER_IF : 1;
        st->block = IFIP_AFTER_ELSE;
        return 1;
    }
    if (strcasecmp(words[0], "endifip") == 0) {
        st->block = IFIP_NONE;
        st->skipping = 0;
        return 1;
    }
    if (st->skipping)
        return 1;

    if (strlen(words[0]) >= 30) {
        errorlog("Keyword too long : %s", words[0]);
        return 0;
    }
    // A file the operator wrote is refused like any other malformed one: at
    // start the connection is refused, and a reload keeps what runs.
    if (too_many) {
        errorlog("Too many args (>%d) in config file: %s %s %s %s %s ...", CONFIG_MAX_ARGS, words[0], words[1],
                 words[2], words[3], words[4]);
        return 0;
    }
    auto* e = static_cast<config_entry*>(calloc(1, sizeof(config_entry)));
    if (!e)
        fatal("malloc failed");
    qv_strcpy(e->keyword, words[0], sizeof(e->keyword));
    for (int i = 1; i < nwords; ++i) {
        unescape(words[i]);
        e->args[i - 1] = words[i];
    }
    if (building.tail)
        building.tail->next = e;
    else
        building.head = e;
    building.tail = e;
    return 1;
}

static int read_file(const char* path)
{
    if (include_depth >= MAX_INCLUDE_DEPTH) {
        errorlog("Includes nested deeper than %d in config file %s", MAX_INCLUDE_DEPTH, path);
        return 0;
    }
    char* text = read_config_text(path);
    if (!text)
        return 0;
    auto* block = static_cast<text_block*>(malloc(sizeof(text_block)));
    if (!block) {
        free(text);
        fatal("malloc failed");
    }
    block->text = text;
    block->next = building.texts;
    building.texts = block;

    ++include_depth;
    read_state st{IFIP_NONE, 0};
    int ok = 1;
    char* line = text;
    while (ok && line && *line) {
        char* end = strchr(line, '\n');
        char* next = nullptr;
        if (end) {
            next = end + 1;
            if (end > line && end[-1] == '\r')
                end[-1] = '\0';
            *end = '\0';
        }
        ok = parse_line(line, &st);
        line = next;
    }
    --include_depth;
    return ok;
}

static void free_list(config_list* list)
{
    for (config_entry* e = list->head; e;) {
        config_entry* next = e->next;
        free(e);
        e = next;
    }
    for (text_block* b = list->texts; b;) {
        text_block* next = b->next;
        free(b->text);
        free(b);
        b = next;
    }
    *list = config_list{};
}

int readacl(const char* path)
{
    // Includes read into the list their file is building.
    if (include_depth > 0)
        return read_file(path);
    free_list(&building);
    if (!read_file(path)) {
        free_list(&building);
        return 0;
    }
    free_list(&active);
    active = building;
    building = config_list{};
    return 1;
}

void cleanup_acl()
{
    free_list(&active);
}

config_entry* getaclentry(const char* keyword, config_entry** cursor)
{
    config_entry* e = *cursor ? (*cursor)->next : active.head;
    // Asked a few hundred times a download: most entries differ in their
    // first letter already, which is looked at before the whole word.
    int first = tolower(static_cast<unsigned char>(keyword[0]));
    for (; e; e = e->next) {
        if (tolower(static_cast<unsigned char>(e->keyword[0])) == first && strcasecmp(e->keyword, keyword) == 0) {
            *cursor = e;
            return e;
        }
    }
    *cursor = nullptr;
    return nullptr;
}

const char* get_from_acl(const char* keyword, const char* def)
{
    config_entry* cursor = nullptr;
    config_entry* e = getaclentry(keyword, &cursor);
    if (!e || !e->args[0])
        return def;
    return e->args[0];
}

long get_from_acl_numeric(const char* keyword, long def)
{
    const char* v = get_from_acl(keyword, nullptr);
    if (!v)
        return def;
    return strtol(v, nullptr, 10);
}

static int compare_keyword(const void* key, const void* entry)
{
    return strcasecmp(static_cast<const char*>(key), *static_cast<const char* const*>(entry));
}

static int known_keyword(const char* keyword)
{
    if (bsearch(keyword, known_config_keywords, std::size(known_config_keywords), sizeof(known_config_keywords[0]),
                compare_keyword))
        return 1;
    for (const char* prefix : known_config_keyword_prefixes)
        if (strncasecmp(keyword, prefix, strlen(prefix)) == 0 && keyword[strlen(prefix)] != '\0')
            return 1;
    return 0;
}

void warn_unknown_keywords()
{
    for (config_entry* e = active.head; e; e = e->next) {
        if (known_keyword(e->keyword))
            continue;
        // The line as read, so that the operator finds it.
        char line[256];
        bounded_copy(line, e->keyword, sizeof(line));
        for (int i = 0; e->args[i]; ++i) {
            size_t len = strlen(line);
            snprintf(line + len, sizeof(line) - len, " %s", e->args[i]);
        }
        errorlog("Unknown keyword \"%s\" in the configuration, line ignored: %s", e->keyword, line);
    }
}
