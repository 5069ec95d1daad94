// Rules of the baseline schema shared by every table.
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "db/settings/health.hpp"
#include "db/base/store_support.hpp"
#include "support/database.hpp"

namespace {

// The accepted form is the empty text or date, T and time with seconds, an optional fraction of at
// least one digit, then +00:00. One offset only matters because such columns are read with max()
// on text: 14:00:00+02:00 is the same instant as 12:00:00+00:00 but sorts after it. Each value
// goes in by a real INSERT, so the column's own type does the judging.
TEST(Schema, TimeColumnsAcceptOnlyCanonicalText) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto& pool = *tdb.pool();
    struct Case {
        const char* value;
        bool accepted;
    };
    // Many refused rows differ from an accepted one by a small change, such as a missing colon or
    // a blank at the end. The newline rows matter because some regex engines let $ match before a
    // final newline, and the foreign digits because a digit class may follow Unicode rather than
    // 0-9.
    const Case cases[] = {
        {"2024-05-01T12:00:00.123456+00:00", true},
        {"2024-05-01T12:00:00+00:00", true},
        {"2024-05-01T12:00:00.5+00:00", true},
        {"", true},
        {"2024-05-01T12:00:00Z", false},
        {"2024-05-01T12:00:00.123456Z", false},
        {"2024-05-01T14:00:00+02:00", false},
        {"2024-05-01 12:00:00+00:00", false},
        {"2024-05-01T12:00:00.+00:00", false},
        {"2024-05-01T12:00:00.0+00:00", true},
        {"2024-05-01T12:00:00.123456789012345+00:00", true},
        {"9999-99-99T99:99:99+00:00", true},  // the form, not the calendar
        {"2024-05-01T12:00+00:00", false},
        {"24-05-01T12:00:00+00:00", false},
        {"2024-5-01T12:00:00+00:00", false},
        {"2024-05-01T12:00:001+00:00", false},
        {"2024-05-01T12:00:00:00+00:00", false},
        {"2024-05-01T12:00:00.5.5+00:00", false},
        {"2024-05-01T12:00:00.5+1+00:00", false},
        {"2024-05-01T12:00:00.5+00:00+00:00", false},
        {"2024-05-01T12:00:00", false},
        {"2024-05-01T12:00:00-00:00", false},
        {"2024-05-01T12:00:00+00:01", false},
        {"2024-05-01T12:00:00+0000", false},
        {"2024-05-01t12:00:00+00:00", false},
        {" 2024-05-01T12:00:00+00:00", false},
        {"2024-05-01T12:00:00+00:00 ", false},
        {"2024-05-01T12:00:00+00:00\n", false},
        {"2024-05-01T12:00:00\n+00:00", false},
        {"\u0662\u0660\u0662\u0664-05-01T12:00:00+00:00", false},  // Arabic-Indic digits
        {"2024-05-01T12:00:00.\u0665+00:00", false},
        {"\uff12\uff10\uff12\uff14-05-01T12:00:00+00:00", false},  // full-width digits
        {"2024-05-01T12:00:0\uff10+00:00", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Each case has its own key, k0, k1 and so on, so no insert meets a row left by an
        // accepted case before it.
        const auto key = "k" + std::to_string(n++);
        bool ok = true;
        // Only check_violation counts as a refusal. Another database error leaves the test as an
        // exception, so a misspelt column cannot pass for a refused time.
        try {
            pool.autocommit([&](pqxx::nontransaction& tx) {
                tx.exec_params(
                    "INSERT INTO ostrel_settings (key, value, updated_at) VALUES "
                    "($1, 'v', $2)",
                    key, std::string(c.value));
            });
        } catch (const pqxx::check_violation&) {
            ok = false;
        }
        EXPECT_EQ(ok, c.accepted);
    }
    // NULL passes the domain; this column is NOT NULL for its own reason.
    auto null_ok = pool.autocommit([](pqxx::nontransaction& tx) {
        return tx.exec1("SELECT CAST(NULL AS ts_text) IS NULL")[0].as<bool>();
    });
    EXPECT_TRUE(null_ok);
}

// The domain's check is written for speed; this shows it accepts exactly what
// the plain pattern accepts, over single and double edits of canonical times.
TEST(Schema, TimeDomainMatchesThePlainPattern) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto& pool = *tdb.pool();
    using Chars = std::vector<std::string>;  // one UTF-8 character each
    // Digits, the separators of the form, likely wrong characters, and three non-ASCII ones: an
    // Arabic-Indic digit, a full-width digit and a no-break space. Each is a whole string, so an
    // edit cannot cut a multi-byte character and produce invalid UTF-8.
    const Chars alphabet = {"0", "7", "9", "-", "T", ":", ".", "+", "Z", " ", "\n", "a",
                            "\u0663", "\uff13", "\u00a0"};
    const std::vector<std::string> bases = {"2024-05-01T12:00:00+00:00", "2024-05-01T12:00:00.5+00:00",
                                            "2024-05-01T12:00:00.123456+00:00"};
    std::set<std::string> candidates = {""};
    const auto join = [](const Chars& cs) {
        std::string s;
        for (const auto& c : cs) s += c;
        return s;
    };
    // Every replacement, insertion and deletion at every position.
    const auto edits = [&](const Chars& cs) {
        std::vector<Chars> out;
        // Runs one past the last character so that insertion at the end is covered; replacement
        // and deletion need a character at i. With 15 characters in the alphabet, a text of n
        // characters gives 15(n + 1) + 15n + n edits, so 790 for the 25-character base.
        for (std::size_t i = 0; i <= cs.size(); ++i) {
            for (const auto& a : alphabet) {
                Chars ins = cs;
                ins.insert(ins.begin() + static_cast<std::ptrdiff_t>(i), a);
                out.push_back(std::move(ins));
                if (i < cs.size()) {
                    Chars rep = cs;
                    rep[i] = a;
                    out.push_back(std::move(rep));
                }
            }
            if (i < cs.size()) {
                Chars del = cs;
                del.erase(del.begin() + static_cast<std::ptrdiff_t>(i));
                out.push_back(std::move(del));
            }
        }
        return out;
    };
    for (const auto& b : bases) {
        Chars cs;
        for (char c : b) cs.emplace_back(1, c);
        candidates.insert(b);
        // Double edits from every 23rd single edit: about 96,000 texts in all.
        std::size_t k = 0;
        for (const auto& once : edits(cs)) {
            candidates.insert(join(once));
            // k counts all single edits, picked or not, so 0, 23, 46 and so on are extended. Each
            // position inside the text yields 31 edits (15 insertions, 15 replacements, 1
            // deletion), and 23 has no factor in common with 31, so the picks move through the
            // characters and kinds of edit instead of hitting the same one each time.
            if (k++ % 23 != 0) continue;
            for (const auto& twice : edits(once)) candidates.insert(join(twice));
        }
    }
    const std::vector<std::string> texts(candidates.begin(), candidates.end());
    const auto result = pool.autocommit([&](pqxx::nontransaction& tx) {
        // Turns a refused cast into false; without the handler the first refusal would abort the
        // whole query. Other errors still come through. The function lives in the session's
        // temporary schema, so it must be created and used on one connection, and called with the
        // pg_temp prefix.
        tx.exec(R"(CREATE FUNCTION pg_temp.accepts(t text) RETURNS boolean LANGUAGE plpgsql AS $$
                   BEGIN PERFORM CAST(t AS ts_text); RETURN true;
                   EXCEPTION WHEN check_violation THEN RETURN false; END $$)");
        // Column 0 counts the accepted texts; column 1 lists up to 20 texts on which the two
        // answers differ, quoted so that blanks and newlines show. IS DISTINCT FROM also reports a
        // NULL answer, which <> would drop. array_agg over no rows gives NULL, hence the coalesce
        // to an empty text when all agree.
        return tx.exec_params(
            "SELECT count(*) FILTER (WHERE ok),"
            " coalesce(array_to_string((array_agg(quote_literal(t) ORDER BY t)"
            " FILTER (WHERE ok IS DISTINCT FROM want))[1:20], ', '), '')"
            " FROM (SELECT t, pg_temp.accepts(t) AS ok, t = '' OR t ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}"
            "T[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?[+]00:00$' AS want FROM unnest($1::text[]) t) c",
            db::store_support::text_array(texts));
    });
    EXPECT_EQ(result[0][1].as<std::string>(), "") << "accepted differently from the pattern";
    // The generated set must hold both kinds in number to show anything.
    EXPECT_GT(result[0][0].as<std::size_t>(), 100u);
    EXPECT_GT(texts.size() - result[0][0].as<std::size_t>(), 1000u);
}

