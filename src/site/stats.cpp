// Statistics lists: the user list and the group list built from every user
// file for one section and period, and their sorts.
#include "site/stats.h"

#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/ending.h"
#include "base/state.h"
#include "base/strutil.h"
#include "site/state.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>

// Builds the path from datapath and reads the directory in the order readdir returns. Each
// callback finds its record already loaded in ug, not in the dirent, so a callback must read ug.
// The result is -1 only when opendir fails.
int walk_user_files(int walk, void (*each)(void* ctx), void* ctx)
{
    char path[4096];
    qv_sprintf(path, sizeof(path), "%s/users", datapath);
    DIR* d = opendir(path);
    if (!d)
        return -1;
    while (const dirent* e = readdir(d)) {
        // A name that invaliduser rejects with this walk flag, or a file that does not load, is
        // skipped without a word, so it drops out of every list and sum.
        if (invaliduser(e->d_name, walk) != 0 || load_userfile(e->d_name) != 0)
            continue;
        each(ctx);
    }
    closedir(d);
    return 0;
}

// --- Entries ---

void clear_user(stats_user* u)
{
    *u = stats_user{};
    // Assigning a value-initialised entry zeroes every counter, speed and the next pointer; '0'
    // then marks the entry as not yet placed by a sort.
    u->sort_mark = '0';
}

void clear_group(stats_group* g)
{
    *g = stats_group{};
    g->sort_mark = '0';
}

static void free_user_list()
{
    for (stats_user* u = uhead; u;) {
        stats_user* next = u->next;
        free(u);
        u = next;
    }
    // The cursor is cleared with the head, so no later code can reach a freed node through uptr.
    uhead = uptr = nullptr;
}

static void free_group_list()
{
    for (stats_group* g = ghead; g;) {
        stats_group* next = g->next;
        free(g);
        g = next;
    }
    // Same as for the user list: gptr must not outlive the nodes it pointed into.
    ghead = gptr = nullptr;
}

void free_stats_lists()
{
    free_user_list();
    free_group_list();
}

// A new cleared node; running out of memory ends the connection.
template <class T>
static T* new_node()
{
    // The node comes from malloc because the lists are released with free(); the caller must clear
    // it, since its bytes are undefined until then.
    auto* n = static_cast<T*>(malloc(sizeof(T)));
    if (!n)
        fatal("Out of memory for the statistics lists.");
    return n;
}

// --- Filling an entry from ug ---

static void fill_names()
{
    // uptr must already be the node being filled. A user without a primary group gets an empty
    // group field.
    qv_assert(uptr && section >= 0 && section < MAX_SECTIONS);
    qv_strcpy(uptr->name, ug.name, sizeof(uptr->name));
    qv_strcpy(uptr->tagline, ug.tagline, sizeof(uptr->tagline));
    qv_strcpy(uptr->group, ug.groups[0], sizeof(uptr->group));
}

static void fill_transfers(const xfer_stats& up, const xfer_stats& down)
{
    fill_names();
    uptr->up = up.amount;
    uptr->down = down.amount;
    uptr->files_up = up.files;
    uptr->files_down = down.files;
    uptr->seconds_up = static_cast<int64_t>(up.seconds);
    uptr->seconds_down = static_cast<int64_t>(down.seconds);
    // The speed stays 0 from clear_user when no time was recorded, so there is no division by
    // zero; 2048 KiB over 4 s gives 512 KiB/s.
    if (uptr->seconds_up != 0)
        uptr->up_speed = static_cast<float>(uptr->up) / static_cast<float>(uptr->seconds_up);
    if (uptr->seconds_down != 0)
        uptr->down_speed = static_cast<float>(uptr->down) / static_cast<float>(uptr->seconds_down);
    // These totals cover only the users actually added, and build_info resets them; they are the
    // denominators of the percentages in the printed list.
    total_bytes_up += static_cast<double>(uptr->up);
    total_bytes_down += static_cast<double>(uptr->down);
}

void uf_into_user()
{
    qv_assert(section >= 0 && section < MAX_SECTIONS);
    fill_transfers(ug.sections[section].allup, ug.sections[section].alldn);
}

void uf_into_user_wk()
{
    qv_assert(section >= 0 && section < MAX_SECTIONS);
    fill_transfers(ug.sections[section].wkup, ug.sections[section].wkdn);
}

void uf_into_user_day()
{
    qv_assert(section >= 0 && section < MAX_SECTIONS);
    fill_transfers(ug.sections[section].dayup, ug.sections[section].daydn);
}

void uf_into_user_month()
{
    qv_assert(section >= 0 && section < MAX_SECTIONS);
    fill_transfers(ug.sections[section].monthup, ug.sections[section].monthdn);
}

// The nuke list reuses up for the nuke count, so the up sort ranks by count; the totals are left
// untouched.
void uf_into_user_nuke()
{
    fill_names();
    uptr->up = ug.sections[section].nuke_count;
    uptr->nuked = ug.sections[section].nuke_amount;
}

// --- The user list ---

namespace {

// The state the walk callback needs: the optional group filter, the tail for appending in
// directory order, and the fill routine chosen for the period.
struct user_walk {
    const char* group;               // null: every user
    stats_user* tail;
    void (*fill)();
};

} // namespace

static void add_user(void* ctx)
{
    auto* w = static_cast<user_walk*>(ctx);
    // isingroup reads the record just loaded into ug, so the filter is decided before any node is
    // allocated.
    if (w->group && !isingroup(w->group))
        return;
    auto* u = new_node<stats_user>();
    clear_user(u);
    if (w->tail)
        w->tail->next = u;
    else
        uhead = u;
    w->tail = u;
    // uptr must point at the new node before fill() runs, because every fill routine writes
    // through uptr.
    uptr = u;
    w->fill();
}

