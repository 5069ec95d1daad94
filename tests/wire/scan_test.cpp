/*
 * Fixes the JSON form of a ScanResult and its nested records in both directions. Two tables drive
 * read_scan_result with whole scans and with certificates wrapped in a scan, comparing either the
 * value or the refusal text. The write tests settle which members are left out, written as null or
 * written as empty lists, and the round trip ties both halves together. Writing has two forms:
 * to_json yields a tree with sorted keys, to_ordered_json keeps the declared order, and the reader
 * has to accept either.
 */
#include "scan/v1.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json/write.hpp"
#include "read_check.hpp"

namespace {

using namespace wire::scan::v1;
using wire::DateTime;
using wiretest::check_read;

// A row with an expected value has a null error, and a row with nullopt names the refusal.
struct Case {
    std::string input;
    std::optional<ScanResult> expect;
    const char* error;
};

// Sets only the port. A default ScanResult has no port at all, which differs from port 0.
ScanResult with_port(std::int64_t port) {
    ScanResult r;
    r.port = port;
    return r;
}

// Both {} and [] read as a default ScanResult, so no member of a scan is required in either form.
// This differs from the agent report, which insists on three members.
TEST(ScanResultRead, Table) {
    // Left at its defaults on purpose: a list given as null has to read as an empty list.
    ScanResult nulls_lists;  // every list given as null
    ScanResult skipped;
    skipped.target = "h";
    ScanResult stamped;
    // The row's text says 10:00:00+02:00, which is 08:00 UTC, so the offset must be applied and
    // not just parsed.
    stamped.timestamp = DateTime::from_civil(2025, 3, 1, 8, 0, 0);
    ScanResult cert;
    cert.certificate = CertInfo{};
    cert.certificate->subject = "a";
    // Two positional values fill subject_dn and issuer_dn, and the other members keep their
    // defaults. The row gives the same thing in array form as ["CN=i","CN=r"].
    cert.certificate->chain = {ChainCert{"CN=i", "CN=r"}};
    // Expected value for a scan written as an array of all 14 members. Timestamp and certificate
    // are null in that text and therefore not set here. Its nested records mix array and object
    // forms, so the form is chosen per record and not inherited from the outer one.
    ScanResult full_array;
    full_array.target = "t";
    full_array.port = 1;
    full_array.tier = "A";
    full_array.score = 90;
    full_array.scan_time_ms = 5;
    full_array.error = "e";
    full_array.resolved_address = "10.0.0.1";
    // The fourth value, preload, is false because the row's text does not mention it.
    full_array.hsts = HstsResult{true, 10, true, false, std::nullopt};
    full_array.findings = {Finding{"c", "k", "fail", "high", 3, "d", std::nullopt}};
    full_array.ciphers = {Cipher{"TLS_AES_128_GCM_SHA256", 128, "TLSv1.3"}};
    full_array.protocols = {Protocol{"TLSv1.2", true}};
    full_array.served_configurations = {
        ServedConfiguration{"modern", std::nullopt, "TLSv1.3", "X", true, "ff"}};

    // Null is fine for lists and for optional members such as hsts or error, but refused for plain
    // strings, integers and booleans such as tier, score or supported. It is also refused as an
    // element of a list of records. Integers must be written as integers: 443.0 and 4.43e2 are
    // refused although both equal 443. The signed 64-bit range is exact, so -9223372036854775808
    // reads, while 9223372036854775808, one above the maximum, does not. Unknown members are
    // skipped however deeply they nest, but a repeated known member is refused.
    const Case cases[] = {
        {"{}", ScanResult{}, nullptr},
        {"[]", ScanResult{}, nullptr},
        {R"({"protocols":null,"ciphers":null,"served_configurations":null,"findings":null})",
         nulls_lists, nullptr},
        {R"({"certificate":null,"hsts":null,"resolved_address":null,"error":null,"timestamp":null})",
         ScanResult{}, nullptr},
        {R"({"target":"h","extra":{"deep":[1,{"x":[null,true]}]},"more":[[]]})", skipped, nullptr},
        {R"({"port":-1})", with_port(-1), nullptr},
        {R"({"port":-9223372036854775808})", with_port(INT64_MIN), nullptr},
        {R"({"served_configurations":[{"address":null,"sni_name":null,"certificate":null}],"findings":[{"remediation":null,"extra":[1]}]})",
         [] {
             ScanResult r;
             r.served_configurations = {ServedConfiguration{}};
             r.findings = {Finding{}};
             return r;
         }(),
         nullptr},
        {R"({"timestamp":"2025-03-01T10:00:00+02:00"})", stamped, nullptr},
        {R"({"certificate":{"subject":"a","unknown":1,"chain":[["CN=i","CN=r"]]}})", cert, nullptr},
        {R"(["t",1,null,[["TLSv1.2",true]],[{"name":"TLS_AES_128_GCM_SHA256","bits":128,"protocol":"TLSv1.3"}],null,[{"profile":"modern","negotiated_version":"TLSv1.3","cipher":"X","forward_secrecy":true,"leaf_fingerprint_sha256":"ff"}],"10.0.0.1",{"present":true,"max_age":10,"include_sub_domains":true},[{"category":"c","check":"k","status":"fail","severity":"high","deduction":3,"description":"d"}],90,"A",5,"e"])",
         full_array, nullptr},
        // refusals
        {R"({"target":null})", std::nullopt, "invalid type: null, expected a string"},
        {R"({"tier":null})", std::nullopt, "invalid type: null, expected a string"},
        {R"({"port":null})", std::nullopt, "invalid type: null, expected i64"},
        {R"({"score":null})", std::nullopt, "invalid type: null, expected i64"},
        {R"({"scan_time_ms":null})", std::nullopt, "invalid type: null, expected i64"},
        {R"({"served_configurations":[{"forward_secrecy":null}]})", std::nullopt,
         "invalid type: null, expected a boolean"},
        {R"({"protocols":[{"supported":null}]})", std::nullopt,
         "invalid type: null, expected a boolean"},
        {R"({"hsts":{"present":null}})", std::nullopt, "invalid type: null, expected a boolean"},
        {R"({"hsts":{"include_sub_domains":null}})", std::nullopt,
         "invalid type: null, expected a boolean"},
        {R"({"hsts":{"preload":null}})", std::nullopt, "invalid type: null, expected a boolean"},
        {R"({"port":1,"port":1})", std::nullopt, "duplicate field `port`"},
        {R"({"port":443.0})", std::nullopt, "invalid type: floating point `443.0`, expected i64"},
        {R"({"port":4.43e2})", std::nullopt, "invalid type: floating point `443.0`, expected i64"},
        {R"({"port":9223372036854775808})", std::nullopt,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"findings":[{"deduction":1.5}]})", std::nullopt,
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"findings":[{"status":null}]})", std::nullopt,
         "invalid type: null, expected a string"},
        {R"({"hsts":"yes"})", std::nullopt,
         "invalid type: string \"yes\", expected struct HstsResult"},
        {R"({"hsts":[true,1,false,false,null,"surplus"]})", std::nullopt, "trailing characters"},
        {R"({"protocols":{}})", std::nullopt, "invalid type: map, expected a sequence"},
        {R"({"served_configurations":[null]})", std::nullopt,
         "invalid type: null, expected struct ServedConfiguration"},
        {R"({"served_configurations":[{"certificate":"pem"}]})", std::nullopt,
         "invalid type: string \"pem\", expected struct CertInfo"},
        {R"({"certificate":{"chain":[null]}})", std::nullopt,
         "invalid type: null, expected struct ChainCert"},
        {R"({"ciphers":["TLS_AES_128_GCM_SHA256"]})", std::nullopt,
         "invalid type: string \"TLS_AES_128_GCM_SHA256\", expected struct Cipher"},
        {R"({"ciphers":[128]})", std::nullopt,
         "invalid type: integer `128`, expected struct Cipher"},
        {R"({"ciphers":[null]})", std::nullopt, "invalid type: null, expected struct Cipher"},
        {R"({"timestamp":"yesterday"})", std::nullopt, "*"},
        {R"({"timestamp":1700000000})", std::nullopt,
         "invalid type: integer `1700000000`, expected an RFC 3339 formatted date and time string"},
        {R"("scan")", std::nullopt, "invalid type: string \"scan\", expected struct ScanResult"},
        {R"(["t",1,null,[],[],null,[],null,null,[],0,"",0,null,"surplus"])", std::nullopt,
         "trailing characters"},
        {R"({} {})", std::nullopt, "trailing characters"},
        {R"({"target":"h")", std::nullopt, "*"},
    };
    for (const auto& c : cases)
        check_read<ScanResult>(read_scan_result, c.input, c.expect, c.error);
}

