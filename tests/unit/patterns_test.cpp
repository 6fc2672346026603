// Path patterns and glob patterns against slow reference matchers written from
// the rules, the expansion over a real directory tree, and the private-path and
// hidden-file rules read from a configuration file.
#include "base/patterns.h"
#include "files/privpath.h"

#include "accounts/state.h"
#include "base/config.h"
#include "base/state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The assertion report ends a process without a control connection with status 0.
#define EXPECT_ASSERT_REPORT(stmt) EXPECT_EXIT(stmt, ::testing::ExitedWithCode(0), "")

// Every string of up to max_tokens tokens.
std::vector<std::string> all_strings(const std::vector<std::string>& tokens, int max_tokens)
{
    // The result starts with the empty string, which stands for zero tokens; duplicates are kept
    // wherever two token sequences spell the same text.
    std::vector<std::string> out{""};
    // layer holds exactly the strings of n tokens, so each round extends only the newest length
    // instead of regrowing all of out.
    std::vector<std::string> layer{""};
    for (int n = 0; n < max_tokens; ++n) {
        std::vector<std::string> next;
        for (const auto& s : layer)
            for (const auto& t : tokens)
                next.push_back(s + t);
        out.insert(out.end(), next.begin(), next.end());
        layer = std::move(next);
    }
    // The count is the sum of |tokens|^k for k from 0 to max_tokens; six tokens up to four long
    // give 1+6+36+216+1296 = 1555 strings.
    return out;
}

// One row of the table below: case_sensitive is passed straight to match_path_pattern, and want is
// the expected 1 or 0.
struct path_case {
    const char* pattern;
    const char* path;
    int case_sensitive;
    int want;
};

const path_case path_cases[] = {
    {"", "", 1, 1},             {"*", "", 1, 1},            {"a", "", 1, 0},
    {"**", "", 1, 0},           {"*", ".profile", 1, 0},    {"*", "a", 1, 1},
    {"/site/*", "/site/", 1, 1}, {"/site/*", "/site/.x", 1, 1}, {"/site/*", "/site/a/b", 1, 1},
    {"/site/*", "/site", 1, 0},
    // The range is never folded; after a star it is, both ways.
    {"[a-c]x", "Bx", 0, 0},     {"[a-c]x", "bx", 1, 1},     {"*[a-c]", "xB", 0, 1},
    {"*[a-c]", "xB", 1, 0},     {"*[A-C]", "xb", 0, 1},
    // The leading star takes one character; a second star or "?" takes one more.
    {"**", "ab", 1, 1},         {"**", "abc", 1, 0},        {"**", "a", 1, 0},
    {"*?", "ab", 1, 1},         {"*?", "abc", 1, 0},        {"a**", "ab", 1, 1},
    {"a**", "a", 1, 0},         {"a*", "a", 1, 1},
    // A star stops at the first character that can follow it.
    {"*/incoming/*", "/incoming/x", 1, 0}, {"*/incoming/*", "x/incoming/y", 1, 1},
    {"*.nfo", "a.b.nfo", 1, 0}, {"*.nfo", "ab.nfo", 1, 1},  {"*.NFO", "ab.nfo", 0, 1},
    {"*.NFO", "ab.nfo", 1, 0},  {"/A/b", "/a/B", 0, 1},     {"/A/b", "/a/B", 1, 0},
    // Only the exact form "[x-y]" is a range.
    {"[a-c", "a", 1, 0},        {"[abc]", "a", 1, 0},       {"[a-cx", "ax", 1, 0},
    {"*[a-c", "xa", 1, 0},      {"[", "[", 1, 0},           {"?", "", 1, 0},
    {"a?c", "abc", 1, 1},       {"\xc3", "\xc3", 1, 1},     {"\xc3", "\xe3", 0, 0},
};

TEST(PathPattern, RulesAndTheirConsequences)
{
    for (const auto& c : path_cases) {
        SCOPED_TRACE(std::string("'") + c.pattern + "' ~ '" + c.path + "' cs=" + std::to_string(c.case_sensitive));
        EXPECT_EQ(match_path_pattern(c.pattern, c.path, c.case_sensitive), c.want);
    }
}

