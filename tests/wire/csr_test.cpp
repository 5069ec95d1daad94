/*
 * Reads CSR submissions from JSON and writes the replies to an order. Reading takes an object or
 * an array in field order and is strict about names, types and duplicates, but not about what the
 * strings contain. Replies are built by named factories, one for each outcome, and compared as
 * exact text.
 */
#include "csr/v1.hpp"

#include <gtest/gtest.h>

#include "read_check.hpp"

namespace {

using namespace wire::csr::v1;
using wiretest::check_read;

// Rows with a null error must yield the given value; the others must fail with that exact message.
// An empty id and text that is not base64 are both accepted, so a caller cannot take a successful
// read as proof of usable contents. When both members are missing, the message names command_id,
// the first one.
TEST(CsrSubmitRead, Table) {
    const CsrSubmit ok{"c1", "MIIB"};
    struct {
        std::string input;
        std::optional<CsrSubmit> expect;
        const char* error;
    } cases[] = {
        {R"({"command_id":"c1","csr_der_base64":"MIIB"})", ok, nullptr},
        {R"(["c1","MIIB"])", ok, nullptr},
        {R"({"command_id":"","csr_der_base64":"not base64!"})", CsrSubmit{"", "not base64!"},
         nullptr},
        {R"({"command_id":"c1","csr_der_base64":"MIIB","note":""})", std::nullopt,
         "unknown field `note`, expected `command_id` or `csr_der_base64`"},
        {R"({"csr_der_base64":"MIIB"})", std::nullopt, "missing field `command_id`"},
        {R"({})", std::nullopt, "missing field `command_id`"},
        {R"({"command_id":"c1"})", std::nullopt, "missing field `csr_der_base64`"},
        {R"({"command_id":"c1","command_id":"c1","csr_der_base64":"x"})", std::nullopt,
         "duplicate field `command_id`"},
        {R"({"command_id":1,"csr_der_base64":"x"})", std::nullopt,
         "invalid type: integer `1`, expected a string"},
        {R"(["c1"])", std::nullopt, "invalid length 1, expected struct CsrSubmit with 2 elements"},
        {R"(["c1","x","y"])", std::nullopt, "trailing characters"},
        {R"({"command_id":"c1","csr_der_base64":null})", std::nullopt,
         "invalid type: null, expected a string"},
        {R"([])", std::nullopt, "invalid length 0, expected struct CsrSubmit with 2 elements"},
        {R"("c1")", std::nullopt, "invalid type: string \"c1\", expected struct CsrSubmit"},
    };
    for (const auto& c : cases) check_read<CsrSubmit>(read_csr_submit, c.input, c.expect, c.error);
}

// The shapes share no common tag: an issued reply has the certificate members, a pending one has
// status, a failure has just error. An empty challenge list is left out instead of being written
// as [], so a pending reply may lack dns_challenges.
TEST(CsrOrderReplyWrite, Shapes) {
    struct {
        const char* name;
        CsrOrderReply reply;
        const char* text;
    } rows[] = {
        {"issued", CsrOrderReply::issued("LEAF", "CA", "0a"),
         R"({"cert_pem":"LEAF","ca_pem":"CA","serial":"0a"})"},
        {"dns pending",
         CsrOrderReply::dns_pending({{"a.example", "_acme-challenge.a.example", "v1"},
                                     {"b.example", "_acme-challenge.b.example", "v2"}}),
         R"({"status":"dns_challenge_pending","dns_challenges":[{"domain":"a.example","txt_record":"_acme-challenge.a.example","txt_value":"v1"},{"domain":"b.example","txt_record":"_acme-challenge.b.example","txt_value":"v2"}]})"},
        {"dns pending with nothing to publish", CsrOrderReply::dns_pending({}),
         R"({"status":"dns_challenge_pending"})"},
        {"failure", CsrOrderReply::failure("command not found"),
         R"({"error":"command not found"})"},
    };
    for (const auto& r : rows) EXPECT_EQ(write(r.reply), r.text) << r.name;
}

}  // namespace
