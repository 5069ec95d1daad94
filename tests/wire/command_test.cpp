/*
 * Checks the two texts made from a command: the message published under an id, and the payload
 * text stored without it. The main table writes payloads both ways, reads the stored text back by
 * its verb and publishes the result again. The remaining tests cover stored texts that must be
 * refused, the verb that goes with each variant, independence from the id, invalid UTF-8 and the
 * permitted scan interval. The verb is not part of the stored text, so reading back needs it as a
 * separate argument.
 */
#include "command/v1.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace cmd = wire::command::v1;

namespace {

// One payload with both of its expected texts. They differ in member order: published keeps the
// writer's order, stored is sorted by name. For acme_http01 the published text has key_type before
// key_reuse, the stored one key_reuse before key_type.
struct Case {
    const char* name;
    cmd::CommandPayload payload;
    const char* published;  // the whole message for id "c1"
    const char* stored;     // the payload text kept with the row
};

// Optionals left unset are omitted from both texts, not written as null. A set optional is written
// even when its value is false: the two preflight rows differ just in report_key_facts, which is
// absent in one and false in the other.
TEST(CommandWrite, PublishedAndStoredForms) {
    const Case cases[] = {
        {"scan_now has an empty payload", cmd::ScanNow{},
         R"({"id":"c1","command":"scan_now","payload":{}})", "{}"},
        {"acme_http01 without optionals",
         cmd::AcmeHttp01{{"a.example", "b.example"}, "ops@example.org", "/etc/tls", false},
         R"({"id":"c1","command":"acme_http01","payload":{"domains":["a.example","b.example"],"email":"ops@example.org","install_path":"/etc/tls","staging":false}})",
         R"({"domains":["a.example","b.example"],"email":"ops@example.org","install_path":"/etc/tls","staging":false})"},
        {"acme_http01 with every optional",
         cmd::AcmeHttp01{
             {"a.example"}, "e", "/p", true, "ec256", "ISRG", "r1", "aki.ser", "reuse", 8443},
         R"({"id":"c1","command":"acme_http01","payload":{"domains":["a.example"],"email":"e","install_path":"/p","staging":true,"key_type":"ec256","preferred_chain":"ISRG","renewal_id":"r1","previous_ari_cert_id":"aki.ser","key_reuse":"reuse","serve_port":8443}})",
         R"({"domains":["a.example"],"email":"e","install_path":"/p","key_reuse":"reuse","key_type":"ec256","preferred_chain":"ISRG","previous_ari_cert_id":"aki.ser","renewal_id":"r1","serve_port":8443,"staging":true})"},
        {"dns01 delegated keeps its own verb",
         cmd::AcmeDns01Delegated{{{"x.example"}, "ecdsa-p256", std::nullopt, "r2"}},
         R"({"id":"c1","command":"acme_dns01_delegated","payload":{"domains":["x.example"],"key_algo":"ecdsa-p256","renewal_id":"r2"}})",
         R"({"domains":["x.example"],"key_algo":"ecdsa-p256","renewal_id":"r2"})"},
        {"dns01 manual", cmd::AcmeDns01Manual{{{}, "rsa"}},
         R"({"id":"c1","command":"acme_dns01_manual","payload":{"domains":[],"key_algo":"rsa"}})",
         R"({"domains":[],"key_algo":"rsa"})"},
        {"internal_ca",
         cmd::InternalCa{
             {"i.example"}, "ecdsa-p384", true, "b1", "/i", std::nullopt, "p1", std::nullopt, 443},
         R"({"id":"c1","command":"internal_ca","payload":{"domains":["i.example"],"key_algo":"ecdsa-p384","break_glass":true,"binding_id":"b1","install_path":"/i","profile_id":"p1","serve_port":443}})",
         R"({"binding_id":"b1","break_glass":true,"domains":["i.example"],"install_path":"/i","key_algo":"ecdsa-p384","profile_id":"p1","serve_port":443})"},
        {"scan_target with a negative port", cmd::ScanTarget{"h", -1},
         R"({"id":"c1","command":"scan_target","payload":{"hostname":"h","port":-1}})",
         R"({"hostname":"h","port":-1})"},
        {"preflight without key facts", cmd::RenewalPreflight{"w.example", 443},
         R"({"id":"c1","command":"renewal_preflight","payload":{"primary_domain":"w.example","port":443}})",
         R"({"port":443,"primary_domain":"w.example"})"},
        {"preflight with key facts false", cmd::RenewalPreflight{"w.example", 443, false},
         R"({"id":"c1","command":"renewal_preflight","payload":{"primary_domain":"w.example","port":443,"report_key_facts":false}})",
         R"({"port":443,"primary_domain":"w.example","report_key_facts":false})"},
        {"adopt_key", cmd::AdoptKey{"k.example", 65535, "/k.pem"},
         R"({"id":"c1","command":"adopt_key","payload":{"primary_domain":"k.example","port":65535,"source_key_path":"/k.pem"}})",
         R"({"port":65535,"primary_domain":"k.example","source_key_path":"/k.pem"})"},
        {"revoke_cert orders differ",
         cmd::RevokeCert{"0a", "PEM", "/c.pem", "/k.pem", "acme", false, true, "keyCompromise"},
         R"({"id":"c1","command":"revoke_cert","payload":{"cert_serial":"0a","cert_pem":"PEM","cert_file_path":"/c.pem","key_path":"/k.pem","issuer_type":"acme","staging":false,"destroy_key":true,"revocation_reason":"keyCompromise"}})",
         R"({"cert_file_path":"/c.pem","cert_pem":"PEM","cert_serial":"0a","destroy_key":true,"issuer_type":"acme","key_path":"/k.pem","revocation_reason":"keyCompromise","staging":false})"},
        {"deliver_cert", cmd::DeliverCert{"L", "C", {"d.example"}, "r3", std::nullopt, 8443},
         R"({"id":"c1","command":"deliver_cert","payload":{"cert_pem":"L","ca_pem":"C","domains":["d.example"],"renewal_id":"r3","serve_port":8443}})",
         R"({"ca_pem":"C","cert_pem":"L","domains":["d.example"],"renewal_id":"r3","serve_port":8443})"},
        {"abandon_renewal", cmd::AbandonRenewal{"r4", {"z.example"}},
         R"({"id":"c1","command":"abandon_renewal","payload":{"renewal_id":"r4","domains":["z.example"]}})",
         R"({"domains":["z.example"],"renewal_id":"r4"})"},
        {"set_scan_interval keeps 64-bit values exact",
         cmd::SetScanInterval{std::numeric_limits<std::uint64_t>::max()},
         R"({"id":"c1","command":"set_scan_interval","payload":{"seconds":18446744073709551615}})",
         R"({"seconds":18446744073709551615})"},
        {"declare_serving", cmd::DeclareServing{{"s.example", 443}},
         R"({"id":"c1","command":"declare_serving","payload":{"hostname":"s.example","port":443}})",
         R"({"hostname":"s.example","port":443})"},
        {"retract_serving", cmd::RetractServing{{"s.example", 443}},
         R"({"id":"c1","command":"retract_serving","payload":{"hostname":"s.example","port":443}})",
         R"({"hostname":"s.example","port":443})"},
        {"texts are escaped", cmd::ScanTarget{"a\"b\\c\n\x01", 1},
         R"({"id":"c1","command":"scan_target","payload":{"hostname":"a\"b\\c\n\u0001","port":1}})",
         R"({"hostname":"a\"b\\c\n\u0001","port":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison is on exact text, so a changed member order or added whitespace fails as
        // surely as a wrong value.
        EXPECT_EQ(cmd::write(cmd::Command{"c1", c.payload}), c.published);
        EXPECT_EQ(c.payload.to_payload_string(), c.stored);
        // Read back from the stored text, it is written as first sent.
        const auto back = cmd::read_stored(c.payload.command_name(), c.stored);
        // Reading must restore the payload itself, including which optionals were unset, and large
        // integers: 18446744073709551615 would lose digits if it passed through a double.
        EXPECT_EQ(back, c.payload);
        // The stored text is in name order, so this holds only if reading goes by member name and
        // writing restores its own order. For revoke_cert the stored text begins with
        // cert_file_path and the republished one again with cert_serial.
        EXPECT_EQ(cmd::write(cmd::Command{"c1", back}), c.published);
    }
}

