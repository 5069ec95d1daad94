/*
 * Seals provider configurations with a key from the CA passphrase and keeps them in PostgreSQL.
 * The store functions handle sealed bytes only, so a caller encrypts before upsert and decrypts
 * what get_with_config or get_dns_provider_config returns. Every store function runs a single
 * statement through pool.autocommit, under an error context that names the operation. An absent
 * row is an ordinary result, while a database failure is an exception.
 */
#include "dns_providers/store.hpp"

#include "ca/rotate.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "crypto/primitives.hpp"

namespace dns_providers {

namespace {

// Decodes the bytea field and copies it, because the buffer belongs to b and ends with this
// function.
crypto::Bytes bytes_of(const pqxx::field& f) {
    const pqxx::binarystring b(f);
    return crypto::Bytes(b.data(), b.data() + b.size());
}

// Columns are found by name, so their order in the SELECT is free but all five must be selected. A
// NULL would read as an empty string.
DnsProviderSummaryRow summary_from_pg(const pqxx::row& r) {
    return {r["id"].c_str(), r["name"].c_str(), r["provider"].c_str(), r["created_at"].c_str(),
            r["updated_at"].c_str()};
}

}  // namespace

crypto::Bytes encrypt_provider_config(std::string_view ca_passphrase, const nlohmann::json& config) {
    std::string text = core::with_context("serialize provider config", [&] { return config.dump(); });
    // The label has to be the one decrypt_provider_config passes, and changing it would leave the
    // configurations already stored unreadable.
    auto sealed = crypto::encrypt_aes256gcm(crypto::view(ca_passphrase),
                                            crypto::view(ca::rotate::kDnsProviderConfigLabel),
                                            crypto::view(text));
    // Overwrites the serialised credentials once the sealed copy exists; the caller's json object
    // still holds them.
    crypto::wipe(text);
    return sealed;
}

nlohmann::json decrypt_provider_config(std::string_view ca_passphrase, crypto::ByteView sealed) {
    auto plain = crypto::decrypt_aes256gcm(crypto::view(ca_passphrase),
                                           crypto::view(ca::rotate::kDnsProviderConfigLabel),
                                           sealed);
    // The parser gets a string copy, so there are two plaintext buffers, each wiped as soon as it
    // has served. The returned document still carries the credentials and is the caller's to
    // handle.
    std::string text(plain.begin(), plain.end());
    crypto::wipe(plain);
    try {
        auto doc = nlohmann::json::parse(text);
        crypto::wipe(text);
        return doc;
    } catch (const nlohmann::json::parse_error& e) {
        // When parse throws, the wipe inside the try block is skipped, so this path needs its own.
        crypto::wipe(text);
        // The plaintext holds credentials: position only.
        throw core::Error("syntax error at byte " + std::to_string(e.byte))
            .with_context("deserialize provider config");
    }
}

namespace store {

std::vector<DnsProviderSummaryRow> list(db::Pool& pool) {
    return core::with_context("list dns providers", [&] {
        return pool.autocommit([](pqxx::nontransaction& tx) {
            std::vector<DnsProviderSummaryRow> out;
            // The id breaks ties between equal names, which keeps the order stable from call to
            // call. The sealed configuration is not selected.
            for (const auto& r : tx.exec("SELECT id, name, provider, created_at, updated_at FROM "
                                         "dns_providers ORDER BY name, id"))
                out.push_back(summary_from_pg(r));
            return out;
        });
    });
}

std::optional<DnsProviderSummaryRow> get(db::Pool& pool, const std::string& id) {
    return core::with_context("get dns provider", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<DnsProviderSummaryRow> {
            auto r = tx.exec_params("SELECT id, name, provider, created_at, updated_at FROM "
                                    "dns_providers WHERE id = $1",
                                    id);
            if (r.empty()) return std::nullopt;
            return summary_from_pg(r[0]);
        });
    });
}