// The CHECKs on the tables every report writes, each probed at its edges:
// accepted values (NULL where the column is optional) and one refusal per rule.
TEST(Schema, ReportTablesKeepTheirRules) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto& pool = *tdb.pool();
    pool.autocommit([](pqxx::nontransaction& tx) {
        // An UPDATE on an empty table checks no row and would pass, so each probed table gets a
        // row first. The times are empty texts, which the time domain accepts. h2 has no serving,
        // so the hostname probes can rename it without touching the name s1 uses.
        tx.exec(R"(
            INSERT INTO agents (id, name, enrolled_at, last_seen, cert_cn)
                VALUES ('0d6f7e0a-1c2b-4d3e-8f90-a1b2c3d4e5f6', 'a1', '', '', 'a1');
            INSERT INTO hostname_records (id, hostname) VALUES ('h1', 'web1.test'), ('h2', 'web2.test');
            INSERT INTO servings (id, hostname, agent_id)
                VALUES ('s1', 'web1.test', '0d6f7e0a-1c2b-4d3e-8f90-a1b2c3d4e5f6');
            INSERT INTO inventory_assets (id, asset_key, hostname) VALUES ('i1', 'web1.test:443', 'web1.test');
            INSERT INTO scans (id, target_id, scan_type, scanned_at, vantage)
                VALUES ('sc1', 't1', 'agent_report', '', 'internal');
            INSERT INTO activity_events (id, severity, category, message) VALUES ('e1', 'info', 'c', 'm');
            INSERT INTO cert_identities (identity_key, subject, issuer, serial, fingerprint, not_before, not_after)
                VALUES ('k1', 's', 'i', '1', 'f', '', '');
            INSERT INTO certificate_observations (id, identity_key, discovered_at) VALUES ('o1', 'k1', '');
        )");
    });
    struct Case {
        const char* sql;
        const char* refused_by;  // empty: accepted
    };
    // The statements run in order on one database: accepted updates stay, refused ones leave the
    // row as it was. Limits are probed on both sides, such as 255 and 256 characters for a name,
    // or 0, 100, -1 and 101 for the renewal window. For the fingerprint, repeat('aF:9', 10) has
    // the shortest accepted length, 40, and 39 letters plus a g is also 40, so only the g can
    // cause that refusal.
    const Case cases[] = {
        {"UPDATE agents SET name = repeat('a', 255)", ""},
        {"UPDATE agents SET name = ''", "chk_agents_name_len"},
        {"UPDATE agents SET name = repeat('a', 256)", "chk_agents_name_len"},
        {"UPDATE agents SET status = 'suspended'", ""},
        {"UPDATE agents SET status = 'Active'", "chk_agents_status"},
        {"UPDATE agents SET segment = NULL, location = NULL, last_seen_from_ip = NULL", ""},
        {"UPDATE agents SET segment = repeat('s', 255), location = repeat('l', 255)", ""},
        {"UPDATE agents SET segment = repeat('s', 256)", "chk_agents_segment_len"},
        {"UPDATE agents SET location = repeat('l', 256)", "chk_agents_location_len"},
        {"UPDATE agents SET last_seen_from_ip = repeat('1', 45)", ""},
        {"UPDATE agents SET last_seen_from_ip = repeat('1', 46)", "chk_agents_last_seen_ip_len"},
        {"UPDATE agents SET cert_fingerprint = NULL", ""},
        {"UPDATE agents SET cert_fingerprint = repeat('aF:9', 10)", ""},
        {"UPDATE agents SET cert_fingerprint = repeat('a', 100)", ""},
        {"UPDATE agents SET cert_fingerprint = repeat('a', 39)", "chk_agents_cert_fp"},
        {"UPDATE agents SET cert_fingerprint = repeat('a', 101)", "chk_agents_cert_fp"},
        {"UPDATE agents SET cert_fingerprint = repeat('a', 39) || 'g'", "chk_agents_cert_fp"},
        {"UPDATE scans SET tier = NULL", ""},
        {"UPDATE scans SET tier = 'Failing'", ""},
        {"UPDATE scans SET tier = 'failing'", "chk_scans_tier"},
        {"UPDATE scans SET vantage = 'external'", ""},
        {"UPDATE scans SET vantage = 'both'", "chk_scans_vantage"},
        {"UPDATE activity_events SET severity = 'success'", ""},
        {"UPDATE activity_events SET severity = 'fatal'", "chk_activity_severity"},
        {"UPDATE certificate_observations SET source = NULL", ""},
        {"UPDATE certificate_observations SET source = 'inventory_include'", ""},
        {"UPDATE certificate_observations SET source = 'upload'", "chk_certificates_source"},
        {"UPDATE hostname_records SET hostname = repeat('h', 255) WHERE id = 'h2'", ""},
        {"UPDATE hostname_records SET hostname = '' WHERE id = 'h2'", "chk_hostname_records_hostname_len"},
        {"UPDATE hostname_records SET hostname = repeat('h', 256) WHERE id = 'h2'",
         "chk_hostname_records_hostname_len"},
        {"UPDATE hostname_records SET fleet_state = 'fleet_break_glass'", ""},
        {"UPDATE hostname_records SET fleet_state = 'fleet'", "chk_hostname_records_fleet_state"},
        {"UPDATE hostname_records SET renewal_window_pct = NULL", ""},
        {"UPDATE hostname_records SET renewal_window_pct = 0", ""},
        {"UPDATE hostname_records SET renewal_window_pct = 100", ""},
        {"UPDATE hostname_records SET renewal_window_pct = 101", "chk_hostname_records_renewal_window_pct"},
        {"UPDATE hostname_records SET renewal_window_pct = -1", "chk_hostname_records_renewal_window_pct"},
        {"UPDATE hostname_records SET max_retries = 21", "chk_hostname_records_max_retries"},
        {"UPDATE hostname_records SET proof_state = 'served_observed'", ""},
        {"UPDATE hostname_records SET proof_state = 'served'", "chk_hostname_records_proof_state"},
        {"UPDATE hostname_records SET first_seen_via = 'disk_san'", ""},
        {"UPDATE hostname_records SET first_seen_via = 'dns'", "chk_hostname_records_first_seen_via"},
        {"UPDATE servings SET hostname = ''", "chk_servings_hostname_len"},
        {"UPDATE servings SET agent_status = 'failed'", ""},
        {"UPDATE servings SET agent_status = 'dead'", "chk_servings_agent_status"},
        {"UPDATE servings SET delivery_mode = NULL", ""},
        {"UPDATE servings SET delivery_mode = 'break_glass'", ""},
        {"UPDATE servings SET delivery_mode = 'ftp'", "chk_servings_delivery_mode"},
        {"UPDATE servings SET verify_grace_seconds = 4", "chk_servings_verify_grace_seconds"},
        {"UPDATE inventory_assets SET hostname = repeat('h', 255)", ""},
        {"UPDATE inventory_assets SET hostname = ''", "chk_inventory_hostname_len"},
        {"UPDATE inventory_assets SET state = 'inventory_promoted'", ""},
        {"UPDATE inventory_assets SET state = 'promoted'", "chk_inventory_state"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        std::string refused_by;
        try {
            pool.autocommit([&](pqxx::nontransaction& tx) { tx.exec(c.sql); });
        } catch (const pqxx::check_violation& e) {
            const std::string what = e.what();
            // PostgreSQL writes: violates check constraint "chk_agents_name_len". The searched
            // text is 18 characters long, so the name starts at at + 18 and runs to the next
            // quote. With at = 40 and the closing quote at 77, the length is 77 - 40 - 18 = 19. If
            // the text is not found, the whole message is kept, so the mismatch shows it.
            const auto at = what.find("check constraint \"");
            refused_by = at == std::string::npos ? what : what.substr(at + 18, what.find('"', at + 18) - at - 18);
        }
        EXPECT_EQ(refused_by, c.refused_by);
    }
}