void build_info(int period, const char* group)
{
    // The previous list is freed and the totals are zeroed, so the percentages refer to this list
    // alone.
    free_user_list();
    total_bytes_up = total_bytes_down = 0;
    user_walk w{group, nullptr, nullptr};
    switch (period) {
    case STATS_PERIOD_ALL: w.fill = uf_into_user; break;
    case STATS_PERIOD_WEEK: w.fill = uf_into_user_wk; break;
    case STATS_PERIOD_DAY: w.fill = uf_into_user_day; break;
    case STATS_PERIOD_MONTH: w.fill = uf_into_user_month; break;
    case STATS_PERIOD_NUKES: w.fill = uf_into_user_nuke; break;
    default: qv_assert(!"unknown statistics period");
    }
    // A users directory that cannot be opened lists nobody.
    (void) walk_user_files(1, add_user, &w);
    // The cursor goes back to the head, since the walk left it at the last entry added.
    uptr = uhead;
}

// --- The group list ---

void update_group(int period)
{
    // A user without a primary group counts under "NoGroup", but only when the group list in
    // memory holds an entry of that name.
    const char* name = ug.groups[0][0] ? ug.groups[0] : "NoGroup";
    stats_group* g = ghead;
    while (g && strcmp(g->name, name) != 0)
        g = g->next;
    // The linear search is by exact name; a group missing from the list gets nothing, so its users
    // are not counted anywhere.
    if (!g)
        return;
    qv_assert(section >= 0 && section < MAX_SECTIONS);
    const section_stats& s = ug.sections[section];
    const xfer_stats* up = &s.allup;
    const xfer_stats* down = &s.alldn;
    switch (period) {
    case GROUP_PERIOD_ALL: break;
    case GROUP_PERIOD_WEEK: up = &s.wkup; down = &s.wkdn; break;
    case GROUP_PERIOD_MONTH: up = &s.monthup; down = &s.monthdn; break;
    case GROUP_PERIOD_DAY: up = &s.dayup; down = &s.daydn; break;
    default: qv_assert(!"unknown group period");
    }
    // members counts each user filed here, including users whose counters for the period are zero.
    g->members += 1;
    g->files_up += static_cast<int32_t>(up->files);
    g->up += up->amount;
    g->files_down += static_cast<int32_t>(down->files);
    g->down += down->amount;
    gptr = g;
}

static void add_to_group(void* ctx)
{
    // ctx is the address of accum_stats's period argument, which stays valid for the whole walk.
    update_group(*static_cast<int*>(ctx));
}

void accum_stats(int period)
{
    free_group_list();
    stats_group* tail = nullptr;
    // The list held in memory, as the login or the last group command left
    // it; this walk does not read the file again.
    for (grf_node* n = grf_head; n; n = n->grf_next) {
        // A null list entry yields no accumulator.
        if (!n->grf_entry)
            continue;
        auto* g = new_node<stats_group>();
        clear_group(g);
        // The group file may hold longer texts than the list shows: cut them.
        bounded_copy(g->name, n->grf_entry->gr_name, sizeof(g->name));
        bounded_copy(g->description, n->grf_entry->gr_passwd ? n->grf_entry->gr_passwd : "",
                     sizeof(g->description));
        if (tail)
            tail->next = g;
        else
            ghead = g;
        tail = g;
    }
    (void) walk_user_files(1, add_to_group, &period);
    // The walk left gptr at whichever group was updated last; it is reset to the head for the sort
    // and the printers.
    gptr = ghead;
}

// --- Sorting ---

// A stable merge sort of a singly linked list, descending by key: entries
// with equal keys keep their order (directory order for users, group file
// order for groups). Every entry ends placed.
template <class T, class Key>
static T* sort_descending(T* head, Key key)
{
    // The recursion splits the list down to single entries, so every entry passes through this
    // case once and ends marked '1'.
    if (!head || !head->next) {
        if (head)
            head->sort_mark = '1';
        return head;
    }
    T* slow = head;
    // fast moves two steps to slow's one, so slow stops at the middle. With 5 entries the halves
    // are 3 and 2; with 2 entries they are 1 and 1, so every call makes progress.
    for (T* fast = head->next; fast && fast->next; fast = fast->next->next)
        slow = slow->next;
    T* second = slow->next;
    // Cutting the link makes the two halves separate lists for the recursive calls.
    slow->next = nullptr;
    T* a = sort_descending(head, key);
    T* b = sort_descending(second, key);
    T* out = nullptr;
    T** link = &out;
    while (a && b) {
        // The second half moves ahead only with a strictly larger key.
        T** from = key(b) > key(a) ? &b : &a;
        *link = *from;
        link = &(*from)->next;
        *from = (*from)->next;
    }
    *link = a ? a : b;
    return out;
}

void qs_list_up()
{
    // The head may change, so both the head and the cursor are reassigned from the result.
    uhead = sort_descending(uhead, [](const stats_user* u) { return u->up; });
    uptr = uhead;
}

void qs_list_down()
{
    uhead = sort_descending(uhead, [](const stats_user* u) { return u->down; });
    uptr = uhead;
}

void qs_list_gup()
{
    ghead = sort_descending(ghead, [](const stats_group* g) { return g->up; });
    gptr = ghead;
}

void qs_list_gdn()
{
    ghead = sort_descending(ghead, [](const stats_group* g) { return g->down; });
    gptr = ghead;
}
