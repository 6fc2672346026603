// The names a nuke gives: the nuked directory's name from its format, the
// marker text, and the cleaning of the reason they carry.
#include "control_session.h"

#include "site/nukedir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class NukeNames : public ControlSession {};

TEST_F(NukeNames, NukedNameExpandsTheLastComponent)
{
    struct name_case {
        const char* settings;
        const char* path;
        const char* want;
    };
    const name_case cases[] = {
        {"empty_nuke 0\n", "/site/rel", "/site/rel"},
        {"nukedir_style NUKED-%N 2 0\n", "/site/sub/rel", "/site/sub/NUKED-rel"},
        {"nukedir_style %N-100%%-%x-% 2 0\n", "/site/rel", "/site/rel-100%-%?-%?"},
        {"nukedir_style [%N] 2 0\n", "rel", "[rel]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        config(c.settings);
        char out[4096];
        EXPECT_EQ(nuke_cookie_fmt(c.path, out), 1);
        EXPECT_STREQ(out, c.want);
    }
    // A name that would not fit the path buffers is no name.
    config("nukedir_style " + std::string(200, 'N') + "%N%N%N%N%N%N%N%N%N%N%N%N%N%N%N%N%N%N%N%N 2 0\n");
    std::string path = "/site/" + std::string(250, 'r');
    char out[4096];
    EXPECT_EQ(nuke_cookie_fmt(path.c_str(), out), 0);
}

TEST_F(NukeNames, MarkerTextAndReasonCleaning)
{
    char out[4096];
    nukesubdir_cookie_fmt(out, "alice", "bad");
    EXPECT_STREQ(out, "by alice - bad");
    config("nukesubdir_style %M(%U)%%%q\n");
    nukesubdir_cookie_fmt(out, "alice", "bad");
    EXPECT_STREQ(out, "bad(alice)%%?");

    char reason[] = "a/b;c*d<e>f[g]h{i}j\x01k\tl m";
    clean_nuke_reason(reason);
    EXPECT_STREQ(reason, "a_b_c_d_e_f_g_h_i_j_k_l m");
}

} // namespace
