// Definitions of the file service's per-process state, in the order of state.h.
#include "files/state.h"

int testing_file = 0;

transfer_record xfer;

float free_space = 0;
float free_space_gib = 0;

int dl_this_call = 0;
int ul_this_call = 0;
uint64_t dlbytes_this_call = 0;
uint64_t ulbytes_this_call = 0;


int log_incoming_xfers = 0;
int log_outbound_xfers = 0;
int xferlog_msec = 0;
data_settings dsettings;
pasv_addr_entry* pasv_addr = nullptr;
active_addr_entry* active_addr = nullptr;

dirlog_cache_entry* shm_dirlog_cache = nullptr;
int32_t* last_dirlog_filesize = nullptr;

int send_xdupe = 0;

char matchdir[4096] = "";
int numchk = 0;
