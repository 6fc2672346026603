// Path patterns of the configuration and glob patterns of names and masks,
// and the expansion of glob patterns over the tree.
#pragma once

#include <cstddef>

// Path patterns: one left-to-right pass, no backtracking. case_sensitive 0 or 1.
int match_path_pattern(const char* pattern, const char* path, int case_sensitive);
// As match_path_pattern, but an empty pattern matches every path.
int compare(const char* pattern, const char* path, int case_sensitive);
// Writes text as a path pattern that matches the text itself and nothing else,
// for names put into patterns: "*", "?" and "[" become the ranges "[*-*]",
// "[?-?]" and "[[-[]". 0, or -1 when it did not fit (out then holds what did,
// never half a range).
int quote_path_pattern(char* out, size_t size, const char* text);
// Matches the directory with "/" appended; case-sensitive; empty pattern matches.
int comparedir(const char* pattern, const char* dir);
// Patterns joined by "[:and:]"; any member matching (case-insensitively) matches.
int statsection_match(const char* list, const char* path);

// 1 when the name matches the glob pattern (the name comes first).
int glob_pattern_match(const char* name, const char* pattern);
// glob_pattern_match with the leading-dot rule, keeping the matcher state.
int match(const char* name, const char* pattern);

extern const char globchars[];
// Expands the argument into a sorted, null-terminated vector the caller owns
// (blkfree frees its words, free the vector); null when it holds a wildcard
// and nothing matched. A failure leaves its text ("Pathname too long",
// "Arguments too long", "Bad directory components") in globerr.
char** ftpglob(const char* arg);
char* strspl(const char* a, const char* b);
char** copyblk(char** v);
// Frees the words of a vector, not the vector itself.
void blkfree(char** v);
int blklen(char** v);
char** blkcpy(char** dest, char** src);
int letter(char c);
int digit(char c);
int any(int c, const char* s);
