// SITE dispatch: each word's access keyword checked before its handler, and
// the SITE commands the core answers itself.
#pragma once

// Runs the SITE word (upper case, as in sitetab) with its argument text or
// null. The caller has checked the login; the result goes into commandret:
// the handler's for the words whose result counts (1 after a denial), 1 for
// a form whose handler is not built yet, else 0.
int site_command(const char* word, char* arg);
// The three words with grammar forms of their own. Their results do not
// count: each returns 0 whatever it answered.
// SITE CHMOD with the octal_number value (-1 when not octal) and the path.
int site_chmod(long long mode, const char* path);
// SITE IDLE; seconds < 0 without a number.
int site_idle(long long seconds);
// SITE EMULATE user.
int site_emulate(const char* user);
