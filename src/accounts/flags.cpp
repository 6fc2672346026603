// The flag table and the edits of flag strings.
#include "accounts/flags.h"

#include <algorithm>
#include <cctype>
#include <cstring>

int flag_type(char c)
{
    static const char table[] = "12345678ABCDEFGHIJKLMN";
    static const int types[] = {
        FLAG_TYPE_SITEOP, FLAG_TYPE_GADMIN, FLAG_TYPE_GLOCK, FLAG_TYPE_EXEMPT, FLAG_TYPE_COLOR,
        FLAG_TYPE_DELETED, FLAG_TYPE_USEREDIT, FLAG_TYPE_ANONYMOUS,                      // 1 to 8
        6, 7, 8, 10, 11, 12, 13, 15, FLAG_TYPE_IDLER, 17, 18, 19, 20, 21,                // A to N
    };
    static_assert(sizeof(types) / sizeof(types[0]) == sizeof(table) - 1);
    // A zero character is kept from strchr, which would otherwise match the table's terminator and
    // index one past the types.
    const char* p = c ? strchr(table, c) : nullptr;
    return p ? types[p - table] : -1;
}

int has_type(const char* flags, int type)
{
    for (; *flags; ++flags)
        if (flag_type(*flags) == type)
            return 1;
    return 0;
}

int add_flag(char* flags, char c)
{
    size_t len = strlen(flags);
    // A string of 49 characters already fills the 50 bytes, so it is refused; at length 48 the
    // flag goes at index 48 and the terminator at 49.
    if (strchr(flags, c) || len + 1 >= FLAGS_SIZE)
        return 0;
    flags[len] = c;
    flags[len + 1] = '\0';
    return 1;
}

int remove_flag(char* flags, char c)
{
    char* out = flags;
    int found = 0;
    // Compacts in place: kept characters are copied down over removed ones, and the terminator is
    // set after the loop.
    for (const char* p = flags; *p; ++p) {
        if (*p == c)
            found = 1;
        else
            *out++ = *p;
    }
    *out = '\0';
    return found;
}

int change_flags(char* flags, const char* change)
{
    int count = 0;
    int adding = -1;                 // no sign seen yet
    for (const char* p = change; *p; ++p) {
        // For "+1a-6", 'a' becomes 'A', so 1 and A are added and 6 removed.
        char c = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
        if (c == '+' || c == '-')
            adding = c == '+';
        else if (adding >= 0 && ((c >= 'A' && c <= 'Z') || (c >= '1' && c <= '9')))
            count += adding ? add_flag(flags, c) : remove_flag(flags, c);
    }
    // Sorted by byte value, so digits come before letters.
    std::sort(flags, flags + strlen(flags));
    return count;
}
