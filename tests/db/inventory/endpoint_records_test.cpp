// Hostname records, servings and the inventory bookkeeping that the fleet
// actions address by route id.
#include <gtest/gtest.h>

#include <tuple>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "db/fleet/declared_targets.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/inventory.hpp"
#include "db/inventory/servings.hpp"
#include "fixture.hpp"
#include "support/log_capture.hpp"

namespace hr = db::hostname_records;
namespace sv = db::servings;
namespace inv = db::inventory;

namespace {

class HostnameRecords : public invtest::StoreTest {
  protected:
    // ensure leaves a record unmanaged with port 443, so the state and the ports are overwritten
    // afterwards. The ports argument is a PostgreSQL array literal: "{443,8443}" is two ports and
    // "{}" none.
    std::string managed(const std::string& host, const std::string& ports = "{443}") {
        auto rec = hr::ensure(pool(), host, "scan");
        exec(
            "UPDATE hostname_records SET fleet_state = 'fleet_managed', public_endpoints = "
            "$2::int[] WHERE id = $1",
            rec.id, ports);
        return rec.id;
    }
    void declare(const std::string& agent, const std::string& host, int port) {
        exec(
            "INSERT INTO agent_declared_targets (agent_id, hostname, port) VALUES ($1::uuid, $2, "
            "$3)",
            agent, host, port);
    }
    // The order of the store's list is kept, so comparing against a vector checks the sorting as
    // well as the contents.
    std::vector<std::string> probe_targets() {
        std::vector<std::string> out;
        for (const auto& t : hr::list_external_probe_targets(pool()))
            out.push_back(t.hostname + ":" + std::to_string(t.port));
        return out;
    }
};

class Inventory : public invtest::StoreTest {};

// Returns an empty string when nothing was thrown, so the prefix checks of the callers fail on a
// missing error too. An exception not derived from std::exception passes through.
std::string error_text(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST_F(HostnameRecords, EnsureKeepsTheFirstCallersRecord) {
    // Blanks and the tab around the name are stripped and the letters lower-cased before the
    // lookup, which is why the second spelling finds the same row. The second caller's "scan" must
    // not replace "disk_san".
    auto first = hr::ensure(pool(), "  Mixed.Example.COM\t", "disk_san");
    auto second = hr::ensure(pool(), "mixed.example.com", "scan");
    EXPECT_EQ(first.id, second.id);
    EXPECT_EQ(second.hostname, "mixed.example.com");
    EXPECT_EQ(second.first_seen_via, "disk_san");
    EXPECT_EQ(second.fleet_state, "fleet_unmanaged");
    EXPECT_EQ(second.proof_state, "candidate");
    // No port was named by either caller, so a new record starts out with 443.
    EXPECT_EQ(second.public_endpoints, (std::vector<std::int32_t>{443}));

    EXPECT_TRUE(hr::get_by_hostname(pool(), " MIXED.example.com "));
    // The id is compared exactly as passed.
    std::string upper = first.id;
    // toupper is undefined for negative values, hence the cast through unsigned char. Host names
    // are normalised before a lookup; ids are not, so changed case or a leading blank finds
    // nothing.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(hr::get_by_id(pool(), upper));
    EXPECT_FALSE(hr::get_by_id(pool(), " " + first.id));
    EXPECT_TRUE(hr::get_by_id(pool(), first.id));

    // Names the table refuses fail on the insert with its context.
    struct Bad {
        std::string host, via;
    };
    // The three cases are a name that is blank, a name of 256 characters, and a good name with an
    // origin outside the accepted ones.
    for (const auto& tc :
         {Bad{"   ", "scan"}, Bad{std::string(256, 'a'), "scan"}, Bad{"ok.example.com", "guess"}}) {
        auto text = error_text([&] { hr::ensure(pool(), tc.host, tc.via); });
        // rfind with position 0 can match at the start alone, so this is a starts-with test. The
        // text after the prefix is left open.
        EXPECT_EQ(text.rfind("ensure: insert hostname_records: ", 0), 0u) << text;
    }
}

TEST_F(HostnameRecords, PublicEndpointsOnlyGrow) {
    hr::ensure(pool(), "app.example.com", "scan");
    // Run twice so that a port already present is seen not to be added again. The call for 443
    // after it repeats the port the record started with.
    for (int i = 0; i < 2; ++i) hr::ensure_public_endpoint(pool(), " APP.example.com", 8443);
    hr::ensure_public_endpoint(pool(), "app.example.com", 443);
    EXPECT_EQ(hr::get_by_hostname(pool(), "app.example.com")->public_endpoints,
              (std::vector<std::int32_t>{443, 8443}));
    // A name without a record is no error and writes nothing.
    hr::ensure_public_endpoint(pool(), "none.example.com", 8443);
    EXPECT_FALSE(hr::get_by_hostname(pool(), "none.example.com"));
    // Kept ascending; an agent adds a port only to a name it holds.
    hr::ensure_public_endpoint(pool(), "app.example.com", 22);
    EXPECT_EQ(hr::get_by_hostname(pool(), "app.example.com")->public_endpoints,
              (std::vector<std::int32_t>{22, 443, 8443}));
    auto holder = add_agent("holder"), other = add_agent("other");
    // The holder gets a serving and then the name itself. From here on the agent passed as the
    // last argument matters: 9443 from the other agent is dropped without an error, while 7443
    // from the holder is added. The earlier calls passed no agent and were not held to this.
    sv::upsert_from_scan(pool(), "app.example.com", 443, holder, "2026-01-01T00:00:00+00:00");
    grant_name("app.example.com", holder);
    hr::ensure_public_endpoint(pool(), "app.example.com", 9443, other);
    hr::ensure_public_endpoint(pool(), "app.example.com", 7443, holder);
    EXPECT_EQ(hr::get_by_hostname(pool(), "app.example.com")->public_endpoints,
              (std::vector<std::int32_t>{22, 443, 7443, 8443}));
}

TEST_F(HostnameRecords, ExternalProbeTargets) {
    auto active = add_agent("active"), suspended = add_agent("suspended", "suspended");
    managed("multi.example.com", "{443,8443}");
    // A managed name with no ports is still probed, on 443. The wildcard and the unmanaged name
    // made next must not appear in the list at all.
    managed("empty.example.com", "{}");
    managed("*.example.com");
    hr::ensure(pool(), "unmanaged.example.com", "scan");
    // A declaration by a suspended agent does not replace the public ports.
    declare(suspended, "multi.example.com", 7443);
    EXPECT_EQ(probe_targets(),
              (std::vector<std::string>{"empty.example.com:443", "multi.example.com:443",
                                        "multi.example.com:8443"}));

    // A declaration by an active agent replaces the public ports instead of adding to them: 443
    // and 8443 give way to 9443. The declaration for the unmanaged name changes nothing, since
    // that name is not probed.
    declare(active, "multi.example.com", 9443);
    declare(active, "unmanaged.example.com", 9443);
    EXPECT_EQ(probe_targets(),
              (std::vector<std::string>{"empty.example.com:443", "multi.example.com:9443"}));

    // Once a holder serves the name, only its declarations (and those of
    // agents serving it by the records) count: another agent's declaration
    // neither replaces nor adds a port, also while the holder declares nothing.
    auto holder = add_agent("holder"), other = add_agent("other");
    managed("held.example.com", "{443}");
    // Both agents get a serving for this name, the other one with the later last-seen time, so
    // being seen more recently must not make it the holder.
    sv::upsert_from_scan(pool(), "held.example.com", 443, holder, "2026-01-01T00:00:00+00:00");
    grant_name("held.example.com", holder);
    sv::upsert_from_scan(pool(), "held.example.com", 22, other, "2026-01-02T00:00:00+00:00");
    // The two servings are created moments apart. Moving this one's created_at to 2099 leaves no
    // doubt that the holder's was recorded first.
    exec("UPDATE servings SET created_at = '2099-01-01T00:00:00+00:00' WHERE agent_id = $1::uuid",
         other);
    declare(other, "held.example.com", 22);
    // The names from the first half of the test are still in the list, so the result is cut down
    // to the held name.
    const auto held = [&] {
        std::vector<std::string> out;
        for (const auto& t : probe_targets())
            if (t.rfind("held.", 0) == 0) out.push_back(t);
        return out;
    };
    // The other agent's declaration of port 22 is ignored and the public port 443 stays. Once the
    // holder declares 8443, that port takes its place.
    EXPECT_EQ(held(), std::vector<std::string>{"held.example.com:443"});
    declare(holder, "held.example.com", 8443);
    EXPECT_EQ(held(), std::vector<std::string>{"held.example.com:8443"});
    // The operator's declaration through the Ostrel makes the other a server.
    exec(
        "INSERT INTO commands (id, agent_id, command, payload, payload_hash, status, created_at,"
        " expires_at) VALUES (gen_random_uuid(), $1::uuid, 'declare_serving',"
        " '{\"hostname\":\"held.example.com\",\"port\":22}', 'h', 'completed',"
        " canonical_now(), canonical_now())",
        other);
    // The completed command names this host and port 22 for the other agent, so its earlier
    // declaration now counts next to the holder's. Both ports are listed, and the public 443
    // remains replaced.
    EXPECT_EQ(held(), (std::vector<std::string>{"held.example.com:22", "held.example.com:8443"}));
}

TEST_F(HostnameRecords, FreshestServingPerPort) {
    auto a = add_agent("a"), b = add_agent("b"), never = add_agent("never");
    auto older =
        sv::upsert_from_scan(pool(), "web.example.com", 443, a, "2026-01-01T00:00:00+00:00");
    auto newer =
        sv::upsert_from_scan(pool(), "web.example.com", 443, b, "2026-02-01T00:00:00+00:00");
    auto unseen =
        sv::upsert_from_scan(pool(), "web.example.com", 8443, never, "2026-03-01T00:00:00+00:00");
    // A serving without a last-seen time must not drop out. It is still listed, last, and it is
    // still the answer for its own port 8443.
    exec("UPDATE servings SET last_vesko_seen_at = NULL WHERE id = $1", unseen.id);

    // The holder first: the serving recorded first, however fresh the others.
    auto list = sv::list_for_hostname(pool(), "WEB.example.com ");
    // ASSERT instead of EXPECT, because the next lines index into the list.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, older.id);
    EXPECT_EQ(list[1].id, newer.id);
    EXPECT_EQ(list[2].id, unseen.id);

    // Recording order wins over freshness here: the serving seen in January is returned although
    // the other on the same port was seen in February, because it was recorded first.
    EXPECT_EQ(sv::get_freshest_for_hostname_port(pool(), "web.example.com", 443)->id, older.id);
    EXPECT_EQ(sv::get_freshest_for_hostname_port(pool(), "web.example.com", 8443)->id, unseen.id);
    EXPECT_FALSE(sv::get_freshest_for_hostname_port(pool(), "web.example.com", 9443));
    EXPECT_FALSE(sv::get_by_id(pool(), "no-such-serving"));

    // Servings of an agent that does not exist are refused by the table.
    EXPECT_THROW(sv::upsert_from_scan(pool(), "web.example.com", 443, db::store_support::new_uuid(),
                                      "2026-01-01T00:00:00+00:00"),
                 core::Error);
    // A last-seen time that is not canonical text is refused the same way.
    EXPECT_THROW(sv::upsert_from_scan(pool(), "web.example.com", 443, a, "yesterday"), core::Error);
}

TEST_F(Inventory, RouteIdOperations) {
    auto a = add_agent("a"), b = add_agent("b");
    auto old_serving =
        sv::upsert_from_scan(pool(), "app.example.com", 443, a, "2026-01-01T00:00:00+00:00");
    auto fresh_serving =
        sv::upsert_from_scan(pool(), "app.example.com", 8443, b, "2026-02-01T00:00:00+00:00");
    // Nothing in this test calls ensure, so upsert_from_scan must have created the record; the
    // optional is dereferenced on that understanding.
    auto rec = *hr::get_by_hostname(pool(), "app.example.com");
    // A NULL status reads as "-", so a case can say that a serving has not been written yet.
    auto status_of = [&](const std::string& id) {
        auto r = exec("SELECT last_command_status FROM servings WHERE id = $1", id);
        return r[0][0].is_null() ? std::string("-") : r[0][0].as<std::string>();
    };

    struct Case {
        std::string id, status;
        std::string expect_old, expect_fresh;
    };
    // The cases run in order on the same two rows and their effects add up. The second still
    // expects "ok" on the old serving from the first, and the last expects "failed" and "ok" left
    // from the ones before, so moving a case changes what the others must expect.
    const Case cases[] = {
        {old_serving.id, "ok", "ok", "-"},  // a serving id writes that serving
        {fresh_serving.id, "ok", "ok", "ok"},
        {rec.id, "failed", "failed", "ok"},         // a record id writes the holder's serving
        {"no-such-id", "ignored", "failed", "ok"},  // an id that names nothing writes nothing
    };
    for (const auto& tc : cases) {
        inv::set_fleet_last_command_status(pool(), tc.id, tc.status);
        EXPECT_EQ(status_of(old_serving.id), tc.expect_old) << tc.id;
        EXPECT_EQ(status_of(fresh_serving.id), tc.expect_fresh) << tc.id;
    }

    // The fleet state and the inventory link reach the record through a serving id.
    inv::set_fleet_state(pool(), fresh_serving.id, "fleet_managed");
    inv::link_fleet_inventory(pool(), fresh_serving.id, "asset-1");
    // Read again by id, because rec is a copy taken before the two writes.
    auto after = *hr::get_by_id(pool(), rec.id);
    EXPECT_EQ(after.fleet_state, "fleet_managed");
    EXPECT_EQ(after.inventory_asset_id, "asset-1");
    // An id that names nothing is accepted without an error, and the record read afterwards must
    // still be "fleet_managed".
    inv::set_fleet_state(pool(), "no-such-id", "fleet_autopilot");
    inv::link_fleet_inventory(pool(), "no-such-id", "asset-2");
    EXPECT_EQ(hr::get_by_id(pool(), rec.id)->fleet_state, "fleet_managed");
    // A state the store refuses raises an error with two contexts, outermost first. The outer one
    // reads "set_fleet_asset_state", unlike the function called, and the text is checked as it
    // stands.
    auto text = error_text([&] { inv::set_fleet_state(pool(), rec.id, "fleet_bogus"); });
    EXPECT_EQ(text.rfind("set_fleet_asset_state: set_fleet_state: ", 0), 0u) << text;
    EXPECT_FALSE(inv::get_fleet_asset(pool(), "no-such-id"));
}

TEST_F(Inventory, ServingFallbackAndGracePeriod) {
    auto a = add_agent("a"), b = add_agent("b");
    auto only =
        sv::upsert_from_scan(pool(), "one.example.com", 443, a, "2026-01-01T00:00:00+00:00");
    auto one = *hr::get_by_hostname(pool(), "one.example.com");
    // Rows newest-seen first: the refusal lists one port per row in that order.
    for (const auto& [agent, port, seen] : std::vector<std::tuple<std::string, int, std::string>>{
             {a, 8443, "2026-01-03T00:00:00+00:00"},
             {b, 443, "2026-01-01T00:00:00+00:00"},
             {a, 443, "2026-01-02T00:00:00+00:00"}})
        sv::upsert_from_scan(pool(), "three.example.com", port, agent, seen);
    auto three = *hr::get_by_hostname(pool(), "three.example.com");
    // This record has no serving at all, unlike the other two names, whose records came into being
    // through upsert_from_scan.
    auto none = hr::ensure(pool(), "none.example.com", "scan");

    using K = inv::ServingFallback::Kind;
    struct Case {
        std::string id;
        K kind;
    };
    // The fallback takes record ids: one serving resolves, three are several, and none is nothing.
    // The last case passes the id of an existing serving, which is no record id and therefore also
    // gives nothing.
    for (const auto& tc : {Case{one.id, K::resolved}, Case{three.id, K::several},
                           Case{none.id, K::nothing}, Case{only.id, K::nothing}}) {
        EXPECT_EQ(inv::resolve_serving_id_fallback(pool(), tc.id).kind, tc.kind) << tc.id;
    }
    auto several = inv::resolve_serving_id_fallback(pool(), three.id);
    // The count is of rows and the ports are distinct and ascending. Rows on 8443, 443 and 443
    // give a count of 3 but the ports {443, 8443}.
    EXPECT_EQ(several.ports, (std::vector<std::int32_t>{443, 8443}));
    EXPECT_EQ(several.count, 3u);
    EXPECT_EQ(several.hostname, "three.example.com");

    // A record id with one serving reaches that serving.
    inv::update_verify_grace_seconds(pool(), one.id, 5);
    // Reading through the serving's own id shows that the write by record id landed on that row.
    // The value 5 is also the lowest one accepted.
    EXPECT_EQ(inv::get_verify_grace_seconds(pool(), only.id), 5);
    EXPECT_EQ(inv::get_verify_grace_seconds(pool(), one.id), 5);
    // Several servings: refused on write, the default on read.
    try {
        inv::update_verify_grace_seconds(pool(), three.id, 60);
        // FAIL ends the test at this point, so a write that wrongly succeeds is reported here. An
        // exception of another type is not caught and fails the test as well.
        FAIL() << "expected a refusal";
    } catch (const inv::AmbiguousServingRefusal& e) {
        EXPECT_EQ(e.ports(), (std::vector<std::int32_t>{443, 8443}));
        EXPECT_EQ(e.count(), 3u);
        EXPECT_NE(std::string(e.what()).find("has 3 vesko rows (ports 443, 8443)"),
                  std::string::npos);
    }
    // The read does not refuse as the write does. With several servings there is no single value
    // to return, so it answers the default of 30 seconds.
    EXPECT_EQ(inv::get_verify_grace_seconds(pool(), three.id), 30);
    // Nothing named: success without a write, and the default.
    inv::update_verify_grace_seconds(pool(), "no-such-id", 60);
    // A record without servings is treated like an unknown id: there is no row to write, and the
    // call returns normally.
    inv::update_verify_grace_seconds(pool(), none.id, 60);
    EXPECT_EQ(inv::get_verify_grace_seconds(pool(), "no-such-id"), 30);
    // 3601 is one above the upper limit. The id is valid and names one serving, so the range alone
    // causes the refusal, and the message repeats the rejected number.
    EXPECT_EQ(
        std::string(error_text([&] { inv::update_verify_grace_seconds(pool(), only.id, 3601); })),
        "verify_grace_seconds must be between 5 and 3600, got 3601");
}

TEST_F(Inventory, BlastRadiusNeedsAScanOfTheKeyAndACertificate) {
    struct Case {
        const char* host;
        std::optional<std::string> cert_info;  // of the target's scan
        bool observation;                      // the target has a certificate observation
        const char* scanned_host;              // the host name the scan carries
        const char* expect;
    };
    // An asset is confirmed when a scan carries its host and port and the target has a
    // certificate, found either in the scan's cert_info or as an observation. The first host
    // matches despite blanks and capitals. "{}" names no certificate, and the blank text must be
    // survived rather than parsed. The last target has a fingerprint, but its scan names another
    // host.
    const Case cases[] = {
        {"a.example.com", R"({"fingerprint_sha256":"aa"})", false, " A.Example.com ", "confirmed"},
        {"b.example.com", std::nullopt, true, "b.example.com", "confirmed"},
        {"c.example.com", "{}", false, "c.example.com", "provisional"},
        {"d.example.com", "  ", false, "d.example.com", "provisional"},
        {"e.example.com", R"({"fingerprint_sha256":"ee"})", false, "other.example.com",
         "provisional"},
    };
    std::vector<std::string> targets, assets;
    for (const auto& tc : cases) {
        auto target = std::string("target-") + tc.host;
        // The asset is stored without any reference to the target. The host and port carried by
        // the scan are the link between them.
        auto asset = inv::upsert_inventory_asset(pool(), tc.host, 443, "inventory_active");
        targets.push_back(target);
        assets.push_back(asset);
        exec(
            "INSERT INTO scans (id, target_id, scan_type, cert_info, scanned_at, hostname, port,"
            " vantage) VALUES ($1, $2, 'network_probe', $3, canonical_now(), $4, 443, 'external')",
            db::store_support::new_uuid(), target, tc.cert_info, tc.scanned_host);
        if (tc.observation) {
            // The observation holds no certificate data of its own here but points to this row
            // through identity_key, so both rows use the same "sha256:" key.
            exec(
                "INSERT INTO cert_identities (identity_key, fingerprint, serial, subject, issuer,"
                " not_before, not_after) VALUES ($1, $1, '01', $2, 'CN=CA', canonical_now(),"
                " canonical_now())",
                "sha256:" + target, tc.host);
            exec(
                "INSERT INTO certificate_observations (id, target_id, discovered_at, "
                "identity_key) VALUES ($1, $2, canonical_now(), $3)",
                db::store_support::new_uuid(), target, "sha256:" + target);
        }
        // Called once per target and checked at once, so each verdict stands for a single target.
        // The batch call below must come to the same results.
        inv::promote_inventory_blast_radius_for_target(pool(), target);
        EXPECT_EQ(exec("SELECT blast_radius FROM inventory_assets WHERE id = $1", asset)[0][0]
                      .as<std::string>(),
                  tc.expect)
            << tc.host;
    }
    // All the targets in one statement: the same verdicts.
    exec("UPDATE inventory_assets SET blast_radius = 'provisional'");
    inv::promote_inventory_blast_radius_for_targets(pool(), targets);
    for (std::size_t i = 0; i < assets.size(); ++i)
        EXPECT_EQ(exec("SELECT blast_radius FROM inventory_assets WHERE id = $1", assets[i])[0][0]
                      .as<std::string>(),
                  cases[i].expect)
            << cases[i].host << " (together)";
}

TEST_F(Inventory, BlastRadiusCoversEveryKeyATargetsHistoryCarries) {
    // Scans of a target, oldest first: `copies` alike of each.
    struct Scan {
        std::optional<std::string> host;
        std::optional<int> port;
        std::optional<std::string> cert_info;
        int copies;
    };
    const std::string cert = R"({"fingerprint_sha256":"aa"})";
    struct Case {
        const char* target;
        bool observation;
        std::vector<Scan> scans;
        std::vector<std::pair<std::string, const char*>> assets;  // key, expected
    };
    // In the first target the observation supplies the certificate, so a scan with "{}" still
    // confirms its host and port. A scan lacking the host or the port confirms nothing:
    // b.example.com was not scanned on a known port, and 443 is not assumed. alt.example.com was
    // seen on 8443 and 9443, so its 443 stays provisional. The single scan on 9443 has 32 newer
    // ones after it, so looking at recent scans alone would miss it.
    const std::vector<Case> cases = {
        {"target-keys",
         true,
         {{" Multi.Example.com", 443, cert, 3},
          {"alt.example.com", 8443, "{}", 2},
          {"b.example.com", std::nullopt, "{}", 2},
          {"alt.example.com", 9443, "{}", 1},
          {std::nullopt, 443, "{}", 1},
          {"multi.example.com", 443, "{}", 30},
          {"Alt.Example.com", 8443, "{}", 1}},
         {{"multi.example.com:443", "confirmed"},
          {"alt.example.com:8443", "confirmed"},
          {"alt.example.com:9443", "confirmed"},
          {"alt.example.com:443", "provisional"},
          {"b.example.com:443", "provisional"}}},
        // The certificate only on its oldest scan.
        {"target-old-cert",
         false,
         {{"old.example.com", 443, cert, 1}, {"old.example.com", 443, "{}", 30}},
         {{"old.example.com:443", "confirmed"}}},
        {"target-no-cert",
         false,
         {{"none.example.com", 443, "{}", 30}, {"none.example.com", 443, std::nullopt, 2}},
         {{"none.example.com:443", "provisional"}}},
    };
    std::vector<std::string> targets;
    // Counts on across the targets and is not reset, so each scan gets its own time. The first
    // target has 40 scans and takes minutes 0 to 39; the second begins at minute 40.
    int minute = 0;
    for (const auto& c : cases) {
        targets.push_back(c.target);
        for (const auto& [key, expect] : c.assets) {
            // Splits at the last colon: "alt.example.com:8443" gives the host "alt.example.com"
            // and the port 8443.
            const auto colon = key.rfind(':');
            inv::upsert_inventory_asset(pool(), key.substr(0, colon),
                                        std::stoi(key.substr(colon + 1)), "inventory_active");
        }
        for (const auto& scan : c.scans)
            for (int i = 0; i < scan.copies; ++i, ++minute)
                exec(
                    "INSERT INTO scans (id, target_id, scan_type, cert_info, scanned_at, hostname,"
                    " port, vantage) VALUES ($1, $2, 'network_probe', $3, to_char(timestamp"
                    " '2026-01-01' + $4 * interval '1 minute', 'YYYY-MM-DD\"T\"HH24:MI:SS')"
                    " || '+00:00', $5, $6, 'external')",
                    db::store_support::new_uuid(), std::string(c.target), scan.cert_info, minute,
                    scan.host, scan.port);
        if (c.observation) {
            exec(
                "INSERT INTO cert_identities (identity_key, fingerprint, serial, subject, issuer,"
                " not_before, not_after) VALUES ($1, $1, '01', 'CN=x', 'CN=CA', canonical_now(),"
                " canonical_now())",
                "sha256:" + std::string(c.target));
            exec(
                "INSERT INTO certificate_observations (id, target_id, discovered_at, identity_key)"
                " VALUES ($1, $2, canonical_now(), $3)",
                db::store_support::new_uuid(), std::string(c.target),
                "sha256:" + std::string(c.target));
        }
    }
    // Refreshes the planner's statistics after the bulk of inserts, so the promotion queries are
    // planned for the rows that are really there.
    exec("ANALYZE scans");
    // Puts every asset into one string, in the same order as the expected string built below, so a
    // failure shows all verdicts side by side.
    const auto verdicts = [&] {
        std::string out;
        for (const auto& c : cases)
            for (const auto& [key, expect] : c.assets)
                out += key + "=" +
                       exec("SELECT blast_radius FROM inventory_assets WHERE asset_key = $1",
                            key)[0][0]
                           .as<std::string>() +
                       " ";
        return out;
    };
    std::string expected;
    for (const auto& c : cases)
        for (const auto& [key, expect] : c.assets) expected += key + "=" + expect + " ";
    for (const auto& t : targets) inv::promote_inventory_blast_radius_for_target(pool(), t);
    EXPECT_EQ(verdicts(), expected);
    // The first pass has already confirmed assets. Without this reset the batch call could do
    // nothing and still pass.
    exec("UPDATE inventory_assets SET blast_radius = 'provisional'");
    inv::promote_inventory_blast_radius_for_targets(pool(), targets);
    EXPECT_EQ(verdicts(), expected) << "together";
}

TEST_F(Inventory, ProbeBackfillCopiesTheNewestScoredScan) {
    auto asset = inv::upsert_inventory_asset(pool(), "app.example.com", 443, "inventory_active");
    // Runs the query anew on each call, so every check sees the row as it is after the latest
    // backfill.
    auto probe = [&] {
        return exec(
            "SELECT last_probe_score, last_probe_scan_id, last_probe_at FROM inventory_assets"
            " WHERE id = $1",
            asset)[0];
    };
    // No scored scan: nothing is written.
    add_scan("app.example.com", 443, "aa", "2026-03-01T00:00:00.000000+00:00");
    // The one scan so far was added without a score. Although it is newer than the two scored
    // scans added next for this port, it must not be picked later either.
    inv::backfill_probe_from_scans(pool(), asset, "app.example.com", 443);
    EXPECT_TRUE(probe()["last_probe_score"].is_null());
    EXPECT_TRUE(probe()["last_probe_at"].is_null());

    // For port 443 the February scan with 90 must win over January's 40. The April scan is the
    // newest with a score but belongs to port 8443, so its 10 must not be copied.
    add_scan("app.example.com", 443, "aa", "2026-01-01T00:00:00.000000+00:00", {}, "external", 40);
    add_scan("app.example.com", 443, "aa", "2026-02-01T00:00:00.000000+00:00", {}, "external", 90);
    add_scan("app.example.com", 8443, "aa", "2026-04-01T00:00:00.000000+00:00", {}, "external", 10);
    // Compared as passed: an upper-case name finds no scan.
    inv::backfill_probe_from_scans(pool(), asset, "APP.example.com", 443);
    EXPECT_TRUE(probe()["last_probe_score"].is_null());
    inv::backfill_probe_from_scans(pool(), asset, "app.example.com", 443);
    EXPECT_EQ(probe()["last_probe_score"].as<int>(), 90);
    EXPECT_FALSE(probe()["last_probe_at"].is_null());
    auto scan_id = probe()["last_probe_scan_id"].as<std::string>();
    // Follows the stored scan id back to its row, which proves that the id and the score were
    // taken from the same scan, the one of February.
    EXPECT_EQ(exec("SELECT scanned_at FROM scans WHERE id = $1", scan_id)[0][0].as<std::string>(),
              "2026-02-01T00:00:00.000000+00:00");
}

TEST_F(Inventory, DiskSanIntakeRecordsItsOrigin) {
    auto agent = add_agent("vesko");
    // One call has to produce both the hostname record and the serving, with the name lower-cased.
    // The port 8443 joins the record's initial 443 instead of replacing it.
    inv::ensure_hostname_and_serving_from_disk_san(pool(), "Disk.Example.com",
                                                   testsupport::typed_agent(agent),
                                                   "2026-01-01T00:00:00+00:00", 8443);
    auto rec = hr::get_by_hostname(pool(), "disk.example.com");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->first_seen_via, "disk_san");
    EXPECT_EQ(rec->public_endpoints, (std::vector<std::int32_t>{443, 8443}));
    // The size is asserted first because the next line reads element 0.
    ASSERT_EQ(sv::list_for_hostname(pool(), "disk.example.com").size(), 1u);
    EXPECT_EQ(sv::list_for_hostname(pool(), "disk.example.com")[0].port, 8443);
}

namespace {

// A gate that cannot read the declarations mints nothing: a name another
// agent declared must not go to whoever reports it first.
TEST_F(HostnameRecords, AnUnreadableDeclarationGateMintsNothing) {
    const auto a = add_agent("a");
    // With the table renamed away the lookup meets a real database error, not merely an empty
    // result, which would mean that nobody declared the name.
    exec("ALTER TABLE agent_declared_targets RENAME TO agent_declared_targets_away");
    // The capture has to exist before the gate is loaded. It stays open past may_mint, because the
    // expected line contains port 8443, which is passed to may_mint and not to load.
    testsupport::LogCapture log;
    const auto gate = db::declared_targets::Gate::load(pool(), a, {"x.example.test"});
    // The table is back before may_mint is asked, so the refusal has to come from what the gate
    // kept of the failed load. load itself must not throw, or the table would not be renamed back.
    exec("ALTER TABLE agent_declared_targets_away RENAME TO agent_declared_targets");
    EXPECT_FALSE(gate.may_mint("x.example.test", 8443));
    // The refusal names what it refused.
    const auto text = log.text();
    const auto at = text.find("declaration gate lookup failed; refusing");
    // Must stop the test on failure: substr throws when its start is npos.
    ASSERT_NE(at, std::string::npos) << text;
    // Cuts out the one log line, so the host, port and agent must stand together in it. If no
    // newline follows, the length is very large and substr takes the rest of the text.
    const auto line = text.substr(at, text.find('\n', at) - at);
    for (const std::string& field :
         std::vector<std::string>{"host=x.example.test", "port=8443", "agent=" + a})
        EXPECT_NE(line.find(field), std::string::npos) << field << "\n" << line;
    // Read again, the gate lets an undeclared name through.
    EXPECT_TRUE(db::declared_targets::Gate::load(pool(), a, {"x.example.test"})
                    .may_mint("x.example.test", 443));
}

}  // namespace
