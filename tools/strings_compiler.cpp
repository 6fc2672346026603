// Parsing, format checking and encoding for the reply-strings compiler. Everything
// here works on text in memory so the rules can be tested without files.
#include "strings_compiler.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

// Accepts ASCII digits only, unlike isdigit, whose result depends on the locale and which is
// undefined for negative char values.
static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads an unsigned decimal number filling all of s; false for anything else,
// including a value too large for 32 bits.
static bool parse_u32(std::string_view s, std::uint32_t& out)
{
    if (s.empty())
        return false;
    // from_chars takes no sign and no leading blank. end must reach the end of s, so "12x" fails,
    // and "4294967296" fails with result_out_of_range.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

static std::string_view trim_blanks(std::string_view s)
{
    // Only blanks and tabs are trimmed; a CR or other whitespace stays.
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

static std::string num(std::uint64_t v)
{
    return std::to_string(v);
}

// Calls fn(line_number, line) for each line of text; a final line end opens no
// extra line, and one CR before each LF is dropped so files edited elsewhere work.
template <typename Fn>
static void for_each_line(std::string_view text, Fn fn)
{
    int line_no = 0;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        fn(++line_no, line);
    }
}

// Used in error messages and header comments; an empty list reads "no arguments".
static std::string class_list(const std::vector<conv_class>& v)
{
    if (v.empty())
        return "no arguments";
    std::string s;
    for (auto c : v) {
        if (!s.empty())
            s += ' ';
        s += conv_class_name(c);
    }
    return s;
}

std::vector<strings_record> parse_strings_source(std::string_view src,
                                                 std::vector<compile_error>& errors)
{
    std::vector<strings_record> records;
    std::map<std::uint32_t, int> seen;       // id -> line of its first "@N"
    bool too_many_lines = false;             // reported once per record
    bool too_long = false;
    std::size_t text_bytes = 0;              // of the open record, LFs included

    // Runs at each header and at the end. A record that only had comments or empty lines is
    // reported at its header line.
    auto close_record = [&] {
        if (!records.empty() && records.back().lines.empty())
            errors.push_back({records.back().header_line,
                              "record " + num(records.back().id) + " has no lines"});
    };

    for_each_line(src, [&](int line_no, std::string_view line) {
        // Empty and '#' lines are skipped before any record check, so they count nowhere, also
        // inside a record.
        if (line.empty() || line.front() == '#')
            return;
        // "@@" is not a header; it falls through to the escape below.
        if (line.front() == '@' && !(line.size() > 1 && line[1] == '@')) {
            close_record();
            std::uint32_t id = 0;
            // The digit check refuses "@ 12", which parse_u32 would accept after trimming. "@12 "
            // with a trailing blank is accepted, and "@" alone fails to parse.
            if (!parse_u32(trim_blanks(line.substr(1)), id)
                || !is_digit(line.size() > 1 ? line[1] : ' ')) {
                errors.push_back({line_no, "bad record header \"" + std::string(line)
                                               + "\" (want @ and a number, or @@ for a line starting with @)"});
                // A faulty header keeps id 0. Ids out of range never enter seen, so only in-range
                // duplicates are reported.
                id = 0;
            } else if (id < STRINGS_ID_MIN || id > STRINGS_ID_MAX) {
                errors.push_back({line_no, "record number " + num(id) + " outside "
                                               + num(STRINGS_ID_MIN) + ".." + num(STRINGS_ID_MAX)});
            } else if (auto [it, fresh] = seen.emplace(id, line_no); !fresh) {
                errors.push_back({line_no, "record " + num(id) + " already defined on line "
                                               + num(static_cast<std::uint64_t>(it->second))});
            }
            // A faulty header still opens a record, so its lines are not also
            // reported as lying outside any record.
            records.push_back({id, {}, line_no, line_no});
            too_many_lines = too_long = false;
            text_bytes = 0;
            return;
        }
        if (line.front() == '@')
            line.remove_prefix(1);          // "@@" escapes a leading "@"
        if (records.empty()) {
            errors.push_back({line_no, "text before the first @N record header"});
            return;
        }
        strings_record& r = records.back();
        if (line.find('\0') != std::string_view::npos)
            errors.push_back({line_no, "NUL byte in text"});   // the loader would cut the line there
        // The first line adds its size; later lines add one more for the LF that encode_strings
        // puts before them. "ab" and "c" give 2 + 2 = 4, the length of "ab\nc".
        text_bytes += line.size() + (r.lines.empty() ? 0 : 1);
        r.lines.emplace_back(line);
        r.last_line = line_no;
        // The flag makes only the first line past the limit report, not every line after it.
        if (r.lines.size() > STRINGS_LINES_MAX && !too_many_lines) {
            too_many_lines = true;
            errors.push_back({line_no, "record " + num(r.id) + " has more than "
                                           + num(STRINGS_LINES_MAX) + " lines"});
        }
        if (text_bytes > STRINGS_TEXT_MAX && !too_long) {
            too_long = true;
            errors.push_back({line_no, "record " + num(r.id) + " text longer than "
                                           + num(STRINGS_TEXT_MAX) + " bytes"});
        }
    });
    // Checks the last record, which no later header closes.
    close_record();
    return records;
}

// The keywords of C++ and of C, which a name cannot be: it becomes an enumerator.
static const std::set<std::string_view> reserved_words = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool",
    "break", "case", "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl",
    "concept", "const", "consteval", "constexpr", "constinit", "const_cast", "continue",
    "co_await", "co_return", "co_yield", "decltype", "default", "delete", "do", "double",
    "dynamic_cast", "else", "enum", "explicit", "export", "extern", "false", "float",
    "for", "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new",
    "noexcept", "not", "not_eq", "nullptr", "operator", "or", "or_eq", "private",
    "protected", "public", "register", "reinterpret_cast", "requires", "restrict",
    "return", "short", "signed", "sizeof", "static", "static_assert", "static_cast",
    "struct", "switch", "template", "this", "thread_local", "throw", "true", "try",
    "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual", "void",
    "volatile", "wchar_t", "while", "xor", "xor_eq",
};