// A stored text holds exactly what its writer puts: anything else is no
// command the Ostrel made.
TEST(CommandReadStored, RefusesWhatNoWriterPuts) {
    // The rows, in order: an extra member (run), a missing destroy_key, a port given as text, a
    // port of 70000 that does not fit 16 bits, a member on a verb that takes none, an unknown
    // verb, text that is not JSON, and an array where an object is needed.
    const struct {
        const char* verb;
        const char* stored;
    } refused[] = {
        {"revoke_cert",
         R"({"cert_serial":"0a","destroy_key":true,"issuer_type":"internal","key_path":"/etc/passwd","staging":false,"run":"id"})"},
        {"revoke_cert",
         R"({"cert_serial":"0a","issuer_type":"internal","key_path":"","staging":false})"},
        {"renewal_preflight", R"({"port":"443","primary_domain":"w.example"})"},
        {"renewal_preflight", R"({"port":70000,"primary_domain":"w.example"})"},
        {"scan_now", R"({"x":1})"},
        {"format_disk", "{}"},
        {"scan_target", "not json"},
        {"scan_target", R"(["h",1])"},
    };
    for (const auto& r : refused) {
        // Several rows share a verb, so the trace carries the stored text as well to tell them
        // apart.
        SCOPED_TRACE(std::string(r.verb) + " " + r.stored);
        // Any exception derived from std::exception passes, because the rows fail for different
        // reasons. The test therefore proves that a text is refused, not which check refused it.
        EXPECT_THROW((void)cmd::read_stored(r.verb, r.stored), std::exception);
    }
}

