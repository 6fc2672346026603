// The strings compiler: source parsing, its refusals, the printf conversion reader,
// the signature table with its names, the check of the texts against it, the
// headers of names and of arguments, and the bytes of a compiled record.
#include "strings_compiler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// "id:line|line;id:line" for compact expectations.
std::string dump(const std::vector<strings_record>& recs)
{
    // Records are joined with ';' and each record's lines with '|', so id 2 with lines "a" and "b"
    // gives "2:a|b". An empty vector gives "".
    std::string s;
    for (const auto& r : recs) {
        // The separator goes in only before the second and later records, so the result never
        // starts with ';'.
        if (!s.empty())
            s += ';';
        s += std::to_string(r.id) + ':';
        for (std::size_t i = 0; i < r.lines.size(); ++i)
            s += (i ? "|" : "") + r.lines[i];
    }
    return s;
}

// Joins conv_class_name of each conversion with single spaces, giving the same form as the want
// column of conv_cases, e.g. "%s %d %d". No conversions give "".
std::string classes(const std::vector<conversion>& convs)
{
    std::string s;
    for (const auto& c : convs) {
        if (!s.empty())
            s += ' ';
        s += conv_class_name(c.cls);
    }
    return s;
}

// Every copy ends with its own LF, so ("l", 3) gives "l\nl\nl\n". This builds the 50-line record
// that is accepted and the 51-line record that is refused.
std::string repeat_lines(const std::string& line, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += line + "\n";
    return s;
}

// what labels the case in SCOPED_TRACE, src is the strings source and want is the expected records
// in dump form.
struct parse_case {
    const char* what;
    std::string src;
    std::string want;
};

const std::vector<parse_case> parse_cases = {
    {"one line", "@1\nhello\n", "1:hello"},
    {"no final line end", "@1\nhello", "1:hello"},
    {"comments anywhere", "# head\n@1\n# inside\na\n#x\nb\n", "1:a|b"},
    {"blank lines skipped", "\n@2\n\na\n\n\nb\n\n@3\nc\n", "2:a|b;3:c"},
    {"@@ escapes a leading @", "@4\n@@home\n@@@x\nmid @ dle\n", "4:@home|@@x|mid @ dle"},
    {"backslash r n kept as four chars", "@5\nline\\r\\nmore %s\n", "5:line\\r\\nmore %s"},
    {"CR of CRLF source lines dropped", "@6\r\nfirst\r\nsecond\r\n", "6:first|second"},
    {"blank-only line is text", "@7\n \nx\n", "7: |x"},
    {"leading blank before #", "@8\n #1 on the list\n", "8: #1 on the list"},
    {"header with trailing blanks", "@9  \nx\n", "9:x"},
    {"id bounds", "@1\na\n@20000\nb\n", "1:a;20000:b"},
    {"source order kept", "@30\na\n@2\nb\n", "30:a;2:b"},
    {"50 lines accepted", "@1\n" + repeat_lines("l", 50), "1:" + [] {
         // Builds the expected 50 lines: one "l" followed by 49 "|l".
         std::string s = "l";
         for (int i = 1; i < 50; ++i)
             s += "|l";
         return s;
     }()},
};

TEST(StringsSource, ParsesRecords)
{
    for (const auto& c : parse_cases) {
        SCOPED_TRACE(c.what);
        std::vector<compile_error> errors;
        auto recs = parse_strings_source(c.src, errors);
        // The ternary keeps errors[0] from being read when there is no error.
        EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors[0].message);
        EXPECT_EQ(dump(recs), c.want);
    }
}

TEST(StringsSource, TextOfExactlyTheLimitIsAccepted)
{
    // Two lines plus the LF between them make exactly the limit.
    std::string a(STRINGS_TEXT_MAX / 2, 'a');
    // b is sized so that a, one LF and b add up to exactly STRINGS_TEXT_MAX. With a limit of
    // 20480, a has 10240 bytes and b has 10239. The refusal case uses 10240 + 1 + 10240, which is
    // one byte over.
    std::string b(STRINGS_TEXT_MAX - a.size() - 1, 'b');
    std::vector<compile_error> errors;
    auto recs = parse_strings_source("@1\n" + a + "\n" + b + "\n", errors);
    EXPECT_TRUE(errors.empty());
    ASSERT_EQ(recs.size(), 1u);
    // A compiled record is a 12-byte header of three 32-bit words followed by the joined text.
    // Nothing follows the text, so its size is exactly 12 plus the limit.
    EXPECT_EQ(encode_strings(recs).size(), 12 + STRINGS_TEXT_MAX);
}

struct refuse_case {
    const char* what;
    std::string src;
    // Source lines count from 1, and record headers count too.
    int line;               // line of the first error
    const char* message;    // a part of its message
};

