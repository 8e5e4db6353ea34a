// Application start helpers: the driver properties of the DLG v1 exchange
// and the group-list match of the start-service login.
#include "web/webd2/protocol/dlgv1.h"
#include "web/webd2/protocol/sd.h"

#include <gtest/gtest.h>

#include <string>

// The empty driver comes out as KRV2. The v2 flag picks charset utf-8 with bulk=1; without it the
// charset is hp-roman8 with bulk=0. Zip is written as given, except that the negative -1 comes out
// as zip=0.
TEST(SdDriverProperties, BothFormsFollowDriverAndThreshold)
{
    struct {
        const char *driver;
        int32_t zip;
        bool v2;
        const char *want;
    } cases[] = {
        {"", 500, false, "driver=KRV2;printer=0;charset=hp-roman8;bulk=0;zip=500;"},
        {"", 500, true, "driver=KRV2;printer=0;charset=utf-8;bulk=1;zip=500;"},
        {"X11", -1, true, "driver=X11;printer=0;charset=utf-8;bulk=1;zip=0;"},
        {"X11", 0, false, "driver=X11;printer=0;charset=hp-roman8;bulk=0;zip=0;"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sd_driver_properties(c.driver, c.zip, c.v2), c.want) << c.driver << " " << c.zip;
}

// The expected string is built for the empty driver, zip 500 and v2. Blanks, tabs and letter case
// may differ and still match. Content may not: a missing last semicolon, zip 5000 or the v1
// charset all fail, and so does an empty value.
TEST(SdDriverProperties, SetValueMatchIgnoresBlanksAndCaseButNotContent)
{
    const std::string expected = sd_driver_properties("", 500, true);
    struct {
        const char *value;
        bool ok;
    } cases[] = {
        {"driver=KRV2;printer=0;charset=utf-8;bulk=1;zip=500;", true},
        {"DRIVER=krv2; PRINTER=0; CHARSET=UTF-8; BULK=1; ZIP=500;", true},
        {" driver = KRV2 ;\tprinter=0;charset=utf-8;bulk=1;zip=500; ", true},
        {"driver=KRV2;printer=0;charset=utf-8;bulk=1;zip=500", false},  // a prefix
        {"driver=KRV2;printer=0;charset=utf-8;bulk=1;zip=5000;", false},
        {"driver=KRV2;printer=0;charset=hp-roman8;bulk=0;zip=500;", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sd_driver_properties_match(c.value, expected), c.ok) << c.value;
}

// Entries may be separated by a comma or a blank. Comparison keeps case, so "Admin" misses
// "admin". A trailing star takes any rest of the group name. A plain word must equal the whole
// group ("staff" misses "staff2"), and an empty list matches nothing.
TEST(SdGroups, GroupListWordsAndWildcards)
{
    struct {
        const char *list;
        const char *group;
        bool ok;
    } cases[] = {
        {"staff", "staff", true},
        {"staff, admin", "admin", true},
        {"staff admin", "Admin", false},
        {"dev*", "developers", true},
        {"dev*", "ops", false},
        {"staff", "staff2", false},
        {"", "staff", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sd_group_match(c.list, c.group), c.ok) << c.list << " / " << c.group;
}
