// The revocation store and the break-glass look-ups on a real database.
#include <gtest/gtest.h>

#include "db/auth/break_glass.hpp"
#include "core/time.hpp"
#include "db/ca/revocation.hpp"
#include "support/errors.hpp"
#include "support/store_test.hpp"

namespace {

using testsupport::error_of;

// Checks the revocation and break-glass functions against real tables, both in what they return
// and in the rows they leave behind. Tests seed certificates with add_ca_cert, and agents,
// servings and scans with the base fixture's helpers, then call the functions and read columns
// back as text through value(). A certificate has to be stored before it can be revoked, because
// revocation rows refer to its serial by foreign key. Several look-ups take a serial in any
// spelling while find_agent_for_cert wants the stored text, so the case and leading zeros in these
// literals matter.
class RevocationStore : public testsupport::StoreTest {
  protected:
    // The serial is stored exactly as given, and the pem text is built from it ("A1B2" gives "pem
    // of A1B2"), so a returned pem tells which row matched. Passing revoked = 1 sets the flag
    // alone: no time, no reason and no ca_revocations row.
    void add_ca_cert(const std::string& serial, const std::string& subject = "svc.test",
                     int break_glass = 0, int revoked = 0) {
        exec("INSERT INTO ca_certs (id, serial, subject, cert_pem, not_before, not_after,"
             " break_glass, revoked) VALUES ($1, $2, $3, $4, '2026-01-01T00:00:00+00:00',"
             " '2027-01-01T00:00:00+00:00', $5, $6)",
             db::store_support::new_uuid(), serial, subject, "pem of " + serial, break_glass,
             revoked);
    }
};

TEST(RevocationReasons, OnlyTheSixNamesExactly) {
    for (const char* ok : {"unspecified", "key_compromise", "ca_compromise", "affiliation_changed",
                           "superseded", "cessation_of_operation"})
        EXPECT_TRUE(db::revocation::is_valid_revocation_reason(ok)) << ok;
    // Names are compared whole and by case: a capital, camel case, a trailing blank or an empty
    // text is enough to be refused.
    for (const char* bad : {"Superseded", "keyCompromise", "", "unspecified ", "removed"})
        EXPECT_FALSE(db::revocation::is_valid_revocation_reason(bad)) << bad;
}

TEST_F(RevocationStore, CertificatesAreFoundByAnyWrittenFormOfTheirSerial) {
    add_ca_cert("A1B2");
    add_ca_cert("00C3D4");
    add_ca_cert("00");
    struct Case {
        std::vector<std::string> forms;
        std::optional<std::string> pem;
    };
    // Leading zeros are ignored on both sides: "00A1B2" finds the stored A1B2, and "C3D4" finds
    // the stored 00C3D4. A form that is not hex, such as "nope", is passed over and the next one
    // tried. Forms without any digit must not be read as zero, or " : " would return the row
    // stored as 00.
    const std::vector<Case> cases = {
        {{"00A1B2"}, "pem of A1B2"},
        {{"nope", "a1:b2"}, "pem of A1B2"},
        {{"C3D4"}, "pem of 00C3D4"},
        {{"c3 d4"}, "pem of 00C3D4"},
        {{"00"}, "pem of 00"},
        {{"0"}, "pem of 00"},  // zero, however written
        {{}, std::nullopt},
        {{" : ", ""}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Brackets keep blanks and empty forms visible in a failure message: the second case
        // prints as [nope][a1:b2].
        std::string shown;
        for (const auto& f : c.forms) shown += "[" + f + "]";
        EXPECT_EQ(db::revocation::get_ca_cert_pem_by_serial_forms(pool(), c.forms), c.pem) << shown;
    }
}

TEST_F(RevocationStore, RevocationRowsAndFlags) {
    add_ca_cert("0A0B");
    const auto first = db::revocation::insert_revocation(pool(), "0A0B", "superseded",
                                                         std::string("agent:x"));
    // A repeated revocation of the same serial is no error: it adds a row with an id of its own,
    // and a missing revoker is stored as NULL.
    const auto second = db::revocation::insert_revocation(pool(), "0A0B", "unspecified", std::nullopt);
    EXPECT_NE(first, second);
    EXPECT_EQ(value("SELECT count(*) FROM ca_revocations WHERE cert_serial = '0A0B'"), "2");
    EXPECT_EQ(value("SELECT revoked_by FROM ca_revocations WHERE id = $1", first), "agent:x");
    EXPECT_EQ(value("SELECT revoked_by IS NULL FROM ca_revocations WHERE id = $1", second), "t");
    EXPECT_TRUE(core::parse_rfc3339(value("SELECT revoked_at FROM ca_revocations WHERE id = $1", first)));

    // The serial must be one the CA stored.
    const auto missing = error_of(
        [&] { db::revocation::insert_revocation(pool(), "FFFF", "superseded", std::nullopt); });
    // rfind with position 0 can only match at the start, so a result of 0 means the message begins
    // with this prefix.
    EXPECT_EQ(missing.rfind("insert_revocation: ", 0), 0u) << missing;
    EXPECT_NE(missing.find("fk_ca_revocations_cert"), std::string::npos) << missing;

    // On the caller's transaction: gone with its rollback.
    try {
        // Both writes go through tx, and the exception leaves the callable before a commit. A
        // write made on another connection would survive and show up in the two checks below.
        pool().transaction([&](pqxx::work& tx) {
            db::revocation::insert_revocation(tx, "0A0B", "key_compromise", std::nullopt);
            db::revocation::mark_ca_cert_revoked(tx, "0A0B", db::revocation::now_iso(), "key_compromise");
            throw std::runtime_error("abandon");
        });
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(value("SELECT count(*) FROM ca_revocations WHERE reason = 'key_compromise'"), "0");
    EXPECT_EQ(value("SELECT revoked FROM ca_certs WHERE serial = '0A0B'"), "0");

    db::revocation::mark_ca_cert_revoked(pool(), "0A0B", "2026-12-19T06:00:00+00:00", "superseded");
    // No serial is needed in the query, since this test stores a single certificate. The time
    // comes back exactly as the caller passed it.
    EXPECT_EQ(value("SELECT revoked || ' ' || revoked_at || ' ' || revoke_reason FROM ca_certs"),
              "1 2026-12-19T06:00:00+00:00 superseded");
}

TEST_F(RevocationStore, KeyDestructionNeedsACommandUuid) {
    add_ca_cert("0B");
    // A malformed command id is refused with a message that quotes it, and the status stays NULL.
    const auto bad = error_of([&] { db::revocation::mark_key_destruction_pending(pool(), "0B", "cmd-1"); });
    EXPECT_EQ(bad.rfind("invalid command id (not a uuid): cmd-1", 0), 0u) << bad;
    EXPECT_EQ(value("SELECT key_destruction_status IS NULL FROM ca_certs"), "t");

    const auto cmd = db::store_support::new_uuid();
    // "000b" reaches the row stored as 0B, so the serial is matched by value here too.
    db::revocation::mark_key_destruction_pending(pool(), "000b", cmd);
    EXPECT_EQ(value("SELECT key_destruction_status FROM ca_certs"), "pending");
    EXPECT_EQ(value("SELECT key_destruction_command_id::text FROM ca_certs"), cmd);
    // An ack of another command (another agent's) neither confirms nor fails it.
    const auto other = db::store_support::new_uuid();
    db::revocation::mark_key_destruction_confirmed(pool(), "0B", other);
    db::revocation::mark_key_destruction_failed(pool(), "0B", other);
    EXPECT_EQ(value("SELECT key_destruction_status FROM ca_certs"), "pending");
    db::revocation::mark_key_destruction_confirmed(pool(), "0B", cmd);
    EXPECT_EQ(value("SELECT key_destruction_status FROM ca_certs"), "confirmed");
    EXPECT_EQ(value("SELECT key_destruction_command_id::text FROM ca_certs"), cmd);
    // Confirmed is final: a failure reported later for the very same command leaves the status as
    // it is.
    db::revocation::mark_key_destruction_failed(pool(), "0B", cmd);
    EXPECT_EQ(value("SELECT key_destruction_status FROM ca_certs"), "confirmed");
}

TEST_F(RevocationStore, OnlyUnrevokedBreakGlassCertificatesAreListed) {
    add_ca_cert("01", "service:a.test", 1, 0);
    add_ca_cert("02", "service:b.test", 1, 1);
    add_ca_cert("03", "c.test", 0, 0);
    // Both conditions count: 02 is a break-glass certificate but revoked, and 03 is unrevoked but
    // not break-glass.
    const auto rows = db::break_glass::list_active_break_glass_certs(pool());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].serial, "01");
    EXPECT_EQ(rows[0].subject, "service:a.test");
    EXPECT_EQ(rows[0].not_after, "2027-01-01T00:00:00+00:00");
}

TEST_F(RevocationStore, ServingsWinOverScansAndOnlyActiveAgentsAreNamed) {
    const auto served = add_agent("served");
    const auto fresher = add_agent("fresher");
    const auto scanner = add_agent("scanner");
    const auto older_scanner = add_agent("older-scanner");
    const auto suspended = add_agent("suspended", "suspended");

    // The first serving's agent holds the name (add_serving grants it, as the
    // upgrade carried over): agents that report it later, however often, are
    // kept beside it and never take it over.
    add_serving("web.test", 8443, served);
    // The holder gets the oldest last-seen time and fresher, below, a later one. A look-up that
    // preferred the most recently seen serving would answer fresher and fail the test.
    exec("UPDATE servings SET created_at = '2026-01-01T00:00:00+00:00',"
         " last_vesko_seen_at = '2026-12-01T00:00:00+00:00' WHERE agent_id = $1::uuid",
         served);
    const auto never = add_agent("never");
    add_serving("web.test", 443, never);
    add_serving("web.test", 9443, fresher);
    exec("UPDATE servings SET last_vesko_seen_at = '2026-12-02T00:00:00+00:00' WHERE agent_id = $1::uuid",
         fresher);
    add_scan("web.test", 443, std::nullopt, "2026-12-19T00:00:00+00:00", scanner);
    EXPECT_EQ(db::break_glass::find_agent_for_domain(pool(), "web.test"), served);
    // Case and surrounding blanks in the asked name make no difference.
    EXPECT_EQ(db::break_glass::find_agent_for_domain(pool(), " WEB.test"), served);
    // An inactive holder leaves the name to no agent that only reported it,
    // only to one the operator declared through the Ostrel.
    exec("UPDATE agents SET status = 'suspended' WHERE id = $1::uuid", served);
    // fresher and never are both active and serve web.test, yet neither is named while the holder
    // is suspended.
    EXPECT_EQ(db::break_glass::find_agent_for_domain(pool(), "web.test"), std::nullopt);
    // The completed command ties this agent to the host name in its payload, which is what sets it
    // apart from fresher in the next look-up.
    add_command(never, "declare_serving", R"({"hostname":"web.test","port":443})", "completed");
    EXPECT_EQ(db::break_glass::find_agent_for_domain(pool(), "web.test"), never);
    exec("UPDATE agents SET status = 'active' WHERE id = $1::uuid", served);

    // No serving: scans are claims, so no agent, until the operator grants
    // the name (a holder without a serving of it still acts for it).
    add_scan("scan.test", 443, std::nullopt, "2026-12-10T00:00:00+00:00", older_scanner);
    add_scan("scan.test", 443, std::nullopt, "2026-12-11T00:00:00+00:00", scanner);
    add_scan("scan.test", 443, std::nullopt, "2026-12-12T00:00:00+00:00", suspended);
    // The newest scan carries no agent at all, and the one before it belongs to a suspended agent.
    add_scan("scan.test", 443, std::nullopt, "2026-12-13T00:00:00+00:00");
    EXPECT_EQ(db::break_glass::find_agent_for_domain(pool(), "scan.test"), std::nullopt);
    // The grant goes to the agent with the oldest scan, so the answer below can come only from the
    // grant and not from scan times.
    grant_name("scan.test", older_scanner);
    EXPECT_EQ(db::break_glass::find_agent_for_domain(pool(), "scan.test"), older_scanner);
    EXPECT_EQ(db::break_glass::find_agent_for_domain(pool(), "nobody.test"), std::nullopt);

    // A suspended agent's serving is skipped.
    add_serving("gone.test", 443, suspended);
    EXPECT_EQ(db::break_glass::find_agent_for_domain(pool(), "gone.test"), std::nullopt);
}

// The server's look-up answers "no agent" only when no agent holds the
// name: a database failure reaches the caller.
TEST_F(RevocationStore, TheServersAgentLookupPassesDatabaseFailuresOn) {
    const auto lookup = db::break_glass::agent_lookup(tdb_->pool());
    EXPECT_EQ(lookup("nobody.test"), std::nullopt);
    exec("ALTER TABLE name_grants RENAME TO name_grants_away");
    // error_of turns the exception into its message, so the table gets its name back before
    // anything is checked.
    const auto e = error_of([&] { (void)lookup("nobody.test"); });
    exec("ALTER TABLE name_grants_away RENAME TO name_grants");
    // The prefix is that of the inner query on the grants, which shows that its error came through
    // and was not turned into an empty answer.
    EXPECT_EQ(e.rfind("active_name_holders: ", 0), 0u) << e;
}

TEST_F(RevocationStore, TheAgentForACertificateComesFromItsCommonName) {
    // The common name ends at a slash, a comma or the next CN=, and may stand after other parts.
    // With two of them the first wins, and a subject without CN= is taken whole, trimmed.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"CN=web.test/O=Example", "web.test"},
        {"CN=web.test, O=Example", "web.test"},
        {"O=Example, CN=web.test", "web.test"},
        {"  web.test  ", "web.test"},
        {"CN=a.test CN=b.test", "a.test"},
    };
    for (const auto& [subject, cn] : names)
        EXPECT_EQ(db::break_glass::subject_common_name(subject), cn) << subject;