// The rules, walked with indices over std::string.
bool reference_path_match(const std::string& p, const std::string& s, bool cs)
{
    // Folding is ASCII only, so bytes above 0x7f such as "\xc3" and "\xe3" never fold into each
    // other.
    auto lower = [](unsigned char c) { return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    auto upper = [](unsigned char c) { return static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c); };
    // A range is exactly five characters from k: '[', the low bound, '-', the high bound and ']';
    // anything shorter or differently shaped is not a range.
    auto is_range = [&](size_t k) { return p.size() - k >= 5 && p[k + 2] == '-' && p[k + 4] == ']'; };
    auto in = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
    // The rest of the pattern counts as matched only when nothing is left or a single "*" is left,
    // which is why "a*" matches "a" while "a**" does not.
    auto rest_done = [&](size_t i) { return i == p.size() || p.substr(i) == "*"; };
    // An empty name matches only "" and "*"; "**" fails because a star at the start of a name must
    // take one character.
    if (s.empty())
        return p.empty() || p == "*";
    size_t i = 0;
    size_t j = 0;
    while (j < s.size()) {
        // Pattern used up with name left over fails; a pattern ending in a star never gets here,
        // because the star returns true as soon as it is the last token.
        if (i == p.size())
            return false;
        unsigned char pc = p[i];
        unsigned char sc = s[j];
        if (pc == '?') {
            ++i;
            ++j;
        } else if (pc == '[') {
            if (!is_range(i) || !in(sc, p[i + 1], p[i + 3]))
                return false;
            i += 5;
            ++j;
        } else if (pc == '*') {
            // A star at the very start of the name refuses a leading dot and takes the first
            // character unconditionally, so "*a" cannot match "a": after the forced character the
            // name is already used up.
            if (j == 0) {
                if (sc == '.')
                    return false;
                j = 1;
            }
            ++i;
            if (i == p.size())
                return true;
            // The token after the star decides where the star stops: at the first later character
            // that token can match, with no backtracking. For "*.nfo" against "a.b.nfo" the star
            // stops at the first '.', leaving "nfo" to face "b.nfo", so it fails.
            unsigned char next = p[i];
            std::function<bool(unsigned char)> stops;
            size_t width = 1;
            // A following "*" or "?" stops the star at once, and that token then takes exactly one
            // character; so "**" against "ab" takes 'a' then 'b' and matches, but leaves 'c'
            // unmatched in "abc".
            if (next == '*' || next == '?') {
                stops = [](unsigned char) { return true; };
            } else if (next == '[') {
                // A broken range right after a star fails the whole match rather than being read
                // as literal text.
                if (!is_range(i))
                    return false;
                unsigned char lo = p[i + 1], hi = p[i + 3];
                // After a star a range is folded both ways when cs is 0: "*[a-c]" stops at 'B'
                // through the upper-cased bounds A to C, and "*[A-C]" stops at 'b' through the
                // lowered bounds.
                stops = [=](unsigned char c) {
                    return in(c, lo, hi) ||
                           (!cs && (in(c, upper(lo), upper(hi)) || in(c, lower(upper(lo)), lower(upper(hi)))));
                };
                width = 5;
            } else {
                stops = [=](unsigned char c) { return c == next || (!cs && (c == upper(next) || c == lower(upper(next)))); };
            }
            while (j < s.size() && !stops(s[j]))
                ++j;
            if (j == s.size())
                return false;
            // width consumes the whole token after the star (five bytes for a range), and ++j
            // consumes the character that stopped the star.
            i += width;
            ++j;
        } else {
            // A literal byte compares exactly, or ASCII-folded when cs is 0.
            if (cs ? pc != sc : lower(pc) != lower(sc))
                return false;
            ++i;
            ++j;
        }
    }
    return rest_done(i);
}

TEST(PathPattern, AgreesWithReferenceOnEveryShortInput)
{
    const struct {
        std::vector<std::string> pattern_tokens;
        int pattern_len;
        std::vector<std::string> name_tokens;
        int name_len;
    } sweeps[] = {
        {{"a", "B", "*", "?", "[a-b]", "."}, 4, {"a", "b", ".", "A"}, 5},
        {{"a", "[", "-", "]", "*"}, 5, {"a", "b", "-"}, 3},       // broken range forms
    };
    // The first sweep compares 1555 patterns with 1365 names in both case modes, about 4.2 million
    // calls; the second covers broken range spellings with 3906 patterns and 40 names.
    for (const auto& sw : sweeps) {
        auto patterns = all_strings(sw.pattern_tokens, sw.pattern_len);
        auto names = all_strings(sw.name_tokens, sw.name_len);
        int failures = 0;
        for (const auto& p : patterns)
            for (const auto& n : names)
                for (int cs = 0; cs <= 1; ++cs) {
                    int want = reference_path_match(p, n, cs) ? 1 : 0;
                    // Every mismatch is counted but only the first ten are printed, so the total
                    // failure count still shows in the final check.
                    if (match_path_pattern(p.c_str(), n.c_str(), cs) != want && ++failures <= 10)
                        ADD_FAILURE() << "'" << p << "' ~ '" << n << "' cs=" << cs << " want " << want;
                }
        EXPECT_EQ(failures, 0);
    }
}

TEST(PathPattern, EmptyPatternMatchesEverythingInCompareAndComparedir)
{
    // An empty pattern matches any path, whatever value the third argument has.
    EXPECT_EQ(compare("", "/anything", 1), 1);
    EXPECT_EQ(compare("", "", 0), 1);
    EXPECT_EQ(compare("/a", "/b", 1), 0);
    EXPECT_EQ(comparedir("", "/x"), 1);
}

TEST(PathPattern, ComparedirAppendsTheSlash)
{
    // A directory matches a pattern ending in "/" with or without its own trailing slash, a
    // pattern without the slash never matches, and the upper-case pattern shows that comparedir
    // does not fold case.
    const struct {
        const char* pattern;
        const char* dir;
        int want;
    } cases[] = {
        {"/site/*/", "/site/dir", 1}, {"/site/*/", "/site/dir/", 1}, {"/site/dir", "/site/dir", 0},
        {"/", "", 1},                 {"*/", "", 0},                  {"/SITE/*/", "/site/dir", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.dir);
        EXPECT_EQ(comparedir(c.pattern, c.dir), c.want);
    }
}

