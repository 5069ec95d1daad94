#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "ca/builtin.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "crypto/keys.hpp"
#include "support.hpp"

using catest::TempDir;

namespace {

policy::CertProfile leaf_profile(const std::string& name) {
    return catest::service_profile(name, 10, "digitalSignature");
}

using catest::bytes_of;

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& b) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Asks the CA about a leaf the way a relying party does, and lets openssl
// read the answer: "good", "revoked" or "unknown" plus its verification.
std::string ocsp_verdict(const ca::BuiltinCA& ca, const std::string& issuer_pem,
                         const std::string& leaf_pem, bool nonce = false) {
    TempDir dir;
    dir.write("issuer.pem", issuer_pem);
    dir.write("leaf.pem", leaf_pem);
    dir.write("responder.pem", ca.intermediate_cert_pem());
    std::vector<std::string> req{
        "ocsp",    "-issuer",          dir.file("issuer.pem"), "-cert", dir.file("leaf.pem"),
        "-reqout", dir.file("req.der")};
    if (!nonce) req.push_back("-no_nonce");
    auto r = catest::openssl(req);
    EXPECT_EQ(r.status, 0) << r.out;
    write_bytes(dir.file("resp.der"), ca.build_ocsp_response(bytes_of(dir.file("req.der"))));
    std::vector<std::string> check{"ocsp",
                                   "-respin",
                                   dir.file("resp.der"),
                                   "-reqin",
                                   dir.file("req.der"),
                                   "-VAfile",
                                   dir.file("responder.pem"),
                                   "-resp_text"};
    if (!nonce) check.push_back("-no_nonce");
    return catest::openssl(check).out;
}

}  // namespace

TEST(Revocation, CrlAndOcspAgreeForRevokedAndSibling) {
    auto ca = ca::BuiltinCA::init_with_algo("p", ca::KeyAlgorithm::EcdsaP256);
    auto revoked = ca->issue_from_profile(leaf_profile("a.internal"));
    auto sibling = ca->issue_from_profile(leaf_profile("b.internal"));
    // The serial arrives in another letter case and with leading zeros.
    std::string lower = "00";
    for (char c : revoked.info.serial) lower += static_cast<char>(std::tolower(c));
    ca->revoke(lower, "key_compromise");
    EXPECT_EQ(ca->revocation_count(), 1u);

    const auto r = ocsp_verdict(*ca, ca->intermediate_cert_pem(), revoked.cert_pem, true);
    EXPECT_NE(r.find("Response verify OK"), std::string::npos) << r;
    EXPECT_NE(r.find("Cert Status: revoked"), std::string::npos) << r;
    EXPECT_NE(r.find("Revocation Reason: keyCompromise"), std::string::npos) << r;
    const auto g = ocsp_verdict(*ca, ca->intermediate_cert_pem(), sibling.cert_pem);
    EXPECT_NE(g.find("Response verify OK"), std::string::npos) << g;
    EXPECT_NE(g.find("Cert Status: good"), std::string::npos) << g;

    TempDir dir;
    dir.write("crl.pem", ca->get_crl());
    dir.write("int.pem", ca->intermediate_cert_pem());
    auto crl = catest::openssl(
        {"crl", "-in", dir.file("crl.pem"), "-noout", "-text", "-CAfile", dir.file("int.pem")});
    EXPECT_NE(crl.out.find("verify OK"), std::string::npos) << crl.out;
    EXPECT_NE(crl.out.find("Serial Number: " + revoked.info.serial), std::string::npos) << crl.out;
    EXPECT_EQ(crl.out.find("Serial Number: " + sibling.info.serial), std::string::npos);
    // openssl verify with CRL checking refuses the revoked leaf only.
    dir.write("root.pem", ca->root_cert_pem());
    dir.write("a.pem", revoked.cert_pem);
    dir.write("b.pem", sibling.cert_pem);
    auto va =
        catest::openssl({"verify", "-crl_check", "-CAfile", dir.file("root.pem"), "-untrusted",
                         dir.file("int.pem"), "-CRLfile", dir.file("crl.pem"), dir.file("a.pem")});
    EXPECT_NE(va.status, 0);
    EXPECT_NE(va.out.find("certificate revoked"), std::string::npos) << va.out;
    auto vb =
        catest::openssl({"verify", "-crl_check", "-CAfile", dir.file("root.pem"), "-untrusted",
                         dir.file("int.pem"), "-CRLfile", dir.file("crl.pem"), dir.file("b.pem")});
    EXPECT_EQ(vb.status, 0) << vb.out;
}

