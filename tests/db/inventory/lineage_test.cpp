/*
 * Checks how certificates are tied to each other and to the agents that hold, deliver and serve
 * them: predecessors, holders, replicas, deployment owners, revocation authority and inventory
 * listings. Most questions can be asked in several ways, by a single read, by a batch read or
 * through a pass that remembers what it prefetched, and the tests require the same answer from
 * each. To prove that an answer comes from memory, a table is renamed for a while so that a query
 * against it would fail. The fixture's helpers write the observations, sighting times and
 * deployments that the tests combine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "core/encoding.hpp"
#include "crypto/openssl.hpp"
#include "crypto/primitives.hpp"
#include "db/certificates/cert_deployments.hpp"
#include "db/certificates/certificates.hpp"
#include "db/certificates/lineage.hpp"
#include "db/fleet/agents.hpp"
#include "db/fleet/fleet_health.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/servings.hpp"
#include "fixture.hpp"
#include "support/test_certs.hpp"
#include "support/typed_ids.hpp"

namespace c = db::certificates;
namespace hr = db::hostname_records;

namespace {

// Filled by position in the cases below, so the member order matters. vesko takes an agent id and
// path the place of that agent's file; left empty, they record a sighting that no agent holds. An
// empty serial makes put use the fingerprint instead.
struct Cert {
    std::string fp;
    std::string subject;
    std::optional<std::string> sans;
    std::string not_before = "2025-01-01T00:00:00+00:00";
    std::optional<std::string> vesko, path;
    std::string serial = "";
};

class Lineage : public invtest::StoreTest {
  protected:
    // Goes through the store's own upsert and not through SQL, so the identity and its names are
    // derived as they are for real sightings. It returns the observation id, which seen_at needs.
    std::string put(const Cert& x) {
        c::Sighting s;
        s.fingerprint = x.fp;
        // Falling back to the fingerprint gives different test certificates different serials
        // without spelling one out.
        s.serial = x.serial.empty() ? x.fp : x.serial;
        s.subject = x.subject;
        s.sans = x.sans;
        s.issuer = "CN=Issuer";
        s.not_before = x.not_before;
        s.not_after = "2030-01-01T00:00:00+00:00";
        s.vesko_id = x.vesko;
        s.cert_file_path = x.path;
        s.source = "agent_discovery";
        return c::upsert_certificate_with_path_and_issuer_dn(pool(), s);
    }
    // Copies that count as held by no one: "sha256:arch" only archived on
    // `agent`, "sha256:off" live on the `suspended` agent.
    void put_unheld_copies(const std::string& agent, const std::string& suspended) {
        // The "/backups/archive/" part of the path is what makes this copy an archived one; its
        // agent may well be active. The second copy has an ordinary path and fails on its agent's
        // status instead.
        put({"sha256:arch",
             "z.example.com",
             {},
             "2025-01-01T00:00:00+00:00",
             agent,
             "/var/backups/archive/z.pem"});
        put({"sha256:off",
             "b.example.com",
             {},
             "2025-01-01T00:00:00+00:00",
             suspended,
             "/etc/ssl/b.pem"});
    }
    // Sets a fixed sighting time, because whether a copy counts as live depends on how far it lies
    // behind its agent's newest sighting. Call it after put, whose result names the row.
    void seen_at(const std::string& observation_id, const std::string& t) {
        exec("UPDATE certificate_observations SET last_observed_at = $2 WHERE id = $1",
             observation_id, t);
    }
    // The renewal is written first, since the deployment refers to it by id. No agent is named on
    // either row, so a deployment made here tells that a certificate was delivered but not to
    // whom.
    void deployed(const std::string& fingerprint, const std::string& at) {
        auto renewal = db::store_support::new_uuid();
        exec(
            "INSERT INTO renewals (id, target_id, method, status, started_at) VALUES"
            " ($1::uuid, '', 'acme', 'installed', $2)",
            renewal, at);
        // $4 fills several columns, and the casts give the parameter one type throughout.
        exec(
            "INSERT INTO cert_deployments (id, renewal_id, hostname, port, deployed_fingerprint,"
            " deployed_at, verify_after, created_at, updated_at) VALUES ($1::uuid, $2::uuid,"
            " 'x', 443, $3, $4::text, $4::text, $4::text, $4::text)",
            db::store_support::new_uuid(), renewal, fingerprint, at);
    }
};

// Braced lists cannot stand directly in a test macro: the preprocessor splits them at their
// commas. The call's parentheses hold the list together and give it a type.
std::vector<std::string> v(std::initializer_list<std::string> l) {
    return l;
}

}  // namespace

// An older certificate precedes a new one if its not_before is strictly earlier and its names,
// less those excluded from renewal, are all among the new names. Of several the latest not_before
// wins, and then the smaller identity key.
TEST_F(Lineage, PredecessorIdentity) {
    struct Case {
        const char* name;
        std::vector<Cert> older;
        std::vector<std::string> excluded;
        Cert fresh;
        std::optional<std::string> expected;
    };
    const std::string t0 = "2024-01-01T00:00:00+00:00", t1 = "2024-06-01T00:00:00+00:00",
                      now = "2025-01-01T00:00:00+00:00";
    // Names are compared as text, not by what a wildcard covers. A certificate for *.example.com
    // and a.example.com is therefore not preceded into a bare *.example.com, although that
    // wildcard would match the host. Where b.example.com is excluded, one other name is left to
    // decide: A.Example.Com matches in spite of its capitals, and xa.example.com must not match
    // merely because it contains a.example.com.
    const std::vector<Case> cases = {
        {"same names",
         {{"sha256:o", "a.example.com", {}, t0}},
         {},
         {"sha256:n", "a.example.com", {}, now},
         "sha256:o"},
        {"older one carries an extra name",
         {{"sha256:o", "a.example.com", R"(["a.example.com","b.example.com"])", t0}},
         {},
         {"sha256:n", "a.example.com", {}, now},
         std::nullopt},
        {"extra name excluded from renewal",
         {{"sha256:o", "a.example.com", R"(["a.example.com","b.example.com"])", t0}},
         {"B.Example.com"},
         {"sha256:n", "a.example.com", {}, now},
         "sha256:o"},
        {"two qualify: the later one",
         {{"sha256:o1", "a.example.com", {}, t0}, {"sha256:o2", "a.example.com", {}, t1}},
         {},
         {"sha256:n", "a.example.com", {}, now},
         "sha256:o2"},
        {"wildcard plus host after the wildcard",
         {{"sha256:o", "*.example.com", {}, t0}},
         {},
         {"sha256:n", "*.example.com", R"(["*.example.com","a.example.com"])", now},
         "sha256:o"},
        {"wildcard after wildcard plus host",
         {{"sha256:o", "*.example.com", R"(["*.example.com","a.example.com"])", t0}},
         {},
         {"sha256:n", "*.example.com", {}, now},
         std::nullopt},
        {"matched only through capitalised SANs",
         {{"sha256:o", "b.example.com", R"(["B.EXAMPLE.COM","A.Example.Com"])", t0}},
         {"b.example.com"},
         {"sha256:n", "a.example.com", {}, now},
         "sha256:o"},
        {"a SAN that only contains the name",
         {{"sha256:o", "b.example.com", R"(["xa.example.com","b.example.com"])", t0}},
         {"b.example.com"},
         {"sha256:n", "a.example.com", {}, now},
         std::nullopt},
        {"same not_before is not older",
         {{"sha256:o", "a.example.com", {}, now}},
         {},
         {"sha256:n", "a.example.com", {}, now},
         std::nullopt},
        {"namesakes of one instant go by identity key",
         {{"sha256:o2", "a.example.com", {}, t0},
          {"sha256:o1", "a.example.com", {}, t0},
          {"sha256:other", "z.example.com", {}, t0}},
         {},
         {"sha256:n", "a.example.com", {}, now},
         "sha256:o1"},
        {"newer namesake is no predecessor",
         {{"sha256:o", "a.example.com", {}, "2026-01-01T00:00:00+00:00"}},
         {},
         {"sha256:n", "a.example.com", {}, now},
         std::nullopt},
    };
    for (const auto& tc : cases) {
        // The cases share fingerprints such as "sha256:o" and names such as a.example.com, so rows
        // or exclusions left from one case would decide the next.
        exec("TRUNCATE certificate_observations, cert_identities, hostname_records CASCADE");
        for (const auto& o : tc.older) put(o);
        for (const auto& e : tc.excluded) {
            // The record has to exist before it can be marked as excluded. One case passes
            // "B.Example.com", so the exclusion must hold for the lower-case name too.
            hr::ensure(pool(), e, "scan");
            hr::set_excluded_from_renewal(pool(), e);
        }
        // The new certificate is stored as well: the question names it by fingerprint, and an
        // unknown fingerprint has no predecessor, as the checks after the loop show.
        put(tc.fresh);
        auto names = c::certificate_names(tc.fresh.subject, tc.fresh.sans);
        auto got = c::predecessor_identity(pool(), tc.fresh.fp, names);
        EXPECT_EQ(got ? std::optional<std::string>(got->identity_key) : std::nullopt, tc.expected)
            << tc.name;
        // The index read once for a whole pass answers the same, names included.
        auto indexed = c::PredecessorIndex::load(pool()).find(tc.fresh.fp, names);
        EXPECT_EQ(indexed.has_value(), got.has_value()) << tc.name;
        if (indexed && got) {
            EXPECT_EQ(indexed->identity_key, got->identity_key) << tc.name;
            EXPECT_EQ(indexed->names, got->names) << tc.name;
        }
        // So does the index of only the identities these names can reach.
        auto scoped =
            c::PredecessorIndex::load_for(pool(), {{tc.fresh.fp, names}}).find(tc.fresh.fp, names);
        EXPECT_EQ(scoped.has_value(), got.has_value()) << tc.name;
        if (scoped && got) {
            EXPECT_EQ(scoped->identity_key, got->identity_key) << tc.name;
            EXPECT_EQ(scoped->names, got->names) << tc.name;
        }
    }
    // The last case's rows are still there and carry a.example.com, so the empty answer comes from
    // the unknown fingerprint and not from a lack of namesakes.
    EXPECT_FALSE(c::PredecessorIndex::load(pool()).find("sha256:none", v({"a.example.com"})));
    EXPECT_FALSE(c::predecessor_identity(pool(), "sha256:none", v({"a.example.com"})));
}

// An agent holds a lineage if it is active and has a live copy either of the identity itself or of
// a certificate with the names asked for. The seeds give one copy that counts and two that do not.
TEST_F(Lineage, HoldersAndReplicationCandidates) {
    auto a1 = add_agent("a1"), a2 = add_agent("a2"), off = add_agent("off", "suspended");
    put({"sha256:one", "a.example.com", {}, "2025-01-01T00:00:00+00:00", a1, "/etc/ssl/a.pem"});
    put_unheld_copies(a1, off);

    struct Case {
        const char* name;
        std::string agent, identity;
        std::vector<std::string> names;
        bool expected;
    };
    // The first case asks with the unrelated name "zzz", so the identity alone must be enough; the
    // second uses an identity that is not stored, so the names alone must be. The archived and
    // suspended cases match on both and are still refused.
    const auto cases = std::vector<Case>{
        {"the very identity", a1, "sha256:one", {"zzz"}, true},
        {"a successor of its names", a1, "sha256:new", {"a.example.com"}, true},
        {"unrelated names", a1, "sha256:new", {"c.example.com"}, false},
        {"only an archived copy", a1, "sha256:arch", {"z.example.com"}, false},
        {"agent holds nothing", a2, "sha256:one", {"a.example.com"}, false},
        {"agent not active", off, "sha256:off", {"b.example.com"}, false},
    };
    // One shared pass asks every case, so an agent's identities read for one
    // case answer the later ones.
    c::LineagePass pass(pool());
    // The single read and the shared pass are asked side by side, which would reveal an answer the
    // pass carried over wrongly from an earlier case.
    for (const auto& tc : cases) {
        EXPECT_EQ(c::agent_holds_certificate_lineage_with_identity(
                      pool(), testsupport::typed_agent(tc.agent), tc.identity, tc.names),
                  tc.expected)
            << tc.name;
        EXPECT_EQ(
            pass.agent_holds_lineage(testsupport::typed_agent(tc.agent), tc.identity, tc.names),
            tc.expected)
            << tc.name;
    }

    // The agents' holdings read for many at once answer the same, from
    // memory (the observations are gone meanwhile); an agent found by its
    // name is the one the name names.
    const auto by_name = db::agents::agent_ids_by_names(pool(), v({"a1", "a2", "off", "nobody"}));
    // The suspended agent is found by name like the others, and an unknown name is left out of the
    // map instead of standing there with an empty id.
    EXPECT_EQ(by_name.size(), 3u);
    EXPECT_FALSE(by_name.count("nobody"));
    for (const auto& [name, id] : by_name)
        EXPECT_EQ(db::agents::agent_id_by_name(pool(), name), id) << name;
    c::LineagePass prefetched(pool());
    // Must run before the table is renamed. a2 holds nothing, and that has to be remembered too:
    // if the pass took an empty result for one not yet read, it would query the hidden table and
    // fail.
    prefetched.prefetch_holdings({a1, a2, off});
    exec("ALTER TABLE certificate_observations RENAME TO hidden_observations");
    for (const auto& tc : cases)
        EXPECT_EQ(prefetched.agent_holds_lineage(testsupport::typed_agent(tc.agent), tc.identity,
                                                 tc.names),
                  tc.expected)
            << tc.name;
    // Put back before the following sightings are written, since they go into this table.
    exec("ALTER TABLE hidden_observations RENAME TO certificate_observations");

    // A namesake on another active agent makes a certificate a replica
    // candidate; the asking agent and inactive agents do not count.
    put({"sha256:rep", "Web.example.com", {}, "2025-01-01T00:00:00+00:00", a1, "/etc/ssl/w.pem"});
    put({"sha256:rep2", "x.example.com", R"(["x.example.com","web.example.com"])",
         "2025-01-01T00:00:00+00:00", off, "/etc/ssl/w.pem"});
    // a1 holds this very certificate, which makes it a replica candidate for a2. For a1 itself the
    // remaining holder of the name is the suspended agent, so the answer is no.
    EXPECT_TRUE(c::identity_possibly_replicated(pool(), "sha256:rep", a2));
    EXPECT_FALSE(c::identity_possibly_replicated(pool(), "sha256:rep", a1));
    // Its subject is one of the other certificate's SANs.
    EXPECT_TRUE(c::identity_possibly_replicated(pool(), "sha256:rep2", a2));
    // The only other holder of rep2 is suspended.
    EXPECT_FALSE(c::identity_possibly_replicated(pool(), "sha256:rep2", a1));
    EXPECT_FALSE(c::identity_possibly_replicated(pool(), "sha256:nothing", a2));
}

// Four agents hold one wildcard certificate, and each but "fresh" fails one condition: owner is
// the agent asking, unproven has a record without proof, and stale saw its copy too long ago. The
// single row expected shows that the conditions apply together.
TEST_F(Lineage, ReplicaServingsNeedLiveFileAndProvenCoveredName) {
    auto owner = add_agent("owner"), fresh = add_agent("fresh"), stale = add_agent("stale"),
         unproven = add_agent("unproven");
    const std::string t = "2026-01-01T12:00:00.000000+00:00";
    // Gives an agent a copy with a fixed sighting time, a serving of the host and the right to the
    // name. The host's record gains its proof only if proven is set, through the same call that
    // records an observed certificate.
    auto add_holder = [&](const std::string& agent, const std::string& host, bool proven,
                          const std::string& seen) {
        auto id = put({"sha256:rep",
                       "*.example.com",
                       {},
                       "2025-01-01T00:00:00+00:00",
                       agent,
                       "/etc/ssl/rep.pem"});
        seen_at(id, seen);
        db::servings::upsert_from_scan(pool(), host, 443, agent, t);
        grant_name(host, agent);
        if (proven) hr::record_served_observation_if_covered(pool(), host, "*.example.com", {}, t);
        return id;
    };
    add_holder(owner, "own.example.com", true, t);
    add_holder(fresh, "app.example.com", true, t);
    // Not covered by the names (two labels deep) and so not listed.
    db::servings::upsert_from_scan(pool(), "a.b.example.com", 443, fresh, t);
    grant_name("a.b.example.com", fresh);
    // Runs over the records made so far, including the one for a.b.example.com. That name is then
    // left out of the wildcard's answer for its two labels and not for want of proof. The unproven
    // holder is added afterwards so that this update does not reach its record.
    exec("UPDATE hostname_records SET proof_state = 'served_observed'");
    add_holder(unproven, "u.example.com", false, t);
    exec("UPDATE hostname_records SET proof_state = 'candidate' WHERE hostname = 'u.example.com'");
    // Its file of the identity was seen 20 minutes before its newest one.
    add_holder(stale, "s.example.com", true, "2026-01-01T11:40:00.000000+00:00");
    // This sighting at 12:00 sets the agent's live window, which reaches back 15 minutes to 11:45.
    // The copy seen at 11:40 falls before it and no longer counts.
    auto newer = put({"sha256:newer",
                      "n.example.com",
                      {},
                      "2025-01-01T00:00:00+00:00",
                      stale,
                      "/etc/ssl/n.pem"});
    seen_at(newer, t);

    auto rows = c::replica_servings(pool(), "sha256:rep", owner, v({"*.example.com"}));
    // Stops the test unless there is one row, since the next checks read rows[0].
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].agent_name, "fresh");
    EXPECT_EQ(rows[0].agent_id, fresh);
    EXPECT_EQ(rows[0].cert_file_path, "/etc/ssl/rep.pem");
    EXPECT_EQ(rows[0].serving_hostnames, v({"app.example.com"}));
    EXPECT_EQ(rows[0].last_observed_at, t);

    // Exact names count too.
    rows = c::replica_servings(pool(), "sha256:rep", owner, v({"a.b.example.com"}));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].serving_hostnames, v({"a.b.example.com"}));

    // Asked together with other identities: every active holder's rows, the
    // caller leaving the owner out; an identity nobody replicates has none.
    auto text = [](const std::vector<c::ReplicaServing>& rs) {
        std::vector<std::string> out;
        for (const auto& r : rs) {
            std::string line =
                r.agent_id + " " + r.agent_name + " " + r.cert_file_path + " " + r.last_observed_at;
            for (const auto& h : r.serving_hostnames) line += " " + h;
            out.push_back(line);
        }
        // Sorted so that two answers compare equal whatever order their rows came in.
        std::sort(out.begin(), out.end());
        return out;
    };
    auto batch = c::replica_servings_by_identity(
        pool(), {{"sha256:rep", v({"*.example.com"})}, {"sha256:newer", v({"n.example.com"})}});
    // stale does hold this certificate, but it serves no n.example.com. The identity is then
    // missing from the map, where a caller might look for an empty list.
    EXPECT_FALSE(batch.count("sha256:newer"));
    std::vector<c::ReplicaServing> others;
    for (const auto& r : batch["sha256:rep"])
        if (!c::same_agent_id(r.agent_id, owner)) others.push_back(r);
    // owner and fresh. The batch knows no asking agent, so it cannot leave one out as the single
    // read does.
    EXPECT_EQ(batch["sha256:rep"].size(), 2u);
    EXPECT_EQ(text(others),
              text(c::replica_servings(pool(), "sha256:rep", owner, v({"*.example.com"}))));

    // A prefetched pass answers from memory (the table is gone meanwhile);
    // other names are read on their own.
    // So does whether a holder renewed its own copy lately.
    exec(
        "INSERT INTO renewals (id, target_id, method, status, started_at, hostname, serving_id)"
        " VALUES ($1::uuid, '', 'acme', 'pending', canonical_now(), 'app.example.com',"
        " (SELECT id FROM servings WHERE hostname = 'app.example.com'))",
        db::store_support::new_uuid());
    // The renewal above names no agent; fresh is found through the serving it refers to. The
    // prefetch has to come after that insert and before the renames, or the pass would have
    // nothing to answer from.
    c::LineagePass pass(pool());
    pass.prefetch({"sha256:rep"});
    exec("ALTER TABLE certificate_observations RENAME TO hidden_observations");
    exec("ALTER TABLE renewals RENAME TO hidden_renewals");
    auto remembered = pass.replica_servings("sha256:rep", owner, v({"*.example.com"}));
    // The name matches in any case, but it must belong to the agent asked about: the next two
    // checks pair fresh with the owner's host and the owner with fresh's host, and both are
    // refused.
    EXPECT_TRUE(pass.renewed_own_copy_recently(fresh, v({"APP.example.com"})));
    EXPECT_FALSE(pass.renewed_own_copy_recently(fresh, v({"own.example.com"})));
    EXPECT_FALSE(pass.renewed_own_copy_recently(owner, v({"app.example.com"})));
    // The prefetch covers the identity's own names. For other names the pass has to query, and
    // with the table hidden that query throws, which shows that the remembered rows are not reused
    // for a different question.
    EXPECT_THROW(pass.replica_servings("sha256:rep", owner, v({"a.b.example.com"})),
                 std::exception);
    // Both tables must be back before the direct reads below, which have no memory to fall back
    // on.
    exec("ALTER TABLE hidden_renewals RENAME TO renewals");
    exec("ALTER TABLE hidden_observations RENAME TO certificate_observations");
    EXPECT_EQ(text(remembered),
              text(c::replica_servings(pool(), "sha256:rep", owner, v({"*.example.com"}))));
    // The same question threw a moment ago and now succeeds on the same pass, so a failed read
    // leaves nothing behind that would spoil a later one.
    EXPECT_EQ(text(pass.replica_servings("sha256:rep", owner, v({"a.b.example.com"}))), text(rows));
    // A UUID may be written in braces, which is why agent ids are compared through this function
    // and not as plain strings.
    EXPECT_TRUE(c::same_agent_id("{" + owner + "}", owner));
}

// Owners, live holders and identities read for many fingerprints at once
// give what the one-fingerprint reads give; a prefetch whose read fails
// leaves its questions to those reads.
TEST_F(Lineage, BatchReadsAnswerAsTheSingleOnes) {
    auto a1 = add_agent("a1"), a2 = add_agent("a2"), off = add_agent("off", "suspended");
    // Both agents are optional: one is written on the deployment, the other comes in through the
    // renewal's serving. The serving's host is built from the date, so "2026-01-01T..." gives
    // d-2026-01-01.example.com, a name the renewal check further down relies on.
    auto deploy = [&](const std::string& fp, const std::string& at, const Opt& agent,
                      const Opt& serving_agent) {
        Opt serving;
        if (serving_agent)
            serving = add_serving("d-" + at.substr(0, 10) + ".example.com", 443, *serving_agent);
        auto renewal = db::store_support::new_uuid();
        exec(
            "INSERT INTO renewals (id, target_id, method, status, started_at, serving_id) VALUES"
            " ($1::uuid, '', 'acme', 'installed', $2, $3)",
            renewal, at, serving);
        exec(
            "INSERT INTO cert_deployments (id, renewal_id, hostname, port, agent_id,"
            " deployed_fingerprint, deployed_at, verify_after, created_at, updated_at) VALUES"
            " ($1::uuid, $2::uuid, 'x', 443, $3::uuid, $4, $5::text, $5::text, $5::text, $5::text)",
            db::store_support::new_uuid(), renewal, agent, fp, at);
    };
    // The deployment says a1 and the serving says a2; the owner expected below is a2, so the
    // serving takes precedence when there is one.
    deploy("sha256:d1", "2026-01-01T00:00:00+00:00", a1, a2);  // the serving's agent owns it
    // Two deployments of one fingerprint. The later one decides even though it names no agent, so
    // the owner is empty and does not fall back to a1 from the day before.
    deploy("sha256:d2", "2026-01-01T00:00:00+00:00", a1, {});
    deploy("sha256:d2", "2026-01-02T00:00:00+00:00", {}, {});  // newest names no agent
    deploy("sha256:d3", "2026-01-03T00:00:00+00:00", a1, {});
    // The same certificate lies on two active agents, and a2 saw its copy a day later, which makes
    // a2 the live holder.
    seen_at(
        put({"sha256:h1", "h.example.com", {}, "2025-01-01T00:00:00+00:00", a1, "/etc/ssl/h.pem"}),
        "2026-01-01T00:00:00.000000+00:00");
    seen_at(
        put({"sha256:h1", "h.example.com", {}, "2025-01-01T00:00:00+00:00", a2, "/etc/ssl/h.pem"}),
        "2026-01-02T00:00:00.000000+00:00");
    put_unheld_copies(a1, off);

    // Owner, holder and identity are independent of each other. A deployment alone creates no
    // identity, so the d fingerprints have none, while the archived and suspended copies have an
    // identity but no live holder.
    struct Case {
        std::string fp;
        Opt owner, holder;
        bool identity;
    };
    const std::vector<Case> cases = {
        {"sha256:d1", a2, {}, false}, {"sha256:d2", {}, {}, false},
        {"sha256:d3", a1, {}, false}, {"sha256:never", {}, {}, false},
        {"sha256:h1", {}, a2, true},  {"sha256:arch", {}, {}, true},
        {"sha256:off", {}, {}, true},
    };
    // The list includes "sha256:never", so the batch reads and the prefetch also meet a
    // fingerprint that no row mentions.
    std::vector<std::string> fps;
    for (const auto& tc : cases) fps.push_back(tc.fp);
    const auto owners = c::deployment_owners(pool(), fps);
    const auto holders = c::live_holders(pool(), fps);
    const auto identities = c::identities_for_fingerprints(pool(), fps);
    c::LineagePass pass(pool());
    pass.prefetch(fps);
    for (const auto& tc : cases) {
        EXPECT_EQ(c::deployment_owner(pool(), tc.fp), tc.owner) << tc.fp;
        EXPECT_EQ(pass.deployment_owner(tc.fp), tc.owner) << tc.fp;
        // A missing key and a key with an empty owner look the same in this comparison; the two
        // checks after the loop tell them apart.
        EXPECT_EQ(owners.count(tc.fp) ? owners.at(tc.fp) : std::nullopt, tc.owner) << tc.fp;
        EXPECT_EQ(c::live_holder(pool(), tc.fp), tc.holder) << tc.fp;
        EXPECT_EQ(pass.live_holder(tc.fp), tc.holder) << tc.fp;
        // This map holds plain strings, so a holder is wrapped before it is compared with an
        // optional.
        EXPECT_EQ(holders.count(tc.fp) ? Opt(holders.at(tc.fp)) : std::nullopt, tc.holder) << tc.fp;
        const auto one = c::identity_and_wire_domains_for_fingerprint(pool(), tc.fp);
        EXPECT_EQ(one.has_value(), tc.identity) << tc.fp;
        EXPECT_EQ(identities.count(tc.fp) > 0, tc.identity) << tc.fp;
        const auto passed = pass.identity(tc.fp);
        // An assertion, because the block below dereferences passed once the single read has found
        // an identity.
        ASSERT_EQ(passed.has_value(), tc.identity) << tc.fp;
        if (one) {
            EXPECT_EQ(passed->identity_key, one->identity_key) << tc.fp;
            EXPECT_EQ(passed->names, one->names) << tc.fp;
            EXPECT_EQ(passed->wire_domains, one->wire_domains) << tc.fp;
        }
    }
    // d2 was deployed, but its newest deployment names no agent.
    EXPECT_TRUE(owners.count("sha256:d2"));
    EXPECT_FALSE(owners.count("sha256:never"));

    // Cohorts: the renewal's own id without a cohort of its own.
    const auto cohorts = db::cert_deployments::renewal_cohorts_for_fingerprints(pool(), fps);
    for (const auto& fp : fps) {
        const auto one = db::cert_deployments::renewal_cohort_for_fingerprint(pool(), fp);
        // rfind with position 0 tests for a prefix. Fingerprints starting with "sha256:d" are the
        // deployed ones here, and a cohort is reached through a deployment's renewal, so the
        // others must have none.
        EXPECT_EQ(one.has_value(), fp.rfind("sha256:d", 0) == 0) << fp;
        EXPECT_EQ(cohorts.count(fp) ? Opt(cohorts.at(fp)) : std::nullopt, one) << fp;
        EXPECT_EQ(pass.renewal_cohort(fp), one) << fp;
    }
    // An agent's own renewal through its serving counts for a week, by name
    // in any case.
    exec(
        "INSERT INTO renewals (id, target_id, method, status, started_at, hostname, serving_id)"
        " VALUES ($1::uuid, '', 'acme', 'pending', canonical_now(), 'Recent.example.com', $2)",
        db::store_support::new_uuid(), add_serving("recent.example.com", 443, a2));
    // The four cases cover a match among several names, a name without a renewal, another agent's
    // renewal and one outside the time limit. The stored name is "Recent.example.com", asked for
    // in capitals and in lower case.
    for (const auto& [agent, names, expected] :
         std::vector<std::tuple<std::string, std::vector<std::string>, bool>>{
             {a2, {"x.example.com", "RECENT.example.com"}, true},
             {a2, {"x.example.com"}, false},
             {a1, {"recent.example.com"}, false},
             {a2, {"d-2026-01-01.example.com"}, false},  // renewed, but long ago
         }) {
        EXPECT_EQ(c::renewed_own_copy_recently(pool(), agent, names), expected) << names[0];
        EXPECT_EQ(pass.renewed_own_copy_recently(agent, names), expected) << names[0];
        // The batch read returns the names in lower case for each agent, so the names asked for
        // are lowered before the lookup. The agent is checked first because at() throws for one
        // that has no entry.
        auto renewed = c::recent_own_renewal_names(pool(), {a1, a2});
        EXPECT_EQ(renewed.count(agent) &&
                      std::any_of(names.begin(), names.end(),
                                  [&](const std::string& n) {
                                      return renewed.at(agent).count(db::store_support::lower(n));
                                  }),
                  expected)
            << names[0];
    }

    // The table is hidden just while prefetch runs, and prefetch must not throw. Were the failure
    // remembered as "no owner", the last check would get an empty answer in place of a2.
    c::LineagePass failed(pool());
    exec("ALTER TABLE cert_deployments RENAME TO hidden_deployments");
    failed.prefetch({"sha256:d1"});
    exec("ALTER TABLE hidden_deployments RENAME TO cert_deployments");
    EXPECT_EQ(failed.deployment_owner("sha256:d1"), a2);
}

namespace {

using testsupport::make_cert;

}  // namespace

// Whether a certificate can be revoked has to follow from a stored record that identifies that
// very certificate. Names, serials and key identifiers can be equal on an unrelated one, so the
// cases vary them one at a time.
TEST_F(Lineage, RevocationAuthorityFollowsTheCaRecords) {
    auto intermediate = make_cert(7, "Ostrel Intermediate");
    // Issued by the intermediate, with and without an authority key identifier, so that both ways
    // of tying a certificate to its CA are covered.
    auto issued = make_cert(0xAB12, "issued.example.com", &intermediate);
    auto issued_no_aki = make_cert(0xAB13, "old.example.com", &intermediate, false);
    // An ACME leaf its success step recorded for the command: a public CA's.
    auto public_ca = make_cert(9, "Public CA R1");
    auto acme_leaf = make_cert(0xAB14, "acme.example.com", &public_ca);
    auto acme_no_aki = make_cert(0xAB15, "acme2.example.com", &public_ca, false);
    const std::string ts = "2026-01-01T00:00:00+00:00";
    // The intermediate stored here is the internal CA; the other issuer made above is not stored,
    // which is what sets its leaves apart.
    exec(
        "INSERT INTO ca_keystore (id, cert_pem, algo, fingerprint, updated_by, created_at,"
        " updated_at) VALUES ('intermediate', $1, 'ecdsa-p256', 'x', 'h', $2, $2)",
        intermediate.pem, ts);
    // Stored as 'ab12', while the case below asks with "00AB12": the serials must match whatever
    // the case of the digits and in spite of the leading zero byte.
    exec(
        "INSERT INTO ca_certs (id, serial, subject, cert_pem, not_before, not_after)"
        " VALUES ('c1', 'ab12', 'issued.example.com', $1, $2, $2)",
        issued.pem, ts);
    int n = 2;
    // These become c2 to c4. The two ACME leaves are recorded like the others, so a row in
    // ca_certs does not by itself make a certificate the internal CA's; the intermediate must also
    // have issued it.
    for (const auto* made : {&issued_no_aki, &acme_leaf, &acme_no_aki})
        exec(
            "INSERT INTO ca_certs (id, serial, subject, cert_pem, not_before, not_after)"
            " VALUES ($1, $2, 'x', $3, $4, $4)",
            "c" + std::to_string(n++), made->serial_hex, made->pem, ts);
    deployed("sha256:delivered", ts);
    // A delivered certificate and a renewal's issued one, each known by its
    // serial too; look-alikes share those serials.
    exec(
        "INSERT INTO renewals (id, target_id, method, status, started_at) VALUES"
        " ('6a1d0000-0000-4000-8000-000000000016'::uuid, '', 'acme', 'installed', $1)",
        ts);
    // The renewal has a fixed id so that this row can refer to it. The deployment carries both a
    // fingerprint and the serial AB16, which lets the cases ask with the right serial and a wrong
    // fingerprint.
    exec(
        "INSERT INTO cert_deployments (id, renewal_id, hostname, port, deployed_fingerprint,"
        " issued_serial, deployed_at, verify_after, created_at, updated_at) VALUES"
        " (gen_random_uuid(), '6a1d0000-0000-4000-8000-000000000016'::uuid, 'x', 443,"
        " 'sha256:genuine', 'AB16', $1::text, $1::text, $1::text, $1::text)",
        ts);
    auto ordered = make_cert(0xAB17, "ordered.example.com", &public_ca);
    // No deployment exists for this one. Its fingerprint is not stored in a column either, so it
    // has to be worked out from the PEM that the renewal kept.
    exec(
        "INSERT INTO renewals (id, target_id, method, status, started_at, issued_serial,"
        " issued_cert_pem) VALUES (gen_random_uuid(), '', 'dns01', 'completed', $1, 'AB17', $2)",
        ts, ordered.pem);

    // Builds the row in memory without storing it, since the decision rests on the record tables.
    // The plain serial is "1" throughout, so a match can come only from the DER serial or the
    // fingerprint.
    auto row = [](std::string fp, std::string issuer, std::optional<std::string> serial_der,
                  std::optional<std::string> aki) {
        c::CertificateRow r;
        r.id = "obs";
        r.fingerprint = std::move(fp);
        r.issuer = std::move(issuer);
        r.serial = "1";
        r.serial_der_hex = std::move(serial_der);
        r.authority_key_identifier_hex = std::move(aki);
        return r;
    };
    // Writes a hex string in pairs, as in "A1B2C3" to "A1:B2:C3"; the separator goes before each
    // pair but the first.
    auto with_colons = [](const std::string& hex) {
        std::string out;
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            if (i) out += ':';
            out += hex.substr(i, 2);
        }
        return out;
    };
    using RA = c::RevocationAuthority;
    struct Case {
        const char* name;
        c::CertificateRow cert;
        RA expected;
    };
    // A serial appears to find the candidate record, and the fingerprint then decides. AB12, AB16
    // and AB17 are therefore each asked twice, once with the recorded certificate's fingerprint
    // and once with another. The delivered certificate without a DER serial shows that a
    // fingerprint can be enough.
    const std::vector<Case> cases = {
        {"issued record: serial and fingerprint",
         row(issued.fingerprint, "CN=whatever", "00AB12", {}), RA::InternalCa},
        {"same serial, another certificate", row("sha256:ff", "CN=Other CA", "00AB12", {}),
         RA::NotRevocable},
        {"issued record without an AKI, issuer is the CA's subject",
         row(issued_no_aki.fingerprint, "CN=whatever", "AB13", {}), RA::InternalCa},
        {"an ACME leaf recorded in ca_certs", row(acme_leaf.fingerprint, "CN=x", "AB14", {}),
         RA::NotRevocable},
        {"an ACME leaf without an AKI", row(acme_no_aki.fingerprint, "CN=x", "AB15", {}),
         RA::NotRevocable},
        // A look-alike copies names and key identifiers; only a record proves the signature.
        {"the CA's key identifier without a record",
         row("sha256:ee", "CN=x", "01", with_colons(intermediate.ski_hex)), RA::NotRevocable},
        {"another key identifier", row("sha256:ee", "CN=x", "01", "AA:BB"), RA::NotRevocable},
        {"the product word in the issuer proves nothing",
         row("sha256:ee", "CN=KORVANE Internal CA", "01", {}), RA::NotRevocable},
        {"delivered by a deployment", row("sha256:delivered", "CN=Public CA", {}, {}),
         RA::OstrelOrdered},
        {"the serial of a delivered certificate, another fingerprint",
         row("sha256:lookalike", "CN=Public CA", "00AB16", {}), RA::NotRevocable},
        {"the delivered certificate itself", row("sha256:genuine", "CN=Public CA", "AB16", {}),
         RA::OstrelOrdered},
        {"a renewal's issued PEM", row(ordered.fingerprint, "CN=Public CA R1", "AB17", {}),
         RA::OstrelOrdered},
        {"the serial of a renewal's issued certificate, another fingerprint",
         row("sha256:lookalike", "CN=Public CA R1", "AB17", {}), RA::NotRevocable},
    };
    // Compared as text so that a failure prints the authority's name and not a bare number.
    for (const auto& tc : cases)
        EXPECT_EQ(c::to_string(c::revocation_authority(pool(), tc.cert)), c::to_string(tc.expected))
            << tc.name;
}

// The subject is "x", so the certificate can be found through its SAN list alone. The test takes
// away or adds one condition at a time: delivery, the whole entry, and a recent sighting.
TEST_F(Lineage, HeldByVeskoNeedsDeliveryAndWholeSanEntry) {
    auto agent = add_agent("web-1");
    const std::string t = "2026-01-01T12:00:00.000000+00:00";
    auto obs = put({"sha256:held", "x", R"(["www.example.com","example.com"])",
                    "2025-01-01T00:00:00+00:00", agent, "/etc/ssl/held.pem"});
    seen_at(obs, t);
    // The file is there and was just seen, but a copy counts only after its fingerprint appears in
    // a deployment.
    EXPECT_FALSE(c::held_by_vesko(pool(), "www.example.com")) << "not delivered yet";
    // The later delivery is inserted first. The answer has to be 09:00, the earliest one, whatever
    // the order of the rows.
    deployed("sha256:held", "2026-01-01T10:00:00+00:00");
    deployed("sha256:held", "2026-01-01T09:00:00+00:00");

    // Spaces and capitals in the question are ignored.
    auto got = c::held_by_vesko(pool(), " WWW.example.com ");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->agent_name, "web-1");
    EXPECT_EQ(got->cert_file_path, "/etc/ssl/held.pem");
    EXPECT_EQ(got->delivered_at, "2026-01-01T09:00:00+00:00");
    // "ww.example.com" is only the tail of an entry.
    EXPECT_FALSE(c::held_by_vesko(pool(), "ww.example.com"));
    // A newer file observation of the agent puts this one outside the window.
    auto newer = put({"sha256:later",
                      "y.example.com",
                      {},
                      "2025-01-01T00:00:00+00:00",
                      agent,
                      "/etc/ssl/y.pem"});
    // The newest sighting at 12:16 moves the start of the 15-minute window to 12:01. The copy seen
    // at 12:00 misses it by one minute, so the edge is tested closely.
    seen_at(newer, "2026-01-01T12:16:00.000000+00:00");
    EXPECT_FALSE(c::held_by_vesko(pool(), "www.example.com"));
}

// Two listings are checked here in turn: the servings with the state of their agents and records,
// then the certificates with one entry per identity.
TEST_F(Lineage, FleetHealthSnapshotsAndInventoryListing) {
    auto a = add_agent("a"), s = add_agent("s", "suspended");
    db::servings::upsert_from_scan(pool(), "one.example.com", 443, a, "2026-01-01T00:00:00+00:00");
    db::servings::upsert_from_scan(pool(), "two.example.com", 8443, s, "2026-01-02T00:00:00+00:00");
    auto rec = hr::get_by_hostname(pool(), "two.example.com");
    hr::set_autopilot(pool(), rec->id, true);
    // The newest update comes first in the list, so this far-off date settles which serving is
    // snaps[0].
    exec("UPDATE servings SET updated_at = '2027-01-01T00:00:00+00:00' WHERE port = 8443");
    auto snaps = db::inventory::list_fleet_health_snapshots(pool());
    // The suspended agent's serving is listed as well; its status is reported and not used as a
    // filter.
    ASSERT_EQ(snaps.size(), 2u);
    EXPECT_EQ(snaps[0].hostname, "two.example.com");
    EXPECT_EQ(snaps[0].port, 8443);
    EXPECT_EQ(snaps[0].fleet_state, "fleet_autopilot");
    EXPECT_TRUE(snaps[0].autopilot_enabled);
    EXPECT_EQ(snaps[0].linked_agent_status, "suspended");
    EXPECT_TRUE(snaps[0].linked_agent_last_seen);
    EXPECT_EQ(snaps[1].agent_status, "healthy");
    EXPECT_FALSE(snaps[1].autopilot_enabled);

    // Inventory: one entry per identity, DER serial preferred, revoked when
    // any observation is.
    c::Sighting x;
    x.fingerprint = "sha256:i1";
    x.serial = "1";
    x.subject = "a.example.com";
    x.issuer = "CN=I";
    x.not_before = "2025-01-01T00:00:00+00:00";
    x.not_after = "2030-01-01T00:00:00+00:00";
    x.target_id = "t1";
    auto first = c::upsert_certificate_with_path_and_issuer_dn(pool(), x);
    // Another target for the same fingerprint gives a second observation of one identity, this
    // time with a DER serial. The listing must merge the two.
    x.target_id = "t2";
    x.serial_der_hex = "01";
    auto second = c::upsert_certificate_with_path_and_issuer_dn(pool(), x);
    // Both times are set by hand because the upserts happen nearly at once. The second
    // observation, in May, is the newer one and stands for the identity, so its id is the one
    // listed.
    exec(
        "UPDATE certificate_observations SET discovered_at = '2026-04-01T00:00:00+00:00'"
        " WHERE id = $1",
        first);
    exec(
        "UPDATE certificate_observations SET discovered_at = '2026-05-01T00:00:00+00:00',"
        " revoked = true WHERE id = $1",
        second);
    x.fingerprint = "sha256:i2";
    x.serial = "2";
    // The struct still holds "01" from the previous sighting; without the reset the new identity
    // would inherit that serial.
    x.serial_der_hex.reset();
    c::upsert_certificate_with_path_and_issuer_dn(pool(), x);
    // January puts this identity behind the first, whose newest sighting is from May, and so fixes
    // the order of the entries.
    exec(
        "UPDATE certificate_observations SET discovered_at = '2026-01-01T00:00:00+00:00'"
        " WHERE identity_key = 'sha256:i2'");
    auto inv = c::list_certificate_inventory(pool());
    ASSERT_EQ(inv.size(), 2u);
    EXPECT_EQ(inv[0].id, second);
    EXPECT_EQ(inv[0].serial, "01");
    EXPECT_TRUE(inv[0].revoked);
    // The serial was given as "2" and comes back padded to a whole byte.
    EXPECT_EQ(inv[1].serial, "02");  // identities keep the canonical form
    EXPECT_FALSE(inv[1].revoked);
}

namespace {

// The replica servings as they were first read: every serving of the
// holding agent walked for each held copy. The statement read now must
// give the same rows on any estate.
std::string walked_replica_servings_sql(const std::string& keys, const std::string& names,
                                        const std::string& from, const std::string& extra,
                                        bool proven) {
    // A live copy has a path, is not an archived one and is not retired. strpos looks for the
    // literal text, so no character of the path acts as a pattern.
    const std::string held =
        "o.cert_file_path IS NOT NULL AND strpos(o.cert_file_path, '/backups/archive/') = 0"
        " AND o.cert_file_path_retired_at IS NULL";
    // A copy is proven in one of three ways: the agent's key path came from an install or a
    // replica delivery, a deployment took this fingerprint to the agent, or the agent serves one
    // of the hosts by its record. The last way reads hs.hosts, so this text works only beside the
    // lateral join below.
    const std::string proven_copy =
        "(EXISTS (SELECT 1 FROM certificate_key_paths k WHERE k.identity_key = o.identity_key"
        " AND k.agent_id = o.agent_id AND k.source IN ('install', 'replica_delivery'))"
        " OR EXISTS (SELECT 1 FROM cert_identities ci JOIN cert_deployments d"
        " ON d.deployed_fingerprint = ci.fingerprint_sha256"
        " WHERE ci.identity_key = o.identity_key AND d.agent_id = o.agent_id)"
        " OR EXISTS (SELECT 1 FROM unnest(hs.hosts) AS ph(hostname)"
        " WHERE serves_by_record(ph.hostname, o.agent_id)))";
    // For n = '*.example.com', of 13 characters, the host must be longer than 12, end in
    // '.example.com' and have no dot before that. "app.example.com" leaves "app" and is covered;
    // "a.b.example.com" leaves "a.b" and is not; ".example.com" has just 12 characters and fails
    // the length test. The wildcard branch ignores case, while an exact name must match as
    // written.
    const std::string covered =
        "(sv.hostname = ANY(" + names + ") OR EXISTS (SELECT 1 FROM unnest(" + names +
        ") n WHERE left(n, 2) = '*.' AND length(lower(sv.hostname)) > length(n) - 1"
        " AND right(lower(sv.hostname), length(n) - 1) = lower(substr(n, 2))"
        " AND strpos(left(lower(sv.hostname), length(sv.hostname) - length(n) + 1), '.') = 0))";
    // The text starts inside a WITH list, so the caller puts "WITH " or another named query before
    // it, and extra has to end in AND because it is spliced before the other conditions. The
    // window start is formatted like the stored times, since the two are compared as text. An
    // agent with no covered host gets NULL from array_agg and is dropped. With proven unset just
    // the last condition is negated, which gives the copies that fail for lack of proof alone.
    return "agent_newest AS (SELECT agent_id AS k, to_char((max(COALESCE(last_observed_at,"
           " discovered_at))::timestamptz - make_interval(mins => 15)) AT TIME ZONE 'UTC',"
           " 'YYYY-MM-DD\"T\"HH24:MI:SS.US') || '+00:00' AS window_start"
           " FROM certificate_observations WHERE agent_id IS NOT NULL AND cert_file_path IS NOT"
           " NULL AND agent_id IN (SELECT agent_id FROM certificate_observations"
           " WHERE identity_key IN (" +
           keys +
           ")) GROUP BY agent_id)"
           " SELECT o.identity_key, o.agent_id::text AS agent_id, a.name, o.cert_file_path,"
           " COALESCE(o.last_observed_at, o.discovered_at) AS last_observed_at, hs.hosts"
           " FROM certificate_observations o" +
           from +
           " JOIN agents a ON a.id = o.agent_id AND a.status = 'active'"
           " JOIN agent_newest an ON an.k = o.agent_id"
           " CROSS JOIN LATERAL (SELECT array_agg(DISTINCT sv.hostname ORDER BY sv.hostname)"
           " AS hosts FROM servings sv JOIN hostname_records hr ON hr.hostname = sv.hostname"
           " AND hr.proof_state = 'served_observed' WHERE sv.agent_id = o.agent_id AND " +
           covered + ") hs WHERE o.identity_key IN (" + keys + ") AND " + extra + held +
           " AND COALESCE(o.last_observed_at, o.discovered_at) >= an.window_start"
           " AND hs.hosts IS NOT NULL AND " +
           (proven ? proven_copy : "NOT " + proven_copy);
}

// Both sources of rows are brought into this one form, so that they can be compared as strings.
// Each host follows a space, which the search for whole host names at the end of the last test
// makes use of.
std::string serving_line(const std::string& identity, const std::string& agent_id,
                         const std::string& name, const std::string& path, const std::string& seen,
                         const std::vector<std::string>& hosts) {
    std::string line = identity + " " + agent_id + " " + name + " " + path + " " + seen + " |";
    for (const auto& h : hosts) line += " " + h;
    return line;
}

// Rows of the store's call carry no identity, so the caller passes the key it asked with; the
// overload below reads it from the result.
std::vector<std::string> serving_lines(const std::string& identity,
                                       const std::vector<c::ReplicaServing>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(serving_line(identity, r.agent_id, r.agent_name, r.cert_file_path,
                                   r.last_observed_at, r.serving_hostnames));
    std::sort(out.begin(), out.end());
    return out;
}

// Reads the columns by the names the walked query gives them. hosts is never NULL here, because
// the query drops such rows.
std::vector<std::string> serving_lines(const pqxx::result& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows)
        out.push_back(serving_line(row["identity_key"].as<std::string>(),
                                   row["agent_id"].as<std::string>(), row["name"].as<std::string>(),
                                   row["cert_file_path"].as<std::string>(),
                                   row["last_observed_at"].as<std::string>(),
                                   db::store_support::parse_text_array(row["hosts"])));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// The walked query states the rules plainly and serves as the expected answer. The estate is built
// by remainders of the indexes, so it is the same on every run while its conditions overlap in
// many ways.
TEST_F(Lineage, ReplicaServingsReadAsTheWalkOverEveryServing) {
    // Agents that hold copies of a few identities and serve hosts under
    // them and beside them; copies proven in each way and not at all, out of
    // their agent's live window, archived and retired; records proven and not.
    std::vector<std::string> agents;
    for (int i = 0; i < 5; ++i) agents.push_back(add_agent("agent" + std::to_string(i)));
    agents.push_back(add_agent("resting", "suspended"));
    // The list aims at the edges of wildcard matching: one and two labels below a name, the bare
    // domain, capitals, and ".example.com" with an empty first label.
    const std::vector<std::string> hosts = {
        "app.example.com",    "www.example.com",         "a.b.example.com", "api.example.com",
        "v1.api.example.com", "Mixed.Example.com",       "example.com",     "shop.example.org",
        "x.shop.example.org", "deep.x.shop.example.org", "other.test",      ".example.com"};
    for (std::size_t h = 0; h < hosts.size(); ++h) {
        add_hostname_record(hosts[h]);
        // Leaves the records at index 4 and 9 unproven, which are v1.api.example.com and
        // deep.x.shop.example.org.
        if (h % 5 != 4)
            exec("UPDATE hostname_records SET proof_state = 'served_observed' WHERE hostname = $1",
                 hosts[h]);
        // Each host is served by four of the six agents, and which four shifts from host to host.
        for (std::size_t a = 0; a < agents.size(); ++a)
            if ((a + h) % 3 != 0) add_serving(hosts[h], 443, agents[a]);
    }
    struct Identity {
        std::string key, subject;
        std::optional<std::string> sans;
        std::vector<std::string> names;
    };
    // "sha256:upper" asks with capitals in the wildcard and the exact name, and "sha256:none" has
    // a name that nobody serves, so its answer must be empty in both queries.
    const std::vector<Identity> identities = {
        {"sha256:wild", "*.example.com", {}, v({"*.example.com"})},
        {"sha256:upper", "*.EXAMPLE.com", {}, v({"*.EXAMPLE.com", "API.example.com"})},
        {"sha256:api", "api.example.com", R"(["api.example.com","*.api.example.com"])",
         v({"api.example.com", "*.api.example.com"})},
        {"sha256:shop", "shop.example.org",
         R"(["shop.example.org","*.shop.example.org","other.test"])",
         v({"shop.example.org", "*.shop.example.org", "other.test"})},
        {"sha256:none", "nothing.example.net", {}, v({"nothing.example.net"})},
    };
    const std::string t = "2026-01-01T12:00:00.000000+00:00";
    for (std::size_t k = 0; k < identities.size(); ++k)
        for (std::size_t a = 0; a < agents.size(); ++a) {
            // Some agents hold no copy of an identity: for k = 0 the agents 0 and 4 are skipped.
            // The conditions below use other divisors, so their effects do not always fall
            // together.
            if ((a * 7 + k) % 4 == 0) continue;
            // An archived path for the pairs whose indexes add up to 4, among them agent 3 with
            // "sha256:upper". Elsewhere substr(7) drops the "sha256:" prefix to build the file
            // name.
            const std::string path = (a + k) % 9 == 4
                                         ? "/var/backups/archive/c.pem"
                                         : "/etc/ssl/" + identities[k].key.substr(7) + ".pem";
            auto id = put({identities[k].key, identities[k].subject, identities[k].sans,
                           "2025-01-01T00:00:00+00:00", agents[a], path});
            // 11:40 lies outside a window that starts at 11:45, as the sightings added after this
            // loop make sure.
            seen_at(id, (a + 2 * k) % 5 == 1 ? "2026-01-01T11:40:00.000000+00:00" : t);
            // A retired copy keeps its path here, so the stamp alone must rule it out.
            if ((a + k) % 7 == 2)
                exec(
                    "UPDATE certificate_observations SET cert_file_path_retired_at = $2 WHERE id = "
                    "$1",
                    id, t);
            // Gives three kinds of copies: a key path from an install, which is proof, one from
            // "preflight", which is not, and no key path at all.
            if ((a + k) % 3 != 0)
                exec(
                    "INSERT INTO certificate_key_paths (identity_key, agent_id, key_path,"
                    " cert_file_path, source) VALUES ($1, $2::uuid, '/k', $3, $4)",
                    identities[k].key, agents[a], path, (a + k) % 2 ? "install" : "preflight");
        }
    // Each agent's newest sighting, so that the older ones fall out of its window.
    for (const auto& a : agents) {
        // Every agent gets an identity of its own with a name outside the hosts served. It sets
        // the agent's newest sighting and adds no row to the answers.
        auto id = put({"sha256:keep-" + a,
                       "keep.example.net",
                       {},
                       "2025-01-01T00:00:00+00:00",
                       a,
                       "/etc/ssl/keep.pem"});
        seen_at(id, t);
    }
    deployed("sha256:shop", t);
    // deployed names no agent, and without one the deployment proves nothing about a copy. The
    // update needs no condition because that is the only deployment in this test.
    exec("UPDATE cert_deployments SET agent_id = $1::uuid", agents[2]);

    // Parallel arrays with one pair for each name: unnest walks them together, so an identity with
    // three names fills three entries in both.
    std::vector<std::string> keys, names;
    std::vector<c::IdentityNames> asks;
    for (const auto& id : identities) {
        asks.push_back({id.key, id.names});
        for (const auto& n : id.names) {
            keys.push_back(id.key);
            names.push_back(n);
        }
    }
    namespace ss = db::store_support;
    // The pairs are grouped back into one array of names per identity. extra is empty because the
    // batch leaves no agent out.
    const auto walked_batch = serving_lines(
        exec("WITH asked AS (SELECT q.identity_key, array_agg(q.name) AS names FROM (SELECT"
             " DISTINCT * FROM unnest($1::text[], $2::text[]) AS u(identity_key, name)) q"
             " GROUP BY q.identity_key), " +
                 walked_replica_servings_sql("SELECT identity_key FROM asked", "q.names",
                                             " JOIN asked q ON q.identity_key = o.identity_key", "",
                                             true),
             ss::text_array(keys), ss::text_array(names)));
    std::vector<std::string> batch;
    for (const auto& [key, rows] : c::replica_servings_by_identity(pool(), asks))
        for (auto& line : serving_lines(key, rows)) batch.push_back(line);
    // The lines come grouped by identity, whereas the walked ones were sorted as a whole; sorting
    // again makes the order comparable.
    std::sort(batch.begin(), batch.end());
    EXPECT_EQ(batch, walked_batch);
    // The estate has rows of each kind to compare: by exact and wildcard
    // names, and copies left out as unproven.
    std::size_t wildcard_hits = 0, exact_hits = 0, unproven = 0;
    // Each of the six agents takes its turn as the one asking, for each of the five identities, so
    // the row left out differs from ask to ask.
    for (std::size_t a = 0; a < agents.size(); ++a)
        for (const auto& id : identities) {
            const auto walked = serving_lines(
                exec("WITH " + walked_replica_servings_sql("$1", "$3::text[]", "",
                                                           "o.agent_id <> $2::uuid AND ", true),
                     id.key, agents[a], ss::text_array(id.names)));
            EXPECT_EQ(
                serving_lines(id.key, c::replica_servings(pool(), id.key, agents[a], id.names)),
                walked)
                << id.key << " without agent" << a;
            // The same estate and the same question with the proof negated, so a copy that one
            // call wrongly moved to the other would break both comparisons.
            const auto walked_unproven = serving_lines(
                exec("WITH " + walked_replica_servings_sql("$1", "$3::text[]", "",
                                                           "o.agent_id <> $2::uuid AND ", false),
                     id.key, agents[a], ss::text_array(id.names)));
            EXPECT_EQ(serving_lines(id.key,
                                    c::unproven_copy_servings(pool(), id.key, agents[a], id.names)),
                      walked_unproven)
                << id.key << " without agent" << a;
            unproven += walked_unproven.size();
        }
    // Only a wildcard covers www.example.com, only an exact name other.test.
    for (const auto& line : walked_batch) {
        // Adds 1 for a line that contains the host and 0 otherwise. The leading space keeps a
        // longer name that merely ends in this one from counting.
        wildcard_hits += line.find(" www.example.com") != std::string::npos;
        exact_hits += line.find(" other.test") != std::string::npos;
    }
    // Two empty lists would compare equal, so these counts make sure that the comparisons above
    // had rows to work on.
    EXPECT_GT(wildcard_hits, 0u);
    EXPECT_GT(exact_hits, 0u);
    EXPECT_GT(unproven, 0u);
}
