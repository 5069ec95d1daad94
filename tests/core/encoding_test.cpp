/*
 * Pins down the text forms of binary data: base64 in four forms, hex, and random uuids. Encoders
 * are compared with fixed texts and by round trips, while decoders and parsers must refuse
 * whatever is not exactly in their form, by giving back an empty optional instead of a partial
 * result. The uuid part also forks a process to show that parent and child do not share ids.
 */
#include <gtest/gtest.h>

#include <set>

#include <sys/wait.h>
#include <unistd.h>

#include "core/encoding.hpp"

using core::Base64Form;
using core::Bytes;

namespace {

// Keeps NUL bytes only when the view was made with an explicit length; from a plain literal the
// view ends at the first NUL.
Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

}  // namespace

// Three bytes make four characters, and a remainder of one or two bytes makes two or three, filled
// up with = where the form pads: "fo" gives Zm8= or Zm8.
TEST(Base64, EncodesEachFormAsTheRfcVectors) {
    struct Case {
        std::string data, standard, standard_no_pad;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core::base64_encode(c.data), c.standard);
        EXPECT_EQ(core::base64_encode(c.data, core::kBase64StandardNoPad), c.standard_no_pad);
        EXPECT_EQ(core::base64_decode(c.standard), bytes(c.data));
        EXPECT_EQ(core::base64_decode(c.standard_no_pad, core::kBase64StandardNoPad),
                  bytes(c.data));
    }
    // These bits split into the six-bit groups 62, 63, 62, 63, the two places where the standard
    // and url alphabets differ.
    const std::string high = "\xfb\xff\xbf";
    EXPECT_EQ(core::base64_encode(high), "+/+/");
    EXPECT_EQ(core::base64_encode(high, core::kBase64Url), "-_-_");
    EXPECT_EQ(core::base64_encode("\xfb\xff", core::kBase64UrlNoPad), "-_8");
    EXPECT_EQ(core::base64_decode("-_8", core::kBase64UrlNoPad), bytes("\xfb\xff"));
}

// Lengths 0 to 69 pass through each remainder modulo three many times. The data grows after the
// check, so the empty input is tested too.
TEST(Base64, RoundTripsEveryLengthInEveryForm) {
    Bytes data;
    for (int i = 0; i < 70; ++i) {
        for (auto form : {core::kBase64Standard, core::kBase64StandardNoPad, core::kBase64Url,
                          core::kBase64UrlNoPad}) {
            EXPECT_EQ(core::base64_decode(core::base64_encode(data, form), form), data);
        }
        data.push_back(static_cast<std::uint8_t>(i * 37 + 250));
    }
}

