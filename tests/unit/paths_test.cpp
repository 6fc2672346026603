// Client paths folded inside the user's root (never above it, whatever is sent),
// link resolution, joining, display paths and emptying a directory tree.
#include "base/paths.h"
#include "base/state.h"
#include "base/unique_fd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// home and currentdir are process globals; every test starts from "/" again.
class Paths : public ::testing::Test {
protected:
    void TearDown() override
    {
        set_root("/", "/");
    }

    static void set_root(const std::string& h, const std::string& cwd)
    {
        ASSERT_LT(h.size(), sizeof(home));
        ASSERT_LT(cwd.size(), sizeof(currentdir));
        strcpy(home, h.c_str());
        strcpy(currentdir, cwd.c_str());
    }

    // The resolved path, or "refused" when it did not fit (and was left empty).
    static std::string real_path_of(const std::string& path, int resolve_links = 0)
    {
        path_buf result;
        (void) result.assign("stale");
        errno = 0;
        if (qv_real_path(path.c_str(), result, resolve_links))
            return result.c_str();
        EXPECT_EQ(errno, ENAMETOOLONG);
        EXPECT_STREQ(result, "");
        return "refused";
    }
};

// Folding component by component, as a client means it: "" and "." vanish, ".."
// drops the last component but never one of home, relative paths go on from cwd.
std::string fold_reference(const std::string& h, const std::string& cwd, const std::string& path)
{
    std::string root = h;
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    std::vector<std::string> parts;
    auto push = [&parts](const std::string& text) {
        size_t i = 0;
        while (i <= text.size()) {
            size_t j = text.find('/', i);
            if (j == std::string::npos)
                j = text.size();
            std::string c = text.substr(i, j - i);
            if (c == "..") {
                if (!parts.empty())
                    parts.pop_back();
            } else if (!c.empty() && c != ".") {
                parts.push_back(c);
            }
            i = j + 1;
        }
    };
    if (path.empty() || path[0] != '/')
        push(cwd.substr(root.size()));
    push(path);
    std::string out = root;
    for (const auto& c : parts)
        out += "/" + c;
    return out.empty() ? "/" : out;
}

std::string repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

struct fold_case {
    const char* home;
    const char* cwd;
    const char* arg;
    const char* want;
};

const fold_case fold_cases[] = {
    {"/site", "/site/a", "b", "/site/a/b"},
    {"/site", "/site/a", "/x//y/./z/", "/site/x/y/z"},
    {"/site", "/site/a", "../../../x", "/site/x"},
    {"/site", "/site/a", "/", "/site"},
    {"/site", "/site/a", "", "/site/a"},
    {"/site", "/site/a", ".", "/site/a"},
    {"/site", "/site/a", "..", "/site"},
    {"/site", "/site/a", "/../..", "/site"},
    {"/site", "/site/a", "//", "/site"},
    {"/site", "/site/a", "/./", "/site"},
    {"/site", "/site/a", "/.", "/site"},
    {"/site", "/site/a", "a/..", "/site/a"},
    {"/site", "/site/a", "b/c/..", "/site/a/b"},
    {"/site", "/site/a", "/a/b/../../..", "/site"},
    {"/site", "/site/a", "/a/b/c/../../..", "/site"},
    {"/site", "/site/a", "...", "/site/a/..."},
    {"/site", "/site/a", "/.../x", "/site/.../x"},
    {"/site", "/site/a", "..a/.b", "/site/a/..a/.b"},
    {"/site", "/site", "../site2/x", "/site/site2/x"},     // a sibling sharing the prefix
    {"/site", "/site/a/b/c", "../../../../../..", "/site"},
    {"/site/", "/site/a", "/../x", "/site/x"},             // home with its trailing "/"
    {"/", "/", "/../x", "/x"},
    {"/", "/", "/a/../../x", "/x"},
    {"/", "/a/b", "../../..", "/"},
    {"/", "/", "/", "/"},
};

TEST_F(Paths, FoldsDotsAndSlashes)
{
    for (const auto& c : fold_cases) {
        SCOPED_TRACE(std::string("home ") + c.home + " cwd " + c.cwd + " + \"" + c.arg + "\"");
        set_root(c.home, c.cwd);
        EXPECT_EQ(real_path_of(c.arg), c.want);
    }
}