std::string quoted(const std::string& name)
{
    char out[256];
    // A return of 0 means the quoted name fit; these names are at most three tokens, at most
    // fifteen quoted bytes, far below the 256-byte buffer.
    EXPECT_EQ(quote_path_pattern(out, sizeof(out), name.c_str()), 0) << name;
    return out;
}

// Account names hold "*", "?" and "[" (the "*" account does): put into a
// pattern, a name matches that name and no other, alone, between literal
// parts and after a star.
TEST(QuotePathPattern, NameMatchesOnlyItselfWhereverItStands)
{
    // ASCII lowering, used for the expected result when matching is not case-sensitive.
    auto fold = [](std::string s) {
        for (auto& c : s)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return s;
    };
    // Eight tokens up to three long give 585 names, each checked against all 585 as paths in four
    // placements.
    const auto names = all_strings({"a", "B", "*", "?", "[", "]", "-", "."}, 3);
    int failures = 0;
    auto check = [&](const std::string& pattern, const std::string& path, int cs, bool want) {
        if (match_path_pattern(pattern.c_str(), path.c_str(), cs) != (want ? 1 : 0) && ++failures <= 10)
            ADD_FAILURE() << "'" << pattern << "' ~ '" << path << "' cs=" << cs << " want " << want;
    };
    for (const auto& name : names) {
        const std::string q = quoted(name);
        for (const auto& path : names) {
            // Case-sensitive, the quoted name matches only the identical text.
            check(q, path, 1, name == path);
            // Without case sensitivity the expected result is ASCII-folded equality; the quoted
            // special characters have no case, so folding can only affect letters.
            check(q, path, 0, fold(name) == fold(path));
            check("/in/" + q + "/*", "/in/" + path + "/f", 1, name == path);
            // The quoted name right after a leading star: the star takes 'x' and stops at the
            // first '/', and the quoted name must then match exactly.
            check("*/" + q + "/*", "x/" + path + "/f", 1, name == path);
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(QuotePathPattern, NeverWritesHalfARange)
{
    const struct {
        const char* text;
        size_t size;
        int want;
        const char* out;
    } cases[] = {
        {"a*b", 8, 0, "a[*-*]b"}, {"a*b", 7, -1, "a[*-*]"}, {"a*b", 6, -1, "a"},
        {"?[", 11, 0, "[?-?][[-[]"}, {"", 1, 0, ""}, {"a", 1, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.size));
        char out[16];
        // The '#' fill shows any write past size: out[size] must still hold '#', and every size
        // here is below 16.
        memset(out, '#', sizeof(out));
        EXPECT_EQ(quote_path_pattern(out, c.size, c.text), c.want);
        EXPECT_STREQ(out, c.out);
        EXPECT_EQ(out[c.size], '#');
    }
}

TEST(StatsectionMatch, AnyMemberMatchesCaseInsensitively)
{
    const struct {
        const char* list;
        const char* path;
        int want;
    } cases[] = {
        {"/a/*[:and:]/b/*", "/B/x", 1}, {"/a/*[:and:]/b/*", "/a/x", 1}, {"/a/*[:and:]/b/*", "/c/x", 0},
        {"[:and:]/b/*", "/z", 1},       {"/a/*[:and:]", "/z", 0},       {"", "/z", 0},
        {"/a/*", "/A/y", 1},            {"/a/*[:and:][:and:]/b", "/z", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " ~ " + c.path);
        EXPECT_EQ(statsection_match(c.list, c.path), c.want);
    }
}

TEST(StatsectionMatchDeathTest, ListOfBufferSizeIsAnInternalError)
{
    // A list of 20479 characters still fits; one more triggers the assertion report, which
    // EXPECT_ASSERT_REPORT expects to end the forked child with status 0.
    std::string fits(20479, 'a');
    EXPECT_EQ(statsection_match(fits.c_str(), "/z"), 0);
    std::string overlong(20480, 'a');
    EXPECT_ASSERT_REPORT(statsection_match(overlong.c_str(), "/z"));
}

struct glob_case {
    const char* name;
    const char* pattern;
    int want;
};

// Rows of name, pattern and expected result for glob_pattern_match; unlike match it applies no dot
// rule.
const glob_case glob_cases[] = {
    {"file.txt", "*.{txt,nfo}", 1}, {"file.nfo", "*.{txt,nfo}", 1}, {"file.diz", "*.{txt,nfo}", 0},
    // No negation in sets.
    {"a", "[!a]", 1},               {"!", "[!a]", 1},               {"b", "[!a]", 0},
    {"^", "[^a]", 1},
    // The name loses its top bit, the pattern keeps it.
    {"\xc3", "C", 1},               {"C", "\xc3", 0},               {"\xc3", "\xc3", 0},
    {"\xc3", "?", 1},               {"\xc3", "[A-D]", 1},
    {"", "", 1},                    {"", "*", 1},                   {"", "?", 0},
    {"a", "", 0},                   {"abc", "a*", 1},               {"abc", "*c", 1},
    {"abc", "*b", 0},               {"abc", "a?c", 1},              {".x", "*", 1},   // no dot rule here
    // Sets: ranges, a set left open, "-" reading "]" as its bound.
    {"b", "[a-c]", 1},              {"b", "[c-a]", 0},              {"d", "[a-cx-z]", 0},
    {"y", "[a-cx-z]", 1},           {"a", "[a", 1},                 {"b", "[a", 0},
    {"[", "[", 0},                  {"a", "[a-]", 1},               {"B", "[A-]", 1},
    {"b", "[a-]", 0},               {"b", "[a-]b]", 1},            {"-", "[-a]", 0},
    {"a", "[-a]", 1},               {"", "[a]", 0},                 {"ab", "[a-]b]", 0},
    // Braces: nesting, the byte 0xAC, sets, empty alternatives.
    {"bc", "{a,b}c", 1},            {"cd", "{a,{b,c}}d", 1},        {"b", "{a\xac" "b}", 1},
    {",", "{[,]}", 1},              {"", "{}", 1},                  {"ab", "a{}b", 1},
    {"ab", "a{,x}b", 1},            {"axb", "a{,x}b", 1},           {"ab", "{a,b}{a,b}", 1},
    {"a", "{a,b", 0},               {"a", "{a,[b}", 0},             {"a", "a{", 0},
    {"a", "{a,b}}", 0},             {"a}", "{a,b}}", 1},
    // "/" never matches outside an expansion.
    {"a", "a/", 0},                 {"abc", "a*/", 0},              {"a/b", "a/b", 0},
};

TEST(GlobPattern, RulesAndEdgeCases)
{
    for (const auto& c : glob_cases) {
        SCOPED_TRACE(std::string("'") + c.name + "' ~ '" + c.pattern + "'");
        EXPECT_EQ(glob_pattern_match(c.name, c.pattern), c.want);
    }
}

// Declared ahead because reference_braces and reference_glob call each other.
bool reference_glob(const std::string& n, size_t s, const std::string& p, size_t i);

// The group at p[0]: every alternative joined with the text after the group.
bool reference_braces(const std::string& n, size_t s, const std::string& p)
{
    // p starts at '{'; the first scan finds the '}' closing it at nesting level 0, jumping over
    // whole sets so that braces and commas inside "[...]" do not count.
    size_t end = std::string::npos;
    int level = 0;
    for (size_t q = 1; q < p.size() && end == std::string::npos; ++q) {
        if (p[q] == '{') {
            ++level;
        } else if (p[q] == '}') {
            if (level == 0)
                end = q;
            --level;
        } else if (p[q] == '[') {
            q = p.find(']', q + 1);
            // A set with no ']' inside the group fails the match, as in "{a,[b}".
            if (q == std::string::npos)
                return false;
        }
    }
    // An unclosed group matches nothing.
    if (end == std::string::npos)
        return false;
    // Alternatives split at top-level ',' or at the byte 0xAC; starting with one empty alternative
    // lets "{}" and "a{,x}b" yield empty alternatives.
    std::vector<std::string> alternatives{""};
    level = 0;
    for (size_t q = 1; q < end; ++q) {
        char c = p[q];
        if (c == '[') {
            // close is always found and lies before end, since the first scan already jumped over
            // this same set.
            size_t close = p.find(']', q + 1);
            alternatives.back() += p.substr(q, close - q + 1);
            q = close;
            continue;
        }
        if (c == '{')
            ++level;
        if (c == '}')
            --level;
        if ((c == ',' || c == '\xac') && level == 0)
            alternatives.emplace_back();
        else
            alternatives.back() += c;
    }
    // Each alternative is joined with everything after the group and matched afresh from name
    // position s, so later groups are expanded in turn: "{a,b}{a,b}" against "ab" tries "a{a,b}"
    // first and matches.
    for (const auto& a : alternatives)
        if (reference_glob(n, s, a + p.substr(end + 1), 0))
            return true;
    return false;
}

// Plain recursion, every star position tried.
bool reference_glob(const std::string& n, size_t s, const std::string& p, size_t i)
{
    for (;;) {
        if (i == p.size())
            return s == n.size();
        unsigned char c = p[i];
        // The name byte loses its top bit while the pattern byte keeps it, so name byte "\xc3"
        // reads as 'C', and a pattern byte above 0x7f can match nothing; past the end nc is 0.
        unsigned char nc = s < n.size() ? n[s] & 0x7f : 0;
        switch (c) {
        case '*':
            // A trailing star matches whatever is left, a star directly before '/' always fails,
            // and any other star tries every split point from s to the end of the name.
            if (i + 1 == p.size())
                return true;
            if (p[i + 1] == '/')
                return false;
            for (size_t k = s; k <= n.size(); ++k)
                if (reference_glob(n, k, p, i + 1))
                    return true;
            return false;
        case '?':
            if (s == n.size())
                return false;
            ++i;
            ++s;
            break;
        case '[': {
            if (s == n.size())
                return false;
            // 256 lies above every byte, so a '-' before any member can never open a range and is
            // skipped: "[-a]" matches "a" but not "-".
            unsigned last = 256;
            bool hit = false;
            size_t k = i + 1;
            while (k < p.size() && p[k] != ']') {
                unsigned char m = p[k++];
                if (m == '-') {
                    // A '-' after a member reads the next pattern byte as its upper bound, even
                    // ']': "[A-]" matches 'B' because 'B' lies between 'A' and ']', and "[a-]b]"
                    // takes ']' as the bound and 'b' as a further member. When nc is below the
                    // lower bound, the bound byte is not skipped and is read next as an ordinary
                    // member.
                    if (nc >= last && k < p.size()) {
                        if (nc <= static_cast<unsigned char>(p[k]))
                            hit = true;
                        ++k;
                    }
                } else {
                    last = m;
                    hit = hit || nc == m;
                }
            }
            if (!hit)
                return false;
            // A set left open runs to the end of the pattern, so "[a" still matches "a".
            i = k < p.size() ? k + 1 : k;
            ++s;
            break;
        }
        case '{':
            return reference_braces(n, s, p.substr(i));
        // A '/' outside an expansion never matches.
        case '/':
            return false;
        default:
            if (s == n.size() || nc != c)
                return false;
            ++i;
            ++s;
            break;
        }
    }
}

TEST(GlobPattern, AgreesWithReferenceOnEveryShortInput)
{
    const struct {
        std::vector<std::string> pattern_tokens;
        int pattern_len;
        std::vector<std::string> name_tokens;
        int name_len;
    } sweeps[] = {
        {{"a", "b", "*", "?", "[ab]", "{a,b}"}, 5, {"a", "b", "."}, 5},
        // Broken and nested syntax, one character at a time.
        {{"a", "b", "*", "{", "}", ",", "[", "]", "-", "\xac"}, 5, {"a", "b"}, 3},
        {{"a", "*", "{", ",", "}", "/", "?"}, 5, {"a", "b"}, 4},
    };
    for (const auto& sw : sweeps) {
        // Sweep sizes: 9331 patterns by 364 names, 111111 by 15, and 19608 by 31.
        auto patterns = all_strings(sw.pattern_tokens, sw.pattern_len);
        auto names = all_strings(sw.name_tokens, sw.name_len);
        int failures = 0;
        for (const auto& p : patterns)
            for (const auto& n : names) {
                int want = reference_glob(n, 0, p, 0) ? 1 : 0;
                if (glob_pattern_match(n.c_str(), p.c_str()) != want && ++failures <= 10)
                    ADD_FAILURE() << "'" << n << "' ~ '" << p << "' want " << want;
            }
        EXPECT_EQ(failures, 0);
    }
}

// Longer patterns than the sweeps can reach: chains and nests of groups with
// stars between them, where remembered failures must not leak between groups.
TEST(GlobPattern, AgreesWithReferenceOnRandomLongerInputs)
{
    // Multi-character tokens such as "{*a,b*}" build nests and chains the one-character sweeps are
    // too short to reach.
    const std::vector<std::string> pattern_tokens = {"a", "b", "*", "?", "[ab]", "{", "}", ",", "{a,b}", "{*a,b*}", "{}"};
    const std::vector<std::string> name_tokens = {"a", "b"};
    // A fixed seed makes every run try the same 100000 pairs.
    std::mt19937 rng(12345);
    int failures = 0;
    for (int round = 0; round < 100000; ++round) {
        std::string p, n;
        for (int k = std::uniform_int_distribution<int>(1, 10)(rng); k > 0; --k)
            p += pattern_tokens[rng() % pattern_tokens.size()];
        for (int k = std::uniform_int_distribution<int>(0, 8)(rng); k > 0; --k)
            n += name_tokens[rng() % name_tokens.size()];
        int want = reference_glob(n, 0, p, 0) ? 1 : 0;
        if (glob_pattern_match(n.c_str(), p.c_str()) != want && ++failures <= 10)
            ADD_FAILURE() << "'" << n << "' ~ '" << p << "' want " << want;
    }
    EXPECT_EQ(failures, 0);
}

// These would take ages with plain backtracking; the matcher must not.
TEST(GlobPattern, PathologicalPatternsFinish)
{
    std::string as(200, 'a');
    std::string stars;
    for (int i = 0; i < 12; ++i)
        stars += "*a";
    // Twelve "*a" before "*b" against 200 'a's would try on the order of C(200,12) splits by plain
    // backtracking; the matcher must answer at once.
    EXPECT_EQ(glob_pattern_match(as.c_str(), (stars + "*b").c_str()), 0);
    EXPECT_EQ(glob_pattern_match((as + "b").c_str(), (stars + "*b").c_str()), 1);
    // Three hundred stars before a 'b' that never comes.
    EXPECT_EQ(glob_pattern_match(as.c_str(), std::string(300, '*').append("b").c_str()), 0);

    std::string groups;
    for (int i = 0; i < 10; ++i)
        groups += "*{a,b}";
    EXPECT_EQ(glob_pattern_match(as.c_str(), (groups + "*c").c_str()), 0);
    EXPECT_EQ(glob_pattern_match((as + "c").c_str(), (groups + "*c").c_str()), 1);
    // The groups must leave "bab" for the literal part; the name is 200 'a's and then "bab".
    EXPECT_EQ(glob_pattern_match((as + "bab").c_str(), (groups + "b{x,a}b").c_str()), 1);

    std::string nested = "x";
    // Each round wraps the previous pattern as "{*...,y}", giving eight nested starred groups.
    for (int i = 0; i < 8; ++i)
        nested = "{*" + nested + ",y}";
    EXPECT_EQ(glob_pattern_match(as.c_str(), nested.c_str()), 0);

    // Groups nested past what the stack may hold: no crash.
    std::string deep = std::string(1000, '{') + "a" + std::string(1000, '}');
    (void) glob_pattern_match("a", deep.c_str());
    // Twenty levels is within what the matcher must still resolve correctly.
    std::string shallow = std::string(20, '{') + "a" + std::string(20, '}');
    EXPECT_EQ(glob_pattern_match("a", shallow.c_str()), 1);
    std::string chained;
    // Only finishing without a crash is checked, for 1000 groups in a row.
    for (int i = 0; i < 1000; ++i)
        chained += "{a,b}";
    (void) glob_pattern_match(std::string(1000, 'a').c_str(), chained.c_str());

    // Unclosed groups and sets stop at the end of the pattern.
    EXPECT_EQ(glob_pattern_match("a", std::string("*{a,[b").c_str()), 0);
    // Five hundred unclosed braces match nothing.
    EXPECT_EQ(glob_pattern_match("a", std::string(500, '{').c_str()), 0);
}

TEST(GlobPattern, MatchAppliesTheDotRule)
{
    // match applies the dot rule: a leading '.' in the name is matched only by a literal '.' in
    // the pattern, not by "*" or "?".
    const glob_case cases[] = {
        {".x", "*", 0}, {".x", ".*", 1}, {"x", "*", 1}, {".x", "?x", 0}, {"x", ".*", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " ~ " + c.pattern);
        EXPECT_EQ(match(c.name, c.pattern), c.want);
    }
}

TEST(GlobWords, HelpersBuildAndCopyVectors)
{
    char* joined = strspl("ab", "cd");
    EXPECT_STREQ(joined, "abcd");
    char* words[] = {joined, strspl("", ""), nullptr};
    EXPECT_EQ(blklen(words), 2);
    // copyblk makes a new vector of the same word pointers.
    char** copy = copyblk(words);
    ASSERT_EQ(blklen(copy), 2);
    EXPECT_EQ(copy[0], words[0]);   // the words are shared, not copied
    EXPECT_EQ(copy[2], nullptr);
    char* dest[3] = {nullptr, nullptr, joined};
    // blkcpy copies up to and including the null terminator, overwriting dest[2], and returns
    // dest.
    EXPECT_EQ(blkcpy(dest, words), dest);
    EXPECT_EQ(dest[1], words[1]);
    EXPECT_EQ(dest[2], nullptr);
    // blkfree releases the words (joined and the empty string) and free releases the vector
    // itself, the same pair take_words uses; words and dest then hold pointers to freed strings
    // and are not read again.
    blkfree(copy);
    free(copy);
    // A null vector is accepted.
    blkfree(nullptr);

    // letter counts '_' as a letter.
    EXPECT_TRUE(letter('_'));
    EXPECT_TRUE(letter('Z'));
    EXPECT_FALSE(letter('1'));
    EXPECT_TRUE(digit('7'));
    EXPECT_FALSE(digit('a'));
    EXPECT_TRUE(any('`', globchars));
    EXPECT_TRUE(any('{', globchars));
    EXPECT_FALSE(any('~', globchars));
    // The terminating null byte of globchars does not count as a member.
    EXPECT_FALSE(any('\0', globchars));
}

// Owns a vector from ftpglob.
std::vector<std::string> take_words(char** v)
{
    // v must not be null; the words are copied before the vector and its words are released.
    std::vector<std::string> out;
    for (char** w = v; *w; ++w)
        out.emplace_back(*w);
    blkfree(v);
    free(v);
    return out;
}

using words = std::vector<std::string>;

class FtpGlob : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets a fresh directory under /tmp holding three plain files, a hidden file, a
        // file named like the directories and two directories.
        char tmpl[] = "/tmp/qv-glob-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        for (const char* f : {"a.txt", "b.txt", "c.nfo", ".hidden", "dirfile", "dir1/f1", "dir2/f2", "dir2/g2"}) {
            std::filesystem::path p = root + "/" + f;
            // create_directories makes dir1 and dir2; for top-level files the parent is root
            // itself, which already exists.
            std::filesystem::create_directories(p.parent_path());
            std::ofstream(p) << "x";
        }
        ASSERT_NE(getcwd(saved_cwd, sizeof(saved_cwd)), nullptr);
        // Relative patterns expand against the test directory; the saved directory is restored in
        // TearDown before the tree is removed.
        ASSERT_EQ(chdir(root.c_str()), 0);
        // globerr is a global set by ftpglob on error, so each test starts with it cleared.
        globerr = nullptr;
    }
    void TearDown() override
    {
        ASSERT_EQ(chdir(saved_cwd), 0);
        std::filesystem::remove_all(root);
    }

    // The words, or {"<null>"} when ftpglob found nothing.
    static words glob(const std::string& arg)
    {
        // globerr is cleared again so each call reports only its own error.
        globerr = nullptr;
        char** v = ftpglob(arg.c_str());
        // The "<null>" marker keeps a null result apart from an empty vector, which unclosed
        // groups produce.
        return v ? take_words(v) : words{"<null>"};
    }

    std::string root;
    char saved_cwd[4096];
};

