// A report's certificates and endpoint names are written a few statements
// for all of them. Each case runs twice on equal databases, once that way
// and once item by item, and the rows must come out the same; a statement
// counter shows which way a report actually went.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "db/certificates/certificates.hpp"
#include "db/fleet/declared_targets.hpp"
#include "db/inventory/inventory.hpp"
#include "support/database.hpp"
#include "support/typed_ids.hpp"

namespace c = db::certificates;
namespace inv = db::inventory;

namespace {

// A well-formed UUID with a row in agents on each side, in contrast to the "host-7" used by one
// case below.
constexpr const char* kAgent = "6d1f3a52-8c4e-4b7a-9f21-0a5b6c7d8e9f";

// One database with the agent and a count of the statements that write
// cert_identities and servings.
struct Side {
    // Declared before the pool, which is initialised from it and, by reverse order of destruction,
    // goes away first.
    testsupport::TestDatabase tdb;
    db::PoolPtr pool = tdb.pool();

    Side() {
        sql("INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn)"
            " VALUES ('" + std::string(kAgent) + "', 'web1', canonical_now(), canonical_now(),"
            " 'active', 'web1')");
        sql("CREATE TABLE written (tbl text NOT NULL)");
        // The trigger runs per statement, so an insert of three rows adds one line to written and
        // three single inserts add three. Upserts count as inserts, plain updates do not. The line
        // is written in the same transaction as the insert, so a statement that is rolled back
        // takes its count with it.
        sql("CREATE FUNCTION count_write() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
            " INSERT INTO written VALUES (TG_TABLE_NAME); RETURN NULL; END $$");
        for (const char* t : {"cert_identities", "servings"})
            sql(std::string("CREATE TRIGGER count_write AFTER INSERT ON ") + t +
                " FOR EACH STATEMENT EXECUTE FUNCTION count_write()");
    }
    // The text carries no parameters, so one call may hold several statements separated by
    // semicolons, as the setup strings below do.
    pqxx::result sql(const std::string& text) {
        return pool->autocommit([&](pqxx::nontransaction& tx) { return tx.exec(text); });
    }
    // Turns a result into text that can be compared whole: a row of 'x' and NULL becomes "x|-|"
    // and a line break. Row order matters, so the queries sort by columns that do not differ
    // between the two databases.
    std::string rows(const std::string& query) {
        std::string out;
        for (const auto& row : sql(query)) {
            for (const auto& f : row) out += (f.is_null() ? "-" : f.c_str()) + std::string("|");
            out += "\n";
        }
        return out;
    }
    // Counts the statements since written was last emptied.
    int writes(const std::string& table) {
        return sql("SELECT count(*) FROM written WHERE tbl = '" + table + "'")[0][0].as<int>();
    }
    // Every certificate row but its random ids and clock times.
    std::string certificates() {
        // In the second query an id starting with "fixed-" comes from a case's own SQL and is
        // kept, so a row that was replaced instead of updated shows up as "new". Clock times are
        // reduced to whether they are set, since the two sides run at different moments.
        return rows(
                   "SELECT identity_key, fingerprint, fingerprint_sha256, serial, subject, issuer,"
                   " not_before, not_after, sans, key_type, issuer_dn FROM cert_identities"
                   " ORDER BY identity_key") +
               rows("SELECT CASE WHEN id LIKE 'fixed-%' THEN id ELSE 'new' END, identity_key,"
                    " target_id, vesko_id, source, cert_file_path,"
                    " cert_file_path_retired_at IS NOT NULL, authority_key_identifier_hex,"
                    " serial_der_hex, ari_cert_id, certificate_identity,"
                    " certificate_identity_source, agent_id, last_observed_at IS NOT NULL, cert_files"
                    " FROM certificate_observations ORDER BY identity_key, target_id, vesko_id");
    }
    // Where each returned observation id points.
    std::string held_by(const std::vector<std::optional<std::string>>& ids) {
        // Observation ids are random and differ between the databases, so each is replaced by the
        // identity and vesko_id of its row. The output follows the order of the input, so an id
        // returned in the wrong slot shows as a difference, and a sighting without an id gives
        // "none".
        std::string out;
        for (const auto& id : ids)
            out += id ? rows("SELECT identity_key, vesko_id FROM certificate_observations"
                             " WHERE id = '" + *id + "'")
                      : std::string("none\n");
        return out;
    }
    // Covers the tables that recording a name can touch. The last-seen time is compared as it is,
    // because both sides are handed the same value.
    std::string endpoints() {
        return rows("SELECT hostname, fleet_state, public_endpoints, first_seen_via,"
                    " inventory_asset_id FROM hostname_records ORDER BY hostname") +
               rows("SELECT hostname, port, agent_id, agent_status, last_vesko_seen_at"
                    " FROM servings ORDER BY hostname, port") +
               rows("SELECT asset_id, issuance_path, endpoint_type, owner_ready, vesko_ready"
                    " FROM adoption_checklist ORDER BY asset_id") +
               rows("SELECT id, state FROM inventory_assets ORDER BY id");
    }
};

// Subject, SAN and DER serial are derived from serial: "01" gives s01.batch.test and "001". The
// issuer is the same for all, so two sightings with equal serials agree on serial and issuer even
// when their fingerprints differ.
c::Sighting sighting(const std::string& serial, const std::string& fingerprint,
                     const std::string& path, const std::string& vesko = kAgent) {
    c::Sighting s;
    s.serial = serial;
    s.fingerprint = fingerprint;
    s.subject = "s" + serial + ".batch.test";
    s.issuer = "Batch CA";
    s.issuer_dn = "CN=Batch CA";
    s.not_before = "2026-01-01T00:00:00Z";
    s.not_after = "2027-01-01T00:00:00Z";
    s.sans = "[\"s" + serial + ".batch.test\"]";
    s.key_type = "ECDSA";
    s.serial_der_hex = "0" + serial;
    s.source = "agent_discovery";
    s.cert_file_path = path;
    s.vesko_id = vesko;
    return s;
}

// The file a sighting was read from, as its file list.
std::vector<c::CertFile> files_of(const c::Sighting& s) {
    return {{s.cert_file_path.value_or(""), "leaf", 1}};
}

// One by one, as the intake wrote a report before: the sightings, then
// their file lists.
std::vector<std::optional<std::string>> one_by_one(db::Pool& pool,
                                                   const std::vector<c::Sighting>& all) {
    std::vector<std::optional<std::string>> ids;
    db::batched(pool, [&](db::Exec ex) {
        // One slot for each sighting, at the same index. A slot stays empty if its upsert fails,
        // and best_effort lets the loop go on with the next.
        ids.assign(all.size(), std::nullopt);
        for (std::size_t i = 0; i < all.size(); ++i)
            db::best_effort(ex, [&] { ids[i] = c::upsert_certificate_with_path_and_issuer_dn(ex, all[i]); });
        std::vector<std::pair<std::string, std::vector<c::CertFile>>> lists;
        // Without an id there is no observation to attach a file list to.
        for (std::size_t i = 0; i < all.size(); ++i)
            if (ids[i]) lists.push_back({*ids[i], files_of(all[i])});
        db::best_effort(ex, [&] { c::set_observations_files(ex, lists); });
    });
    return ids;
}

// Together, the file lists the set-wise write did not take written after.
std::vector<std::optional<std::string>> together(db::Pool& pool,
                                                 const std::vector<c::Sighting>& all) {
    std::vector<std::optional<std::string>> ids;
    db::batched(pool, [&](db::Exec ex) {
        // Runs parallel to the sightings: files[i] belongs to all[i].
        std::vector<std::vector<c::CertFile>> files;
        for (const auto& s : all) files.push_back(files_of(s));
        // Filled by record_sightings: written[i] says that the file list of sighting i is already
        // stored.
        std::vector<bool> written;
        ids = c::record_sightings(ex, all, files, &written);
        std::vector<std::pair<std::string, std::vector<c::CertFile>>> lists;
        // A sighting can have an id while its list is still unwritten. Without this second pass
        // its cert_files would differ from the other side's.
        for (std::size_t i = 0; i < all.size(); ++i)
            if (ids[i] && !written[i]) lists.push_back({*ids[i], files[i]});
        db::best_effort(ex, [&] { c::set_observations_files(ex, lists); });
    });
    return ids;
}

TEST(SightingBatch, AReportLeavesTheRowsOfOneByOneSightings) {
    KORVANE_REQUIRE_DB();
    const auto a = sighting("01", "sha256:aa", "/etc/app/a.pem");
    const auto b = sighting("02", "sha256:bb", "/etc/app/b.pem");
    const auto n = sighting("03", "sha256:cc", "/etc/app/c.pem");
    // The same certificate and agent under a new path, so the known observation has to take the
    // new path.
    auto moved = a;
    moved.cert_file_path = "/etc/app/renamed.pem";
    auto reissued = a;  // same serial and issuer, another certificate
    reissued.fingerprint = "sha256:a2";
    // Differs from a in its path alone. Used together with a in one report, it gives one
    // certificate two files.
    auto copy = a;
    copy.cert_file_path = "/etc/app/copy.pem";
    // The fingerprint has the prefix "fs:" in place of "sha256:", so it is no real digest.
    auto pseudo = sighting("04", "fs:04", "/etc/app/d.pem");
    // (name, SQL and sightings before, the report, identity insert statements
    // of the report: one for those written together, one each for the rest)
    const struct {
        const char* name;
        std::string before_sql;
        std::vector<c::Sighting> before, report;
        // For {a, copy, b, n} the sightings a and copy are in conflict and take one statement
        // each, while b and n share one: 2 + 1 = 3. Where the whole report goes one by one, as
        // with the foreign serial 99, three sightings also give 3.
        int statements;
    } cases[] = {
        {"new", "", {}, {a, b, n}, 1},
        {"seen again, one renamed", "", {a, b}, {moved, b, n}, 1},
        {"same serial, other fingerprint: the old observation moves over", "", {a}, {reissued, b}, 1},
        {"pseudo fingerprint", "", {pseudo}, {pseudo, b, n}, 1},
        {"one certificate in two files", "", {}, {a, copy, b, n}, 3},
        {"same serial twice in one report", "", {a}, {a, reissued, b}, 3},
        {"agent id that is no UUID", "", {sighting("05", "sha256:ee", "/x", "host-7")},
         {sighting("05", "sha256:ee", "/y", "host-7"), sighting("06", "sha256:ff", "/z", "host-7")},
         1},
        // The stored identity carries another serial: its upsert would change
        // what other look-ups match, so the whole report goes one by one.
        {"identity known under another serial",
         "INSERT INTO cert_identities (identity_key, fingerprint, serial, subject, issuer,"
         " not_before, not_after) VALUES ('sha256:bb', 'sha256:bb', '99', 'x', 'Batch CA',"
         " '2026-01-01T00:00:00+00:00', '2027-01-01T00:00:00+00:00')",
         {}, {a, b, n}, 3},
        // One observation both may refer to (by pseudo identity and by key):
        // those two one by one, the third with the rest.
        {"an observation two sightings may refer to",
         "INSERT INTO cert_identities (identity_key, fingerprint, serial, subject, issuer,"
         " not_before, not_after) VALUES ('sha256:bb', 'sha256:bb', '02', 'x', 'Batch CA',"
         " '2026-01-01T00:00:00+00:00', '2027-01-01T00:00:00+00:00');"
         " INSERT INTO certificate_observations (id, identity_key, source, discovered_at,"
         " vesko_id, certificate_identity, certificate_identity_source) VALUES ('fixed-1',"
         " 'sha256:bb', 'agent_discovery', canonical_now(), '" + std::string(kAgent) +
             "', 'fs:07', 'fs')",
         {}, {sighting("07", "fs:07", "/etc/app/p.pem"), b, n, a}, 3},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // New databases for each case, so no rows or counts carry over.
        Side set_wise, single;
        std::vector<std::vector<std::optional<std::string>>> ids;
        for (auto* side : {&set_wise, &single}) {
            if (!k.before_sql.empty()) side->sql(k.before_sql);
            // The earlier state is built one by one on both sides, so the way the report itself is
            // written is the only difference between them.
            one_by_one(*side->pool, k.before);
            // The setup fires the counting triggers too, and its statements must not be added to
            // those of the report.
            side->sql("DELETE FROM written");
        }
        const auto got = together(*set_wise.pool, k.report);
        const auto want = one_by_one(*single.pool, k.report);
        EXPECT_EQ(set_wise.certificates(), single.certificates());
        EXPECT_EQ(set_wise.held_by(got), single.held_by(want));
        // Equal rows alone would not reveal a report that fell back to single writes. For {a, b,
        // n} that would leave the same rows but count 3 instead of 1.
        EXPECT_EQ(set_wise.writes("cert_identities"), k.statements);
    }
}

TEST(SightingBatch, AFailingSightingCostsOnlyItself) {
    KORVANE_REQUIRE_DB();
    Side set_wise, single;
    const std::vector<c::Sighting> report{sighting("01", "sha256:aa", "/a"),
                                          sighting("BAD", "sha256:bad", "/b"),
                                          sighting("03", "sha256:cc", "/c")};
    for (auto* side : {&set_wise, &single}) {
        // Gives serial 01 a stored observation, so the report has to update a known certificate
        // next to the refused one.
        one_by_one(*side->pool, {sighting("01", "sha256:aa", "/old")});
        // An exception raised in a trigger aborts the whole statement, so one that held all three
        // rows would lose the two good ones as well. The function returns NEW because a row
        // trigger that runs before the write would otherwise drop the row.
        side->sql("CREATE FUNCTION refuse_bad() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
                  " IF canonical_serial(NEW.serial) = '0BAD' THEN RAISE EXCEPTION 'refused';"
                  " END IF; RETURN NEW; END $$");
        side->sql("CREATE TRIGGER refuse_bad BEFORE INSERT OR UPDATE ON cert_identities"
                  " FOR EACH ROW EXECUTE FUNCTION refuse_bad()");
    }
    const auto got = together(*set_wise.pool, report);
    const auto want = one_by_one(*single.pool, report);
    EXPECT_EQ(set_wise.certificates(), single.certificates());
    EXPECT_EQ(set_wise.held_by(got), single.held_by(want));
    // The refused sighting keeps its place as an empty slot and its neighbours keep theirs, so
    // callers can still match ids to sightings by index.
    EXPECT_FALSE(got[1]);
    EXPECT_TRUE(got[0] && got[2]);
}

TEST(SightingBatch, AReportsNamesLeaveTheRowsOfOneByOneNames) {
    KORVANE_REQUIRE_DB();
    // The asset behind a known record gets its adoption gates; a record that
    // lists only 8443 gets 443 appended; a serving seen before turns healthy.
    const std::string before =
        "INSERT INTO inventory_assets (id, asset_key, hostname) VALUES"
        " ('asset-1', 'adopt.batch.test:443', 'adopt.batch.test');"
        " INSERT INTO adoption_checklist (id, asset_id) VALUES ('check-1', 'asset-1');"
        " INSERT INTO hostname_records (id, hostname, inventory_asset_id) VALUES"
        " ('rec-1', 'adopt.batch.test', 'asset-1');"
        " INSERT INTO hostname_records (id, hostname, public_endpoints) VALUES"
        " ('rec-2', 'alt.batch.test', '{8443}');"
        " INSERT INTO hostname_records (id, hostname) VALUES ('rec-3', 'seen.batch.test');"
        " INSERT INTO servings (id, hostname, port, agent_id, agent_status, last_vesko_seen_at)"
        " VALUES ('srv-1', 'seen.batch.test', 443, '" + std::string(kAgent) +
        "', 'stale', '2026-01-01T00:00:00+00:00');"
        " INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) VALUES"
        " ('11111111-2222-4333-8444-555555555555', 'web2', canonical_now(), canonical_now(),"
        " 'active', 'web2');"
        " INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) VALUES"
        " ('22222222-3333-4444-8555-666666666666', 'web3', canonical_now(), canonical_now(),"
        " 'suspended', 'web3');"
        " INSERT INTO agent_declared_targets (agent_id, hostname, port) VALUES"
        " ('11111111-2222-4333-8444-555555555555', 'other.batch.test', 8443),"
        " ('22222222-3333-4444-8555-666666666666', 'Paused.batch.test', 8443)";
    // (names of the report, servings insert statements, names served after)
    const struct {
        std::vector<std::string> names;
        // For a, B, b, a the first meetings of the two names share one statement, and the repeats
        // of b and a take one each: 1 + 2 = 3.
        int statements;
        // Hostnames with a serving of kAgent, sorted and joined by commas. seen.batch.test is in
        // every list because its serving is part of the setup.
        const char* served;
    } cases[] = {
        {{"a.batch.test", "adopt.batch.test", "alt.batch.test", "seen.batch.test"}, 1,
         "a.batch.test,adopt.batch.test,alt.batch.test,seen.batch.test"},
        // A name met again (in any letter case) repeats its writes after the rest.
        {{"a.batch.test", "B.batch.test", "b.batch.test", "a.batch.test"}, 3,
         "a.batch.test,b.batch.test,seen.batch.test"},
        // Another agent declares it on another port only: not minted here; a
        // suspended agent's declaration counts for nothing.
        {{"other.batch.test", "c.batch.test", "paused.batch.test"}, 1,
         "c.batch.test,paused.batch.test,seen.batch.test"},
    };
    // Later than the time stored for seen.batch.test, so a refreshed serving can be told from an
    // untouched one.
    const std::string seen_at = "2026-06-01T00:00:00+00:00";
    for (const auto& k : cases) {
        SCOPED_TRACE(k.names.front() + " ... " + k.names.back());
        Side set_wise, single;
        for (auto* side : {&set_wise, &single}) {
            side->sql(before);
            // The setup inserts a serving itself, which would raise the count by one.
            side->sql("DELETE FROM written");
        }
        db::batched(*set_wise.pool, [&](db::Exec ex) {
            // The gate is loaded for all the names at once and holds what other agents declare,
            // which decides whether a serving may be created on port 443.
            const auto gate = db::declared_targets::Gate::load(ex, kAgent, k.names);
            inv::ensure_hostnames_and_servings_from_disk_sans(
                ex, k.names, testsupport::typed_agent(kAgent), seen_at, 443, gate);
        });
        db::batched(*single.pool, [&](db::Exec ex) {
            // Loaded once before the loop, just as on the other side, so both ways decide from the
            // same declarations.
            const auto gate = db::declared_targets::Gate::load(ex, kAgent, k.names);
            for (const auto& name : k.names)
                db::best_effort(ex, [&] {
                    // Each name has its own best_effort, so a failure would cost that name alone.
                    inv::ensure_hostname_and_serving_from_disk_san(
                        ex, name, testsupport::typed_agent(kAgent), seen_at, 443, gate);
                });
        });
        EXPECT_EQ(set_wise.endpoints(), single.endpoints());
        EXPECT_EQ(set_wise.writes("servings"), k.statements);
        // The aggregate returns a single row with one field, which rows() ends with "|" and a line
        // break; hence the suffix on the expected text. The filter leaves out servings of the
        // other two agents.
        EXPECT_EQ(set_wise.rows("SELECT string_agg(hostname, ',' ORDER BY hostname) FROM servings"
                                " WHERE agent_id = '" + std::string(kAgent) + "'"),
                  std::string(k.served) + "|\n");
    }
}

}  // namespace
