// Message files: the site's texts sent as continued reply lines.
#pragma once

// Sends the file as continued lines with the code; the caller sends the final
// line. 0 when the path does not exist, 1 when it cannot be opened, else
// 1 + the number of lines sent.
int show_message(int code, const char* path);
