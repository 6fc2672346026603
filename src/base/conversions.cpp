// The printf conversion reader shared by the strings compiler and the
// daemon's loader of strings files: one reading of a format for both.
#include "base/conversions.h"

#include <cstring>

static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool extract_conversions(std::string_view fmt, std::vector<conversion>& out, std::string& why)
{
    std::size_t i = 0;
    const std::size_t n = fmt.size();
    while (i < n) {
        if (fmt[i] != '%') {
            ++i;
            continue;
        }
        const std::size_t start = i;
        std::size_t j = i + 1;
        if (j < n && fmt[j] == '%') {
            i = j + 1;
            continue;
        }
        std::size_t k = j;
        while (k < n && is_digit(fmt[k]))
            ++k;
        if (k > j && k < n && fmt[k] == '$') {
            why = "positional argument in \"" + std::string(fmt.substr(start, k + 1 - start)) + "\"";
            return false;
        }
        while (j < n && std::strchr("-+ #0'", fmt[j]) != nullptr)
            ++j;
        if (j < n && fmt[j] == '*') {
            why = "\"*\" width in \"" + std::string(fmt.substr(start, j + 1 - start)) + "\"";
            return false;
        }
        while (j < n && is_digit(fmt[j]))
            ++j;
        if (j < n && fmt[j] == '.') {
            ++j;
            if (j < n && fmt[j] == '*') {
                why = "\"*\" precision in \"" + std::string(fmt.substr(start, j + 1 - start)) + "\"";
                return false;
            }
            while (j < n && is_digit(fmt[j]))
                ++j;
        }
        int longs = 0;
        while (j < n && fmt[j] == 'l' && longs < 2) {
            ++longs;
            ++j;
        }
        if (j >= n) {
            why = "format ends inside the conversion \"" + std::string(fmt.substr(start)) + "\"";
            return false;
        }
        const char c = fmt[j];
        const std::string text(fmt.substr(start, j + 1 - start));
        conv_class cls;
        bool ok = true;
        switch (c) {
        case 'd': case 'i':
            cls = longs == 0 ? CONV_INT : longs == 1 ? CONV_LONG : CONV_LLONG;
            break;
        case 'u': case 'o': case 'x': case 'X':
            cls = longs == 0 ? CONV_UINT : longs == 1 ? CONV_ULONG : CONV_ULLONG;
            break;
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
            cls = CONV_DOUBLE;          // "l" changes nothing for these
            ok = longs < 2;
            break;
        case 'c':
            cls = CONV_CHAR;
            ok = longs == 0;            // %lc wants a wint_t
            break;
        case 's':
            cls = CONV_STRING;
            ok = longs == 0;            // %ls wants a wide string
            break;
        default:
            cls = CONV_INT;
            ok = false;
        }
        if (!ok) {
            // %n writes through its argument, %p and %m do not take the call's
            // arguments as typed, and h, j, z, t, L are not in the callers' vocabulary.
            why = "conversion \"" + text + "\" not accepted";
            return false;
        }
        out.push_back({cls, text});
        i = j + 1;
    }
    return true;
}

const char* conv_class_name(conv_class cls)
{
    switch (cls) {
    case CONV_INT:    return "%d";
    case CONV_UINT:   return "%u";
    case CONV_LONG:   return "%ld";
    case CONV_ULONG:  return "%lu";
    case CONV_LLONG:  return "%lld";
    case CONV_ULLONG: return "%llu";
    case CONV_DOUBLE: return "%f";
    case CONV_CHAR:   return "%c";
    case CONV_STRING: return "%s";
    }
    return "?";
}
