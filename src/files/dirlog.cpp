// The directory database and its shared cache.
#include "files/dirlog.h"

#include "base/state.h"
#include "base/strutil.h"
#include "core/online.h"
#include "core/state.h"
#include "files/state.h"

#include <sys/stat.h>

// XXX: the database itself (lookups, new directories, edits, the bot script)
// comes with the file service; only the cache's set-up is here.

static void update_dirlog_filesize()
{
    char path[4096];
    qv_sprintf(path, sizeof(path), "%s/logs/dirlog", datapath);
    struct stat st;
    // Only the low 32 bits are kept: the word is compared, never used as a size.
    *last_dirlog_filesize = stat(path, &st) == 0 ? static_cast<int32_t>(st.st_size) : -1;
}

// Empties every entry and remembers the file's current size; for a segment
// this process has just created.
static void init_dirlog_cache()
{
    for (int i = 0; i < DIRLOG_CACHE_ENTRIES; ++i) {
        dirlog_cache_entry& e = shm_dirlog_cache[i];
        e.path[0] = '\0';
        e.filepos = -1;
        e.state = DIRLOG_CACHE_FREE;
    }
    update_dirlog_filesize();
}

static int dirlog_shmid = -1;

void attach_dirlog_cache()
{
    int key = read_ipc_key("ipc_key_dirlog", online_ipc_key + 1, 1);
    int created = 0;
    qorvex_lock();
    void* cache = attach_site_segment(key, DIRLOG_CACHE_SIZE, &dirlog_shmid, &created);
    shm_dirlog_cache = static_cast<dirlog_cache_entry*>(cache);
    last_dirlog_filesize = reinterpret_cast<int32_t*>(shm_dirlog_cache + DIRLOG_CACHE_ENTRIES);
    if (created)
        init_dirlog_cache();
    qorvex_unlock();
}