    const auto agent = add_agent("holder");
    add_serving("web.test", 443, agent);
    add_ca_cert("0C", "CN=web.test/O=Example");
    // The serial leads to the stored subject, the subject to its common name, and that name to the
    // agent holding it: 0C gives web.test, which gives holder.
    EXPECT_EQ(db::break_glass::find_agent_for_cert(pool(), "0C"), agent);
    EXPECT_EQ(db::break_glass::find_agent_for_cert(pool(), "0c"), std::nullopt);  // exact text
    EXPECT_EQ(db::break_glass::find_agent_for_cert(pool(), "0D"), std::nullopt);
}

// Whoever serves a certificate's names is not its key's holder: the agent
// the certificate was ordered by, issued to or delivered to is, and the
// servings stand in only for a certificate no record gives to an agent.
TEST_F(RevocationStore, TheKeyHolderIsTheAgentTheCertificateWentTo) {
    const auto issued_to = add_agent("web1");
    const auto enrolled = add_agent("web2");
    const auto delivered = add_agent("web3");
    const auto squatter = add_agent("squatter");
    // This agent holds the name shared by all four certificates, so a look-up that went by name
    // would return it instead of the recorded agent.
    add_serving("web.test", 443, squatter);
    const auto at = "2026-01-01T00:00:00+00:00";

    // Ordered by a command of web1.
    add_ca_cert("0A0C", "CN=web.test");
    const auto cmd = db::store_support::new_uuid();
    exec(
        "INSERT INTO commands (id, agent_id, command, payload, payload_hash, status, created_at,"
        " expires_at) VALUES ($1::uuid, $2::uuid, 'internal_ca', '{}', 'h', 'completed', $3, $3)",
        cmd, issued_to, at);
    // The link runs from the certificate's command_id to the agent of that command.
    exec("UPDATE ca_certs SET command_id = $1::uuid WHERE serial = '0A0C'", cmd);
    // Issued on an enrollment order of web2 (its identity is its id).
    add_ca_cert("0B0C", "CN=web.test");
    // The order spells the serial 0b:0c, while the certificate is stored as 0B0C, so the match has
    // to ignore case and colons.
    exec(
        "INSERT INTO issuance_orders (id, identity_id, cert_profile, nonce, created_at, expires_at,"
        " status, hmac_signature, cert_serial) VALUES ($1::uuid, $2::uuid, 'p', 'n', $3, $3,"
        " 'fulfilled', 's', '0b:0c')",
        db::store_support::new_uuid(), enrolled, at);
    // Delivered to web3.
    add_ca_cert("0D0C", "CN=web.test");
    const auto renewal = db::store_support::new_uuid();
    // The renewal goes in first because the deployment row below carries its id.
    exec(
        "INSERT INTO renewals (id, target_id, method, status, started_at) VALUES ($1::uuid, 't',"
        " 'builtin_ca', 'closed', $2)",
        renewal, at);
    // Here the serial has extra leading zeros, 000D0C for the stored 0D0C.
    exec(
        "INSERT INTO cert_deployments (id, renewal_id, hostname, agent_id, deployed_fingerprint,"
        " issued_serial, deployed_at, verify_after, created_at, updated_at) VALUES ($1::uuid,"
        " $2::uuid, 'web.test', $3::uuid, 'fp', '000D0C', canonical_now(), canonical_now(),"
        " canonical_now(), canonical_now())",
        db::store_support::new_uuid(), renewal, delivered);
    add_ca_cert("0E0C", "CN=web.test");  // no record names an agent

    EXPECT_EQ(db::break_glass::find_recorded_holder(pool(), "0a0c"), issued_to);
    EXPECT_EQ(db::break_glass::find_recorded_holder(pool(), "0B0C"), enrolled);
    EXPECT_EQ(db::break_glass::find_recorded_holder(pool(), "0D0C"), delivered);
    // No record means no holder: this function does not fall back to servings itself, although
    // squatter would be found by name.
    EXPECT_EQ(db::break_glass::find_recorded_holder(pool(), "0E0C"), std::nullopt);
    EXPECT_EQ(db::break_glass::find_agent_for_domain(pool(), "web.test"), squatter);

    // A suspended holder is still the holder, one that cannot be told.
    exec("UPDATE agents SET status = 'suspended' WHERE id = $1::uuid", enrolled);
    // The suspended agent is still returned, with active false, so a caller can tell a holder that
    // is out of service from no holder at all.
    const auto held = db::break_glass::recorded_holder(pool(), "0B0C");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->agent_id, enrolled);
    EXPECT_FALSE(held->active);
    EXPECT_TRUE(db::break_glass::recorded_holder(pool(), "0A0C")->active);
}

