// Path patterns of the configuration and glob patterns of names and masks.
#pragma once

// 1 when the name matches the glob pattern (the name comes first).
int glob_pattern_match(const char* name, const char* pattern);