TEST_F(FtpGlob, ExpandsSortedWithinEachAlternative)
{
    const struct {
        const char* arg;
        words want;
    } cases[] = {
        {"*.txt", {"a.txt", "b.txt"}},
        {"*", {"a.txt", "b.txt", "c.nfo", "dir1", "dir2", "dirfile"}},
        {".*", {".", "..", ".hidden"}},
        {"?.*", {"a.txt", "b.txt", "c.nfo"}},
        {"[bc]*", {"b.txt", "c.nfo"}},
        {"*.zzz", {"<null>"}},
        {"{c,a}.*", {"c.nfo", "a.txt"}},         // alternatives keep their order
        {"{b,a}", {"b", "a"}},                   // not looked up
        {"{a,b}", {"a", "b"}},
        {"{a,b}*", {"a.txt", "b.txt"}},
        {"file", {"file"}},
        {"~", {"/"}},
        {"", {""}},
        {"{", {"{"}},
        {"{}", {"{}"}},
        {"dir*/f*", {"dir1/f1", "dir2/f2"}},
        {"dir*/", {"dir1/", "dir2/"}},
        {"d*/f1", {"dir1/f1"}},                  // looked up once a wildcard matched
        {"dir2/*", {"dir2/f2", "dir2/g2"}},
        {"*2/{g,f}*", {"dir2/g2", "dir2/f2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(glob(c.arg), c.want);
        EXPECT_EQ(globerr, nullptr);
    }
}

TEST_F(FtpGlob, AbsolutePatternsAndTheRootAlias)
{
    // An absolute pattern keeps its absolute prefix in each word, and a tilde followed by a name,
    // even inside a group, becomes "/" and the name.
    EXPECT_EQ(glob(root + "/*.nfo"), words{root + "/c.nfo"});
    EXPECT_EQ(glob("~tmp"), words{"/tmp"});
    EXPECT_EQ(glob("{~x,y}"), (words{"/x", "y"}));
}

TEST_F(FtpGlob, ErrorsAreReportedThroughGloberr)
{
    // A missing literal directory before a wildcard sets "Bad directory components" and yields
    // null.
    EXPECT_EQ(glob("nodir/*"), words{"<null>"});
    EXPECT_STREQ(globerr, "Bad directory components");

    // A missing component below a directory reached through a wildcard yields null silently.
    EXPECT_EQ(glob("dir*/nodir/*"), words{"<null>"});   // inside a match: no error
    EXPECT_EQ(globerr, nullptr);

    // A 9000-character component sets "Pathname too long" yet still yields both words, the first
    // being 8190 'x's.
    words w = glob(std::string(9000, 'x') + "/{a,b}");
    EXPECT_STREQ(globerr, "Pathname too long");
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], std::string(8190, 'x'));
}