// Lower-case snake_case: a letter, then letters, digits and single underscores.
static bool is_snake_name(std::string_view s)
{
    // The first character must be a letter, so s[i - 1] is read only for i > 0. "a_1" passes;
    // "a__b", "a_" and "1a" fail.
    if (s.empty() || !(s.front() >= 'a' && s.front() <= 'z') || s.back() == '_')
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '_' && s[i - 1] == '_')
            return false;
        if (!((c >= 'a' && c <= 'z') || is_digit(c) || c == '_'))
            return false;
    }
    return true;
}

std::vector<signature> parse_signatures(std::string_view text, std::vector<compile_error>& errors)
{
    std::vector<signature> table;
    std::map<std::uint32_t, int> seen;
    // std::less<> allows lookups by string_view. The map keeps its own std::string copy of each
    // name.
    std::map<std::string, int, std::less<>> names;   // name -> line of its row
    for_each_line(text, [&](int line_no, std::string_view line) {
        line = trim_blanks(line);
        if (line.empty() || line.front() == '#')
            return;
        // For "12 wipe_done: %s", the head is "12 wipe_done", the id 12 and the name "wipe_done".
        // A row without a colon, or without a number first, is refused.
        std::size_t colon = line.find(':');
        std::string_view head = trim_blanks(line.substr(0, colon));
        std::size_t gap = head.find_first_of(" \t");
        std::uint32_t id = 0;
        if (colon == std::string_view::npos || !parse_u32(head.substr(0, gap), id)) {
            errors.push_back({line_no, "want \"N name: conversions\""});
            return;
        }
        // No blank after the number leaves the name empty, which is refused below.
        std::string_view name = gap == std::string_view::npos ? std::string_view()
                                                              : trim_blanks(head.substr(gap));
        if (id < STRINGS_ID_MIN || id > STRINGS_ID_MAX) {
            errors.push_back({line_no, "string number " + num(id) + " outside "
                                           + num(STRINGS_ID_MIN) + ".." + num(STRINGS_ID_MAX)});
            return;
        }
        // The id is claimed before the name is checked. A row refused for its name still makes a
        // later row with the same number a duplicate.
        if (auto [it, fresh] = seen.emplace(id, line_no); !fresh) {
            errors.push_back({line_no, "string " + num(id) + " already listed on line "
                                           + num(static_cast<std::uint64_t>(it->second))});
            return;
        }
        if (name.empty()) {
            errors.push_back({line_no, "string " + num(id) + " has no name"});
            return;
        }
        if (!is_snake_name(name)) {
            errors.push_back({line_no, "name \"" + std::string(name)
                                           + "\" is not lower-case snake_case"});
            return;
        }
        if (reserved_words.contains(name)) {
            errors.push_back({line_no, "name \"" + std::string(name) + "\" is a C or C++ keyword"});
            return;
        }
        if (auto [it, fresh] = names.emplace(name, line_no); !fresh) {
            errors.push_back({line_no, "name " + std::string(name) + " already used on line "
                                           + num(static_cast<std::uint64_t>(it->second))});
            return;
        }
        signature sig{id, std::string(name), {}, line_no};
        std::string_view rest = line.substr(colon + 1);
        // Each blank-separated token must be one whole conversion. "%s" passes; "%s%d" yields two
        // conversions and "x%s" differs from its conversion's text, so both are refused.
        while (!(rest = trim_blanks(rest)).empty()) {
            std::size_t end = rest.find_first_of(" \t");
            std::string_view tok = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
            std::vector<conversion> convs;
            std::string why;
            if (!extract_conversions(tok, convs, why)) {
                errors.push_back({line_no, why});
                return;
            }
            if (convs.size() != 1 || convs[0].text != tok) {
                errors.push_back({line_no, "\"" + std::string(tok) + "\" is not one conversion"});
                return;
            }
            sig.args.push_back(convs[0].cls);
        }
        if (sig.args.size() > static_cast<std::size_t>(CONV_ARGS_MAX)) {
            errors.push_back({line_no, "more than " + num(CONV_ARGS_MAX) + " arguments"});
            return;
        }
        // Rows keep the order of the table text.
        table.push_back(std::move(sig));
    });
    return table;
}

