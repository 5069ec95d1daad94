/*
 * Runs the SQL for CA keys, issued certificates, revocations and ACME accounts, and maps the rows
 * to plain structs. Functions given a transaction work inside it; those given a pool run on an
 * autocommit connection, some by calling their transaction overload. Certificates are looked up by
 * the number a serial stands for, not by its spelling. An insert also stores a digest of the
 * public key, which certs_with_public_key searches, and announces the serial to the listener
 * started by follow_issued_serials.
 */
#include "ca/keystore.hpp"

#include <unistd.h>

#include <functional>

#include "ca/issued_serials.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "crypto/openssl.hpp"
#include "crypto/x509_name.hpp"
#include "db/ca/ca_issued.hpp"

namespace ca::keystore {

namespace {

// '' for a PEM that does not parse, so it is not looked at again.
std::string public_key_digest(const std::string& cert_pem) {
    try {
        return crypto::cert_public_key_sha256(cert_pem);
    } catch (const std::exception&) {
        return {};
    }
}

// Reading a NULL field as a string throws, so nullable columns go through here and keep NULL apart
// from empty text.
std::optional<std::string> opt_text(const pqxx::field& f) {
    if (f.is_null()) return std::nullopt;
    return f.as<std::string>();
}

CaKeyRow key_row(const pqxx::row& r) {
    // Values are matched to CaKeyRow's fields by position. Nearly all are strings, so a swapped
    // pair would still compile; keep this order equal to the declaration. Only key_pem may be
    // NULL, as the other reads throw on it.
    return {r["id"].as<std::string>(),          opt_text(r["key_pem"]),
            r["cert_pem"].as<std::string>(),    r["algo"].as<std::string>(),
            r["fingerprint"].as<std::string>(), r["updated_by"].as<std::string>(),
            r["created_at"].as<std::string>(),  r["updated_at"].as<std::string>()};
}

CaCertRow cert_row(const pqxx::row& r) {
    // Positional like key_row. The columns are fetched by name, so a query feeding this must
    // select each one, which kCertCols ensures.
    return {r["id"].as<std::string>(),
            r["serial"].as<std::string>(),
            r["subject"].as<std::string>(),
            r["cert_pem"].as<std::string>(),
            r["not_before"].as<std::string>(),
            r["not_after"].as<std::string>(),
            r["revoked"].as<int>(),
            opt_text(r["revoked_at"]),
            opt_text(r["revoke_reason"])};
}

std::string parse_command_id(const std::string& text) {
    auto id = core::parse_uuid(text);
    if (!id) throw core::bad_request("invalid command id (not a uuid): " + text);
    return *id;
}

// A field added to cert_row needs its column here too; the order within the list does not matter.
constexpr const char* kCertCols =
    "id, serial, subject, cert_pem, not_before, not_after, revoked, revoked_at, revoke_reason";

}  // namespace

std::string hostname() {
    // Zero-filled and passed one byte short, so the last byte stays zero and the name is
    // terminated even if it was truncated.
    char buf[256] = {0};
    if (::gethostname(buf, sizeof(buf) - 1) != 0) return "unknown";
    std::string h(buf);
    if (crypto::x509_name::valid_utf8(h)) return h;
    std::string out;
    // Works byte by byte, not by character: the bytes 61 FF 62 become a, U+FFFD, b. A valid
    // two-byte character in an otherwise invalid name therefore turns into two replacement
    // characters.
    for (unsigned char c : h)
        out += c < 0x80 ? std::string(1, static_cast<char>(c)) : "\xEF\xBF\xBD";
    return out;
}

std::optional<CaKeyRow> get_ca_key(pqxx::transaction_base& tx, const std::string& id) {
    return core::with_context("ca_keystore get", [&]() -> std::optional<CaKeyRow> {
        auto r = tx.exec_params("SELECT * FROM ca_keystore WHERE id = $1", id);
        if (r.empty()) return std::nullopt;
        return key_row(r[0]);
    });
}

std::optional<CaKeyRow> get_ca_key(db::Pool& pool, const std::string& id) {
    return pool.autocommit([&](pqxx::nontransaction& tx) { return get_ca_key(tx, id); });
}

std::vector<CaKeyRow> list_ca_keys(db::Pool& pool, const std::string& prefix) {
    return core::with_context("ca_keystore list", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<CaKeyRow> out;
            // starts_with takes the prefix literally, where LIKE would treat % and _ as wildcards:
            // "ca_" does not match "cab". Rows come oldest first, with the id breaking ties.
            for (const auto& row : tx.exec_params(
                     "SELECT * FROM ca_keystore WHERE starts_with(id, $1) ORDER BY created_at, id",
                     prefix))
                out.push_back(key_row(row));
            return out;
        });
    });
}