TEST_F(FtpGlob, UnclosedGroupYieldsNoWords)
{
    // An unclosed group yields an empty vector rather than null.
    for (const char* arg : {"{a,b", "x{", "{{a}", "{a,{b}"}) {
        SCOPED_TRACE(arg);
        EXPECT_EQ(glob(arg), words{});
    }
    // With a wildcard before the unclosed group the result is null instead.
    EXPECT_EQ(glob("*{a"), words{"<null>"});
    EXPECT_EQ(glob("*{a,[b"), words{"<null>"});
}

TEST_F(FtpGlob, ArgumentSpaceOverflowKeepsTheWordsThatFit)
{
    std::string arg;
    // Eighteen groups spell 2^18 words of 18 characters, more than the argument space can hold.
    for (int i = 0; i < 18; ++i)
        arg += "{a,b}";
    words w = glob(arg);
    EXPECT_STREQ(globerr, "Arguments too long");
    // Each word takes its 18 characters and a terminator from ARG_MAX - 4.
    long space = sysconf(_SC_ARG_MAX) - 4;
    // fit rounds space/19 up and subtracts one: with space 190 it gives 208/19 - 1 = 9 words, 171
    // bytes.
    size_t fit = static_cast<size_t>((space + 18) / 19 - 1);
    // Checks that the space really ran out before all 2^18 words were built.
    ASSERT_LT(fit, 1u << 18);
    ASSERT_EQ(w.size(), fit);
    EXPECT_EQ(w.front(), std::string(18, 'a'));
    // Alternatives expand 'a' before 'b', so the kept words come out in ascending order starting
    // from eighteen 'a's.
    for (size_t i = 1; i < w.size(); ++i)
        ASSERT_LT(w[i - 1], w[i]);
}