const std::vector<refuse_case> refuse_cases = {
    {"duplicate id", "@5\na\n@6\nb\n@5\nc\n", 5, "already defined on line 1"},
    {"id 0", "@0\na\n", 1, "outside"},
    {"id above 20000", "@20001\na\n", 1, "outside"},
    {"id beyond 32 bits", "@99999999999\na\n", 1, "bad record header"},
    {"not a number", "@x1\na\n", 1, "bad record header"},
    {"bare @", "@\na\n", 1, "bad record header"},
    {"sign before number", "@+5\na\n", 1, "bad record header"},
    {"text before first header", "# c\n\nhello\n@1\na\n", 3, "before the first"},
    {"empty record", "@1\n\n# nothing\n@2\nb\n", 1, "no lines"},
    {"empty record at end", "@1\na\n@2\n", 3, "no lines"},
    {"51 lines", "@9\n" + repeat_lines("x", 51), 52, "more than 50 lines"},
    {"text over 20480 bytes",
     "@9\n" + std::string(10240, 'a') + "\n" + std::string(10240, 'b') + "\n", 3, "longer than 20480"},
    {"NUL in text", std::string("@1\na\0b\n", 7), 2, "NUL"},
};

TEST(StringsSource, RefusesWithLineNumbers)
{
    for (const auto& c : refuse_cases) {
        SCOPED_TRACE(c.what);
        std::vector<compile_error> errors;
        (void) parse_strings_source(c.src, errors);
        // Only the first error is checked, for its line and for a part of its message.
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors[0].line, c.line);
        EXPECT_NE(errors[0].message.find(c.message), std::string::npos) << errors[0].message;
    }
}

struct conv_case {
    const char* fmt;
    bool ok;
    const char* want;   // classes when ok
};

// Flags, width and precision do not change the class. %i reads as %d, %u %x %X %o all read as %u,
// and every floating form, %lf included, reads as %f. These are refused: a star, a positional
// argument, %n %p %m, the h z and L modifiers, %llf %lc %ls, three l's, an unknown letter, and a %
// that ends the text.
const conv_case conv_cases[] = {
    {"plain text", true, ""},
    {"100%% sure", true, ""},
    {"%%d is literal", true, ""},
    {"%%%s", true, "%s"},
    {"%s", true, "%s"},
    {"%-10s|", true, "%s"},
    {"%.20s", true, "%s"},
    {"%5d", true, "%d"},
    {"%i", true, "%d"},
    {"%+05d", true, "%d"},
    {"%'d", true, "%d"},
    {"%u %x %X %o", true, "%u %u %u %u"},
    {"%ld %li", true, "%ld %ld"},
    {"%lu %lx", true, "%lu %lu"},
    {"%lld", true, "%lld"},
    {"%llu %llx", true, "%llu %llu"},
    {"%.2f %e %G %a %lf", true, "%f %f %f %f %f"},
    {"%c", true, "%c"},
    {"(%s,%d,%d)", true, "%s %d %d"},
    {"a\\r\\nb %s", true, "%s"},
    {"%*d", false, ""},
    {"%-*s", false, ""},
    {"%.*f", false, ""},
    {"%1$s", false, ""},
    {"%n", false, ""},
    {"%p", false, ""},
    {"%m", false, ""},
    {"%hd", false, ""},
    {"%zu", false, ""},
    {"%Lf", false, ""},
    {"%llf", false, ""},
    {"%lc", false, ""},
    {"%ls", false, ""},
    {"%llld", false, ""},
    {"%q", false, ""},
    {"ends in %", false, ""},
    {"%-", false, ""},
    {"%5.", false, ""},
};

TEST(StringsConversions, ExtractsInOrder)
{
    for (const auto& c : conv_cases) {
        SCOPED_TRACE(c.fmt);
        std::vector<conversion> convs;
        std::string why;
        bool ok = extract_conversions(c.fmt, convs, why);
        EXPECT_EQ(ok, c.ok) << why;
        // Classes are compared only when both the reader and the case report success, so a wrong
        // verdict is reported once, by the line above.
        if (ok && c.ok) {
            EXPECT_EQ(classes(convs), c.want);
        }
        // Every refusal must leave a reason in why.
        if (!ok) {
            EXPECT_FALSE(why.empty());
        }
    }
}

TEST(StringsConversions, KeepsTheTextAsWritten)
{
    std::vector<conversion> convs;
    std::string why;
    // text keeps each conversion exactly as written, with its flags, width and precision, while
    // cls holds only the class.
    ASSERT_TRUE(extract_conversions("x %-10s y %.2f", convs, why));
    ASSERT_EQ(convs.size(), 2u);
    EXPECT_EQ(convs[0].text, "%-10s");
    EXPECT_EQ(convs[1].text, "%.2f");
}