TEST(Schema, TimeColumnsUseTheCanonicalDomain) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto& pool = *tdb.pool();
    // The only time columns kept in another form: database timestamps set by
    // the database clock, texts without a form check, and the ledger.
    const std::set<std::string> other_form = {
        "acceptance_policy_resource_versions.updated_at",
        "adoption_checklist.break_glass_expires_at",
        "adoption_checklist.created_at",
        "adoption_checklist.last_evaluated_at",
        "adoption_checklist.updated_at",
        "adoption_gate_results.checked_at",
        "agents.dark_alerted_at",
        "audit_log.created_at",
        "bindings.valid_from",
        "bindings.valid_until",
        "renewals.rollback_at",
        "schema_migrations.applied_at",
    };
    std::set<std::string> found;
    pool.autocommit([&](pqxx::nontransaction& tx) {
        // The underscore is escaped because a bare _ in LIKE stands for any character, and a
        // column named format would then match. domain_name is NULL for a column of a plain type,
        // and NULL <> 'ts_text' is not true, so without COALESCE the very columns sought would be
        // missing.
        for (const auto& r :
             tx.exec("SELECT table_name || '.' || column_name FROM information_schema.columns "
                     "WHERE table_schema = 'public' AND (column_name LIKE '%\\_at' ESCAPE '\\' "
                     "OR column_name IN ('last_seen', 'not_before', 'not_after', 'valid_from', "
                     "'valid_until')) AND COALESCE(domain_name, '') <> 'ts_text'"))
            found.insert(r[0].as<std::string>());
    });
    // Compared as whole sets, so both a new time column outside the domain and a listed column
    // that has gone or joined the domain fail the test.
    EXPECT_EQ(found, other_form);
}