TEST_F(FtpGlob, BraceExplosionStops)
{
    std::string arg;
    // Forty groups spell 2^40 words; expansion must stop with the error rather than try them all.
    for (int i = 0; i < 40; ++i)
        arg += "{a,b}";
    (void) glob(arg + "*");
    EXPECT_STREQ(globerr, "Arguments too long");
}

class VisibilityRules : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Rules from readacl and the logged-in user in uf are global, so each test clears both and
        // removes its configuration file.
        cleanup_acl();
        uf.name[0] = '\0';
        uf.groups[0][0] = '\0';
        if (!config_file.empty())
            std::remove(config_file.c_str());
    }

    void read_config(const std::string& text)
    {
        char tmpl[] = "/tmp/qv-patterns-conf-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        config_file = tmpl;
        // readacl returns 1 once the file has been read.
        ASSERT_EQ(readacl(config_file.c_str()), 1);
    }

    static void login_as(const char* name, const char* group)
    {
        // strcpy needs the names to fit uf's fields; the ones used here are short.
        strcpy(uf.name, name);
        strcpy(uf.groups[0], group);
    }

    std::string config_file;
};

TEST_F(VisibilityRules, PrivpathHidesCoveredPathsFromOthers)
{
    // A path with "=staff" is visible to the group staff only, "!*" hides it from everyone, and
    // the user and group tokens are filled in from uf.
    read_config("privpath /site/private =staff\n"
                "privpath /site/home/[:username:] !*\n"
                "privpath /site/grp/[:groupname:]/ !*\n"
                "privpath /site/first !*\n"
                "privpath /site/first *\n"
                "privpath /site/open\n"
                "privpath /site/after !*\n");
    const struct {
        const char* user;
        const char* group;
        const char* path;
        int want;
    } cases[] = {
        {"alice", "other", "/site/private", 0},   {"alice", "other", "/site/private/x", 0},
        {"alice", "staff", "/site/private", 1},   {"alice", "staff", "/site/private/x", 1},
        {"alice", "other", "/site/privatex", 1},  {"alice", "other", "/site/home/alice", 0},
        {"alice", "other", "/site/home/alice/x", 0}, {"alice", "other", "/site/home/bob", 1},
        {"bob", "other", "/site/home/bob", 0},    {"alice", "other", "/site/grp/other/", 0},
        {"*", "other", "/site/home/*", 0},        {"*", "other", "/site/home/bob", 1},   // names are literal
        {"alice", "other", "/site/grp/other/x", 1}, {"alice", "other", "/site/grp/other", 1},
        {"alice", "other", "/site/first", 0},     // the first covering entry decides
        {"alice", "other", "/site/after", 1},     // an entry without tokens ends the walk
        {"alice", "other", "/elsewhere", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.group + " " + c.path);
        login_as(c.user, c.group);
        EXPECT_EQ(check_gpath(c.path), c.want);
        // A listing gathers the entries once and asks many times.
        path_filters gathered;
        // check_gpath_in must give the same answer from entries gathered once as check_gpath gives
        // by walking the rules.
        gather_path_filters(&gathered);
        EXPECT_EQ(check_gpath_in(&gathered, c.path), c.want);
    }
}