struct sig_case {
    const char* what;
    const char* table;
    const char* src;
    int line;               // line of the first error, -1 for none
    const char* message;
    // The table numbers that have no record in the source, in table order.
    std::vector<std::uint32_t> missing;
};

const sig_case sig_cases[] = {
    {"matches", "1 one: %s %d\n2 two:\n", "@1\n%-8s has %5d\n@2\nplain\n", -1, "", {}},
    {"d and i alike", "1 one: %i\n", "@1\n%d\n", -1, "", {}},
    {"only the last line counts", "1 one: %s\n", "@1\n100% %n %d\n%s\n", -1, "", {}},
    {"file line fits any row", "1 one: %s %d\n", "@1\n%file:/ftp-data/misc/x.txt\n", -1, "", {}},
    {"missing numbers warned", "1 a:\n2 b: %s\n3 c:\n", "@1\nx\n", -1, "", {2, 3}},
    {"wrong type", "1 one: %s %d\n", "@1\nhead\n%s %s\n", 3, "called with %s %d but its last line takes %s %s", {}},
    {"extra argument", "1 one: %s\n", "@1\n%s %d\n", 2, "takes %s %d", {}},
    {"too few", "1 one: %s %d\n", "@1\n%s\n", 2, "takes %s", {}},
    {"stray percent reads as a conversion", "1 one:\n", "@1\n50% off\n", 2, "last line takes %u", {}},
    {"int for long long", "1 one: %lld\n", "@1\n%d\n", 2, "called with %lld", {}},
    {"unknown record", "1 one:\n", "@1\nx\n@7\ny\n", 3, "not in the signature table", {}},
    {"star refused", "1 one: %d %s\n", "@1\n%*s\n", 2, "\"*\" width", {}},
};

TEST(StringsSignatures, ChecksLastLines)
{
    for (const auto& c : sig_cases) {
        SCOPED_TRACE(c.what);
        std::vector<compile_error> errors;
        // One errors vector collects the table parse, the source parse and the check. The
        // assertion below makes sure any later error comes from check_signatures.
        auto table = parse_signatures(c.table, errors);
        auto recs = parse_strings_source(c.src, errors);
        // The message is only streamed when the assertion fails, and then errors is not empty, so
        // errors[0] exists.
        ASSERT_TRUE(errors.empty()) << errors[0].message;
        std::vector<std::uint32_t> missing;
        check_signatures(recs, table, errors, missing);
        if (c.line < 0) {
            EXPECT_TRUE(errors.empty()) << errors[0].message;
        } else {
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors[0].line, c.line);
            EXPECT_NE(errors[0].message.find(c.message), std::string::npos) << errors[0].message;
        }
        EXPECT_EQ(missing, c.missing);
    }
}

struct table_case {
    const char* what;
    const char* table;
    int line;               // line of the first error, 0 for none
    const char* message;    // a part of its message
};

// A row reads "number name: conversions". The name is snake_case and not a C or C++ keyword, and
// each argument stands alone as one conversion. Only the first case is well formed; ParsesTable
// checks its two rows by hand.
const table_case table_cases[] = {
    {"comments, blanks, spacing", "# c\n\n  12\tsite_done :  %s\t%llu \n13 x2_y:\n", 0, ""},
    {"no colon", "12 a %s\n", 1, "want"},
    {"no number", "x: %s\n", 1, "want"},
    {"name before number", "done 12: %s\n", 1, "want"},
    {"out of range", "# c\n0 a:\n", 2, "outside"},
    {"duplicate number", "5 a: %s\n6 b:\n5 c: %d\n", 3, "already listed on line 1"},
    {"no name", "5: %s\n", 1, "no name"},
    {"two names", "5 a b: %s\n", 1, "snake_case"},
    {"upper case", "5 Done:\n", 1, "snake_case"},
    {"leading digit", "5 2nd:\n", 1, "snake_case"},
    {"leading underscore", "5 _done:\n", 1, "snake_case"},
    {"double underscore", "5 a__b:\n", 1, "snake_case"},
    {"trailing underscore", "5 done_:\n", 1, "snake_case"},
    {"punctuation", "5 done-now:\n", 1, "snake_case"},
    {"C++ keyword", "5 delete:\n", 1, "keyword"},
    {"C keyword", "5 restrict:\n", 1, "keyword"},
    {"duplicate name", "5 done:\n6 other:\n7 done:\n", 3, "already used on line 1"},
    {"glued conversions", "5 a: %s%d\n", 1, "not one conversion"},
    {"text that is not a conversion", "5 a: name\n", 1, "not one conversion"},
    {"star", "5 a: %*d\n", 1, "\"*\" width"},
    {"more arguments than the daemon's table takes",
     "5 a: %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %d\n", 1, "more than 16 arguments"},
};

