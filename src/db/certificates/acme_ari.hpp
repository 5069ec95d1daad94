#pragma once
// The ARI state of each certificate record (`acme_ari_state`): the CA's
// suggested renewal window, the time chosen inside it and when to ask again.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/base/pool.hpp"

namespace db::acme_ari {

struct AcmeAriStateRow {
    std::string certificate_id;
    std::string ari_cert_id;
    std::string status;  // "supported", "unsupported" or "error"
    std::optional<std::string> window_start;
    std::optional<std::string> window_end;
    std::optional<std::string> selected_renew_at;
    std::optional<std::string> explanation_url;
    std::optional<std::string> last_checked_at;
    std::optional<std::string> next_check_at;
    std::optional<std::int64_t> retry_after_secs;
    std::optional<std::string> last_error;
    std::string updated_at;
};

// Context "get acme_ari_state".
std::optional<AcmeAriStateRow> get_state(Pool& pool, const std::string& certificate_id);
// The states of many certificates in one read; absent ids have none.
std::unordered_map<std::string, AcmeAriStateRow> get_states(
    Pool& pool, const std::vector<std::string>& certificate_ids);
// Inserts or replaces every column; updated_at is always the time of the
// call, whatever the row carries. Context "upsert acme_ari_state".
void upsert_state(Pool& pool, const AcmeAriStateRow& row);

std::string now_iso();

}  // namespace db::acme_ari