TEST(Revocation, MalformedSerialsNeverStopTheCrl) {
    auto ca = ca::BuiltinCA::init_with_algo("p", ca::KeyAlgorithm::EcdsaP256);
    EXPECT_THROW(ca->revoke("not-hex", "unspecified"), ca::CaError);
    ca->load_revocations({{"zz;drop", "unspecified", "2024-01-01T00:00:00+00:00"},
                          {"0a1b", "superseded", ""},
                          {"0A1B", "key_compromise", "2024-02-01T00:00:00+00:00"}});
    // Both written forms are the same number: one entry, the first revocation's.
    EXPECT_EQ(ca->revocation_count(), 1u);
    const auto st = ca->check_ocsp("A1B");
    EXPECT_TRUE(st.revoked);
    EXPECT_EQ(st.reason, "superseded");
    TempDir dir;
    dir.write("crl.pem", ca->get_crl());
    auto crl = catest::openssl({"crl", "-in", dir.file("crl.pem"), "-noout", "-text"});
    EXPECT_NE(crl.out.find("Serial Number: 0A1B"), std::string::npos) << crl.out;
}

TEST(Revocation, NormalisedSerialForms) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"0A1B", "0A1B"},     {"a1b", "0A1B"},    {"000a1b", "0A1B"}, {"FF", "FF"},
        {"0", "00"},          {"", std::nullopt}, {"12 34", "1234"},  {"0x12", std::nullopt},
        {"-1", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(core::canonical_serial(in), out) << in;
}

TEST(Revocation, ForeignIssuerIsUnknownAndGarbageIsMalformed) {
    auto ca = ca::BuiltinCA::init_with_algo("p", ca::KeyAlgorithm::EcdsaP256);
    auto other = ca::BuiltinCA::init_with_algo("p", ca::KeyAlgorithm::EcdsaP256);
    auto leaf = other->issue_from_profile(leaf_profile("x.internal"));
    // The request names the other CA's intermediate; our responder cannot vouch.
    TempDir dir;
    dir.write("issuer.pem", other->intermediate_cert_pem());
    dir.write("leaf.pem", leaf.cert_pem);
    catest::openssl({"ocsp", "-issuer", dir.file("issuer.pem"), "-cert", dir.file("leaf.pem"),
                     "-reqout", dir.file("req.der"), "-no_nonce"});
    write_bytes(dir.file("resp.der"), ca->build_ocsp_response(bytes_of(dir.file("req.der"))));
    auto text =
        catest::openssl({"ocsp", "-respin", dir.file("resp.der"), "-resp_text", "-noverify"});
    EXPECT_NE(text.out.find("Cert Status: unknown"), std::string::npos) << text.out;

    for (const auto& bad :
         {std::vector<std::uint8_t>{1, 2, 3}, std::vector<std::uint8_t>(8193, 0x30)}) {
        write_bytes(dir.file("bad.der"), ca->build_ocsp_response(bad));
        auto t =
            catest::openssl({"ocsp", "-respin", dir.file("bad.der"), "-resp_text", "-noverify"});
        EXPECT_NE(t.out.find("malformedrequest"), std::string::npos) << t.out;
    }
}