void check_signatures(const std::vector<strings_record>& records,
                      const std::vector<signature>& table,
                      std::vector<compile_error>& errors,
                      std::vector<std::uint32_t>& missing)
{
    std::map<std::uint32_t, const signature*> by_id;
    // If a table repeated an id, emplace would keep its first row.
    for (const auto& s : table)
        by_id.emplace(s.id, &s);
    std::set<std::uint32_t> present;
    for (const auto& r : records) {
        // Every record's id goes into present, even ones not in the table, so missing lists only
        // table rows without a record.
        present.insert(r.id);
        auto it = by_id.find(r.id);
        if (it == by_id.end()) {
            errors.push_back({r.header_line, "string " + num(r.id) + " is not in the signature table"});
            continue;
        }
        if (r.lines.empty())
            continue;                       // already refused by the parser
        const std::string& fmt = r.lines.back();
        // A "%file:/" last line shows a file and takes no arguments, so no conversions are
        // checked.
        if (fmt.starts_with("%file:/"))
            continue;
        std::vector<conversion> convs;
        std::string why;
        if (!extract_conversions(fmt, convs, why)) {
            errors.push_back({r.last_line, "string " + num(r.id) + ": " + why});
            continue;
        }
        std::vector<conv_class> got;
        for (const auto& c : convs)
            got.push_back(c.cls);
        // The classes must match in number and order. A row "%s %d" against a last line "%d %s" is
        // an error naming both lists.
        if (got != it->second->args)
            errors.push_back({r.last_line, "string " + num(r.id) + " is called with "
                                               + class_list(it->second->args)
                                               + " but its last line takes " + class_list(got)});
    }
    // missing follows the table's order.
    for (const auto& s : table)
        if (!present.contains(s.id))
            missing.push_back(s.id);
}

