// LIST, NLST and STAT of a path.
#pragma once

// arg is the client's argument or "."; names_only 1 for NLST.
void list(const char* arg, int names_only);
void statfilecmd(const char* path);
