#pragma once
// The Manage rows: one row per hostname record, computed by one statement,
// then completed with the state of its renewal group.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pqxx/pqxx>

#include "db/base/pool.hpp"
#include "db/renewals/renewals.hpp"

namespace db::certificates {
class RenewalGroupIndex;
class GroupResolver;
}

namespace db::inventory {

// What the vantage comparison of the external and internal observations is
// computed from; kept on the row until that comparison is built here.
struct ManageVantageInputs {
    std::optional<std::string> external_cert_info;  // newest external scan's cert_info
    std::optional<std::string> external_scanned_at;
    // JSON texts {"cert_info": ..., "scanned_at": ...} of the internal scans.
    std::vector<std::string> internal_cert_set;
    std::optional<std::string> last_install_at;
    std::optional<std::string> external_arrived_at;
    bool operator==(const ManageVantageInputs&) const = default;
};

// The fields of a row that apply_group_renewal_state fills, as it fills them.
struct GroupStateFields {
    std::int64_t cohort_closed = 0;
    std::int64_t cohort_failed = 0;
    std::int64_t cohort_in_flight = 0;
    // The group's latest renewal is installed and its deployment was
    // recorded not_probed: it waits on an observation, nothing runs.
    bool latest_install_unprobed = false;
    std::optional<std::string> group_renewal_status;
    std::optional<std::string> group_renewal_started_at;
    std::optional<std::string> group_status_detail;
    bool group_action_needed = false;
    std::optional<std::string> group_error_message;
    bool operator==(const GroupStateFields&) const = default;
};

// Its group state (GroupStateFields) is filled by apply_group_renewal_state.
struct ManageServiceRow : GroupStateFields {
    std::string id;
    std::string hostname;
    std::int32_t port = 443;
    std::string fleet_state;
    std::string proof_state;
    std::string agent_status;
    bool autopilot_enabled = false;
    std::optional<std::string> delivery_mode;
    std::optional<std::string> issuance_path;
    std::optional<std::int32_t> last_probe_score;
    bool score_is_internal_only = false;
    std::optional<std::string> cert_not_after;
    std::optional<std::string> cert_source;
    std::optional<std::string> serving_divergence;
    std::optional<std::string> cert_fingerprint;
    std::optional<std::string> served_fingerprint;
    std::optional<std::string> cert_sans;
    std::optional<std::string> cert_subject;
    bool vesko_enrolled = false;
    std::optional<std::string> vesko_name;
    std::vector<std::string> serving_veskos;
    bool serving_declared = false;
    bool declaration_unmet = false;
    bool serving_undeclared = false;
    bool excluded_from_renewal = false;
    std::optional<std::string> last_served_observed_at;
    bool has_recent_install = false;
    bool has_own_renewals = false;
    // The failure reason of the newest failed command (command_failure_reason).
    std::optional<std::string> last_command_error;
    ManageVantageInputs vantage_inputs;
    std::optional<std::string> renewal_policy_id;
    // The certificate the endpoint serves is revoked (an observation of it
    // says so, or the built-in CA's record of it).
    bool served_revoked = false;
    // name_holder_facts() of the name (db/inventory/name_grants.hpp).
    std::optional<std::string> holder_facts;
    bool operator==(const ManageServiceRow&) const = default;
};

GroupStateFields group_state_fields_of(const ManageServiceRow& row);
void set_group_state_fields(ManageServiceRow& row, const GroupStateFields& fields);

struct ManageFilter {
    enum class Kind { all, search, hostnames } kind = Kind::all;
    std::string search;
    std::vector<std::string> hostnames;
};

struct ManageStatement {
    std::string sql;
    // For a non-empty search: the pattern bound first (escaped, "%...%").
    std::optional<std::string> search_value;
};

ManageStatement build_manage_service_rows_sql(const ManageFilter& filter, bool with_limit);
// A subquery, for a LATERAL join, of column `name`: each text between a
// quote of the SQL text `text` and the next one, the first and second
// quote, the third and fourth and so on (a quote left without a partner
// closes nothing). The names a SAN list holds, as the row read pairs them.
std::string quoted_runs_sql(const std::string& text);
std::vector<ManageServiceRow> list_manage_service_rows(Pool& pool,
                                                       const std::optional<std::string>& search,
                                                       std::optional<std::int64_t> limit);
std::vector<ManageServiceRow> list_manage_service_rows_for_hostnames(
    Pool& pool, const std::vector<std::string>& hostnames);
ManageServiceRow row_to_manage_service_row(const pqxx::row& row);
// Every row of a result, its columns looked up once.
std::vector<ManageServiceRow> rows_to_manage_service_rows(const pqxx::result& rows);
// Every row of the whole listing, in its order, handed over `batch` rows at
// a time: the whole result is never held at once.
void read_manage_service_rows_in_batches(
    Pool& pool, std::size_t batch,
    const std::function<void(std::vector<ManageServiceRow>&&)>& take);

// Fills the group fields of every row from one index load and one statement.
void apply_group_renewal_state(Pool& pool, std::vector<ManageServiceRow>& rows);
// The same over an index the caller loaded (plain mode).
// `few`: the rows of a few hosts' groups, whose scans are looked up host by
// host rather than all scans of renewed targets read.
void apply_group_renewal_state(Pool& pool, std::vector<ManageServiceRow>& rows,
                               const certificates::RenewalGroupIndex& index, bool few = false);
void apply_group_renewal_state(Pool& pool, const std::vector<ManageServiceRow*>& rows,
                               const certificates::RenewalGroupIndex& index, bool few = false);
// The same through the caller's resolver, whose groups it then asks again.
void apply_group_renewal_state(Pool& pool, const std::vector<ManageServiceRow*>& rows,
                               certificates::GroupResolver& resolver, bool few = false);

// The group state of each of a list of host names, worked out from their
// names alone (so before their rows are read): `apply(i, row)` fills the
// group fields of the row of the i-th name as apply_group_renewal_state does.
struct GroupRenewalStates {
    struct State {
        std::string status;
        std::string started_at;
        std::optional<std::string> detail, error;
        std::int64_t closed = 0, failed = 0, in_flight = 0;
        bool unprobed = false;
    };
    // By group number; none for a group without a candidate renewal.
    std::vector<std::optional<State>> states;
    // The group number of each name.
    std::vector<std::int64_t> of;
    void apply(std::size_t i, ManageServiceRow& row) const;
};
GroupRenewalStates group_renewal_states(Pool& pool, const std::vector<std::string_view>& hostnames,
                                        certificates::GroupResolver& resolver, bool few = false);

// One renewal group's latest renewal and the counts of its cohort.
struct GroupRenewalState {
    renewals::RenewalRow latest;
    std::int64_t cohort_closed = 0;
    std::int64_t cohort_failed = 0;
    std::int64_t cohort_in_flight = 0;
    bool latest_install_unprobed = false;
    std::optional<std::string> group_error_message;
};
// The state of the group made of `hostnames`; none without a candidate renewal.
std::optional<GroupRenewalState> group_renewal_state(Pool& pool,
                                                     const std::vector<std::string>& hostnames);

}  // namespace db::inventory