TEST(Schema, NeighbourTablesKeepTheirRules) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto& pool = *tdb.pool();
    const std::string ts = "2026-01-01T00:00:00+00:00";
    // Valid rows to collide with. p2 below repeats p1's identity type, environment and usage under
    // a new id; p3 takes another environment, so its time ending in Z is what remains to refuse.
    pool.autocommit([&](pqxx::nontransaction& tx) {
        tx.exec_params(
            "INSERT INTO cert_profiles (id, identity_type, environment, usage, validity_days, "
            "created_at, updated_at) VALUES ('p1', 'service', '*', 'server_tls', 90, $1, $1)",
            ts);
        tx.exec_params(
            "INSERT INTO bindings (id, identity_id, resource_id, status, created_at, updated_at) "
            "VALUES ('b1', '0d6f7e0a-1c2b-4d3e-8f90-a1b2c3d4e5f6', 'r1', 'active', $1, $1)",
            ts);
    });
    // Each statement breaks one rule of the schema and must be refused.
    const char* refused[] = {
        "INSERT INTO cert_profiles (id, identity_type, environment, usage, validity_days, "
        "created_at, updated_at) VALUES ('p2', 'service', '*', 'server_tls', 30, $1, $1)",
        "INSERT INTO cert_profiles (id, identity_type, environment, usage, validity_days, "
        "created_at, updated_at) VALUES ('p3', 'service', 'qa', 'server_tls', 30, $1, "
        "'2026-01-01T00:00:00Z')",
        "INSERT INTO bindings (id, identity_id, resource_id, status, created_at, updated_at) "
        "VALUES ('b2', '0d6f7e0a-1c2b-4d3e-8f90-a1b2c3d4e5f6', 'r1', 'granted', $1, $1)",
        "INSERT INTO issuance_orders (id, identity_id, binding_id, cert_profile, nonce, "
        "created_at, expires_at, hmac_signature) VALUES (gen_random_uuid(), "
        "gen_random_uuid(), 'no-such-binding', '{}', 'n', $1, $1, 'h')",
        "INSERT INTO acme_accounts (id, creds_enc, email, updated_by, created_at, updated_at, "
        "provider_id) VALUES ('a1', '\\x00', 'e', 'h', $1, $1, 'no-such-ca')",
        "INSERT INTO acme_accounts (id, creds_enc, email, updated_by, created_at, updated_at, "
        "environment) VALUES ('a2', '\\x00', 'e', 'h', $1, $1, 'testing')",
        "INSERT INTO acme_providers (id, display_name, directory_url, caa_issuer_domain, "
        "dup_cert_limit, created_at, updated_at) VALUES ('x', 'X', 'https://x/directory', 'x', "
        "5, $1, $1)",
        "INSERT INTO renewal_profiles (id, name, email, provider_id) VALUES "
        "(gen_random_uuid(), 'n', 'e', 'no-such-ca')",
        "INSERT INTO dns_provider_config (id, provider, config_enc) VALUES (2, 'cloudflare', "
        "'\\x00')",
        "INSERT INTO dns_providers (id, name, provider, config_enc, created_at, updated_at) "
        "VALUES ('d1', 'D', 'bind9', '\\x00', $1, $1)",
    };
    for (const char* sql : refused) {
        SCOPED_TRACE(sql);
        // integrity_constraint_violation is the base of the check, unique, foreign key and
        // not-null errors, so the kind of rule is left open. A syntax error or an unknown column
        // is of another type and fails the test.
        EXPECT_THROW(pool.autocommit([&](pqxx::nontransaction& tx) {
            // PostgreSQL rejects a parameter that the statement does not use, and that error would
            // hide the rule under test. Statements without $1 therefore run without parameters.
            if (std::string_view(sql).find("$1") == std::string_view::npos)
                tx.exec(sql);
            else
                tx.exec_params(sql, ts);
        }),
                     pqxx::integrity_constraint_violation);
    }
}

