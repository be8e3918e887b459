/*
 * Runs CheckHeaderValue over a table of byte strings, where an empty Error means accepted, then
 * searches the text of one refusal for the refused value.
 */
#include "util/header_value.h"

#include <gtest/gtest.h>

#include <string>

namespace lokmar {
namespace {

TEST(HeaderValue, AcceptsOnlyShortPrintableUtf8) {
    struct Case {
        // A std::string keeps embedded NULs: the case built with length 4 holds k, e, NUL, y,
        // where a plain literal would end after "ke".
        std::string value;
        bool ok;
    };
    // The size limit is inclusive: exactly kMaxHeaderValueBytes passes, one byte more fails.
    const Case cases[] = {
        {"", true},
        {"0123456789abcdef-KEY_+/=", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92", true},           // 2-, 3- and 4-byte forms
        {std::string(kMaxHeaderValueBytes, 'k'), true},
        {std::string(kMaxHeaderValueBytes + 1, 'k'), false},
        {std::string(65534, 'k'), false},                               // what the HTTP stack throws on
        {"key\r\nX-Injected: 1", false},
        {"key\n", false},
        {std::string("ke\0y", 4), false},
        {"key\x1b[31m", false},
        {"key\x7f", false},
        {"key\tx", false},
        {"\xff\xfe", false},                                            // not UTF-8 at all
        {"caf\xc3", false},                                             // cut short
        {"\xc0\xaf", false},                                            // overlong
        {"\xed\xa0\x80", false},                                        // surrogate
        {"\xf4\x90\x80\x80", false},                                    // past U+10FFFF
    };
    for (const auto& c : cases) {
        const Error err = CheckHeaderValue(c.value);
        EXPECT_EQ(err.empty(), c.ok) << "value of " << c.value.size() << " bytes: " << err;
    }
}

TEST(HeaderValue, ErrorNeverQuotesTheValue) {
    const Error err = CheckHeaderValue("s3cret\n");
    // Has to come first: an empty error contains no secret either, so the search below would pass
    // without any refusal.
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
}

}  // namespace
}  // namespace lokmar
