// The adoption checklist store and the URI rule.
#include "db/inventory/adoption.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "db/fleet/identities.hpp"
#include "db/fleet/resources.hpp"
#include "support/database.hpp"

namespace {

namespace ad = db::adoption;

// A column name cannot be bound as a parameter, so the field name is spliced into the SQL text and
// the two lists decide which names get that far. Each name is tried against both functions: its
// own must build the statement, the other must return nullopt, so a flag cannot be written through
// the text path or the reverse.
TEST(AdoptionWhitelists, EachNameHasOnlyItsOwnStatement) {
    const std::string flags[] = {"owner_ready",       "environment_ready",   "vesko_ready",
                                 "deploy_ready",      "assessment_complete", "risk_ready",
                                 "break_glass_active"};
    const std::string texts[] = {"break_glass_reason", "delivery_mode", "endpoint_type",
                                 "issuance_path"};
    // The comparison is on the exact text, so the parameter order counts: $1 is the value and $2
    // the asset id. A new field has to be added to the matching array above, or it goes untested
    // here.
    auto statement = [](const std::string& f) {
        return "UPDATE adoption_checklist SET " + f +
               " = $1, updated_at = NOW() WHERE asset_id = $2";
    };
    for (const auto& f : flags) {
        EXPECT_EQ(ad::checklist_bool_update_sql(f), statement(f));
        EXPECT_EQ(ad::checklist_text_update_sql(f), std::nullopt) << f;
    }
    for (const auto& f : texts) {
        EXPECT_EQ(ad::checklist_text_update_sql(f), statement(f));
        EXPECT_EQ(ad::checklist_bool_update_sql(f), std::nullopt) << f;
    }
    // Matching is exact, with no trimming or case folding. "id" is a real column of the table and
    // is still refused, because being a column is not enough. The last name would carry on the
    // statement if it were spliced in.
    for (const char* f : {"Owner_Ready", "owner_ready ", "", "id", "owner_ready = true; --"}) {
        EXPECT_EQ(ad::checklist_bool_update_sql(f), std::nullopt) << f;
        EXPECT_EQ(ad::checklist_text_update_sql(f), std::nullopt) << f;
    }
}

TEST(AdoptionIds, AreVersionFourLowerCase) {
    // The third group must begin with the version digit 4, and the fourth with 8, 9, a or b, which
    // are the values the variant bits allow. regex_match covers the whole string, so braces or
    // upper-case hex digits fail as well.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const auto a = ad::new_id();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, ad::new_id());
}

// The join neither escapes, folds case nor drops empty parts: an empty name leaves a trailing
// slash and an empty kind a double one. Every case runs through both the resource and the identity
// function, so the two must not drift apart.
TEST(ResourceUris, JoinThePartsAsGiven) {
    const struct {
        std::string trust, kind, name, uri;
    } cases[] = {
        {"T", "ostrel", "nats", "spiffe://T/ostrel/nats"},
        {"T", "agent", "", "spiffe://T/agent/"},
        {"T", "", "x", "spiffe://T//x"},
        {"Korvane.Local", "Service", "Api", "spiffe://Korvane.Local/Service/Api"},
        {"t", "app", "a/b c%", "spiffe://t/app/a/b c%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db::resources::synthesize_resource_uri(c.trust, c.kind, c.name), c.uri);
        EXPECT_EQ(db::identities::synthesize_identity_uri(c.trust, c.kind, c.name), c.uri);
    }
}

class Checklist : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp with tdb_ still null, and gtest then leaves out the test
        // body, so pool() is not dereferenced without a database.
        if (!testsupport::database_available()) GTEST_SKIP() << "no test PostgreSQL";
        tdb_ = std::make_unique<testsupport::TestDatabase>();
        exec(
            "INSERT INTO inventory_assets (id, asset_key, hostname) VALUES "
            "('asset-1', 'k1', 'a.example.com'), ('asset-2', 'k2', 'b.example.com')");
    }
    // A nontransaction commits each statement on its own, so rows written here are visible to the
    // store functions, which take their connections from the pool.
    pqxx::result exec(const std::string& sql) {
        return tdb_->pool()->autocommit([&](pqxx::nontransaction& tx) { return tx.exec(sql); });
    }
    db::Pool& pool() { return *tdb_->pool(); }
    std::unique_ptr<testsupport::TestDatabase> tdb_;
};

