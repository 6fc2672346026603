// Rights, ratios and the environment block.
#include "accounts/rights.h"

char g_environment[580];