TEST(Schema, AcmeProvidersAreSeeded) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto& pool = *tdb.pool();
    // The test inserts nothing: the rows come from the migrations. NULL texts are turned into
    // empty ones, because as<std::string>() throws on NULL.
    auto rows = pool.autocommit([](pqxx::nontransaction& tx) {
        return tx.exec(
            "SELECT id, builtin, supports_ari, requires_eab, staging_directory_url IS NOT NULL, "
            "COALESCE(required_key_family, ''), COALESCE(eab_fetch_kind, ''), directory_url "
            "FROM acme_providers ORDER BY id");
    });
    struct Want {
        const char* id;
        bool eab, staging;
        const char* family;
        const char* fetch;
        const char* path_end;
    };
    // Must stay sorted by id like the query, since rows are matched by position. builtin and
    // supports_ari are true for each provider and so have no field here.
    const Want want[] = {
        {"google", true, false, "", "", "/directory"},
        {"letsencrypt", false, true, "", "", "/directory"},
        {"sslcom-ecc", false, false, "ecdsa", "", "/sslcom-dv-ecc"},
        {"sslcom-rsa", false, false, "rsa", "", "/sslcom-dv-rsa"},
        {"zerossl", true, false, "", "zerossl", "/v2/DV90"},
    };
    ASSERT_EQ(rows.size(), std::size(want));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[static_cast<int>(i)];
        const auto& w = want[i];
        SCOPED_TRACE(w.id);
        EXPECT_EQ(r[0].as<std::string>(), w.id);
        EXPECT_TRUE(r[1].as<bool>());
        EXPECT_TRUE(r[2].as<bool>());
        EXPECT_EQ(r[3].as<bool>(), w.eab);
        EXPECT_EQ(r[4].as<bool>(), w.staging);
        EXPECT_EQ(r[5].as<std::string>(), w.family);
        EXPECT_EQ(r[6].as<std::string>(), w.fetch);
        const auto url = r[7].as<std::string>();
        EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
        EXPECT_TRUE(url.ends_with(w.path_end)) << url;
    }
}