std::string ids_header(const std::vector<signature>& table)
{
    std::string out =
        "// Generated by qvstrc from the signature table; edit that, not this.\n"
        "// The names of the numbered reply strings, commented with the arguments\n"
        "// their callers pass.\n"
        "#pragma once\n"
        "\n"
        "namespace str {\n"
        "\n"
        "enum id : int {\n";
    for (const auto& s : table) {
        std::string row = "    " + s.name + " = " + num(s.id) + ",";
        // Pads the row to column 48, with at least one blank before the comment: "    done = 3,"
        // (13 characters) gets 35 blanks.
        row.resize(std::max<std::size_t>(row.size() + 1, 48), ' ');
        out += row + "// " + (s.args.empty() ? "no arguments" : class_list(s.args)) + "\n";
    }
    out += "};\n"
           "\n"
           "}   // namespace str\n";
    return out;
}

// The name of the class in C++ code.
static const char* enumerator(conv_class cls)
{
    // Lists each conv_class; a value outside them gives "?".
    switch (cls) {
    case CONV_INT:    return "CONV_INT";
    case CONV_UINT:   return "CONV_UINT";
    case CONV_LONG:   return "CONV_LONG";
    case CONV_ULONG:  return "CONV_ULONG";
    case CONV_LLONG:  return "CONV_LLONG";
    case CONV_ULLONG: return "CONV_ULLONG";
    case CONV_DOUBLE: return "CONV_DOUBLE";
    case CONV_CHAR:   return "CONV_CHAR";
    case CONV_STRING: return "CONV_STRING";
    }
    return "?";
}

std::string arguments_header(const std::vector<signature>& table)
{
    std::vector<const signature*> rows;
    for (const auto& s : table)
        rows.push_back(&s);
    // Sorted by id, so the output does not depend on the row order of the table text. A row reads
    // like "{12, 2, {CONV_STRING, CONV_INT}},", and one without arguments "{12, 0, {}},".
    std::sort(rows.begin(), rows.end(), [](const signature* a, const signature* b) { return a->id < b->id; });
    std::string out =
        "// Generated by qvstrc from the signature table; edit that, not this.\n"
        "// The argument types the callers of each numbered reply string pass, by\n"
        "// number: the loader of a strings file refuses a text that takes others.\n"
        "#pragma once\n"
        "\n"
        "#include \"base/conversions.h\"\n"
        "\n"
        "inline constexpr string_arguments qvstr_arguments[] = {\n";
    for (const signature* s : rows) {
        out += "    {" + num(s->id) + ", " + num(s->args.size()) + ", {";
        for (std::size_t i = 0; i < s->args.size(); ++i)
            out += (i ? ", " : "") + std::string(enumerator(s->args[i]));
        out += "}},\n";
    }
    out += "};\n";
    return out;
}

std::string encode_strings_record(std::uint32_t id, std::string_view text, std::uint32_t length,
                                  std::uint32_t count)
{
    // length and count are taken as passed, not recomputed from text.
    const strings_file_header head{id, length, count};
    // The header struct's bytes are copied as they lie in memory, so the file has this host's byte
    // order and the struct's layout.
    std::string out(reinterpret_cast<const char*>(&head), sizeof head);
    out += text;
    return out;
}

std::string encode_strings(const std::vector<strings_record>& records)
{
    std::string out;
    for (const auto& r : records) {
        std::string text;
        for (const auto& l : r.lines) {
            // Comparing addresses finds the first element even when lines repeat, so an LF goes
            // only between lines. "a" and "bc" give "a\nbc", length 4, count 2.
            if (&l != &r.lines.front())
                text += '\n';
            text += l;
        }
        // Records are written in parse order, each header followed by its text.
        out += encode_strings_record(r.id, text, static_cast<std::uint32_t>(text.size()),
                                     static_cast<std::uint32_t>(r.lines.size()));
    }
    return out;
}