// A serial under the CA's own issuer that it has no record of is not
// vouched for: "unknown", until the CA learns of it (a record loaded at
// start-up); a revoked one stays "revoked".
// A serial is answered only by the intermediate that signed it: one the CA
// has no record of is "unknown", and so is a leaf asked of another
// intermediate of the same CA (they share one name) after a rotation.
TEST(Revocation, AnswersOnlyForTheSerialsOwnIssuer) {
    auto ca = ca::BuiltinCA::init_with_algo("p", ca::KeyAlgorithm::EcdsaP256);
    const auto first = ca->intermediate_cert_pem();
    auto old_leaf = ca->issue_from_profile(leaf_profile("a.internal"));
    auto revoked_leaf = ca->issue_from_profile(leaf_profile("r.internal"));
    ca->rotate_intermediate();
    const auto second = ca->intermediate_cert_pem();
    auto new_leaf = ca->issue_from_profile(leaf_profile("b.internal"));
    ca->revoke(revoked_leaf.info.serial, "key_compromise");
    // A record another process made: a leaf of this CA's first intermediate,
    // and one of another CA, under serials of their own.
    auto other = ca::BuiltinCA::init_with_algo("p", ca::KeyAlgorithm::EcdsaP256);
    ca->load_issued({{"007a781140deadbeef", old_leaf.cert_pem},
                     {"0F0E1E", other->issue_from_profile(leaf_profile("o.internal")).cert_pem}});

    TempDir dir;
    const auto status_of = [&](const std::string& issuer_pem, const std::string& serial) {
        dir.write("issuer.pem", issuer_pem);
        catest::openssl({"ocsp", "-issuer", dir.file("issuer.pem"), "-serial", "0x" + serial,
                         "-reqout", dir.file("req.der"), "-no_nonce"});
        write_bytes(dir.file("resp.der"), ca->build_ocsp_response(bytes_of(dir.file("req.der"))));
        const auto out =
            catest::openssl({"ocsp", "-respin", dir.file("resp.der"), "-resp_text", "-noverify"})
                .out;
        for (const char* s : {"good", "revoked", "unknown"})
            if (out.find(std::string("Cert Status: ") + s) != std::string::npos)
                return std::string(s);
        return out;
    };
    const struct {
        const char* what;
        std::string issuer, serial, status;
    } cases[] = {
        {"a leaf of the retired intermediate, by it", first, old_leaf.info.serial, "good"},
        {"the same, asked of the current one", second, old_leaf.info.serial, "unknown"},
        {"a leaf of the current intermediate, by it", second, new_leaf.info.serial, "good"},
        {"the same, asked of the retired one", first, new_leaf.info.serial, "unknown"},
        {"a revoked leaf, by its issuer", first, revoked_leaf.info.serial, "revoked"},
        {"the same, asked of the current one", second, revoked_leaf.info.serial, "unknown"},
        {"a serial of no record", second, "7A781140DEADBEE0", "unknown"},
        {"a record of another process", first, "7A781140DEADBEEF", "good"},
        {"a record of another CA's leaf", second, "F0E1E", "unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_of(c.issuer, c.serial), c.status) << c.what;
    // A revoked serial of no record stays revoked.
    ca->revoke("0BADC0DE", "key_compromise");
    EXPECT_EQ(status_of(second, "0BADC0DE"), "revoked");
}

TEST(Revocation, ReasonCodes) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"Key_Compromise", 1}, {"KEYCOMPROMISE", 1},
        {"key compromise", 1}, {"keyCompromise ", 0},
        {"ca_compromise", 2},  {"affiliation changed", 3},
        {"superseded", 4},     {"cessationofoperation", 5},
        {"unspecified", 0},    {"", 0},
    };
    for (const auto& [text, code] : cases) EXPECT_EQ(ca::reason_to_ocsp_code(text), code) << text;
}

// Nonce-free answers are served from the cache (an ECDSA signature differs
// each time, so equal bytes mean the kept answer); a revocation replaces the
// kept "good" at once, and a nonce always gets its own answer.
TEST(Revocation, RevokeReplacesACachedGoodAnswerAtOnce) {
    auto ca = ca::BuiltinCA::init_with_algo("p", ca::KeyAlgorithm::EcdsaP256);
    auto leaf = ca->issue_from_profile(leaf_profile("c.internal"));
    TempDir dir;
    dir.write("issuer.pem", ca->intermediate_cert_pem());
    dir.write("leaf.pem", leaf.cert_pem);
    for (const char* name : {"plain.der", "nonce.der"}) {
        std::vector<std::string> args{
            "ocsp",    "-issuer",     dir.file("issuer.pem"), "-cert", dir.file("leaf.pem"),
            "-reqout", dir.file(name)};
        if (std::string(name) == "plain.der") args.push_back("-no_nonce");
        ASSERT_EQ(catest::openssl(args).status, 0);
    }
    const auto plain = bytes_of(dir.file("plain.der"));
    const auto nonce = bytes_of(dir.file("nonce.der"));
    const auto first = ca->build_ocsp_response(plain);
    EXPECT_EQ(ca->build_ocsp_response(plain), first);
    EXPECT_NE(ca->build_ocsp_response(nonce), ca->build_ocsp_response(nonce));
    EXPECT_NE(
        ocsp_verdict(*ca, ca->intermediate_cert_pem(), leaf.cert_pem).find("Cert Status: good"),
        std::string::npos);

    ca->revoke(leaf.info.serial, "superseded");
    const auto after = ca->build_ocsp_response(plain);
    EXPECT_NE(after, first);
    write_bytes(dir.file("resp.der"), after);
    dir.write("responder.pem", ca->intermediate_cert_pem());
    const auto text =
        catest::openssl({"ocsp", "-respin", dir.file("resp.der"), "-reqin", dir.file("plain.der"),
                         "-VAfile", dir.file("responder.pem"), "-no_nonce", "-resp_text"})
            .out;
    EXPECT_NE(text.find("Response verify OK"), std::string::npos) << text;
    EXPECT_NE(text.find("Cert Status: revoked"), std::string::npos) << text;
    // The revoked answer is kept too.
    EXPECT_EQ(ca->build_ocsp_response(plain), after);
}