// Every text of up to eight characters from 'a', '.' and '/' against the reference.
TEST_F(Paths, MatchesComponentFoldingOnEveryShortText)
{
    const std::pair<const char*, const char*> roots[] = {{"/site", "/site/a/b"}, {"/", "/a"}};
    const char alphabet[] = {'a', '.', '/'};
    for (const auto& [h, cwd] : roots) {
        set_root(h, cwd);
        std::vector<std::string> level = {""};
        for (int len = 0; len <= 8; ++len) {
            std::vector<std::string> next;
            for (const auto& arg : level) {
                std::string got = real_path_of(arg);
                std::string want = fold_reference(h, cwd, arg);
                if (got != want) {
                    ADD_FAILURE() << "home " << h << " cwd " << cwd << " + \"" << arg << "\": got "
                                  << got << ", want " << want;
                    return;
                }
                for (char ch : alphabet)
                    next.push_back(arg + ch);
            }
            level = std::move(next);
        }
    }
}

TEST_F(Paths, HostileTextsStayInsideHome)
{
    const std::string hostile[] = {
        "..",
        "../",
        "/..",
        "../..",
        "/../../../../etc/passwd",
        "../../../../../../etc",
        "..//..//..//x",
        ".//..//.//..",
        "/./../.././../",
        "//..//..//",
        "a/../../..",
        "a/./../../b/../..",
        "./.././.././..",
        "...//../....//..",
        "x/../../y/../../z/../..",
        repeat("../", 340),
        repeat("/..", 340),
        repeat("..//", 255),
        repeat("./", 500) + repeat("../", 100),
        repeat("a/", 100) + repeat("../", 150) + "etc",
        repeat("a/..//./", 120) + "..",
    };
    const std::pair<const char*, const char*> roots[] = {
        {"/site", "/site"}, {"/site", "/site/a/b"}, {"/site/", "/site/deep/er"}};
    for (const auto& [h, cwd] : roots) {
        std::string root = std::string(h).substr(0, strlen(h) - (h[strlen(h) - 1] == '/'));
        set_root(h, cwd);
        for (const auto& arg : hostile) {
            SCOPED_TRACE(std::string("home ") + h + " cwd " + cwd + " + \"" + arg.substr(0, 60) + "\"");
            std::string got = real_path_of(arg);
            ASSERT_EQ(got.compare(0, root.size(), root), 0) << got;
            EXPECT_TRUE(got.size() == root.size() || got[root.size()] == '/') << got;
            EXPECT_EQ(got.find("/../"), std::string::npos) << got;
            EXPECT_EQ(got, fold_reference(h, cwd, arg));
        }
    }
}

TEST_F(Paths, ResultOf4095CharactersFits)
{
    set_root("/site", "/site");
    std::string name(4095 - strlen("/site/"), 'a');
    EXPECT_EQ(real_path_of("/" + name), "/site/" + name);
}

// A path too long for the system is refused, never cut to one that names
// something else; folding that brings it back under the limit admits it.
TEST_F(Paths, OverlongResolutionIsRefused)
{
    std::string deep = "/site/" + std::string(4000, 'd');
    set_root("/site", deep);
    for (int resolve = 0; resolve < 2; ++resolve) {
        SCOPED_TRACE(resolve ? "links resolved" : "as written");
        EXPECT_EQ(real_path_of("/" + std::string(4096 - strlen("/site/"), 'a'), resolve), "refused");
        EXPECT_EQ(real_path_of("/" + std::string(5000, 'b'), resolve), "refused");
        EXPECT_EQ(real_path_of(std::string(200, 'c'), resolve), "refused");
        EXPECT_EQ(real_path_of(std::string(200, 'c') + "/../..", resolve), "/site");
        EXPECT_EQ(real_path_of("e"), deep + "/e");
    }
}

