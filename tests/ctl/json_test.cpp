/*
 * Tests the JSON bridge for PObject control values. PObjectToJson writes unsigned values above
 * 2^63 as negative numbers and booleans as 1, and JsonToPObject reads the text back to an equal
 * value. Fractions, out-of-range numbers and malformed text are refused with an error message.
 */
#include "ctl/json.h"

#include <gtest/gtest.h>

namespace {

TEST(CtlJson, ControlValuesRoundTripWithNegativeCodesAndBooleans) {
    PObject v;
    v["action"] = "add_session";
    // 2^64 - 1 - 5 has the two's-complement bit pattern of -6, so the text must show -6.
    v["session_id"] = uint64_t{18446744073709551615ULL - 5};  // -6 as the daemon stores it
    v["big"] = uint64_t{1} << 62;
    v["flag"] = true;
    v["list"].asArray().push_back(PObject("a \"quoted\" name/é"));
    v["empty"].asMap();
    const std::string text = PObjectToJson(v);
    EXPECT_NE(text.find("\"session_id\":-6"), std::string::npos) << text;
    EXPECT_NE(text.find("\"flag\":1"), std::string::npos) << text;
    EXPECT_NE(text.find("\"empty\":{}"), std::string::npos) << text;

    PObject back;
    std::string error;
    ASSERT_EQ(JsonToPObject(text, back, error), 0) << error;
    EXPECT_EQ(back, v);
}

TEST(CtlJson, RefusesWhatAControlValueCannotHold) {
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"{\"a\": 1.5}", "fraction"},
        {"{\"a\": 1e30}", "fraction"},
        {"{\"a\": ", "parse error"},
        {"", "parse error"},
    };
    for (const Case& c : cases) {
        PObject out;
        std::string error;
        EXPECT_EQ(JsonToPObject(c.text, out, error), -1) << c.text;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.text << ": " << error;
    }
}

TEST(CtlJson, NegativeNumbersGoInSignExtended) {
    PObject out;
    std::string error;
    ASSERT_EQ(JsonToPObject("{\"error_type\": -6, \"ok\": false}", out, error), 0) << error;
    EXPECT_EQ(out["error_type"].asInt32(), -6);
    EXPECT_EQ(out["ok"].asUInt64(), 0u);
    // JSON false comes back as the integer 0, not as a separate boolean kind.
    EXPECT_TRUE(out["ok"].isInteger());
}

}  // namespace
