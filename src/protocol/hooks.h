// The routines that lower layers call back into higher ones through, all
// installed in one place before the first command.
#pragma once

void install_layer_hooks();
