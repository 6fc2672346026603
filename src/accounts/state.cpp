// Definitions of the accounts layer's per-process state, in the order of state.h.
#include "accounts/state.h"

userfile uf;
userfile ug;

char environ_block[ENVIRON_SIZE];

char* errmsgs[ERRMSGS_MAX];
