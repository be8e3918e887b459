#include "app/cli.h"

#include <gtest/gtest.h>

namespace lokmar {
namespace {

const char* const kUsage = "Usage of prog:\n  -c string\n    \tWork dir\n";

TEST(CommandLine, AcceptedForms) {
    struct Case {
        std::vector<std::string> args;
        std::string dir;
    };
    const Case cases[] = {
        {{}, ""},
        {{"-c", "/x"}, "/x"},
        {{"-c=/x"}, "/x"},
        {{"--c", "/x"}, "/x"},
        {{"--c=/x"}, "/x"},
        {{"-c="}, ""},
        {{"-c", "/a", "-c", "/b"}, "/b"},
        {{"-c", "-h"}, "-h"},
        {{"positional", "-bogus"}, ""},
        {{"--", "-bogus"}, ""},
        {{"-c=a=b"}, "a=b"},
    };
    for (const auto& tc : cases) {
        std::string msg;
        auto cl = ParseCommandLine("prog", tc.args, &msg);
        ASSERT_TRUE(cl) << testing::PrintToString(tc.args) << ": " << msg;
        EXPECT_EQ(cl->work_dir, tc.dir) << testing::PrintToString(tc.args);
    }
}

TEST(CommandLine, RefusedFormsGiveTheReasonAndUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
    const Case cases[] = {
        {{"-x"}, "flag provided but not defined: -x\n"},
        {{"--verbose=1"}, "flag provided but not defined: -verbose\n"},
        {{"-c"}, "flag needs an argument: -c\n"},
        {{"-h"}, ""},
        {{"-help"}, ""},
        {{"--help"}, ""},
        {{"-c", "/x", "-h"}, ""},
        {{"---c"}, "bad flag syntax: ---c\n"},
        {{"-=x"}, "bad flag syntax: -=x\n"},
    };
    for (const auto& tc : cases) {
        std::string msg;
        EXPECT_FALSE(ParseCommandLine("prog", tc.args, &msg)) << testing::PrintToString(tc.args);
        EXPECT_EQ(msg, tc.reason + kUsage) << testing::PrintToString(tc.args);
    }
}

}  // namespace
}  // namespace lokmar