TEST(StringsSignatures, ParsesTable)
{
    for (const auto& c : table_cases) {
        SCOPED_TRACE(c.what);
        std::vector<compile_error> errors;
        auto table = parse_signatures(c.table, errors);
        // A case with no error is expected to give exactly the rows of the first case: 12
        // site_done and 13 x2_y.
        if (c.line == 0) {
            EXPECT_TRUE(errors.empty());
            ASSERT_EQ(table.size(), 2u);
            EXPECT_EQ(table[0].id, 12u);
            EXPECT_EQ(table[0].name, "site_done");
            EXPECT_EQ(table[0].args, (std::vector<conv_class>{CONV_STRING, CONV_ULLONG}));
            EXPECT_EQ(table[1].name, "x2_y");
            EXPECT_TRUE(table[1].args.empty());
        } else {
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors[0].line, c.line);
            EXPECT_NE(errors[0].message.find(c.message), std::string::npos) << errors[0].message;
        }
    }
}

TEST(StringsSignatures, HeaderNamesEveryRow)
{
    std::vector<compile_error> errors;
    auto table = parse_signatures("370 account_load_failed: %s\n7 done:\n", errors);
    ASSERT_TRUE(errors.empty());
    const std::string h = ids_header(table);
    EXPECT_NE(h.find("namespace str {"), std::string::npos) << h;
    EXPECT_NE(h.find("enum id : int {"), std::string::npos) << h;
    const auto first = h.find("    account_load_failed = 370,");
    const auto second = h.find("    done = 7,");
    ASSERT_NE(first, std::string::npos) << h;
    ASSERT_NE(second, std::string::npos) << h;
    // Enum entries follow the table's order, so 370 comes before 7.
    EXPECT_LT(first, second);                       // table order
    // Searching from each entry's position makes sure the conversion comment comes after that
    // entry.
    EXPECT_NE(h.find("// %s\n", first), std::string::npos);
    EXPECT_NE(h.find("// no arguments\n", second), std::string::npos);
}

TEST(StringsSignatures, ArgumentsTableByNumber)
{
    std::vector<compile_error> errors;
    auto table = parse_signatures("370 account_load_failed: %s %llu\n7 done:\n", errors);
    ASSERT_TRUE(errors.empty());
    const std::string h = arguments_header(table);
    EXPECT_NE(h.find("#include \"base/conversions.h\""), std::string::npos) << h;
    const auto first = h.find("    {7, 0, {}},\n");
    const auto second = h.find("    {370, 2, {CONV_STRING, CONV_ULLONG}},\n");
    ASSERT_NE(first, std::string::npos) << h;
    ASSERT_NE(second, std::string::npos) << h;
    // Here 7 comes before 370 even though the table lists 370 first. Each entry is {number,
    // argument count, {classes}}.
    EXPECT_LT(first, second);                       // by number: the loader searches it
}

std::uint32_t u32_at(const std::string& s, std::size_t off)
{
    // memcpy reads the word in host order with no alignment needed. The caller must keep off + 4
    // within s.
    std::uint32_t v;
    std::memcpy(&v, s.data() + off, sizeof v);
    return v;
}

TEST(StringsEncoding, WritesHostOrderHeadersAndJoinedText)
{
    std::vector<compile_error> errors;
    // Record 513 has "first", a blank line that is skipped, and a line with a literal
    // backslash-r-backslash-n. Record 2 has one line, "@z", from "@@z".
    auto recs = parse_strings_source("@513\nfirst\n\nx\\r\\ny %s\n@2\n@@z\n", errors);
    ASSERT_TRUE(errors.empty());
    const std::string bin = encode_strings(recs);

    const std::string text1 = "first\nx\\r\\ny %s";
    const std::string text2 = "@z";
    // Records follow one another with no padding or terminator, so record 2 starts at 12 +
    // text1.size().
    ASSERT_EQ(bin.size(), 12 + text1.size() + 12 + text2.size());
    EXPECT_EQ(u32_at(bin, 0), 513u);
    EXPECT_EQ(u32_at(bin, 4), text1.size());
    // The third word is the line count. It is 2 because the blank line was dropped.
    EXPECT_EQ(u32_at(bin, 8), 2u);
    EXPECT_EQ(bin.substr(12, text1.size()), text1);
    const std::size_t r2 = 12 + text1.size();
    EXPECT_EQ(u32_at(bin, r2), 2u);
    EXPECT_EQ(u32_at(bin, r2 + 4), 2u);
    EXPECT_EQ(u32_at(bin, r2 + 8), 1u);
    EXPECT_EQ(bin.substr(r2 + 12), text2);
}

}  // namespace
