// Whether a name is a group of the group file or a private group of the
// "privgroup" lines, with and without case, and the right to see private ones.
#include "control_session.h"
#include "resets.h"

#include "accounts/pwdb.h"
#include "accounts/rights.h"
#include "accounts/state.h"
#include "base/state.h"
#include "base/strutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class IsGroup : public ControlSession {
protected:
    void SetUp() override
    {
        ControlSession::SetUp();
        if (HasFatalFailure())
            return;
        std::string group = write_file("etc/group", "staff:The staff:300:\n"
                                                    "not a group line\n"
                                                    "Admins:Site admins:200:\n");
        qv_strcpy(grp_path, group.c_str(), sizeof(grp_path));
        config("privgroup vip Very important\n"
               "privgroup Friends\n"
               "privgroup\n"
               "privgroup late\n"
               "-chgrp-priv =admins\n");
        load_groups();
    }

    void TearDown() override
    {
        reset_group_database();
        ControlSession::TearDown();
    }
};

struct isgroup_case {
    const char* name;
    int private_too, right_check, exact;
    int want;
    const char* name_after;
};
const isgroup_case isgroup_cases[] = {
    {"staff", 0, 0, 1, 1, "staff"},
    {"STAFF", 1, 0, 0, 1, "staff"},        // the stored spelling is copied back
    {"STAFF", 1, 0, 1, 0, "STAFF"},
    {"admins", 0, 0, 0, 1, "Admins"},
    {"not a group line", 1, 0, 0, 0, "not a group line"},
    {"vip", 0, 0, 1, 0, "vip"},            // private groups only when asked for
    {"vip", 1, 0, 1, 2, "vip"},
    {"VIP", 1, 0, 0, 2, "vip"},
    {"friends", 1, 0, 1, 0, "friends"},
    {"friends", 1, 0, 0, 2, "Friends"},
    {"late", 1, 0, 0, 0, "late"},          // after a line without a name
    {"nobody", 1, 0, 0, 0, "nobody"},
};

TEST_F(IsGroup, NamesOfGroupsAndPrivateGroups)
{
    for (const auto& c : isgroup_cases) {
        SCOPED_TRACE(std::string(c.name) + (c.private_too ? " private" : "") + (c.exact ? " exact" : ""));
        char name[64];
        strcpy(name, c.name);
        EXPECT_EQ(isgroup(name, c.private_too, c.right_check, c.exact), c.want);
        EXPECT_STREQ(name, c.name_after);
    }
}

TEST_F(IsGroup, PrivateGroupsNeedTheRightWhenChecked)
{
    char name[16] = "vip";
    strcpy(uf.groups[0], "staff");
    EXPECT_EQ(isgroup(name, 1, 1, 1), 0);
    strcpy(name, "staff");
    EXPECT_EQ(isgroup(name, 1, 1, 1), 1);    // a group of the file needs no right
    strcpy(uf.groups[0], "admins");
    strcpy(name, "vip");
    EXPECT_EQ(isgroup(name, 1, 1, 1), 2);
    EXPECT_EQ(received(), "");               // the check is quiet
}

}  // namespace