TEST(CertInfoRead, Table) {
    // Certificates are read through an enclosing scan, so each row's text is wrapped as the
    // certificate member first. The lambda catches nothing, so a refusal inside the certificate
    // reaches check_read as it was thrown.
    auto read_cert = [](const std::string& cert_json) {
        ScanResult r = read_scan_result(R"({"certificate":)" + cert_json + "}");
        return r.certificate.value_or(CertInfo{});
    };
    // Days to expiry may be negative, here -3, and must come back with the sign intact.
    CertInfo neg;
    neg.days_to_expiry = -3;
    // Stays equal to CertInfo{}, because null for subject_dn or not_after means the same as
    // leaving them out.
    CertInfo nullable;
    CertInfo chain2;
    chain2.chain = {ChainCert{"CN=a", "CN=b"}};
    // A duplicate is refused for the repetition itself, not for a conflict: key_type given twice
    // as "RSA" fails, and so does not_before given twice as null. A chain entry has six positional
    // members, so a seventh value counts as trailing characters. As in the scan table, null is
    // refused for plain strings such as subject and for elements of sans, though sans itself may
    // be null.
    struct {
        std::string input;
        std::optional<CertInfo> expect;
        const char* error;
    } cases[] = {
        {"{}", CertInfo{}, nullptr},
        {R"({"sans":null,"ocsp_urls":null,"chain":null})", CertInfo{}, nullptr},
        {R"({"subject_dn":null,"not_after":null})", nullable, nullptr},
        {R"({"days_to_expiry":-3})", neg, nullptr},
        {R"({"chain":[["CN=a","CN=b"]]})", chain2, nullptr},
        {R"({"subject":null})", std::nullopt, "invalid type: null, expected a string"},
        {R"({"key_size":"2048"})", std::nullopt, "invalid type: string \"2048\", expected i64"},
        {R"({"key_size":2048.0})", std::nullopt,
         "invalid type: floating point `2048.0`, expected i64"},
        {R"({"key_size":9223372036854775808})", std::nullopt,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"is_expired":1})", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {R"({"sans":{}})", std::nullopt, "invalid type: map, expected a sequence"},
        {R"({"sans":[null]})", std::nullopt, "invalid type: null, expected a string"},
        {R"({"key_type":"RSA","key_type":"RSA"})", std::nullopt, "duplicate field `key_type`"},
        {R"({"not_before":null,"not_before":null})", std::nullopt, "duplicate field `not_before`"},
        {R"({"chain":[[1,2,3,4,5,6,7]]})", std::nullopt, "*"},
        {R"({"chain":[["a","b",null,"s",false,null,"x"]]})", std::nullopt, "trailing characters"},
    };
    for (const auto& c : cases) check_read<CertInfo>(read_cert, c.input, c.expect, c.error);
}