void upsert_ca_key(pqxx::transaction_base& tx, const std::string& id,
                   const std::optional<std::string>& key_pem, const std::string& cert_pem,
                   const std::string& algo, const std::string& fingerprint) {
    // Taken once, so a new row has equal created_at and updated_at. An update leaves created_at
    // alone.
    const std::string now = core::now_iso();
    const std::string host = hostname();
    // An absent key_pem is bound as NULL here as well, so updating without a key clears the stored
    // one.
    const auto updated = core::with_context("ca_keystore update", [&] {
        return tx
            .exec_params(
                "UPDATE ca_keystore SET key_pem = $1, cert_pem = $2, algo = $3, fingerprint = $4, "
                "updated_by = $5, updated_at = $6 WHERE id = $7",
                key_pem, cert_pem, algo, fingerprint, host, now, id)
            .affected_rows();
    });
    // PostgreSQL counts matched rows, not changed ones, so rewriting identical values still counts
    // as an update and does not fall through to the insert.
    if (updated > 0) return;
    core::with_context("ca_keystore insert", [&] {
        tx.exec_params(
            "INSERT INTO ca_keystore (id, key_pem, cert_pem, algo, fingerprint, updated_by, "
            "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
            id, key_pem, cert_pem, algo, fingerprint, host, now, now);
    });
}

void upsert_ca_key(db::Pool& pool, const std::string& id, const std::optional<std::string>& key_pem,
                   const std::string& cert_pem, const std::string& algo,
                   const std::string& fingerprint) {
    // On autocommit the update and the insert commit separately; use the overload above to make
    // them part of a larger transaction.
    pool.autocommit([&](pqxx::nontransaction& tx) {
        upsert_ca_key(tx, id, key_pem, cert_pem, algo, fingerprint);
    });
}

std::optional<CaCertRow> get_ca_cert_by_serial(pqxx::transaction_base& tx,
                                               const std::string& serial) {
    return core::with_context("get_ca_cert_by_serial", [&]() -> std::optional<CaCertRow> {
        // A serial with no canonical form matches nothing, and no query is sent.
        const auto key = core::canonical_serial(serial);
        if (!key) return std::nullopt;
        // The key comes from core::canonical_serial while the column goes through the SQL function
        // of that name, so both must yield the same form. If rows spelled "0a1f" and "A1F" both
        // exist, they are one number; the order makes the choice between them repeatable.
        auto r = tx.exec_params(std::string("SELECT ") + kCertCols +
                                    " FROM ca_certs WHERE canonical_serial(serial) = $1"
                                    " ORDER BY serial LIMIT 1",
                                *key);
        if (r.empty()) return std::nullopt;
        return cert_row(r[0]);
    });
}

namespace {

// Every row with the same number as `serial`, and the first that `keep` takes.
std::optional<CaCertRow> first_with_number(pqxx::transaction_base& tx, const std::string& serial,
                                           const std::function<bool(const CaCertRow&)>& keep) {
    return core::with_context("find_ca_cert_by_number", [&]() -> std::optional<CaCertRow> {
        const auto key = core::canonical_serial(serial);
        if (!key) return std::nullopt;
        // Has no LIMIT, because the filter runs here and may reject the first rows. The result is
        // fully fetched before the loop, so keep can run its own queries on tx.
        auto r = tx.exec_params(std::string("SELECT ") + kCertCols +
                                    " FROM ca_certs WHERE canonical_serial(serial) = $1"
                                    " ORDER BY serial",
                                *key);
        for (const auto& row : r) {
            auto cert = cert_row(row);
            if (keep(cert)) return cert;
        }
        return std::nullopt;
    });
}

}  // namespace

