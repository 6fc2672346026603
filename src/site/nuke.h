// SITE NUKE and SITE UNNUKE.
#pragma once

struct site_call;

// 0 after the final reply 200 with str::done, 1 after a refusal.
int nuke(const site_call& call);
int unnuke(const site_call& call);