// The database compares serials with its own canonical_serial(): it must
// give the answer the server's function gives, for every spelling.
TEST(Schema, CanonicalSerialAgreesWithTheServer) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto& pool = *tdb.pool();
    // Covers leading zeros, colons, both cases, white space inside and around, texts that are not
    // hex, and lengths about 64 digits, one of them with leading zeros. No expected values are
    // listed: the two functions only have to agree.
    const std::vector<std::string> spellings = {
        "b050ae711d50938716b125b5e443b9e0", "00B050AE711D50938716B125B5E443B9E0",
        "00:b0:50:ae", "0A1B", "a1b", "000a1b", "00", "0", "000", "FF", " 0f f\t", "\n00ff\r",
        "", ":", "0x12", "-1", "12g4", "\xc3\xa9", std::string(64, 'f'), std::string(65, 'f'),
        "00" + std::string(62, 'a')};
    for (const auto& s : spellings) {
        auto r = pool.autocommit([&](pqxx::nontransaction& tx) {
            return tx.exec_params("SELECT canonical_serial($1)", s);
        });
        // NULL is mapped to nullopt so that the two answers compare directly. It is tested first
        // because c_str() of a NULL field reads as an empty string, which would be a different
        // answer.
        const std::optional<std::string> db =
            r[0][0].is_null() ? std::nullopt : std::optional<std::string>(r[0][0].c_str());
        EXPECT_EQ(db, core::canonical_serial(s)) << "[" << s << "]";
    }
    // Agreement alone would also hold if both functions were wrong in the same way, so these two
    // lines fix the result itself: leading zeros go and letters become upper case.
    EXPECT_EQ(core::canonical_serial("00B050AE"), core::canonical_serial("b050ae"));
    EXPECT_EQ(core::canonical_serial("b050ae"), "B050AE");
}