std::optional<CaCertRow> find_ca_cert_by_number(pqxx::transaction_base& tx,
                                                const std::string& normalized_serial) {
    // Accepts the first row, which is the one get_ca_cert_by_serial picks.
    return first_with_number(tx, normalized_serial, [](const CaCertRow&) { return true; });
}

std::optional<CaCertRow> find_own_ca_cert_by_number(pqxx::transaction_base& tx,
                                                    const std::string& normalized_serial) {
    // A row that fails the test does not end the search: if two rows share the number and the
    // first was not issued under a CA key, the second is still tried.
    return first_with_number(tx, normalized_serial, [&](const CaCertRow& cert) {
        return db::ca_issued::issued_under_ca_key(tx, cert.cert_pem);
    });
}

std::optional<CaCertCommandRow> get_ca_cert_by_command_id(pqxx::transaction_base& tx,
                                                          const core::CommandId& command_id) {
    const auto& id = command_id.str();
    return core::with_context(
        "get_ca_cert_by_command_id", [&]() -> std::optional<CaCertCommandRow> {
            // The id arrives as a CommandId, so it needs no parse_command_id step here.
            auto r = tx.exec_params(
                "SELECT serial, cert_pem FROM ca_certs WHERE command_id = $1 LIMIT 1", id);
            if (r.empty()) return std::nullopt;
            return CaCertCommandRow{r[0]["serial"].as<std::string>(),
                                    r[0]["cert_pem"].as<std::string>()};
        });
}

std::string insert_ca_cert_with_command(pqxx::transaction_base& tx, const std::string& serial,
                                        const std::string& subject, const std::string& cert_pem,
                                        const std::string& not_before, const std::string& not_after,
                                        const std::optional<std::string>& command_id,
                                        bool break_glass) {
    const std::string id = core::new_uuid_v4();
    std::optional<std::string> cmd;
    // Parsed before any SQL is sent, so a malformed id fails as a bad request with nothing
    // written. Without an id the column is NULL.
    if (command_id) cmd = parse_command_id(*command_id);
    core::with_context("insert_ca_cert_with_command", [&] {
        // A serial with no canonical form is stored as given, and the lookups by number above will
        // not find it. The notification carries the same text as the row, so the listener can look
        // it up. Both statements use tx: in a transaction that rolls back, neither the row nor the
        // notification appears.
        tx.exec_params(
            "INSERT INTO ca_certs (id, serial, subject, cert_pem, not_before, not_after, "
            "command_id, break_glass, public_key_sha256) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
            "$9)",
            id, core::canonical_serial(serial).value_or(serial), subject, cert_pem, not_before,
            not_after, cmd, break_glass ? 1 : 0, public_key_digest(cert_pem));
        // Delivered on commit to every Ostrel's CA (ca/issued_serials).
        tx.exec_params("SELECT pg_notify($1, $2)", std::string(kIssuedSerialChannel),
                       core::canonical_serial(serial).value_or(serial));
    });
    return id;
}

// This lookup may write: it first fills in missing digests, then searches by them. The transaction
// must therefore allow updates, and the search would miss holders if the fill came second.
std::vector<KeyHolderRow> certs_with_public_key(pqxx::transaction_base& tx,
                                                const std::string& digest) {
    return core::with_context("certs_with_public_key", [&] {
        // Rows of an older schema: their digest is taken from the PEM once.
        for (;;) {
            // The loop ends only because each pass takes its rows out of the NULL set; a PEM that
            // does not parse still gets a non-NULL value. With 1200 such rows the batches are 500,
            // 500 and 200, and a fourth, empty query stops it.
            const auto r = tx.exec(
                "SELECT id, cert_pem FROM ca_certs WHERE public_key_sha256 IS NULL LIMIT 500");
            if (r.empty()) break;
            for (const auto& row : r)
                tx.exec_params(
                    "UPDATE ca_certs SET public_key_sha256 = $2 WHERE id = $1 AND "
                    "public_key_sha256 IS NULL",
                    row[0].as<std::string>(), public_key_digest(row[1].as<std::string>()));
        }
        std::vector<KeyHolderRow> out;
        // A certificate counts as revoked by its own flag or by a ledger entry with the same
        // number. The lateral subquery takes at most the earliest entry, so several entries do not
        // duplicate a certificate, and the left join keeps those with none. The row's own reason
        // wins over the ledger's. For example, revoked = 0 with a ledger reason "superseded"
        // yields revoked = true and that reason.
        for (const auto& row : tx.exec_params(
                 "SELECT c.serial, (c.revoked <> 0 OR v.reason IS NOT NULL) AS revoked, "
                 "coalesce(c.revoke_reason, v.reason) FROM ca_certs c LEFT JOIN LATERAL (SELECT "
                 "reason FROM ca_revocations WHERE canonical_serial(cert_serial) = "
                 "canonical_serial(c.serial) ORDER BY revoked_at LIMIT 1) v ON true WHERE "
                 "c.public_key_sha256 = $1 ORDER BY 2 DESC, c.not_before DESC",
                 digest)) {
            KeyHolderRow k;
            k.serial = row[0].as<std::string>();
            k.revoked = row[1].as<bool>();
            // Stays unset for a flagged certificate when neither source gives a reason, so test
            // revoked, not the reason.
            if (!row[2].is_null()) k.revoke_reason = row[2].as<std::string>();
            out.push_back(std::move(k));
        }
        return out;
    });
}

