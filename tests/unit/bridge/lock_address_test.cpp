/*
 * Checks which lock addresses are refused, and the format and randomness of generated schedule
 * entry ids.
 */
#include "bridge/lock_address.h"

#include <gtest/gtest.h>

#include <set>

#include "bridge/schedule_entry_handler.h"

namespace lokmar::bridge {
namespace {

TEST(LockAddress, RefusedWithoutSeparatorOrWithTopicCharacters) {
    using namespace std::string_literals;
    for (const std::string& ok : {"7_0"s, "41_2"s, "_"s, "a_b c"s})
        EXPECT_FALSE(LockAddressRefused(ok)) << ok;
    // An address needs a '_' and may hold no '/', '+', '#' or NUL. The s suffix keeps the NULs in
    // the string; without it "7_0\0" would shrink to the accepted "7_0".
    for (const std::string& bad : {""s, "7"s, "7_0/1"s, "7_+"s, "#_0"s, "7_0\0"s, "\0_0"s})
        EXPECT_TRUE(LockAddressRefused(bad)) << bad;
    EXPECT_FALSE(LockAddressRefused(std::nullopt)) << "a missing address is not refused";
}

TEST(ScheduleEntryIds, SixteenRandomBytesWithoutVersionBits) {
    std::set<std::string> ids;
    std::set<char> version_digits;
    for (int i = 0; i < 64; ++i) {
        const std::string id = ScheduleEntryHandler::_generateUUID();
        ASSERT_EQ(id.size(), 36u) << id;
        for (const std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[at], '-') << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
        ids.insert(id);
        // Index 14 is the first digit of the third group: 8 + 1 + 4 + 1 characters precede it.
        version_digits.insert(id[14]);
    }
    EXPECT_EQ(ids.size(), 64u);
    // A version-4 generator always writes '4' here; 64 random draws all giving it are 16^-64 likely.
    EXPECT_GT(version_digits.size(), 1u);
}

}  // namespace
}  // namespace lokmar::bridge