// The listeners read kept answers without the CA's lock, and each thread
// keeps the ones it found: a revocation, or a rotation's new key, still
// takes the old answer away from every thread at once.
TEST(Revocation, KeptAnswersReadWithoutTheLockFollowRevocationAndRotation) {
    auto ca = std::make_shared<ca::CaLock>(
        ca::BuiltinCA::init_with_algo("p", ca::KeyAlgorithm::EcdsaP256));
    const auto issuer = ca->read([](const ca::BuiltinCA& c) { return c.intermediate_cert_pem(); });
    auto leaf = ca->read(
        [](const ca::BuiltinCA& c) { return c.issue_from_profile(leaf_profile("k.internal")); });
    TempDir dir;
    dir.write("issuer.pem", issuer);
    dir.write("leaf.pem", leaf.cert_pem);
    ASSERT_EQ(catest::openssl({"ocsp", "-issuer", dir.file("issuer.pem"), "-cert",
                               dir.file("leaf.pem"), "-no_nonce", "-reqout", dir.file("req.der")})
                  .status,
              0);
    const auto req = bytes_of(dir.file("req.der"));
    const auto build = [&] {
        return ca->read([&](const ca::BuiltinCA& c) { return c.build_ocsp_response(req); });
    };
    const auto as_text = [](const std::vector<std::uint8_t>& b) {
        return std::string(b.begin(), b.end());
    };
    // Whether a thread that kept nothing yet finds the answer, and which.
    const auto kept_elsewhere = [&](std::string& out) {
        bool hit = false;
        std::thread([&] { hit = ca->cached_ocsp(req, out); }).join();
        return hit;
    };

    std::string out = "untouched";
    EXPECT_FALSE(ca->cached_ocsp(req, out));
    EXPECT_EQ(out, "untouched");
    const auto good = as_text(build());
    // Found twice on this thread (the second time from what it kept) and on another.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(ca->cached_ocsp(req, out));
        EXPECT_EQ(out, good);
    }
    ASSERT_TRUE(kept_elsewhere(out));
    EXPECT_EQ(out, good);

    // Revoked on another thread: this one no longer finds the "good".
    std::thread([&] {
        ca->read([&](const ca::BuiltinCA& c) { c.revoke(leaf.info.serial, "superseded"); });
    }).join();
    out = "untouched";
    EXPECT_FALSE(ca->cached_ocsp(req, out));
    EXPECT_EQ(out, "untouched");
    const auto revoked = as_text(build());
    EXPECT_NE(revoked, good);
    ASSERT_TRUE(ca->cached_ocsp(req, out));
    EXPECT_EQ(out, revoked);

    // A rotation's new key: answers signed by the old one are not served again.
    ca->write([](ca::BuiltinCA& c) { c.rotate_intermediate(); });
    EXPECT_FALSE(ca->cached_ocsp(req, out));
    EXPECT_FALSE(kept_elsewhere(out));
    const auto after_rotation = as_text(build());
    EXPECT_NE(after_rotation, revoked);
    ASSERT_TRUE(ca->cached_ocsp(req, out));
    EXPECT_EQ(out, after_rotation);
}

// A serial's first revocation is the one published: revoking it again, or a
// later row of it at start-up, changes neither its time nor its reason.
TEST(Revocation, ASerialKeepsItsFirstRevocation) {
    auto ca = ca::BuiltinCA::init_with_algo("p", ca::KeyAlgorithm::EcdsaP256);
    auto loaded = ca->issue_from_profile(leaf_profile("l.internal"));
    auto revoked = ca->issue_from_profile(leaf_profile("r.internal"));
    ca->load_revocations(
        {{loaded.info.serial, "superseded", "2026-01-02T03:04:05+00:00"},
         {loaded.info.serial, "cessation_of_operation", "2026-02-01T00:00:00+00:00"}});
    ca->revoke(revoked.info.serial, "key_compromise");
    const auto first = ca->check_ocsp(revoked.info.serial);

    ca->revoke("00" + loaded.info.serial, "unspecified");
    ca->revoke(revoked.info.serial, "cessation_of_operation");
    ca->load_revocations({{revoked.info.serial, "unspecified", "2099-01-01T00:00:00+00:00"}});

    const auto l = ca->check_ocsp(loaded.info.serial);
    EXPECT_TRUE(l.revoked);
    EXPECT_EQ(l.reason, "superseded");
    EXPECT_EQ(l.revoked_at, *core::parse_rfc3339("2026-01-02T03:04:05+00:00"));
    const auto r = ca->check_ocsp(revoked.info.serial);
    EXPECT_EQ(r.reason, "key_compromise");
    EXPECT_EQ(r.revoked_at, first.revoked_at);
    EXPECT_NE(ocsp_verdict(*ca, ca->intermediate_cert_pem(), loaded.cert_pem)
                  .find("Revocation Time: Jan  2 03:04:05 2026 GMT"),
              std::string::npos);
}