TEST_F(VisibilityRules, HiddenFilesByDirectoryPrefix)
{
    // Each hidden_files entry names a directory and name patterns, and a bare keyword ends the
    // walk.
    read_config("hidden_files /site .* *.tmp\n"
                "hidden_files /pub *\n"
                "hidden_files\n"
                "hidden_files /late *\n");
    const struct {
        const char* name;
        const char* dir;
        int want;
    } cases[] = {
        {".hidden", "/site/incoming", 0}, {"x.tmp", "/site/incoming", 0}, {"x.tmp", "/other", 1},
        {"x.txt", "/site", 1},            {".x.tmp", "/site", 0},         {"x.tmp", "/siteX", 0},
        {"file", "/pub", 0},              {".file", "/pub", 1},           // dot names need a dot pattern
        {"file", "/late", 1},                                              // the walk ended before
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dir) + " " + c.name);
        EXPECT_EQ(check_lfile(c.name, c.dir), c.want);
        path_filters gathered;
        gather_path_filters(&gathered);
        EXPECT_EQ(check_lfile_in(&gathered, c.name, c.dir), c.want);
    }
}

// More entries than a gathering holds: the entries past the last held one
// still decide, for both keywords.
TEST_F(VisibilityRules, GatheredChecksKeepEntriesPastTheLimit)
{
    std::string text;
    // PATH_FILTERS_MAX + 1 entries of each keyword come before the /site entries, so the deciding
    // entries lie beyond what a gathering holds and must still be consulted.
    for (int i = 0; i <= PATH_FILTERS_MAX; ++i) {
        text += "hidden_files /other" + std::to_string(i) + " *\n";
        text += "privpath /other" + std::to_string(i) + " !*\n";
    }
    text += "hidden_files /site *.tmp\nprivpath /site/private !*\n";
    read_config(text);
    login_as("alice", "other");
    path_filters gathered;
    gather_path_filters(&gathered);
    EXPECT_EQ(check_lfile_in(&gathered, "x.tmp", "/site"), 0);
    EXPECT_EQ(check_lfile_in(&gathered, "x.txt", "/site"), 1);
    EXPECT_EQ(check_gpath_in(&gathered, "/site/private/x"), 0);
    EXPECT_EQ(check_gpath_in(&gathered, "/site/public"), 1);
}

} // namespace
