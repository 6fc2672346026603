// Definitions of the file service's per-process state, in the order of state.h.
#include "files/state.h"

transflag_t transflag = TRANSFLAG_EMPTY;
int testing_file = 0;
double deltax = 0;
int deltay = 0;
