// Definitions of the accounts layer's per-process state, in the order of state.h.
#include "accounts/state.h"

userfile uf;
userfile ug;

groupfile gf;

char newusername[24];

char environ_block[ENVIRON_SIZE];

pwf_node* pwf_head;
grf_node* grf_head;
new_group_entry new_group;
char* errmsgs[ERRMSGS_MAX];
int user_id = 100;
int user_gid = 100;