TEST_F(Checklist, ReadMapsEveryColumnAndNeverCreates) {
    EXPECT_EQ(ad::get_checklist(pool(), "asset-1"), std::nullopt);
    EXPECT_EQ(exec("SELECT count(*) FROM adoption_checklist")[0][0].as<int>(), 0);

    exec(
        "INSERT INTO adoption_checklist (id, asset_id, break_glass_expires_at) VALUES "
        "('c1', 'asset-1', '2026-03-04 05:06:07.5+00')");
    // These writes go through the store's own functions. The columns left alone are checked
    // further down for what an untouched checklist reads as: "unknown", "undecided" and false.
    ad::set_checklist_bool(pool(), "asset-1", "risk_ready", true);
    ad::update_checklist_field(pool(), "asset-1", "break_glass_reason", "outage");
    ad::update_checklist_field(pool(), "asset-1", "issuance_path", "http01");
    const auto c = ad::get_checklist(pool(), "asset-1");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id, "c1");
    EXPECT_EQ(c->issuance_path, "http01");
    EXPECT_EQ(c->endpoint_type, "unknown");
    EXPECT_EQ(c->delivery_mode, "undecided");
    EXPECT_TRUE(c->risk_ready);
    EXPECT_FALSE(c->owner_ready);
    EXPECT_EQ(c->break_glass_reason, "outage");
    ASSERT_TRUE(c->break_glass_expires_at);
    EXPECT_EQ(core::format_iso(*c->break_glass_expires_at), "2026-03-04T05:06:07.500+00:00");
    EXPECT_EQ(c->last_evaluated_at, std::nullopt);
    EXPECT_LE(c->created_at, c->updated_at);
    // The five minutes allow for the database clock differing from this process, yet a time zone
    // slip of an hour in reading the column would still fail.
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - c->updated_at),
              std::chrono::minutes(5));
}

TEST_F(Checklist, FieldsOutsideTheirListFailBeforeTheDatabase) {
    exec("INSERT INTO adoption_checklist (id, asset_id) VALUES ('c1', 'asset-1')");
    const struct {
        bool flag;
        std::string field, message;
    } cases[] = {
        {true, "Owner_Ready", "set_checklist_bool: invalid field 'Owner_Ready'"},
        {true, "issuance_path", "set_checklist_bool: invalid field 'issuance_path'"},
        {false, "risk_ready", "update_checklist_field: invalid field 'risk_ready'"},
    };
    for (const auto& c : cases) {
        try {
            if (c.flag)
                ad::set_checklist_bool(pool(), "asset-1", c.field, true);
            else
                ad::update_checklist_field(pool(), "asset-1", c.field, "x");
            // Reached when the call returns normally. ADD_FAILURE does not end the test, so the
            // remaining cases still run.
            ADD_FAILURE() << c.field << " must be refused";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Nothing changed, and an asset without a checklist is a quiet no-op.
    EXPECT_EQ(exec("SELECT count(*) FROM adoption_checklist WHERE owner_ready OR risk_ready "
                   "OR issuance_path <> 'unchosen'")[0][0]
                  .as<int>(),
              0);
    // The UPDATE filters on asset_id and matches no row here, which counts as success. The read
    // after it shows that no checklist was created on the way.
    EXPECT_NO_THROW(ad::set_checklist_bool(pool(), "asset-2", "owner_ready", true));
    EXPECT_EQ(ad::get_checklist(pool(), "asset-2"), std::nullopt);
    // A value outside the CHECK list is refused under the operation's context.
    try {
        ad::update_checklist_field(pool(), "asset-1", "issuance_path", "carrier_pigeon");
        ADD_FAILURE() << "the CHECK must refuse it";
    } catch (const core::Error& e) {
        EXPECT_EQ(e.chain().front(), "update_checklist_field");
    }
}

TEST_F(Checklist, GateResultsKeepOneRowAndTheirLastValues) {
    ad::upsert_gate_result(pool(), "asset-1", "g", "failed", "why", nlohmann::json{{"a", 1}});
    const auto id = exec("SELECT id FROM adoption_gate_results")[0][0].as<std::string>();
    // The second call for the same asset and gate must overwrite. Its two nullopt values have to
    // clear "why" and the evidence to NULL; an update that kept old values when given none would
    // fail below. The row id must survive the change.
    ad::upsert_gate_result(pool(), "asset-1", "g", "passed", std::nullopt, std::nullopt);
    const auto r = exec(
        "SELECT id, status, error_reason IS NULL, evidence_json IS NULL, "
        "count(*) OVER () FROM adoption_gate_results");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][0].as<std::string>(), id);
    EXPECT_EQ(r[0][1].as<std::string>(), "passed");
    EXPECT_TRUE(r[0][2].as<bool>());
    EXPECT_TRUE(r[0][3].as<bool>());
}

}  // namespace
