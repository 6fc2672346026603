// The site's default texts of replies that clients parse: the quoted path of
// 257 and the address forms of 227 and 229 must be what FTP clients read.
#include "control_session.h"

namespace {

class DefaultStrings : public ControlSession {};

TEST_F(DefaultStrings, RepliesClientsParse)
{
    // PWD hands over the directory below the home without its leading "/".
    stringreply(257, str::current_directory, 0, "");
    EXPECT_EQ(received(), "257 \"/\" is the current directory.\r\n");
    stringreply(257, str::current_directory, 0, "incoming/new");
    EXPECT_EQ(received(), "257 \"/incoming/new\" is the current directory.\r\n");

    stringreply(227, str::entering_passive_mode, 0, "127,0,0,1", 4, 1);
    EXPECT_EQ(received(), "227 Entering Passive Mode (127,0,0,1,4,1).\r\n");
    stringreply(229, str::entering_extended_passive_mode, 0, "", "", "1025");
    EXPECT_EQ(received(), "229 Entering Extended Passive Mode (|||1025|).\r\n");
}

} // namespace