TEST(Schema, DatabaseWritesCanonicalNow) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto& pool = *tdb.pool();
    pool.autocommit([](pqxx::nontransaction& tx) {
        tx.exec("INSERT INTO ostrel_settings (key, value) VALUES ('k', 'v')");
    });
    auto latest = db::health::latest(pool, "SELECT max(updated_at) FROM ostrel_settings", "x");
    ASSERT_TRUE(latest);
    // 19 characters of date and time, a point with 6 digits and the 6 of the offset make 32, so
    // the offset starts at 19 + 7 = 26. The fraction must thus be written in full even when it
    // ends in zeros.
    EXPECT_EQ(latest->size(), 32u) << *latest;
    EXPECT_EQ(latest->substr(26), "+00:00");
}

TEST(Health, CountAndLatest) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto& pool = *tdb.pool();
    EXPECT_EQ(db::health::count(pool, "SELECT count(*) FROM ostrel_settings", "count settings"), 0);
    // max() over no rows gives one row holding NULL, while the LIMIT query below gives no row at
    // all. Both must come out as nullopt.
    EXPECT_EQ(db::health::latest(pool, "SELECT max(updated_at) FROM ostrel_settings", "latest"),
              std::nullopt);
    EXPECT_EQ(db::health::latest(pool, "SELECT updated_at FROM ostrel_settings LIMIT 1", "latest"),
              std::nullopt);
    try {
        db::health::count(pool, "SELECT count(*) FROM no_such_table", "count missing");
        FAIL() << "expected an error";
    } catch (const core::Error& e) {
        // The label given by the caller comes first in the chain, and what() still carries the
        // database's own text with the missing table's name.
        EXPECT_EQ(e.chain().front(), "count missing");
        EXPECT_NE(std::string(e.what()).find("no_such_table"), std::string::npos);
    }
    try {
        db::health::latest(pool, "SELECT max(x) FROM no_such_table", "latest missing");
        FAIL() << "expected an error";
    } catch (const core::Error& e) {
        EXPECT_EQ(e.chain().front(), "latest missing");
    }
}

}  // namespace
