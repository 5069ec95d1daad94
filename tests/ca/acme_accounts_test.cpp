// The ACME account row operations of the CA's row module.
#include <gtest/gtest.h>

#include "ca/keystore.hpp"
#include "ca/support.hpp"
#include "support/database.hpp"

namespace {

// Fills acme_accounts with three rows through plain SQL and reads them back through ca::keystore,
// so the row functions are checked against rows they did not write themselves. The credential
// lookup has to return the stored bytes unchanged, or nothing for an unknown id, and the summaries
// have to come in a fixed order. All steps share one database and run in sequence: the delete
// comes last because the list check expects three rows.
TEST(AcmeAccountRows, CredsSummariesAndDelete) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto pool = db.pool();
    pool->autocommit([](pqxx::nontransaction& tx) {
        // The length is given because the first byte is zero and a plain C string would end there:
        // 1 + 1 + 6 + 1 = 9 bytes.
        const std::string blob("\x00\x01sealed\xff", 9);
        tx.exec_params(
            "INSERT INTO acme_accounts (id, creds_enc, email, updated_by, created_at, updated_at, "
            "provider_id, environment) VALUES ('b', $1, 'ops@corp', 'h', '', "
            "'2026-01-02T00:00:00+00:00', 'letsencrypt', 'production'), ('a', $1, 'ops@corp', "
            "'h', '', '', 'letsencrypt', 'staging'), ('c', $1, 'a@corp', 'h', '', "
            "'2026-01-01T00:00:00+00:00', 'zerossl', 'production')",
            pqxx::binarystring(blob));
        // The constraint has to go first, or the next statement could not store NULL.
        tx.exec("ALTER TABLE acme_accounts ALTER COLUMN updated_at DROP NOT NULL");
        tx.exec("UPDATE acme_accounts SET updated_at = NULL WHERE id = 'c'");
    });

    const auto creds = pool->autocommit(
        [](pqxx::nontransaction& tx) { return ca::keystore::get_acme_account_creds(tx, "a"); });
    ASSERT_TRUE(creds);
    EXPECT_EQ(std::string(creds->begin(), creds->end()), std::string("\x00\x01sealed\xff", 9));
    EXPECT_FALSE(pool->autocommit([](pqxx::nontransaction& tx) {
        return ca::keystore::get_acme_account_creds(tx, "nobody");
    }));

    // E-mail first, then id; NULL reads as absent, an empty text stays empty.
    const auto list = ca::keystore::list_acme_account_summaries(*pool);
    ASSERT_EQ(list.size(), 3u);
    // Row c leads although its id is the last, since a@corp sorts before ops@corp; a and b share
    // an address and fall back to their ids.
    EXPECT_EQ(list[0].id, "c");
    EXPECT_FALSE(list[0].updated_at);
    EXPECT_EQ(list[1].id, "a");
    EXPECT_EQ(list[1].updated_at, std::optional<std::string>(""));
    EXPECT_EQ(list[1].environment, "staging");
    EXPECT_EQ(list[2].id, "b");
    EXPECT_EQ(list[2].updated_at, std::optional<std::string>("2026-01-02T00:00:00+00:00"));
    EXPECT_EQ(list[2].provider_id, "letsencrypt");

    EXPECT_TRUE(ca::keystore::delete_acme_account(*pool, "a"));
    EXPECT_FALSE(ca::keystore::delete_acme_account(*pool, "a"));
    EXPECT_EQ(ca::keystore::list_acme_account_summaries(*pool).size(), 2u);
}

}  // namespace
