// Rights shared by many commands, ratios and the environment block of site programs.
#pragma once

// Fixed "NAME=value" slots handed to the process environment by address, so
// rewriting a slot changes what site programs inherit.
// XXX: the slots are laid out and filled with the login code.
extern char g_environment[580];