// One byte string must have one accepted text per form. In "Zh==" the h is 33, binary 100001, and
// its low four bits belong to no byte; a decoder that dropped them would read it the same as
// "Zg==".
TEST(Base64, DecodersAreStrict) {
    struct Case {
        const char* text;
        Base64Form form;
        const char* why;
    } cases[] = {
        {"Zg", core::kBase64Standard, "padding missing"},
        {"Zg=", core::kBase64Standard, "padding short"},
        {"Zg===", core::kBase64Standard, "padding long"},
        {"Zm8==", core::kBase64Standard, "padding where none fits"},
        {"Zm9v====", core::kBase64Standard, "a block of padding"},
        {"Z===", core::kBase64Standard, "one character before padding"},
        {"Zg==Zm8=", core::kBase64Standard, "padding inside"},
        {"Zg==", core::kBase64StandardNoPad, "padding in the unpadded form"},
        {"Zm8=", core::kBase64UrlNoPad, "padding in the unpadded url form"},
        {"Z", core::kBase64StandardNoPad, "a lone character"},
        {"Zm9vY", core::kBase64StandardNoPad, "one character left over"},
        {"Zh==", core::kBase64Standard, "non-zero trailing bits"},
        {"Zm9=", core::kBase64Standard, "non-zero trailing bits after two bytes"},
        {"Zh", core::kBase64UrlNoPad, "non-zero trailing bits, unpadded"},
        {"-_-_", core::kBase64Standard, "url characters in the standard form"},
        {"+/+/", core::kBase64Url, "standard characters in the url form"},
        {"Zm9v\n", core::kBase64Standard, "a line break"},
        {"Zm 9v", core::kBase64StandardNoPad, "a blank"},
        {"Zm9v!A==", core::kBase64Standard, "a foreign character"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(core::base64_decode(c.text, c.form).has_value()) << c.text << ": " << c.why;
    }
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    // The length is given because the literal starts with a NUL, which would otherwise leave an
    // empty view.
    EXPECT_EQ(core::hex_encode(std::string_view("\x00\x01\xab\xff", 4)), "0001abff");
    EXPECT_EQ(core::hex_encode(""), "");
    EXPECT_EQ(core::hex_decode("0001ABff"), bytes(std::string_view("\x00\x01\xab\xff", 4)));
    EXPECT_EQ(core::hex_decode(""), Bytes{});
    for (const char* bad : {"abc", "0g", "zz", " 00", "00 ", "0x00", "-1"}) {
        EXPECT_FALSE(core::hex_decode(bad).has_value()) << bad;
    }
}

TEST(Uuid, NewIdsAreVersionFourLowerCaseAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto id = core::new_uuid_v4();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(core::parse_uuid(id), id) << id;
        // In the 8-4-4-4-12 layout index 14 opens the third group and holds the version; index 19
        // opens the fourth, where the two top variant bits 10 allow only 8, 9, a or b.
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        for (char c : id) EXPECT_FALSE(c >= 'A' && c <= 'Z') << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// Ids come from a block of random bytes drawn ahead: a forked child must not
// hand out the ids its parent will.
TEST(Uuid, AForkedChildMakesIdsItsParentDoesNot) {
    (void)core::new_uuid_v4();  // the block is drawn
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string ids;
        for (int i = 0; i < 4; ++i) ids += core::new_uuid_v4();
        const auto n = write(fds[1], ids.data(), ids.size());
        // _exit leaves at once, so the child neither runs the remaining tests nor flushes output
        // buffers copied from the parent.
        _exit(n == static_cast<ssize_t>(ids.size()) ? 0 : 1);
    }
    // As long as the parent held a write end, read would never report the end of the data, and a
    // child that wrote too little would hang the loop below.
    close(fds[1]);
    std::string from_child(4 * 36, '\0');
    std::size_t got = 0;
    while (got < from_child.size()) {
        // A read may return fewer bytes than asked for, so the loop collects until all 144 are
        // there or the pipe ends.
        const auto n = read(fds[0], from_child.data() + got, from_child.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(got, from_child.size());
    for (int i = 0; i < 4; ++i) {
        const auto mine = core::new_uuid_v4();
        // The child wrote its ids without separators, so id k starts at k * 36.
        for (int k = 0; k < 4; ++k) EXPECT_NE(from_child.substr(k * 36, 36), mine);
    }
}

// Upper case is accepted and lowered, but the unhyphenated, braced and urn forms are not. One
// refused text has the right length of 36 and only a hyphen out of place, so a length check alone
// would not do.
TEST(Uuid, ParsingAcceptsOnlyTheHyphenatedLayout) {
    EXPECT_EQ(core::parse_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E").value_or(""),
              "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(core::parse_uuid("00000000-0000-0000-0000-000000000000").value_or(""),
              "00000000-0000-0000-0000-000000000000");
    for (const char* bad : {
             "",
             "0f8fad5bd9cb469fa16570867728950e",
             "{0f8fad5b-d9cb-469f-a165-70867728950e}",
             "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
             "0f8fad5b-d9cb-469f-a165-70867728950",
             "0f8fad5b-d9cb-469f-a165-70867728950e0",
             "0f8fad5b-d9cb-469fa-165-70867728950e",
             "0f8fad5g-d9cb-469f-a165-70867728950e",
             " 0f8fad5b-d9cb-469f-a165-70867728950e",
         }) {
        EXPECT_FALSE(core::parse_uuid(bad).has_value()) << bad;
        EXPECT_FALSE(core::is_uuid(bad)) << bad;
    }
}