// The first check uses to_ordered_json, whose text follows the declared order. The later ones use
// to_json, whose object keys are sorted, so positions in its text follow the alphabet.
TEST(ScanResultWrite, Forms) {
    // The empty result: seven members in declared order; a target and port
    // the scanner did not send stay out, as they are not "" and 0.
    EXPECT_EQ(
        to_ordered_json(ScanResult{}).dump(),
        R"({"timestamp":null,"protocols":[],"ciphers":[],"findings":[],"score":0,"tier":"","scan_time_ms":0})");

    ScanResult r;
    // Half a second, given as 500000000 nanoseconds, is written with three fraction digits as
    // .500.
    r.timestamp = DateTime::from_civil(2025, 3, 1, 8, 0, 0, 500000000);
    r.hsts = HstsResult{true, 31536000, false, false, std::nullopt};
    r.findings = {Finding{"cert", "expiry", "pass", "info", 0, "ok", std::nullopt}};
    auto tree = to_json(r);
    EXPECT_EQ(tree["timestamp"], "2025-03-01T08:00:00.500Z");
    // Four of five members: the unset error is left out. The finding below likewise has six of
    // seven, without remediation.
    EXPECT_EQ(tree["hsts"].size(), 4u);
    EXPECT_EQ(tree["findings"][0].size(), 6u);
    // Unlike protocols, ciphers and findings, which are written as [] when empty, this list
    // disappears when it has no entries.
    EXPECT_FALSE(tree.contains("served_configurations"));
    EXPECT_FALSE(tree.contains("certificate"));
    EXPECT_FALSE(tree.contains("error"));

    // CertInfo: 17 members when empty (no days to expiry were sent), dates
    // as null, lists as arrays.
    auto cert = to_json(CertInfo{});
    // The count has to be taken before the lookups below, since operator[] on a non-const nlohmann
    // object inserts a null under a key it does not find.
    EXPECT_EQ(cert.size(), 17u);
    EXPECT_FALSE(cert.contains("days_to_expiry"));
    EXPECT_TRUE(cert["not_before"].is_null());
    EXPECT_TRUE(cert["not_after"].is_null());
    EXPECT_EQ(cert["sans"], nlohmann::json::array());
    EXPECT_EQ(cert["chain"], nlohmann::json::array());
    // The empty ocsp_urls list is left out, whereas the empty sans and chain lists are kept as [].
    EXPECT_FALSE(cert.contains("ocsp_urls"));
    CertInfo one_url;
    one_url.ocsp_urls = {"http://ocsp"};
    // With sorted keys, ari_cert_id comes first once it is set, which the prefix check below
    // relies on.
    one_url.ari_cert_id = "a.b";
    one_url.chain = {ChainCert{}};
    std::string text = to_json(one_url).dump();
    EXPECT_EQ(text.rfind(R"({"ari_cert_id":"a.b")", 0), 0u) << text;
    // The expected ending is 18 characters long: 15 for the quoted name, then the colon, the zero
    // and the closing brace. It shows tls_sct_count sorted last and written even when 0.
    EXPECT_EQ(text.substr(text.size() - 18), R"("tls_sct_count":0})");
    EXPECT_NE(text.find(R"("ocsp_urls":["http://ocsp"])"), std::string::npos);
    // An empty chain entry writes five of its six members. The missing fingerprint is left out,
    // while the missing date becomes null.
    EXPECT_NE(
        text.find(
            R"("chain":[{"is_ca":false,"issuer_dn":"","not_after":null,"sig_alg":"","subject_dn":""}])"),
        std::string::npos)
        << text;
}

// Each nested record: which members its tree holds when empty and when full.
TEST(ScanRecordWrite, MembersLeftOutWhenAbsent) {
    const auto at = DateTime::from_civil(2030, 1, 1);
    // The trees come from to_json, so the expected texts list their keys alphabetically. A row
    // without text is checked by its member count alone. The empty served configuration has five
    // members, and the full one adds address, sni_name and certificate to make eight.
    struct {
        const char* name;
        nlohmann::json tree;
        const char* text;
    } rows[] = {
        {"empty served configuration", to_json(ServedConfiguration{}),
         R"({"cipher":"","forward_secrecy":false,"leaf_fingerprint_sha256":"","negotiated_version":"","profile":""})"},
        {"full served configuration",
         to_json(ServedConfiguration{"modern", "10.0.0.1", "TLSv1.3", "c", true, "ff", "a",
                                     CertInfo{}}),
         nullptr},
        {"hsts without error", to_json(HstsResult{true, 5, true, false, std::nullopt}),
         R"({"include_sub_domains":true,"max_age":5,"preload":false,"present":true})"},
        {"hsts with error", to_json(HstsResult{false, 0, false, false, "timeout"}),
         R"({"error":"timeout","include_sub_domains":false,"max_age":0,"preload":false,"present":false})"},
        {"finding without remediation",
         to_json(Finding{"c", "k", "odd", "low", 1, "d", std::nullopt}),
         R"({"category":"c","check":"k","deduction":1,"description":"d","severity":"low","status":"odd"})"},
        {"finding with remediation", to_json(Finding{"c", "k", "fail", "high", 9, "d", "fix"}),
         R"({"category":"c","check":"k","deduction":9,"description":"d","remediation":"fix","severity":"high","status":"fail"})"},
        {"protocol", to_json(Protocol{"TLSv1.0", false}),
         R"({"supported":false,"version":"TLSv1.0"})"},
        {"cipher", to_json(Cipher{"n", 0, ""}), R"({"bits":0,"name":"n","protocol":""})"},
        {"empty chain cert", to_json(ChainCert{}),
         R"({"is_ca":false,"issuer_dn":"","not_after":null,"sig_alg":"","subject_dn":""})"},
        {"full chain cert", to_json(ChainCert{"CN=i", "CN=r", at, "sha256", true, "aa"}),
         R"({"fingerprint_sha256":"aa","is_ca":true,"issuer_dn":"CN=r","not_after":"2030-01-01T00:00:00Z","sig_alg":"sha256","subject_dn":"CN=i"})"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.text) {
            EXPECT_EQ(json::dump(r.tree), r.text);
        } else {
            // An empty CertInfo still counts as present, so the certificate member is included
            // among the eight.
            EXPECT_EQ(r.tree.size(), 8u);
        }
    }
}

// Sets values that a lossy writer or reader would change: fractions of a second, a negative day
// count and optional members that are normally absent.
TEST(ScanResultWrite, RoundTrip) {
    CertInfo c;
    c.subject = "a.example";
    c.issuer = "R3";
    c.subject_dn = "CN=a.example";
    c.serial = "01";
    c.serial_der_hex = "00ff";
    c.not_before = DateTime::from_civil(2025, 3, 1, 8, 0, 0);
    // The last second of the year 9999 with a fraction of 123456 microseconds, so the value must
    // survive both a far date and six fraction digits.
    c.not_after = DateTime::from_civil(9999, 12, 31, 23, 59, 59, 123456000);
    c.sans = {"a.example", "b.example"};
    c.key_type = "ECDSA";
    c.key_size = 256;
    c.ocsp_urls = {"http://o"};
    c.days_to_expiry = -3;
    c.fingerprint_sha256 = std::string(64, 'a');
    c.chain = {ChainCert{"CN=R3", "CN=X1", DateTime::from_civil(2030, 1, 1), "sha256", true, "bb"}};
    ScanResult r;
    r.target = "a.example";
    r.port = 443;
    // A single nanosecond after midnight. Any rounding to milliseconds or microseconds would turn
    // it into plain midnight and break the equality below.
    r.timestamp = DateTime::from_civil(2025, 6, 1, 0, 0, 0, 1);
    r.protocols = {{"TLSv1.3", true}, {"TLSv1.0", false}};
    r.ciphers = {{"c", 256, "TLSv1.3"}};
    r.certificate = c;
    // The same certificate appears here and at the top level, so the nested path must keep all
    // that the direct one keeps.
    r.served_configurations = {
        {"modern", "10.0.0.1:443", "TLSv1.3", "c", true, "aa", "a.example", c}};
    r.resolved_address = "10.0.0.1";
    r.hsts = HstsResult{true, 1, true, true, "none"};
    r.findings = {{"tls", "v", "warn", "low", 2, "old", "upgrade"}};
    r.score = 88;
    r.tier = "B";
    r.scan_time_ms = 1234;
    r.error = "partial";
    // The default value goes first and tests the omissions: members left out, null timestamp and
    // empty lists must read back as the same defaults. The filled value then tests the contents.
    for (const ScanResult& v : {ScanResult{}, r}) {
        // Sorted and declared key order must both read back to an equal value, so the reader
        // cannot depend on the order of object members.
        EXPECT_TRUE(read_scan_result(to_json(v).dump()) == v);
        EXPECT_TRUE(read_scan_result(to_ordered_json(v).dump()) == v);
    }
}

}  // namespace
