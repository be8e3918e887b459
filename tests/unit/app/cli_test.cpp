/*
 * Pins down how ParseCommandLine reads the daemon's switches, with one table of accepted forms,
 * one of refused forms and one for the diagnosis switches. Each row is parsed afresh under the
 * name "prog", which the first line of kUsage repeats. Accepted rows compare the parsed fields,
 * and refused rows compare the whole message, so a change to the usage text has to be made in
 * kUsage too.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

namespace lokmar {
namespace {

// The -c lines as they have always been, then the switches in name order.
const char* const kUsage =
    "Usage of prog:\n  -c string\n    \tWork dir\n"
    "  -diagnose\n    \tTry each step the daemon needs, say which one fails and why, and exit (0: all ok, 1: a step failed, "
    "2: configuration unusable)\n"
    "  -json\n    \tWith -diagnose: print the diagnosis as one JSON document\n"
    "  -t\tCheck the configuration and the app manifest, print each problem, and exit (0: sound, 2: problems)\n"
    "  -version\n    \tPrint the version, commit, compiler and architecture, and exit\n";

// The rows fix four rules. One dash or two mean the same. The last of repeated options wins, so
// "-t=1" then "-t=0" leaves check false. "-c" takes the next argument whatever it looks like, so
// "-c", "-t" gives the directory "-t" and no check. Only the first "=" divides name from value, so
// "-c=a=b" gives "a=b".
TEST(CommandLine, AcceptedForms) {
    struct Case {
        std::vector<std::string> args;
        std::string dir;
        // A row that leaves these out expects false, so the plain "-c" rows also check that no
        // switch came on.
        bool check = false, version = false;
    };
    const Case cases[] = {
        {{}, ""},
        {{"-t"}, "", true},
        {{"--t", "-c", "/x"}, "/x", true},
        {{"-c", "/x", "-t"}, "/x", true},
        {{"-t=false"}, ""},
        {{"-t=1", "-t=0"}, ""},
        {{"-version"}, "", false, true},
        {{"--version"}, "", false, true},
        {{"--version=true", "-t"}, "", true, true},
        {{"-c", "-t"}, "-t"},
        {{"-c", "/x"}, "/x"},
        {{"-c=/x"}, "/x"},
        {{"--c", "/x"}, "/x"},
        {{"--c=/x"}, "/x"},
        {{"-c="}, ""},
        {{"-c", "/a", "-c", "/b"}, "/b"},
        {{"-c", "-h"}, "-h"},
        {{"-c", "/x", "--"}, "/x"},  // "--" ends the options, and nothing follows
        {{"-c=a=b"}, "a=b"},
    };
    for (const auto& tc : cases) {
        std::string msg;
        auto cl = ParseCommandLine("prog", tc.args, &msg);
        // An assertion, not an expectation, because the lines after it read through cl.
        ASSERT_TRUE(cl) << testing::PrintToString(tc.args) << ": " << msg;
        EXPECT_EQ(cl->work_dir, tc.dir) << testing::PrintToString(tc.args);
        EXPECT_EQ(cl->check, tc.check) << testing::PrintToString(tc.args);
        EXPECT_EQ(cl->version, tc.version) << testing::PrintToString(tc.args);
    }
}

// Help is refused like an error but with an empty reason, so its message is exactly the usage,
// even after a valid "-c". An unknown flag is named with one dash however it was typed, while bad
// syntax and unexpected arguments are quoted as given. With "positional", "-bogus" the first
// argument is the one reported; after "--", "-bogus" counts as a plain argument.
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
        {{"-t=maybe"}, "invalid boolean value \"maybe\" for -t: parse error\n"},
        {{"--version="}, "invalid boolean value \"\" for -version: parse error\n"},
        {{"-V"}, "flag provided but not defined: -V\n"},
        {{"--versions"}, "flag provided but not defined: -versions\n"},
        // An argument that is not an option would be ignored, and another directory checked or
        // started: the work directory goes after -c.
        {{"-t", "/x"}, "unexpected argument \"/x\": the work directory is given with -c\n"},
        {{"/var/lib/qorva-lokmar"}, "unexpected argument \"/var/lib/qorva-lokmar\": the work directory is given with -c\n"},
        {{"positional", "-bogus"}, "unexpected argument \"positional\": the work directory is given with -c\n"},
        {{"--", "-bogus"}, "unexpected argument \"-bogus\": the work directory is given with -c\n"},
        {{"-"}, "unexpected argument \"-\": the work directory is given with -c\n"},
        {{"-c", "/x", "y"}, "unexpected argument \"y\": the work directory is given with -c\n"},
    };
    for (const auto& tc : cases) {
        std::string msg;
        EXPECT_FALSE(ParseCommandLine("prog", tc.args, &msg)) << testing::PrintToString(tc.args);
        // Compared in full, so the reason must come first, end its own line and be followed by
        // nothing but the usage.
        EXPECT_EQ(msg, tc.reason + kUsage) << testing::PrintToString(tc.args);
    }
}

// "-json" is accepted before or after "-diagnose", so whether the pair is complete can be judged
// only once all arguments are read.
TEST(CommandLine, DiagnosisSwitches) {
    struct Case {
        std::vector<std::string> args;
        std::string dir;
        // The row with "-diagnose=false" expects both to stay false; its "-t" is parsed, but check
        // is not compared here.
        bool diagnose = false, json = false;
    };
    const Case cases[] = {
        {{"--diagnose"}, "", true},
        {{"-diagnose", "-c", "/x"}, "/x", true},
        {{"-c", "/x", "--diagnose", "--json"}, "/x", true, true},
        {{"-json", "-diagnose"}, "", true, true},
        {{"-diagnose=false", "-t"}, ""},
    };
    for (const auto& tc : cases) {
        std::string msg;
        auto cl = ParseCommandLine("prog", tc.args, &msg);
        ASSERT_TRUE(cl) << testing::PrintToString(tc.args) << ": " << msg;
        EXPECT_EQ(cl->work_dir, tc.dir) << testing::PrintToString(tc.args);
        EXPECT_EQ(cl->diagnose, tc.diagnose) << testing::PrintToString(tc.args);
        EXPECT_EQ(cl->json, tc.json) << testing::PrintToString(tc.args);
    }
    // The JSON form is the diagnosis's only: alone it would be ignored, and the daemon would start.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--json"}, {"-json", "-t"}, {"-diagnose=0", "-json"}}) {
        // "-diagnose=0" is refused along with the rows that lack the switch: what counts is its
        // value, not its presence.
        std::string msg;
        EXPECT_FALSE(ParseCommandLine("prog", args, &msg)) << testing::PrintToString(args);
        EXPECT_EQ(msg, std::string("-json goes with -diagnose\n") + kUsage);
    }
}

}  // namespace
}  // namespace lokmar
