// Renewal profiles, certificate profile rows, the ACME domain allowlist and
// the legacy DNS provider configuration.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "db/ca/profiles.hpp"
#include "db/renewals/renewal_profiles.hpp"
#include "support/store_test.hpp"

namespace {

// Ids the store made: canonical already.
core::ProfileId P(const std::string& id) {
    return core::ProfileId::stored(id);
}

namespace rp = db::renewal_profiles;
namespace pr = db::profiles;

// The fixture's helpers read and write renewal_policy_id on hostname_records with plain SQL, so a
// test can set up or check a binding without going through the store functions it is testing.
class RenewalProfiles : public testsupport::StoreTest {
  protected:
    // Just the name and email are set. Every other field keeps its default, which the key_type and
    // deploy_window checks after a create depend on.
    rp::RenewalProfileFields fields(const std::string& name) {
        rp::RenewalProfileFields f;
        f.name = name;
        f.email = "ops@example.com";
        return f;
    }
    void bind(const std::string& record_id, const std::string& profile) {
        exec("UPDATE hostname_records SET renewal_policy_id = $2::uuid WHERE id = $1", record_id,
             profile);
    }
    // A host name with no profile bound reads as an empty string here, which is how the clearing
    // test recognises an unbound host.
    std::string policy_of(const std::string& host) {
        return value("SELECT renewal_policy_id::text FROM hostname_records WHERE hostname = $1",
                     host);
    }
};

TEST_F(RenewalProfiles, CreateReadUpdateDelete) {
    auto f = fields("default");
    auto id = rp::create(pool(), f);
    auto got = rp::get(pool(), P(id));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, "default");
    EXPECT_FALSE(got->deploy_window);
    // The two stamps can match exactly only if the create uses one clock reading for both.
    EXPECT_EQ(got->created_at, got->updated_at);
    EXPECT_EQ(got->key_type, "ecdsa_p384");

    f.deploy_window = nlohmann::json{{"days", {"mon"}}, {"start", "01:00"}, {"end", "03:00"}};
    f.issuance_path = "local_dns";
    // The same field set is passed again with its name unchanged, so a row updated under its own
    // name must not count as a duplicate of itself.
    rp::update(pool(), P(id), f);
    got = rp::get(pool(), P(id));
    EXPECT_EQ(got->deploy_window, f.deploy_window);
    EXPECT_EQ(got->issuance_path, "local_dns");

