/*
 * Stores one acme_ari_state row per certificate, read singly or in bulk and written by an upsert.
 * Both reads share one SELECT text and one mapper that takes the columns by position. Optional
 * fields are NULL in the table and nullopt in the struct, in both directions.
 */
#include "db/certificates/acme_ari.hpp"

#include "core/error.hpp"
#include "core/time.hpp"
#include "db/base/store_support.hpp"

namespace db::acme_ari {

namespace {

// as<std::string>() throws on NULL, hence the test first; an empty text stays a present value.
std::optional<std::string> opt_text(const pqxx::field& f) {
    if (f.is_null()) return std::nullopt;
    return f.as<std::string>();
}

}  // namespace

namespace {

// The indexes 0 to 11 follow the order of kStateColumns. A column added in the middle there shifts
// all later ones, so both must change together.
AcmeAriStateRow state_row(const pqxx::row& row) {
    AcmeAriStateRow out;
    out.certificate_id = row[0].as<std::string>();
    out.ari_cert_id = row[1].as<std::string>();
    out.status = row[2].as<std::string>();
    out.window_start = opt_text(row[3]);
    out.window_end = opt_text(row[4]);
    out.selected_renew_at = opt_text(row[5]);
    out.explanation_url = opt_text(row[6]);
    out.last_checked_at = opt_text(row[7]);
    out.next_check_at = opt_text(row[8]);
    if (!row[9].is_null()) out.retry_after_secs = row[9].as<std::int64_t>();
    out.last_error = opt_text(row[10]);
    out.updated_at = row[11].as<std::string>();
    return out;
}

// There is no blank at the end, so an appended clause has to begin with one, as " WHERE" does.
constexpr const char* kStateColumns =
    "SELECT certificate_id, ari_cert_id, status, window_start, window_end,"
    " selected_renew_at, explanation_url, last_checked_at, next_check_at,"
    " retry_after_secs, last_error, updated_at FROM acme_ari_state";

}  // namespace

std::optional<AcmeAriStateRow> get_state(Pool& pool, const std::string& certificate_id) {
    return core::with_context("get acme_ari_state", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<AcmeAriStateRow> {
            auto r = tx.exec_params(std::string(kStateColumns) + " WHERE certificate_id = $1",
                                    certificate_id);
            if (r.empty()) return std::nullopt;
            return state_row(r[0]);
        });
    });
}

// An id without a stored row has no entry in the map, so callers must look it up rather than
// assume it is there.
std::unordered_map<std::string, AcmeAriStateRow> get_states(
    Pool& pool, const std::vector<std::string>& certificate_ids) {
    return core::with_context("get acme_ari_state", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::unordered_map<std::string, AcmeAriStateRow> out;
            for (const auto& row : tx.exec_params(
                     std::string(kStateColumns) + " WHERE certificate_id = ANY($1::text[])",
                     store_support::text_array(certificate_ids))) {
                auto s = state_row(row);
                // The id is copied before s is moved, which leaves certificate_id set in the
                // stored value as well as in the key.
                auto id = s.certificate_id;
                out.insert_or_assign(std::move(id), std::move(s));
            }
            return out;
        });
    });
}

// The whole row is replaced: an unset optional writes NULL over the stored value. A row passed
// with no last_error therefore clears an earlier error, and a caller changing one field must
// supply the others too. The updated_at in the given row is ignored in favour of the current time.
void upsert_state(Pool& pool, const AcmeAriStateRow& row) {
    core::with_context("upsert acme_ari_state", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "INSERT INTO acme_ari_state (certificate_id, ari_cert_id, status, window_start,"
                " window_end, selected_renew_at, explanation_url, last_checked_at, next_check_at,"
                " retry_after_secs, last_error, updated_at)"
                " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)"
                " ON CONFLICT (certificate_id) DO UPDATE SET ari_cert_id = EXCLUDED.ari_cert_id,"
                " status = EXCLUDED.status, window_start = EXCLUDED.window_start,"
                " window_end = EXCLUDED.window_end, selected_renew_at = EXCLUDED.selected_renew_at,"
                " explanation_url = EXCLUDED.explanation_url,"
                " last_checked_at = EXCLUDED.last_checked_at, next_check_at = EXCLUDED.next_check_at,"
                " retry_after_secs = EXCLUDED.retry_after_secs, last_error = EXCLUDED.last_error,"
                " updated_at = EXCLUDED.updated_at",
                row.certificate_id, row.ari_cert_id, row.status, row.window_start, row.window_end,
                row.selected_renew_at, row.explanation_url, row.last_checked_at, row.next_check_at,
                row.retry_after_secs, row.last_error, now_iso());
        });
    });
}

std::string now_iso() { return core::now_iso(); }

}  // namespace db::acme_ari
