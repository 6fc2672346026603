// The printf conversions of a reply format and the argument types they take:
// the strings compiler checks the site's texts with them at build time, and
// the daemon the texts of a strings file as it loads them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// The argument type a printf conversion consumes. Conversions that consume the
// same C type are one class (d and i; u, o, x and X; f, e, g, a in both cases).
enum conv_class : std::uint8_t {
    CONV_INT,
    CONV_UINT,
    CONV_LONG,
    CONV_ULONG,
    CONV_LLONG,
    CONV_ULLONG,
    CONV_DOUBLE,
    CONV_CHAR,
    CONV_STRING,
};

struct conversion {
    conv_class cls;
    std::string text;   // as written, e.g. "%-10s"
};

// Lists the conversions of a printf format in order. False, with why set and out
// holding those before the fault, for a conversion that cannot be checked against a
// plain argument list: "*" widths, "$" positions, %n, %p, %m, wide or odd length
// modifiers, unknown letters, or a "%" ending the text.
bool extract_conversions(std::string_view fmt, std::vector<conversion>& out, std::string& why);

// The same reading without the texts, for a loader that checks hundreds:
// the classes of fmt's conversions into out (room entries). Their count;
// room + 1 when there are more; -1 when extract_conversions would refuse
// one of those read (it then says why).
int conversion_classes(std::string_view fmt, conv_class* out, int room);

// The plain conversion of a class, for messages and the signature table ("%s", "%lld", "%f").
const char* conv_class_name(conv_class cls);

// The most arguments a numbered string's callers pass.
constexpr int CONV_ARGS_MAX = 16;

// What the callers of one numbered string pass, in order: a row of the
// table the build generates from the signature table (qvstr_args.h).
struct string_arguments {
    std::uint32_t id;
    std::uint8_t count;
    conv_class args[CONV_ARGS_MAX];
};
static_assert(std::is_trivially_copyable_v<string_arguments>);
