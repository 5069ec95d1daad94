/*
 * Pins the exact bytes written by json::dump and json::canonical. dump keeps the member order of
 * the value it is given, gives a whole-number double a fraction or an exponent, and writes NaN as
 * null. canonical follows RFC 8785: members sorted by UTF-16 code units, numbers as ECMAScript
 * prints them, and core::Error for NaN and infinity. The tests compare whole strings, so one
 * changed escape, digit or member position fails them.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "core/error.hpp"
#include "core/json/write.hpp"

namespace {

TEST(JsonWriter, CompactFormEscapesLikeThePeers) {
    // nlohmann::json keeps its members in a sorted map, so s, n, t, i come out as i, n, s, t. DEL
    // (0x7f) and the euro sign pass through raw.
    const nlohmann::json j = {
        {"s", "a/b\x01\x1f\"\\\n\t\r\b\f\x7f\xE2\x82\xAC"}, {"n", nullptr}, {"t", true}, {"i", -3}};
    EXPECT_EQ(json::dump(j),
              "{\"i\":-3,\"n\":null,\"s\":\"a/"
              "b\\u0001\\u001f\\\"\\\\\\n\\t\\r\\b\\f\x7f\xE2\x82\xAC\",\"t\":true}");
    // ordered_json keeps insertion order, so b stays ahead of a.
    nlohmann::ordered_json o;
    o["b"] = 1;
    o["a"] = nlohmann::ordered_json::array({1, "x", nlohmann::ordered_json::object()});
    EXPECT_EQ(json::dump(o), R"({"b":1,"a":[1,"x",{}]})");
    // Invalid UTF-8 never reaches the output.
    EXPECT_EQ(json::dump(nlohmann::json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonWriter, FloatsInShortestRoundTripForm) {
    // 1e-5 and 1e15 still come out as plain digits, while 1e-6 and 1e16 take an exponent, written
    // without a plus sign.
    const std::vector<std::pair<double, std::string>> cases = {
        {1.5, "1.5"},
        {1.0, "1.0"},
        {100.0, "100.0"},
        {-0.0, "-0.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1e21, "1e21"},
        {1.5e300, "1.5e300"},
        {0.0001, "0.0001"},
        {1e-5, "0.00001"},
        {1e-6, "1e-6"},
        {1e-7, "1e-7"},
        {123.456e-10, "1.23456e-8"},
        {5e-324, "5e-324"},
        {std::nan(""), "null"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(json::dump(nlohmann::json(v)), text) << v;
}

TEST(CanonicalJson, Rfc8785Examples) {
    const auto in = nlohmann::json::parse(R"({
  "numbers": [333333333.33333329, 1E30, 4.50, 2e-3, 0.000000000000000000000000001],
  "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/",
  "literals": [null, true, false]
})");
    EXPECT_EQ(
        json::canonical(in),
        "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
        "\"string\":\"\xE2\x82\xAC$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");

    // U+1F600 is the surrogate pair d83d de00 in UTF-16 and so sorts before U+FB33. A sort by
    // UTF-8 bytes would swap the two, since F0 is greater than EF.
    const auto sorting = nlohmann::json::parse(R"({
  "\u20ac": "Euro Sign",
  "\r": "Carriage Return",
  "\ufb33": "Hebrew Letter Dalet With Dagesh",
  "1": "One",
  "\ud83d\ude00": "Emoji: Grinning Face",
  "\u0080": "Control",
  "\u00f6": "Latin Small Letter O With Diaeresis"
})");
    EXPECT_EQ(json::canonical(sorting),
              "{\"\\r\":\"Carriage "
              "Return\",\"1\":\"One\",\"\xC2\x80\":\"Control\",\"\xC3\xB6\":\"Latin Small Letter O "
              "With Diaeresis\",\"\xE2\x82\xAC\":\"Euro Sign\",\"\xF0\x9F\x98\x80\":\"Emoji: "
              "Grinning Face\","
              "\"\xEF\xAC\xB3\":\"Hebrew Letter Dalet With Dagesh\"}");
}

TEST(CanonicalJson, NumbersInEcmaScriptForm) {
    // Bit patterns select exact neighbouring doubles: 0x444b1ae4d6e2ef4f is the last one below
    // 1e21 and gets plain digits, the next one is 1e+21. Both zeros give 0.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0x0000000000000000, "0"},
        {0x8000000000000000, "0"},
        {0x0000000000000001, "5e-324"},
        {0x8000000000000001, "-5e-324"},
        {0x7fefffffffffffff, "1.7976931348623157e+308"},
        {0xffefffffffffffff, "-1.7976931348623157e+308"},
        {0x4340000000000000, "9007199254740992"},
        {0xc340000000000000, "-9007199254740992"},
        {0x4430000000000000, "295147905179352830000"},
        {0x44b52d02c7e14af5, "9.999999999999997e+22"},
        {0x44b52d02c7e14af6, "1e+23"},
        {0x44b52d02c7e14af7, "1.0000000000000001e+23"},
        {0x444b1ae4d6e2ef4e, "999999999999999700000"},
        {0x444b1ae4d6e2ef4f, "999999999999999900000"},
        {0x444b1ae4d6e2ef50, "1e+21"},
        {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
        {0x3eb0c6f7a0b5ed8d, "0.000001"},
        {0x41b3de4355555553, "333333333.3333332"},
        {0x41b3de4355555554, "333333333.33333325"},
        {0x41b3de4355555555, "333333333.3333333"},
        {0x41b3de4355555556, "333333333.3333334"},
        {0x41b3de4355555557, "333333333.33333343"},
        {0xbecbf647612f3696, "-0.0000033333333333333333"},
        {0x43143ff3c1cb0959, "1424953923781206.2"},
    };
    for (const auto& [bits, text] : cases)
        EXPECT_EQ(json::canonical(nlohmann::json(std::bit_cast<double>(bits))), text)
            << std::hex << bits;
    // 18446744073709551615 does not fit a double exactly, so integers must not be written by way
    // of one. The parsed 1.0 is a double and loses its fraction.
    EXPECT_EQ(json::canonical(nlohmann::json::parse("[123,-7,18446744073709551615,1.0]")),
              "[123,-7,18446744073709551615,1]");
    EXPECT_THROW(json::canonical(nlohmann::json(std::nan(""))), core::Error);
    EXPECT_THROW(json::canonical(nlohmann::json(INFINITY)), core::Error);
}

}  // namespace
