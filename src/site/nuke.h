// SITE NUKE and SITE UNNUKE.
#pragma once

// 0 after the final reply 200 with str::done, 1 after a refusal.
int nuke(int code, const char* arg);
int unnuke(int code, const char* arg);