std::optional<DnsProviderRow> get_with_config(db::Pool& pool, const std::string& id) {
    return core::with_context("get dns provider with config", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<DnsProviderRow> {
            auto r = tx.exec_params("SELECT id, name, provider, config_enc, created_at, updated_at "
                                    "FROM dns_providers WHERE id = $1",
                                    id);
            if (r.empty()) return std::nullopt;
            // config_enc is handed out still sealed; opening it takes the passphrase, which this
            // layer does not have.
            return DnsProviderRow{r[0]["id"].c_str(),         r[0]["name"].c_str(),
                                  r[0]["provider"].c_str(),   bytes_of(r[0]["config_enc"]),
                                  r[0]["created_at"].c_str(), r[0]["updated_at"].c_str()};
        });
    });
}

void upsert(db::Pool& pool, const std::string& id, const std::string& name,
            const std::string& provider, const crypto::Bytes& config_enc) {
    // The id is what a renewal profile names, the name what the operator reads.
    if (core::trim(id).empty()) throw core::bad_request("DNS provider id must not be blank");
    if (core::trim(name).empty()) throw core::bad_request("DNS provider name must not be blank");
    core::with_context("upsert dns provider", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            // $5 fills both timestamps on insert. On conflict created_at is absent from the SET
            // list and so keeps its first value. Kind and sealed bytes are replaced in the same
            // statement, so a reader cannot see a new kind with an old configuration. The bytes go
            // as a binarystring because they may contain zeros, which a text parameter cannot
            // carry.
            tx.exec_params(
                "INSERT INTO dns_providers (id, name, provider, config_enc, created_at, updated_at) "
                "VALUES ($1, $2, $3, $4, $5, $5) ON CONFLICT (id) DO UPDATE SET name = "
                "EXCLUDED.name, provider = EXCLUDED.provider, config_enc = EXCLUDED.config_enc, "
                "updated_at = EXCLUDED.updated_at",
                id, name, provider,
                pqxx::binarystring(std::string(config_enc.begin(), config_enc.end())),
                core::now_iso());
        });
    });
}

bool remove(db::Pool& pool, const std::string& id) {
    return core::with_context("delete dns provider", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // False means that no row had this id. The statement does not look at
            // renewal_profiles; profile_names_using tells which profiles still name the provider.
            return tx.exec_params("DELETE FROM dns_providers WHERE id = $1", id).affected_rows() > 0;
        });
    });
}

std::vector<std::string> profile_names_using(db::Pool& pool, const std::string& id) {
    return core::with_context("dns provider profile references", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<std::string> out;
            for (const auto& r : tx.exec_params(
                     "SELECT name FROM renewal_profiles WHERE dns_provider_id = $1 ORDER BY name", id))
                out.emplace_back(r[0].c_str());
            return out;
        });
    });
}

bool any_configured(db::Pool& pool) {
    return core::with_context("count dns providers", [&] {
        return pool.autocommit([](pqxx::nontransaction& tx) {
            // count(*) yields one row even for an empty table, so indexing [0][0] needs no check.
            return tx.exec("SELECT count(*) FROM dns_providers")[0][0].as<long long>() > 0;
        });
    });
}

std::optional<std::pair<std::string, crypto::Bytes>> get_dns_provider_config(db::Pool& pool) {
    return core::with_context("get_dns_provider_config", [&] {
        return pool.autocommit(
            [](pqxx::nontransaction& tx) -> std::optional<std::pair<std::string, crypto::Bytes>> {
                auto r = tx.exec("SELECT provider, config_enc FROM dns_provider_config WHERE id = 1");
                if (r.empty()) return std::nullopt;
                // Read by position, so provider must stay first and config_enc second in the
                // SELECT.
                return std::pair{std::string(r[0][0].c_str()), bytes_of(r[0][1])};
            });
    });
}

}  // namespace store

}  // namespace dns_providers
