// Definitions of the file service's per-process state, in the order of state.h.
#include "files/state.h"

transflag_t transflag = TRANSFLAG_EMPTY;
int testing_file = 0;

double deltax = 0;
int deltay = 0;
long diffsecs = 0;
long diffmsecs = 0;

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
int tls_on_data = 0;
int epsvall = 0;
int cepr_on = 0;
int sscn_on = 0;

datacmdmode_t datacmdmode = DATACMDMODE_PORT;
struct sockaddr_storage data_dest;
socklen_t dd_addrlen = 0;
struct sockaddr_storage sock_addr;
int usedefault = 1;
int pdata_tls = 0;
pasv_addr_entry* pasv_addr = nullptr;
active_addr_entry* active_addr = nullptr;

dirlog_cache_entry* shm_dirlog_cache = nullptr;
int32_t* last_dirlog_filesize = nullptr;

int send_xdupe = 0;

char matchdir[4096] = "";
int numchk = 0;
