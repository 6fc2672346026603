// CWD, CDUP and PWD.
#pragma once

// 0 success, 1 refused; the reply is sent either way.
int cwd(const char* path);
void pwd();