// The first revocation of a serial, by any spelling: its earliest row, else
// the CA row's marks.
TEST_F(RevocationStore, ThePriorRevocationIsTheFirst) {
    add_ca_cert("0F01");
    // Only the CA row marks this one as revoked; it has no ca_revocations row.
    add_ca_cert("0F02", "svc.test", 0, 1);
    exec(
        "UPDATE ca_certs SET revoked_at = '2026-03-01T00:00:00+00:00', revoke_reason ="
        " 'superseded' WHERE serial = '0F02'");
    add_ca_cert("0F03");
    // The later revocation is inserted first, so taking the first row inserted would give
    // cessation_of_operation. The CA row's own flag stays 0, which shows that the revocation rows
    // count without it.
    for (const auto& [at, reason] : std::vector<std::pair<std::string, std::string>>{
             {"2026-02-01T00:00:00+00:00", "cessation_of_operation"},
             {"2026-01-01T00:00:00+00:00", "key_compromise"}})
        exec(
            "INSERT INTO ca_revocations (id, cert_serial, reason, revoked_at) VALUES ($1, '0F03',"
            " $2, $3)",
            db::store_support::new_uuid(), reason, at);
    // The certificate exists but was never revoked, so the answer is empty.
    EXPECT_FALSE(db::revocation::prior_revocation(pool(), "0f01"));
    const auto marked = db::revocation::prior_revocation(pool(), "F02");
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->revoked_at + " " + marked->reason, "2026-03-01T00:00:00+00:00 superseded");
    const auto first = db::revocation::prior_revocation(pool(), "000F03");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->revoked_at + " " + first->reason, "2026-01-01T00:00:00+00:00 key_compromise");
}

}  // namespace