    auto other = rp::create(pool(), fields("second"));
    // Returns the message of whatever fn throws, or an empty string if it throws nothing. An empty
    // string does not start with any of the expected prefixes, so a missing exception fails the
    // check.
    auto dup = [&](auto&& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // rfind with position 0 matches only at the start, so this is a starts-with test. The text
    // after the prefix comes from the underlying error and is left open.
    EXPECT_EQ(dup([&] { rp::create(pool(), fields("default")); })
                  .rfind("create renewal profile: ", 0),
              0u);
    EXPECT_EQ(dup([&] {
                  rp::update(pool(), P(other), fields("default"));
              }).rfind("update renewal profile: ", 0),
              0u);
    // The id is parsed while the arguments are being evaluated, so the exception comes from
    // parse_or_throw and get never runs.
    EXPECT_EQ(dup([&] {
                  rp::get(pool(), core::ProfileId::parse_or_throw("nope"));
              }).rfind("invalid renewal profile id: nope: ", 0),
              0u);

    // For a well-formed id without a row, get returns empty while update and remove do nothing and
    // raise no error. The list still holding two rows shows that update did not insert "ghost".
    auto missing = db::store_support::new_uuid();
    EXPECT_FALSE(rp::get(pool(), P(missing)));
    rp::update(pool(), P(missing), fields("ghost"));
    rp::remove(pool(), P(missing));
    ASSERT_EQ(rp::list(pool()).size(), 2u);
    EXPECT_EQ(rp::list(pool())[0].name, "default");

    // A deleted profile leaves its id on the host names that name it.
    auto rec = add_hostname_record("d.example");
    bind(rec, id);
    rp::remove(pool(), P(id));
    // The host record still holds the deleted id, yet lookups by record and by host name both come
    // back empty. The detailed lookup calls this NotFound, which is distinct from a failed query.
    EXPECT_FALSE(rp::get_fleet_renewal_profile(pool(), rec));
    EXPECT_FALSE(rp::get_hostname_renewal_profile(pool(), "d.example"));
    EXPECT_TRUE(std::holds_alternative<rp::ProfileLookup::NotFound>(
        rp::lookup_hostname_renewal_profile(pool(), "d.example").outcome));
    // The grouping follows the id stored on the host record, so the host is still listed under a
    // profile that no longer exists.
    EXPECT_EQ(rp::endpoint_hostnames_by_profile(pool())[id],
              std::vector<std::string>{"d.example"});
}

TEST_F(RenewalProfiles, HostnameLookups) {
    EXPECT_TRUE(rp::endpoint_hostnames_by_profile(pool()).empty());
    auto id = rp::create(pool(), fields("p"));
    auto rec = add_hostname_record("web.example");
    bind(rec, id);
    // The lookup trims and lower-cases its input: "  WEB.Example " finds the record stored as
    // "web.example".
    auto found = rp::lookup_hostname_renewal_profile(pool(), "  WEB.Example ");
    ASSERT_TRUE(found.found());
    EXPECT_EQ(found.found()->id, id);
    EXPECT_EQ(rp::get_fleet_renewal_profile(pool(), rec)->id, id);

    // Unlike the host name lookup, this compares the exact text, so another letter case or a
    // leading blank makes it false.
    EXPECT_TRUE(rp::is_manual_dns01_lane("local_dns"));
    EXPECT_FALSE(rp::is_manual_dns01_lane("LOCAL_DNS"));
    EXPECT_FALSE(rp::is_manual_dns01_lane(" local_dns"));

    // With the table renamed the query itself fails, and the lookup must hand that back as a
    // failed outcome instead of throwing. This comes last because later profile queries in the
    // test would fail too.
    exec("ALTER TABLE renewal_profiles RENAME TO renewal_profiles_gone");
    auto failed = rp::lookup_hostname_renewal_profile(pool(), "web.example");
    ASSERT_TRUE(failed.failed());
    EXPECT_EQ(failed.failed()->rfind("get_hostname_renewal_profile: ", 0), 0u);
}

TEST_F(RenewalProfiles, AssignToFleetBindsTheGroupMembersThatHaveRecords) {
    auto profile = rp::create(pool(), fields("p"));
    auto own = add_hostname_record("a.example");
    add_hostname_record("b.example");
    // c.example is covered by the certificate but has no hostname record.
    add_cert({"t-a", "01", std::string(64, 'a'), "agent_scan", "2026-01-01T00:00:00+00:00",
              "2099-01-01T00:00:00+00:00", std::nullopt, "a.example",
              std::string(R"(["a.example", "b.example", "c.example"])")});
    // Only a.example's record id is passed in. The other names come from the certificate that
    // covers it, and the result lists the host names that were really bound, so c.example is
    // absent and no record is created for it.
    auto bound = rp::assign_to_fleet(pool(), own, P(profile));
    EXPECT_EQ(bound, (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(policy_of("a.example"), profile);
    EXPECT_EQ(policy_of("b.example"), profile);
    EXPECT_EQ(value("SELECT count(*) FROM hostname_records WHERE hostname = 'c.example'"), "0");

    // Clearing unbinds only the asset's own host name.
    rp::clear_fleet_profile(pool(), own);
    EXPECT_EQ(policy_of("a.example"), "");
    EXPECT_EQ(policy_of("b.example"), profile);

    // An unknown asset is an error for both assigning and clearing, whereas updating or removing
    // an unknown profile passes silently.
    auto missing = db::store_support::new_uuid();
    try {
        rp::assign_to_fleet(pool(), missing, P(profile));
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "assign renewal profile: fleet asset " + missing + " not found");
    }
    EXPECT_THROW(rp::clear_fleet_profile(pool(), missing), std::exception);
}

TEST_F(RenewalProfiles, CertProfiles) {
    pr::upsert_profile(pool(), "p1", "service", "*", "server_tls", "EcdsaP256", 90, "generate_new",
                       std::nullopt);
    // No row exists for "prod" yet, so the lookup falls back to the row stored with "*".
    auto wildcard = pr::get_profile_by_tuple(pool(), "service", "prod", "server_tls");
    ASSERT_TRUE(wildcard);
    EXPECT_EQ(wildcard->id, "p1");
    pr::upsert_profile(pool(), "p2", "service", "prod", "server_tls", "EcdsaP384", 30,
                       "reuse_existing", std::string("prod"));
    // Both rows now fit the tuple, and the exact "prod" row wins over the "*" row.
    EXPECT_EQ(pr::get_profile_by_tuple(pool(), "service", "prod", "server_tls")->id, "p2");

    // Same triple, new id: the first id and creation time stay; the returned id is the new one.
    auto created = pr::get_profile_by_id(pool(), "p2")->created_at;
    EXPECT_EQ(pr::upsert_profile(pool(), "p3", "service", "prod", "server_tls", "EcdsaP256", 60,
                                 "generate_new", std::nullopt),
              "p3");
    // The conflicting upsert overwrote p2's values in place: validity went from 30 to 60 and the
    // description from "prod" to null. The returned "p3" names no row, so a caller cannot look the
    // profile up by it.
    auto kept = pr::get_profile_by_id(pool(), "p2");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->created_at, created);
    EXPECT_EQ(kept->validity_days, 60);
    EXPECT_FALSE(kept->description);
    EXPECT_FALSE(pr::get_profile_by_id(pool(), "p3"));

    auto json = kept->serialize();
    EXPECT_TRUE(json["description"].is_null());
    EXPECT_EQ(json.dump().rfind("{\"algorithm\":", 0), 0u);
    // The count covers every key of the serialized profile, so adding or dropping a field has to
    // change it.
    EXPECT_EQ(json.size(), 10u);

    EXPECT_EQ(pr::list_profiles(pool()).size(), 2u);
    // The result tells whether a row was removed, hence true and then false for the same id.
    EXPECT_TRUE(pr::delete_profile(pool(), "p1"));
    EXPECT_FALSE(pr::delete_profile(pool(), "p1"));
}

TEST_F(RenewalProfiles, AcmeAllowlist) {
    EXPECT_TRUE(pr::list_acme_domains(pool()).empty());
    pr::add_acme_domain(pool(), "b.example");
    auto first = value("SELECT created_at FROM acme_domain_allowlist WHERE domain = 'b.example'");
    // Adding a domain that is already listed is not an error and keeps the first created_at.
    pr::add_acme_domain(pool(), "b.example");
    EXPECT_EQ(value("SELECT created_at FROM acme_domain_allowlist WHERE domain = 'b.example'"),
              first);
    // Letter case is not folded, so these become two separate rows; the empty list after them
    // changes nothing.
    pr::authorize_acme_names(pool(), {"A.example", "a.example"});
    pr::authorize_acme_names(pool(), {});
    // The list comes back sorted with upper case ahead of lower case, not in insertion order:
    // b.example was added first but is listed last.
    EXPECT_EQ(pr::list_acme_domains(pool()),
              (std::vector<std::string>{"A.example", "a.example", "b.example"}));
    // Removal matches the exact spelling, so "A.example" stays, and removing an unlisted domain is
    // harmless. Three rows less one leaves two.
    pr::remove_acme_domain(pool(), "a.example");
    pr::remove_acme_domain(pool(), "never.example");
    EXPECT_EQ(pr::list_acme_domains(pool()).size(), 2u);

    // A default created_at in the six-digit canonical form.
    exec("INSERT INTO acme_domain_allowlist (domain) VALUES ('d.example')");
    auto ts = value("SELECT created_at FROM acme_domain_allowlist WHERE domain = 'd.example'");
    EXPECT_EQ(ts.size(), std::string("2026-01-01T00:00:00.000000+00:00").size()) << ts;
    EXPECT_THROW(exec("INSERT INTO acme_domain_allowlist (domain, created_at) VALUES ('e', 'x')"),
                 std::exception);
}

TEST_F(RenewalProfiles, LegacyDnsProviderConfig) {
    EXPECT_FALSE(pr::get_dns_provider_config(pool()));
    pr::upsert_dns_provider_config(pool(), "cloudflare", {0x00, 0x01, 0xff});
    auto created = value("SELECT created_at FROM dns_provider_config");
    // The table holds a single configuration: saving another provider replaces the name and bytes
    // in the same row and keeps its created_at.
    pr::upsert_dns_provider_config(pool(), "route53", {0x02});
    auto got = pr::get_dns_provider_config(pool());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "route53");
    EXPECT_EQ(got->second, pr::Bytes{0x02});
    EXPECT_EQ(value("SELECT count(*) FROM dns_provider_config"), "1");
    EXPECT_EQ(value("SELECT created_at FROM dns_provider_config"), created);
    pr::delete_dns_provider_config(pool());
    // The second delete finds no row and must still succeed.
    pr::delete_dns_provider_config(pool());
    EXPECT_FALSE(pr::get_dns_provider_config(pool()));
}

}  // namespace