// Default-constructed payloads are enough here, since just the verb is looked at and not the
// members. A new variant needs an entry in both arrays, at the same position.
TEST(CommandWrite, VerbOfEveryVariantMatchesItsTag) {
    // One payload per variant, in declaration order.
    const cmd::CommandPayload all[] = {
        cmd::AcmeHttp01{},      cmd::AcmeDns01Direct{},  cmd::AcmeDns01Delegated{},
        cmd::AcmeDns01Manual{}, cmd::InternalCa{},       cmd::ScanNow{},
        cmd::ScanTarget{},      cmd::RenewalPreflight{}, cmd::AdoptKey{},
        cmd::RevokeCert{},      cmd::DeliverCert{},      cmd::AbandonRenewal{},
        cmd::SetScanInterval{}, cmd::DeclareServing{},   cmd::RetractServing{},
    };
    // Paired with the payloads above by index, so the two orders must match.
    const char* verbs[] = {"acme_http01",       "acme_dns01_direct", "acme_dns01_delegated",
                           "acme_dns01_manual", "internal_ca",       "scan_now",
                           "scan_target",       "renewal_preflight", "adopt_key",
                           "revoke_cert",       "deliver_cert",      "abandon_renewal",
                           "set_scan_interval", "declare_serving",   "retract_serving"};
    // Fatal on purpose of the loop below: it runs to the size of the payload array and would index
    // past the end of a shorter verb array.
    ASSERT_EQ(std::size(all), std::size(verbs));
    for (std::size_t i = 0; i < std::size(all); ++i) {
        EXPECT_EQ(all[i].command_name(), verbs[i]);
        std::string msg = cmd::write(cmd::Command{"x", all[i]});
        // The closing quote is part of the searched text, so a longer verb that merely begins with
        // the expected one does not match.
        EXPECT_NE(msg.find(std::string(R"("command":")") + verbs[i] + "\""), std::string::npos)
            << msg;
    }
}

// The id belongs to the message alone. The same payload under two ids gives different messages,
// while two payloads built separately from equal values give the same stored text.
TEST(CommandWrite, StoredTextDoesNotDependOnTheId) {
    cmd::CommandPayload p = cmd::AbandonRenewal{"r", {"a"}};
    EXPECT_NE(cmd::write({"one", p}), cmd::write({"two", p}));
    EXPECT_EQ(cmd::CommandPayload(cmd::AbandonRenewal{"r", {"a"}}).to_payload_string(),
              p.to_payload_string());
}

TEST(CommandWrite, InvalidUtf8IsWrittenNotThrown) {
    // The byte 0xff cannot occur in valid UTF-8, so a strict JSON writer would throw on this
    // hostname.
    cmd::CommandPayload p = cmd::ScanTarget{"\xff", 1};
    EXPECT_NO_THROW((void)cmd::write({"x", p}));
    // An empty object would mean that the members were lost. The text that takes the place of the
    // bad byte is not pinned here.
    EXPECT_NE(p.to_payload_string(), "{}");
}

// The range is 900 seconds (15 minutes) to 604800 seconds (7 days), both ends included, hence the
// rows one second outside at 899 and 604801. Writing a command does not apply this range: the
// table further up writes and reads back the largest 64-bit value, which is refused here.
TEST(ScanInterval, Bounds) {
    struct {
        std::uint64_t seconds;
        bool ok;
    } rows[] = {{0, false},
                {899, false},
                {900, true},
                {3600, true},
                {604800, true},
                {604801, false},
                {std::numeric_limits<std::uint64_t>::max(), false}};
    for (auto r : rows)
        EXPECT_EQ(wire::command::scan_interval_seconds_ok(r.seconds), r.ok) << r.seconds;
}

}  // namespace