std::vector<CaCertPemRow> list_ca_cert_pems(pqxx::transaction_base& tx) {
    return core::with_context("list_ca_cert_pems", [&] {
        std::vector<CaCertPemRow> out;
        // Rows come in no defined order. A NULL PEM becomes an empty string, so the serial is
        // still listed.
        const auto rows = tx.exec("SELECT serial, cert_pem FROM ca_certs");
        out.reserve(rows.size());
        for (const auto& r : rows)
            out.push_back({r[0].as<std::string>(), r[1].is_null() ? "" : r[1].as<std::string>()});
        return out;
    });
}

std::vector<CaCertPemRow> list_ca_cert_pems(db::Pool& pool) {
    return pool.autocommit([&](pqxx::nontransaction& tx) { return list_ca_cert_pems(tx); });
}

std::vector<RevocationRow> list_revocations(db::Pool& pool) {
    return core::with_context("list_revocations", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<RevocationRow> out;
            // PostgreSQL sorts NULLs last in ascending order, so entries without a time follow the
            // dated ones and are returned with an empty revoked_at.
            for (const auto& r : tx.exec("SELECT cert_serial, reason, revoked_at FROM "
                                         "ca_revocations ORDER BY revoked_at")) {
                out.push_back({r["cert_serial"].as<std::string>(), r["reason"].as<std::string>(),
                               r["revoked_at"].is_null() ? "" : r["revoked_at"].as<std::string>()});
            }
            return out;
        });
    });
}

std::optional<std::vector<std::uint8_t>> get_acme_account_creds(pqxx::transaction_base& tx,
                                                                const std::string& id) {
    return core::with_context(
        "acme_accounts get_creds", [&]() -> std::optional<std::vector<std::uint8_t>> {
            const auto r = tx.exec_params("SELECT creds_enc FROM acme_accounts WHERE id = $1", id);
            if (r.empty()) return std::nullopt;
            // Decodes the bytea field. The bytes are then copied into a vector that the caller
            // owns, independent of the query result.
            const pqxx::binarystring b(r[0][0]);
            return std::vector<std::uint8_t>(b.data(), b.data() + b.size());
        });
}

std::vector<AcmeAccountSummaryRow> list_acme_account_summaries(db::Pool& pool) {
    return core::with_context("acme_accounts summaries", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<AcmeAccountSummaryRow> out;
            for (const auto& r :
                 tx.exec("SELECT id, email, updated_at, provider_id, environment FROM "
                         "acme_accounts ORDER BY email, id")) {
                // A missing updated_at stays absent here, unlike revoked_at in list_revocations.
                out.push_back({r["id"].as<std::string>(), r["email"].as<std::string>(),
                               opt_text(r["updated_at"]), r["provider_id"].as<std::string>(),
                               r["environment"].as<std::string>()});
            }
            return out;
        });
    });
}

bool delete_acme_account(db::Pool& pool, const std::string& id) {
    return core::with_context("acme_accounts delete", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // An unknown id gives false rather than an error, so deleting the same account twice
            // returns true, then false.
            return tx.exec_params("DELETE FROM acme_accounts WHERE id = $1", id).affected_rows() !=
                   0;
        });
    });
}

}  // namespace ca::keystore
