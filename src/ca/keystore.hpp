#pragma once
// Rows of the CA's own tables: the keystore (`ca_keystore`), the
// certificates the CA issued (`ca_certs`) and their revocations
// (`ca_revocations`, written by db::revocation). Each function is one statement on the executor it
// is given, so it joins the caller's transaction when there is one.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "db/base/pool.hpp"

namespace ca::keystore {

struct CaKeyRow {
    std::string id;
    std::optional<std::string> key_pem;
    std::string cert_pem;
    std::string algo;
    std::string fingerprint;
    std::string updated_by;
    std::string created_at;
    std::string updated_at;
};

struct CaCertRow {
    std::string id;
    std::string serial;
    std::string subject;
    std::string cert_pem;
    std::string not_before;
    std::string not_after;
    int revoked = 0;
    std::optional<std::string> revoked_at;
    std::optional<std::string> revoke_reason;
};

struct CaCertCommandRow {
    std::string serial;
    std::string cert_pem;
};

// A certificate `ca_certs` holds: its serial as stored and its PEM.
struct CaCertPemRow {
    std::string serial;
    std::string cert_pem;
};

struct RevocationRow {
    std::string cert_serial;
    std::string reason;
    std::string revoked_at;
};

// Context "ca_keystore get".
std::optional<CaKeyRow> get_ca_key(pqxx::transaction_base& tx, const std::string& id);
std::optional<CaKeyRow> get_ca_key(db::Pool& pool, const std::string& id);
// The rows whose id starts with `prefix`, by id. Context "ca_keystore list".
std::vector<CaKeyRow> list_ca_keys(db::Pool& pool, const std::string& prefix);
// Update first, insert when no row was updated; updated_by is this host.
void upsert_ca_key(pqxx::transaction_base& tx, const std::string& id,
                   const std::optional<std::string>& key_pem, const std::string& cert_pem,
                   const std::string& algo, const std::string& fingerprint);
void upsert_ca_key(db::Pool& pool, const std::string& id, const std::optional<std::string>& key_pem,
                   const std::string& cert_pem, const std::string& algo,
                   const std::string& fingerprint);

// The row whose serial is the same number (core::canonical_serial); rows
// are written in that form, older spellings are still found.
std::optional<CaCertRow> get_ca_cert_by_serial(pqxx::transaction_base& tx,
                                               const std::string& serial);
// The row whose serial is the same number as `serial` in any written form
// (letter case, leading zeros).
std::optional<CaCertRow> find_ca_cert_by_number(pqxx::transaction_base& tx,
                                                const std::string& normalized_serial);
// The same, among the rows the CA itself signed (`db::ca_issued`): ACME
// leaves in the table are passed over.
std::optional<CaCertRow> find_own_ca_cert_by_number(pqxx::transaction_base& tx,
                                                    const std::string& normalized_serial);
std::optional<CaCertCommandRow> get_ca_cert_by_command_id(pqxx::transaction_base& tx,
                                                          const core::CommandId& command_id);
// Returns the new row's id.
std::string insert_ca_cert_with_command(pqxx::transaction_base& tx, const std::string& serial,
                                        const std::string& subject, const std::string& cert_pem,
                                        const std::string& not_before, const std::string& not_after,
                                        const std::optional<std::string>& command_id,
                                        bool break_glass = false);

// A certificate of ours that carries a given public key.
struct KeyHolderRow {
    std::string serial;
    bool revoked = false;  // flagged, or in the revocation ledger
    std::optional<std::string> revoke_reason;
};
// Every certificate of ours whose public key has this digest
// (crypto::public_key_sha256), revoked ones first. Rows stored before the
// digest was kept get theirs first.
std::vector<KeyHolderRow> certs_with_public_key(pqxx::transaction_base& tx,
                                                const std::string& digest);

// The start-up query of persisted revocations, oldest first.
std::vector<RevocationRow> list_revocations(db::Pool& pool);
// Every certificate `ca_certs` holds.
std::vector<CaCertPemRow> list_ca_cert_pems(db::Pool& pool);
std::vector<CaCertPemRow> list_ca_cert_pems(pqxx::transaction_base& tx);

// A stored ACME account without its credentials (the table belongs to the
// ACME client).
struct AcmeAccountSummaryRow {
    std::string id;
    std::string email;
    std::optional<std::string> updated_at;  // absent when NULL
    std::string provider_id;
    std::string environment;
};

// The sealed credentials as stored; the caller opens them. Context
// "acme_accounts get_creds".
std::optional<std::vector<std::uint8_t>> get_acme_account_creds(pqxx::transaction_base& tx,
                                                                const std::string& id);
// Ordered by e-mail address, then id. Context "acme_accounts summaries".
std::vector<AcmeAccountSummaryRow> list_acme_account_summaries(db::Pool& pool);
// Whether a row was deleted. Context "acme_accounts delete".
bool delete_acme_account(db::Pool& pool, const std::string& id);

// The machine's host name (invalid UTF-8 replaced).
std::string hostname();

}  // namespace ca::keystore
