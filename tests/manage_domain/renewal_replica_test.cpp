// The replica model's payload tests, notes and state fold, and the gates
// of the replica listing against a real database.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "manage_domain/replica.hpp"
#include "services/renewal_fixture.hpp"
#include "support/pki.hpp"

namespace {

using namespace manage_domain::replica;
using V = std::vector<std::string>;

// A file that cannot be opened gives an empty string and no error, so the failure shows only once
// the text is used.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A payload is a replica's when it parses as JSON and its renewal_id is missing or null.
TEST(ReplicaModel, PayloadTests) {
    EXPECT_FALSE(is_replica_payload(R"({"renewal_id":"r1","domains":["a"]})"));
    EXPECT_TRUE(is_replica_payload(R"({"renewal_id":null,"domains":["a"]})"));
    EXPECT_TRUE(is_replica_payload(R"({"domains":["a"]})"));
    EXPECT_FALSE(is_replica_payload("not json"));

    // The first domain is the lead, and the certificate's own name is compared with it alone,
    // ignoring case; "b.example" therefore fails. The names in the last argument may also match a
    // later domain, which is why {"B.example"} succeeds beside "x".
    const std::string d = R"({"domains":["Lead.Example", "b.example"]})";
    EXPECT_TRUE(payload_targets_certificate(d, std::string("lead.example"), {}));
    EXPECT_FALSE(payload_targets_certificate(d, std::string("b.example"), {}));
    EXPECT_TRUE(payload_targets_certificate(d, std::string("x"), {"B.example"}));
    EXPECT_FALSE(payload_targets_certificate(d, std::nullopt, {}));
    EXPECT_FALSE(payload_targets_certificate("{", std::string("lead.example"), {"lead.example"}));

    testsupport::TestPki pki;
    const auto pem = read_file(pki.server().cert_file);
    const auto fp = fingerprint_from_cert_pem(pem);
    // ASSERT and not EXPECT, because fp is dereferenced right after.
    ASSERT_TRUE(fp);
    EXPECT_EQ(fp->rfind("sha256:", 0), 0u);
    // "sha256:" is 7 characters and a 32-byte digest is 64 in hex, 71 in all.
    EXPECT_EQ(fp->size(), 7u + 64u);
    nlohmann::json with_pem{{"cert_pem", pem}, {"domains", {"a.example"}}};
    EXPECT_TRUE(payload_names_successor(with_pem.dump(), *fp, {"a.example"}));
    // Once the PEM can be read, its fingerprint decides alone and a matching domain does not help.
    // With an unreadable PEM, as below, the domains decide, compared ignoring case.
    EXPECT_FALSE(payload_names_successor(with_pem.dump(), "sha256:00", {"a.example"}));
    nlohmann::json bad_pem{{"cert_pem", "garbage"}, {"domains", {"A.example"}}};
    EXPECT_TRUE(payload_names_successor(bad_pem.dump(), "sha256:00", {"a.example"}));
    EXPECT_FALSE(payload_names_successor(bad_pem.dump(), "sha256:00", {}));
    EXPECT_FALSE(fingerprint_from_cert_pem("garbage"));
}

TEST(ReplicaModel, NotesAndState) {
    EXPECT_EQ(lagging_note(std::nullopt, "edge"), manual_key_note("edge"));
    EXPECT_EQ(lagging_note(std::string("a"), "edge"), "edge still serves the previous certificate");
    EXPECT_EQ(key_differs_note("edge"), "edge holds a different key; re-copy it or remove the copy");
    auto ref = [](ReplicaStateKind s, std::optional<std::string> note) {
        ReplicaRef r;
        r.state = s;
        r.note = std::move(note);
        return r;
    };
    EXPECT_FALSE(replica_certificate_state({ref(ReplicaStateKind::current, std::nullopt),
                                            ref(ReplicaStateKind::delivering, std::nullopt)}));
    EXPECT_FALSE(replica_certificate_state({}));
    EXPECT_FALSE(replica_certificate_state({ref(ReplicaStateKind::behind, std::nullopt)}));
    // A state needs a note: the entry above that is behind without one gives none. Notes are
    // joined with "; " in list order, and the current entry between them adds nothing.
    auto st = replica_certificate_state({ref(ReplicaStateKind::behind, std::string("A")),
                                         ref(ReplicaStateKind::current, std::nullopt),
                                         ref(ReplicaStateKind::key_differs, std::string("B"))});
    ASSERT_TRUE(st);
    EXPECT_EQ(st->first, "action_needed");
    EXPECT_EQ(st->second, "A; B");
    ReplicaRef j;
    // Only this field is set, so the dump shows the defaults, with unset optionals as null.
    // Comparing text also pins the key order, which a plain nlohmann::json would sort by name.
    j.vesko_id = "v";
    EXPECT_EQ(j.to_json().dump(),
              R"({"vesko_id":"v","vesko_name":"","cert_file_path":"","state":"current","since":"","note":null,"lead_name":null})");
}

class ReplicaGates : public renewaltest::RenewalTest {};

TEST_F(ReplicaGates, OwnerRulesAndUnknownFingerprint) {
    auto holder = add_live_agent("holder");
    // no deployment, no holding observation
    EXPECT_FALSE(owner_for_certificate(pool(), "sha256:ab", std::nullopt, std::nullopt));
    // no deployment, a holder: the holder, without further checks
    EXPECT_EQ(owner_for_certificate(pool(), "sha256:ab", std::nullopt, holder), holder);
    // a fingerprint the store does not hold has no replicas and no state
    auto g = replicas_for_certificate_gated(pool(), "sha256:ab", holder, std::chrono::system_clock::now());
    // Naming a holder does not make a replica: the unknown fingerprint still gives an empty list,
    // not an error.
    EXPECT_TRUE(g.replicas.empty());
    EXPECT_FALSE(g.state);
    EXPECT_TRUE(without_siblings(pool(), {"a"}, {}, std::nullopt).empty());
}

}  // namespace
