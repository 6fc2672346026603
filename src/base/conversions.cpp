// The printf conversion reader shared by the strings compiler and the
// daemon's loader of strings files: one reading of a format for both.
#include "base/conversions.h"

#include <cstring>

static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// What stops a format from being checked, at the conversion that does.
enum conv_fault : std::uint8_t {
    CONV_FITS,
    CONV_POSITIONAL,
    CONV_STAR_WIDTH,
    CONV_STAR_PRECISION,
    CONV_UNENDED,
    CONV_NOT_ACCEPTED,
};

// Reads the conversion that starts at fmt[start], a "%" not doubled: its
// class into *cls and, fault or not, the index past the text that decided
// it into *past (the whole conversion, or up to the "$" or "*").
static conv_fault read_conversion(std::string_view fmt, std::size_t start, conv_class* cls, std::size_t* past)
{
    const std::size_t n = fmt.size();
    std::size_t j = start + 1;
    std::size_t k = j;
    while (k < n && is_digit(fmt[k]))
        ++k;
    if (k > j && k < n && fmt[k] == '$') {
        *past = k + 1;
        return CONV_POSITIONAL;
    }
    while (j < n && std::strchr("-+ #0'", fmt[j]) != nullptr)
        ++j;
    if (j < n && fmt[j] == '*') {
        *past = j + 1;
        return CONV_STAR_WIDTH;
    }
    while (j < n && is_digit(fmt[j]))
        ++j;
    if (j < n && fmt[j] == '.') {
        ++j;
        if (j < n && fmt[j] == '*') {
            *past = j + 1;
            return CONV_STAR_PRECISION;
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
        *past = n;
        return CONV_UNENDED;
    }
    *past = j + 1;
    bool ok = true;
    switch (fmt[j]) {
    case 'd': case 'i':
        *cls = longs == 0 ? CONV_INT : longs == 1 ? CONV_LONG : CONV_LLONG;
        break;
    case 'u': case 'o': case 'x': case 'X':
        *cls = longs == 0 ? CONV_UINT : longs == 1 ? CONV_ULONG : CONV_ULLONG;
        break;
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
        *cls = CONV_DOUBLE;             // "l" changes nothing for these
        ok = longs < 2;
        break;
    case 'c':
        *cls = CONV_CHAR;
        ok = longs == 0;                // %lc wants a wint_t
        break;
    case 's':
        *cls = CONV_STRING;
        ok = longs == 0;                // %ls wants a wide string
        break;
    default:
        ok = false;
    }
    // %n writes through its argument, %p and %m do not take the call's
    // arguments as typed, and h, j, z, t, L are not in the callers' vocabulary.
    return ok ? CONV_FITS : CONV_NOT_ACCEPTED;
}

// The next "%" from fmt[i] on, or fmt.size().
static std::size_t next_percent(std::string_view fmt, std::size_t i)
{
    if (i >= fmt.size())
        return fmt.size();
    const void* p = std::memchr(fmt.data() + i, '%', fmt.size() - i);
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - fmt.data()) : fmt.size();
}

bool extract_conversions(std::string_view fmt, std::vector<conversion>& out, std::string& why)
{
    const std::size_t n = fmt.size();
    for (std::size_t i = next_percent(fmt, 0); i < n; i = next_percent(fmt, i)) {
        if (i + 1 < n && fmt[i + 1] == '%') {
            i += 2;
            continue;
        }
        conv_class cls = CONV_INT;
        std::size_t past = 0;
        conv_fault fault = read_conversion(fmt, i, &cls, &past);
        const std::string text(fmt.substr(i, past - i));
        switch (fault) {
        case CONV_FITS:
            break;
        case CONV_POSITIONAL:
            why = "positional argument in \"" + text + "\"";
            return false;
        case CONV_STAR_WIDTH:
            why = "\"*\" width in \"" + text + "\"";
            return false;
        case CONV_STAR_PRECISION:
            why = "\"*\" precision in \"" + text + "\"";
            return false;
        case CONV_UNENDED:
            why = "format ends inside the conversion \"" + text + "\"";
            return false;
        case CONV_NOT_ACCEPTED:
            why = "conversion \"" + text + "\" not accepted";
            return false;
        }
        out.push_back({cls, text});
        i = past;
    }
    return true;
}

int conversion_classes(std::string_view fmt, conv_class* out, int room)
{
    const std::size_t n = fmt.size();
    int count = 0;
    for (std::size_t i = next_percent(fmt, 0); i < n; i = next_percent(fmt, i)) {
        if (i + 1 < n && fmt[i + 1] == '%') {
            i += 2;
            continue;
        }
        conv_class cls = CONV_INT;
        std::size_t past = 0;
        if (read_conversion(fmt, i, &cls, &past) != CONV_FITS)
            return -1;
        if (count == room)
            return room + 1;
        out[count++] = cls;
        i = past;
    }
    return count;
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
