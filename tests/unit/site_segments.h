// The site's shared objects (site lock, online table, directory cache) under
// a key of a test's own, so that tests running side by side never meet each
// other's segments, and their removal afterwards.
#pragma once

#include "core/online.h"
#include "files/state.h"

#include <random>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

// A key whose site lock and three segments are all free.
inline key_t free_site_key()
{
    std::random_device rd;
    key_t key;
    do
        key = static_cast<key_t>(0x30000000 + rd() % 0x0fffffff);
    while (shmget(key, 0, 0) >= 0 || semget(key, 0, 0) >= 0 || shmget(key + 1, 0, 0) >= 0 ||
           shmget(key + 2, 0, 0) >= 0);
    return key;
}

// Frees the own slot, detaches the directory cache and removes the segments
// and the site lock of the key.
inline void release_site_segments(key_t key)
{
    if (own_slot >= 0)
        clear_pid();
    if (shm_dirlog_cache)
        shmdt(shm_dirlog_cache);
    shm_dirlog_cache = nullptr;
    last_dirlog_filesize = nullptr;
    for (key_t k : {key, key + 1, key + 2}) {
        int id = shmget(k, 0, 0);
        if (id >= 0)
            shmctl(id, IPC_RMID, nullptr);
    }
    int sem = semget(key, 0, 0);
    if (sem >= 0)
        semctl(sem, 0, IPC_RMID);
}