// A real directory for the link and removal tests, under its physical path so
// that no link above it counts towards the links a resolution follows.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        char tmpl[] = "/tmp/qvpaths.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return;
        char* real = realpath(tmpl, nullptr);
        path = real ? real : "";
        free(real);
    }
    ~temp_dir()
    {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

void make_file(const std::string& path, const char* text = "x")
{
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs(text, f);
    fclose(f);
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST_F(Paths, FollowsLinksWhenAsked)
{
    temp_dir t;
    ASSERT_FALSE(t.path.empty());
    std::string site = t / "site";
    ASSERT_EQ(mkdir(site.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((site + "/dir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((t / "disk2").c_str(), 0755), 0);
    ASSERT_EQ(symlink("dir", (site + "/rel").c_str()), 0);
    ASSERT_EQ(symlink((t / "disk2").c_str(), (site + "/abs").c_str()), 0);
    set_root(site, site);

    EXPECT_EQ(real_path_of("/rel/f", 1), site + "/dir/f");
    EXPECT_EQ(symlinkcount, 1);
    EXPECT_EQ(real_path_of("rel/../x", 1), site + "/x");
    // A link the site placed inside the root may lead to another disk.
    EXPECT_EQ(real_path_of("/abs/f", 1), t / "disk2/f");
    EXPECT_EQ(real_path_of("/rel/f", 0), site + "/rel/f");
    EXPECT_EQ(symlinkcount, 0);
}

// A link whose text makes the path too long refuses the path instead of
// cutting it; the same path with its links kept as written still fits.
TEST_F(Paths, LinkTooLongToFollowIsRefused)
{
    temp_dir t;
    ASSERT_FALSE(t.path.empty());
    std::string far = repeat("d/", 2040);
    ASSERT_EQ(symlink(far.c_str(), (t / "long").c_str()), 0);
    ASSERT_EQ(symlink(("/" + far).c_str(), (t / "abs").c_str()), 0);
    set_root(t.path, t.path);
    EXPECT_EQ(real_path_of("/long/f", 0), t / "long/f");
    EXPECT_EQ(real_path_of("/long/f", 1), "refused");
    EXPECT_EQ(real_path_of("/abs/" + std::string(200, 'f'), 1), "refused");
}

// ".." must not reach a link that lies outside the root: the folded path names
// nothing there, so the result is that folded path.
TEST_F(Paths, DotDotDoesNotReachLinksAboveHome)
{
    temp_dir t;
    ASSERT_FALSE(t.path.empty());
    std::string site = t / "site";
    ASSERT_EQ(mkdir(site.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((t / "secret").c_str(), 0755), 0);
    ASSERT_EQ(symlink((t / "secret").c_str(), (t / "outside").c_str()), 0);
    set_root(site, site);

    EXPECT_EQ(real_path_of("/../outside/f", 1), site + "/outside/f");
    EXPECT_EQ(real_path_of("../outside", 1), site + "/outside");
}

// "l<n>", built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on a
// literal added to a temporary string.
std::string link_name(int n)
{
    std::string name = "l";
    name += std::to_string(n);
    return name;
}

TEST_F(Paths, LongLinkChainGivesTooManySymlinks)
{
    struct chain_case {
        int links;
        bool too_many;
    };
    const chain_case cases[] = {{20, false}, {21, true}, {30, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.links) + " links");
        temp_dir t;
        ASSERT_FALSE(t.path.empty());
        ASSERT_EQ(mkdir((t / "target").c_str(), 0755), 0);
        for (int i = 0; i < c.links; ++i) {
            std::string to = i + 1 == c.links ? "target" : link_name(i + 1);
            ASSERT_EQ(symlink(to.c_str(), (t / link_name(i)).c_str()), 0);
        }
        set_root(t.path, t.path);
        EXPECT_EQ(real_path_of("/l0", 1), c.too_many ? "/toomanysymlinks" : t / "target");
    }
}

// Links whose text is absolute are resolved by a fresh walk each; a loop of
// them must stop at the same limit instead of walking until the stack runs out,
// also when the loop sits in the first component below the root.
using PathsDeathTest = Paths;

TEST_F(PathsDeathTest, AbsoluteLinkLoopGivesTooManySymlinks)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a loop at the top of a root needs chroot";
    temp_dir t;
    ASSERT_FALSE(t.path.empty());
    ASSERT_EQ(symlink((t / "self").c_str(), (t / "self").c_str()), 0);
    ASSERT_EQ(symlink("/top", (t / "top").c_str()), 0);
    ASSERT_EQ(symlink((t / "pong").c_str(), (t / "ping").c_str()), 0);
    ASSERT_EQ(symlink((t / "ping").c_str(), (t / "pong").c_str()), 0);
    set_root(t.path, t.path);
    for (const char* start : {"/self", "/ping/f", "self/a/b"}) {
        SCOPED_TRACE(start);
        EXPECT_EQ(real_path_of(start, 1), "/toomanysymlinks");
    }
    // Inside the root the loop is the first component itself: "/top" -> "/top".
    EXPECT_EXIT(
        {
            if (chroot(t.path.c_str()) != 0 || chdir("/") != 0)
                _exit(2);
            set_root("/", "/");
            _exit(real_path_of("/top/f", 1) == "/toomanysymlinks" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Attach, JoinsDirectoryAndName)
{
    struct attach_case {
        const char* dir;
        const char* name;
        const char* want;
    };
    const attach_case cases[] = {
        {".", "f", "f"},      {"", "f", "f"},      {"/d/", "f", "/d/f"},
        {"/d", "f", "/d/f"},  {"/", "f", "/f"},    {"/d", "", "/d/"},
        {"d/e", "f/g", "d/e/f/g"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.dir + "\" + \"" + c.name + "\"");
        char buf[64];
        memset(buf, 'X', sizeof(buf));
        char* end = attach(buf, c.dir, c.name);
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(end, buf + strlen(c.want));
    }
}

TEST_F(Paths, StripHomedirForDisplay)
{
    struct strip_case {
        const char* home;
        const char* path;
        const char* want;
    };
    const strip_case cases[] = {
        {"/site", "/site/incoming", "/incoming"},
        {"/site", "/site", "/"},
        {"/site", "/other/x", "/other/x"},
        {"/site", "/site2/x", "/site2/x"},
        {"/", "/incoming", "/incoming"},
        {"/", "/", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("home ") + c.home + " path " + c.path);
        set_root(c.home, c.home);
        EXPECT_STREQ(strip_homedir(c.path), c.want);
    }
}

// delete_files on the directory opened as a nuke opens it.
int delete_dir_files(const std::string& dir)
{
    unique_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.fd < 0 ? -1 : delete_files(fd.fd);
}

TEST(DeleteFiles, EmptiesTreeButKeepsDirectory)
{
    temp_dir t;
    ASSERT_FALSE(t.path.empty());
    std::string d = t / "d";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    make_file(d + "/a");
    make_file(d + "/.hidden");
    ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
    make_file(d + "/sub/b");
    ASSERT_EQ(mkdir((d + "/sub/deeper").c_str(), 0755), 0);
    make_file(d + "/sub/deeper/c");
    ASSERT_EQ(mkdir((d + "/empty").c_str(), 0755), 0);

    EXPECT_EQ(delete_dir_files(d), 0);
    EXPECT_TRUE(exists(d));
    EXPECT_TRUE(std::filesystem::is_empty(d));
}

TEST(DeleteFiles, LeavesLinksAndWhatTheyPointAt)
{
    temp_dir t;
    ASSERT_FALSE(t.path.empty());
    std::string d = t / "d", keep = t / "keep";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(keep.c_str(), 0755), 0);
    make_file(keep + "/precious");
    make_file(d + "/a");
    ASSERT_EQ(symlink(keep.c_str(), (d + "/link").c_str()), 0);

    EXPECT_EQ(delete_dir_files(d), 0);
    EXPECT_FALSE(exists(d + "/a"));
    EXPECT_TRUE(exists(d + "/link"));
    EXPECT_TRUE(exists(keep + "/precious"));
}

TEST(DeleteFiles, LinkInSubdirectoryKeepsItAndFails)
{
    temp_dir t;
    ASSERT_FALSE(t.path.empty());
    std::string d = t / "d";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
    make_file(d + "/sub/f");
    ASSERT_EQ(symlink("/nonexistent", (d + "/sub/link").c_str()), 0);

    EXPECT_EQ(delete_dir_files(d), 1);
    EXPECT_TRUE(exists(d + "/sub/link"));
    EXPECT_FALSE(exists(d + "/sub/f"));
}

TEST(DeleteFiles, NoDirectoryFails)
{
    temp_dir t;
    ASSERT_FALSE(t.path.empty());
    make_file(t / "f");
    unique_fd file(open((t / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(file.fd, 0);
    EXPECT_EQ(delete_files(file.fd), 1);
    EXPECT_EQ(delete_files(-1), 1);
    EXPECT_TRUE(exists(t / "f"));
}

}   // namespace
