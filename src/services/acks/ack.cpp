/*
 * Applies a Vesko's acknowledgement of a command to the database and reports it to the dashboard
 * and the activity feed. handle_command_ack ties the acknowledgement to a command of the sending
 * agent, gathers what the later steps need in one Ack, and branches on received, completed or
 * failed. Each branch first moves the command's own row, and when that move reports no change the
 * effects behind it are skipped, so a repeated acknowledgement does not run them twice. A database
 * that is away before that first write is thrown to the caller; most later steps log or swallow
 * their own failures so that the remaining ones still run.
 */
#include "services/acks/ack.hpp"

#include "services/acks/refusals.hpp"

#include "acme/cert_facts.hpp"
#include "activity/activity.hpp"
#include "ca/builtin.hpp"
#include "ca/keystore.hpp"
#include "core/encoding.hpp"
#include "core/json/read.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/auth/audit.hpp"
#include "db/base/store_support.hpp"
#include "db/ca/revocation.hpp"
#include "db/certificates/certificates.hpp"
#include "db/certificates/key_paths.hpp"
#include "db/fleet/agents.hpp"
#include "db/fleet/commands.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/inventory.hpp"
#include "db/inventory/servings.hpp"
#include "db/renewals/renewal_profiles.hpp"
#include "db/renewals/renewals.hpp"
#include "renewal/verify.hpp"
#include "services/commands.hpp"
#include "services/long_ops.hpp"
#include "services/probe/probe.hpp"
#include "services/renewal.hpp"
#include "services/renewal_close.hpp"
#include "services/replica.hpp"

namespace acks {

namespace {

namespace v1 = wire::vesko::v1;
using json = nlohmann::json;
using Opt = std::optional<std::string>;
using activity::EventCategory;
using activity::Severity;

constexpr std::string_view kTarget = "agent_ws";
const std::string kSource = "ws_ack";
// Vesko texts stored in audit details are cut to the column's limit.
constexpr std::size_t kAuditDetailMax = 65536;

// Selects the branch in on_completed and on_failed. `scan` has one only for failure: a completed
// scan is audited and sent to the dashboard but gets no activity entry.
enum class VerbClass { install, scan, revocation, replica, other };

// Everything the steps of one acknowledgement share. The first members are references into the
// caller's arguments, so an Ack must not outlive the handle_command_ack call; work that runs later
// has to copy what it needs. `row` is a snapshot read before any write, so row.status stays the
// status from before this acknowledgement.
struct Ack {
    AppState& state;
    const core::AgentId& agent_id;
    const v1::CommandAck& ack;
    const core::CommandId& id;
    db::commands::CommandRow row;
    std::string actor;
    // Empty when the row's text is not valid JSON; the helpers then behave as if the command had
    // no members at all.
    std::optional<json> payload;
    std::string label;
    bool replica = false;
    VerbClass cls = VerbClass::other;
    // Absent when the acknowledgement carried no result, but an empty string when it carried one
    // that could not be written as text. on_failed relies on this difference.
    Opt result_text;
    // Set for every acknowledgement, completed ones included: without an error from the Vesko it
    // reads "unknown error".
    std::string error_text;

    db::Pool& pool() const { return *state.pool; }
    const std::string& verb() const { return row.command; }
    const std::string& command_id() const { return row.id; }
};

// The failure an acknowledgement that met the database away ends with,
// before it wrote anything, so that it can be held and run again.
core::Error database_away(const std::exception& e) {
    return core::Error(core::ErrorKind::unavailable, e.what())
        .with_context("WS command_ack: database unavailable");
}

std::optional<json> parse_payload(const std::string& text) {
    try {
        // The leading `::` reaches the global json namespace; a plain `json` here would be the
        // alias for nlohmann::json.
        return ::json::parse<json>(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A member of another type counts as missing and is not converted. A deliver_cert payload with
// "renewal_id": 5 therefore gives nothing here and is handled as a replica delivery. An empty
// string does count as a value, so callers that need text check for it themselves.
Opt payload_string(const std::optional<json>& p, const char* key) {
    if (!p || !p->is_object()) return std::nullopt;
    auto it = p->find(key);
    if (it == p->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The renewal the command's payload names, parsed here; a malformed id
// names none, with one warning.
std::optional<core::RenewalId> payload_renewal_id(const std::optional<json>& p) {
    const auto text = payload_string(p, "renewal_id");
    if (!text) return std::nullopt;
    std::string why;
    // A malformed id gives no renewal, yet it does not turn the command into a replica delivery:
    // that choice in handle_command_ack looks only at whether the payload has a renewal_id string.
    auto id = core::RenewalId::parse(*text, &why);
    if (!id)
        logging::warn(kTarget, "command payload names a malformed renewal id",
                      {{"renewal_id", *text}, {"error", why}});
    return id;
}

// The host a command is about; a command about no host (a scan interval,
// a scan of everything, a revocation) stands for the agent's own host: the
// name it enrolled with, whatever display name it has been given since.
std::string target_label(db::Pool& pool, const std::optional<json>& p,
                         const core::AgentId& agent_id) {
    // The first source that has a value wins: `hostname`, then the first of `domains`, then
    // `primary_domain`, then the agent's enrolled name, then its id. With domains ["a.example",
    // "b.example"] and no hostname the label is a.example.
    if (auto h = payload_string(p, "hostname")) return *h;
    if (p && p->is_object()) {
        auto d = p->find("domains");
        if (d != p->end() && d->is_array() && !d->empty() && d->front().is_string())
            return d->front().get<std::string>();
    }
    if (auto h = payload_string(p, "primary_domain")) return *h;
    try {
        // The label only feeds messages and events, so a failed lookup falls through to the agent
        // id instead of stopping the acknowledgement.
        if (auto agent = db::agents::get_agent(pool, agent_id); agent && !agent->cert_cn.empty())
            return agent->cert_cn;
    } catch (const std::exception&) {
    }
    return agent_id;
}

// deliver_cert is left out on purpose of the list's use: its class depends on the replica flag, so
// classify and install_failed test for it separately.
bool install_verb(const std::string& v) {
    return v == "acme_http01" || v == "internal_ca" || v == "acme_dns01_direct" ||
           v == "acme_dns01_delegated" || v == "acme_dns01_manual";
}

// The replica flag matters for deliver_cert alone: with a renewal_id in the payload it is an
// install, without one a replica delivery. Verbs not listed, such as adopt_key, set_scan_interval
// and renewal_preflight, become `other`.
VerbClass classify(const std::string& verb, bool replica) {
    if (install_verb(verb)) return VerbClass::install;
    if (verb == "deliver_cert") return replica ? VerbClass::replica : VerbClass::install;
    if (verb == "scan_target" || verb == "scan_now") return VerbClass::scan;
    if (verb == "revoke_cert") return VerbClass::revocation;
    return VerbClass::other;
}

// Best effort. By the time it is called the command's row has been dealt with, so a failed audit
// write is dropped rather than allowed to stop the effects that follow.
void audit(const Ack& a, const std::string& event, const Opt& detail = std::nullopt) {
    try {
        Opt cut = detail;
        if (cut) cut = db::renewals::truncate_chars(*cut, kAuditDetailMax);
        db::audit::insert_audit(a.pool(), event, a.actor, a.command_id(), cut);
    } catch (const std::exception&) {
    }
}

// Members come out in the order the caller lists them, whereas a plain json object sorts its keys.
// Only the top level is ordered this way, since the values are plain json. A key listed twice
// keeps its first place and its last value.
nlohmann::ordered_json ordered(std::initializer_list<std::pair<const char*, json>> members) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [k, v] : members) o[k] = v;
    return o;
}

void emit_ordered(const AppState& state, Severity sev, EventCategory cat, std::string message,
                  const Opt& hostname, nlohmann::ordered_json meta) {
    // The activity feed and the dashboard may both be null. The acknowledgement is then still
    // processed in full and only its messages are dropped.
    if (!state.activity) return;
    state.activity->emit_event(sev, cat, std::move(message), hostname, std::nullopt,
                               std::move(meta));
}

void send(AppState& state, events::DashboardEvent e) {
    if (state.dashboard) state.dashboard->send(std::move(e));
}

// Yields JSON null when there is no result, so the `result` member is present either way. A result
// goes in as one string holding the written text, not as a nested object.
json result_member(const Ack& a) {
    return a.result_text ? json(*a.result_text) : json(nullptr);
}

// Null both when the acknowledgement has no result and when it has one of another type, so callers
// need a single test. The pointer leads into the acknowledgement itself and is valid as long as
// that is.
template <class T>
const T* result_as(const Ack& a) {
    return a.ack.result ? std::get_if<T>(&*a.ack.result) : nullptr;
}

// The install outcome a completed acknowledgement reports through a rollback.
enum class Outcome { none, reload_ineffective, deploy_hook_failed };
// `none` covers a result that is no rollback, no result at all, and a rollback for a reason other
// than the two tested here.
Outcome completed_outcome(const Ack& a) {
    const auto* rb = result_as<v1::RolledBack>(a);
    if (!rb) return Outcome::none;
    if (rb->reason == v1::RollbackReason::reload_ineffective) return Outcome::reload_ineffective;
    if (rb->reason == v1::RollbackReason::deploy_hook_failed) return Outcome::deploy_hook_failed;
    return Outcome::none;
}

// --- scans -------------------------------------------------------------

void record_running_scan_interval(const Ack& a) {
    if (!a.payload || !a.payload->is_object()) return;
    auto it = a.payload->find("seconds");
    if (it == a.payload->end() || !it->is_number_integer()) return;
    std::int64_t seconds = 0;
    // The parser stores non-negative integers as unsigned, so the range is checked before the
    // cast: 300 passes, while 9223372036854775808, one above INT64_MAX, would turn negative and is
    // dropped. Fractions and quoted numbers were already turned away by the integer test above.
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return;
        seconds = static_cast<std::int64_t>(u);
    } else {
        seconds = it->get<std::int64_t>();
    }
    try {
        db::agents::set_scan_interval_running(a.pool(), a.agent_id, seconds);
    } catch (const std::exception&) {
    }
}

// --- install road ------------------------------------------------------

std::optional<db::renewals::RenewalRow> renewal_for(const Ack& a) {
    try {
        // A delivery's renewal is fetched by the id in the payload, whatever its status, and that
        // is how renewal_over can recognise one that has ended. The other verbs carry the renewal
        // through the command id and are looked up among open renewals.
        if (a.verb() == "deliver_cert") {
            auto id = payload_renewal_id(a.payload);
            if (!id) return std::nullopt;
            return db::renewals::get_renewal(a.pool(), *id);
        }
        return db::renewals::find_open_renewal_by_command_id(
            a.pool(), core::CommandId::stored(a.command_id()));
    } catch (const std::exception&) {
        // A database error looks the same to callers as a command without a renewal.
        return std::nullopt;
    }
}

void stamp_renewal_key_facts(db::Pool& pool, const core::RenewalId& renewal_id,
                             const std::string& key_source, const Opt& generated_at) {
    // The renewal is looked up first so that a missing one and a failing database each get their
    // own warning. Nothing here throws, so install_completed goes on whatever happens to the
    // stamp.
    try {
        if (!db::renewals::get_renewal(pool, renewal_id)) {
            logging::warn(kTarget, "key-facts stamp: renewal not found",
                          {{"renewal_id", renewal_id}});
            return;
        }
    } catch (const std::exception& e) {
        logging::warn(kTarget, "key-facts stamp: DB error loading renewal",
                      {{"renewal_id", renewal_id}, {"error", e.what()}});
        return;
    }
    json patch = {{"key_source", key_source}};
    // Without a reported time the member is left out of the patch altogether, instead of being
    // sent as null.
    if (generated_at) patch["key_generated_at"] = *generated_at;
    try {
        // One statement: a concurrent annotation of the row keeps its keys.
        db::renewals::merge_renewal_metadata(pool, renewal_id, patch);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "key-facts stamp: failed to write renewal metadata",
                      {{"renewal_id", renewal_id}, {"error", e.what()}});
    }
}

// The built-in CA's own copy of a certificate, used as a last source when the Vesko or the renewal
// supplies none. An empty serial, an unknown one and a failed query all give nothing, which
// callers take as "no such source".
Opt ca_cert_pem_by_serial(db::Pool& pool, const std::string& serial) {
    if (serial.empty()) return std::nullopt;
    try {
        auto row = pool.autocommit([&](pqxx::nontransaction& tx) {
            return ca::keystore::get_ca_cert_by_serial(tx, serial);
        });
        if (row) return row->cert_pem;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<ca::IssuerNames> issuer_names_for_ack(db::Pool& pool,
                                                    const core::RenewalId& renewal_id,
                                                    const std::string& serial,
                                                    const std::optional<json>& payload) {
    // Sources are tried in order: the PEM the command carried, the PEM stored for the renewal,
    // then the built-in CA's copy by serial. A blank payload PEM counts as absent. The first PEM
    // found is the one parsed; if it cannot be read, the later sources are not tried and the
    // result is empty.
    Opt pem;
    if (auto p = payload_string(payload, "cert_pem"); p && !core::trim(*p).empty()) pem = p;
    if (!pem) {
        try {
            if (auto stored = db::renewals::issued_pem(pool, renewal_id)) pem = stored->first;
        } catch (const std::exception&) {
        }
    }
    if (!pem) pem = ca_cert_pem_by_serial(pool, serial);
    if (!pem) return std::nullopt;
    try {
        return ca::leaf_issuer_names(*pem);
    } catch (const std::exception& e) {
        logging::warn(kTarget,
                      "renewal ack: could not read the installed certificate's issuer from the "
                      "stored PEM",
                      {{"renewal_id", renewal_id}, {"error", e.what()}});
        return std::nullopt;
    }
}

// The key's file name comes from key_paths, the same helper record_key_path uses, so both name the
// same file for a directory.
std::vector<std::string> standard_files(const std::string& dir) {
    return {dir + "/cert.pem", dir + "/chain.pem", dir + "/fullchain.pem",
            db::key_paths::key_file_in(dir)};
}

// Claims of other certificates on the four standard files of the install
// directory are repointed to the archive, deleted or retired.
std::uint64_t retire_stale_observation_paths_at_install(db::Pool& pool, const std::string& agent_id,
                                                        const std::string& install_path,
                                                        const std::string& identity_key,
                                                        const Opt& replaced_observation,
                                                        const Opt& archived_path) {
    // The four names travel as one text array parameter, which the statements below match with
    // ANY. For the directory /srv/tls it includes /srv/tls/cert.pem and /srv/tls/fullchain.pem.
    const auto files = db::store_support::text_array(standard_files(install_path));
    std::uint64_t changed = 0;
    // The statements run without a surrounding transaction, so each takes effect by itself; if a
    // later one fails, the changes of the earlier ones remain.
    pool.autocommit([&](pqxx::nontransaction& tx) {
        // This has to run before the two statements below. Once the replaced certificate's rows
        // point into the archive they no longer match the install files; in the other order they
        // would already have been deleted or stripped of their path. It needs both the archive
        // path and the replaced observation, otherwise the step is left out.
        if (archived_path && replaced_observation) {
            core::with_context(
                "retire_stale_observation_paths_at_install: repoint replaced identity", [&] {
                    // Takes the rows sharing the replaced observation's identity that claim one of
                    // the install files, and also this agent's rows of that identity that have no
                    // path. The test against the new identity key keeps a reinstall of the same
                    // certificate from being sent to the archive.
                    changed += tx.exec_params(
                                     "UPDATE certificate_observations SET cert_file_path = $1,"
                                     " cert_file_path_retired_at = NULL"
                                     " WHERE identity_key <> $2"
                                     " AND identity_key = (SELECT identity_key FROM"
                                     " certificate_observations WHERE id = $3)"
                                     " AND ((cert_file_path = ANY($4::text[]) AND (agent_id ="
                                     " $5::uuid OR agent_id IS NULL))"
                                     " OR (agent_id = $5::uuid AND cert_file_path IS NULL))",
                                     *archived_path + "/fullchain.pem", identity_key,
                                     *replaced_observation, files, agent_id)
                                   .affected_rows();
                });
        }
        // Rows the agent discovered for other certificates at these paths are deleted outright.
        // Rows with no agent are included along with this agent's, but rows of other agents are
        // not touched.
        core::with_context("retire_stale_observation_paths_at_install: sweep rows", [&] {
            changed += tx.exec_params(
                             "DELETE FROM certificate_observations WHERE (agent_id = $1::uuid OR"
                             " agent_id IS NULL) AND source = 'agent_discovery'"
                             " AND cert_file_path = ANY($2::text[]) AND identity_key <> $3",
                             agent_id, files, identity_key)
                           .affected_rows();
        });
        // Rows from other sources stay and lose only their path, with the time it was retired. IS
        // DISTINCT FROM also matches a row whose source is NULL, which a plain <> would pass over.
        core::with_context("retire_stale_observation_paths_at_install: path claims", [&] {
            changed += tx.exec_params(
                             "UPDATE certificate_observations SET cert_file_path = NULL,"
                             " cert_file_path_retired_at = canonical_now()"
                             " WHERE (agent_id = $1::uuid OR agent_id IS NULL)"
                             " AND source IS DISTINCT FROM 'agent_discovery'"
                             " AND cert_file_path = ANY($2::text[]) AND identity_key <> $3",
                             agent_id, files, identity_key)
                           .affected_rows();
        });
    });
    return changed;
}

// Called when the Vesko reports that it rejected the requested directory. It tries to correct the
// recorded path and then tells the operator how far that went; it does not change the renewal's
// state.
void reconcile_install_path(const Ack& a, const db::renewals::RenewalRow& renewal,
                            const std::string& cert_file_path, const v1::Issuance& issuance) {
    auto requested = payload_string(a.payload, "install_path");
    const std::string req = requested ? core::trim(*requested) : "";
    const std::string actual = core::trim(issuance.install_path);
    // Both paths are compared after trimming. Unless both are present and differ there is no
    // divergence to report, even though the Vesko flagged a rejection.
    if (req.empty() || actual.empty() || req == actual) return;
    const std::string host = renewal.hostname.value_or(a.label);
    std::size_t count = 0;
    bool anchor = false;
    if (renewal.certificate_id) {
        try {
            auto ids = db::certificates::correct_observation_path(a.pool(), *renewal.certificate_id,
                                                                  cert_file_path, a.agent_id);
            // `count` is the number of corrected rows and `anchor` says whether the renewal's own
            // certificate row is among them. Both keep their zero values when the renewal names no
            // certificate or the correction throws, which leads to the "could not be corrected"
            // text below.
            count = ids.size();
            anchor = std::find(ids.begin(), ids.end(), *renewal.certificate_id) != ids.end();
        } catch (const std::exception& e) {
            logging::warn(kTarget,
                          "install-path reconcile: could not correct the candidate observation's "
                          "path",
                          {{"renewal_id", renewal.id}, {"error", e.what()}});
        }
    }
    logging::warn(kTarget,
                  "install-path divergence: the Vesko did not install where the Ostrel asked",
                  {{"hostname", host},
                   {"requested_install_path", req},
                   {"actual_install_path", actual},
                   {"anchor_corrected", anchor ? "true" : "false"},
                   {"corrected_observations", std::to_string(count)}});
    std::string detail;
    // For a renewal filed against row A: corrected rows {A} give the first text, {A, B} the second
    // with "2 sightings updated", {B} the third with "1 other sighting(s)", and none the last.
    if (anchor && count == 1) {
        detail = "The recorded certificate path now follows the Vesko.";
    } else if (anchor) {
        detail = "The recorded certificate path now follows the Vesko (" + std::to_string(count) +
                 " sightings updated).";
    } else if (count > 0) {
        detail = "Corrected " + std::to_string(count) +
                 " other sighting(s) of this certificate, but the row this renewal was filed "
                 "against belongs to another Vesko and was left alone - the next renewal may ask "
                 "for the same path again.";
    } else {
        detail =
            "The recorded certificate path could not be corrected - the next renewal may ask for "
            "the same path again.";
    }
    emit_ordered(a.state, Severity::Warning, EventCategory::Renewal,
                 "Install path differs for `" + host + "` - the Ostrel asked for `" + req +
                     "` and the Vesko installed to `" + actual + "`. " + detail,
                 host,
                 ordered({{"requested_install_path", req},
                          {"actual_install_path", actual},
                          {"renewal_id", renewal.id},
                          {"candidate_observation_corrected", anchor},
                          {"corrected_observations", count}}));
}

// What the renewal replaces, kept on it before the install removes the
// replaced certificate's records: the CA is told once the renewal verifies.
void keep_replaced_certificate(const Ack& a, const db::renewals::RenewalRow& renewal) {
    if (!renewal.certificate_id) return;
    const auto& meta = renewal.metadata;
    // Written once: if the metadata already names a replaced certificate, a later delivery for the
    // same renewal leaves that first record alone.
    if (meta && meta->is_object() && meta->contains("replaced_certificate")) return;
    try {
        const auto old = db::certificates::get_certificate(a.pool(), *renewal.certificate_id);
        if (!old) return;
        // ari_cert_id is kept as an explicit null when the old certificate has none, so the object
        // has the same four members in either case.
        json kept = {{"certificate_id", old->id},
                     {"fingerprint", old->fingerprint},
                     {"serial", old->serial},
                     {"ari_cert_id", old->ari_cert_id ? json(*old->ari_cert_id) : json(nullptr)}};
        db::renewals::merge_renewal_metadata(a.pool(), renewal.id,
                                             {{"replaced_certificate", kept}});
    } catch (const std::exception& e) {
        logging::warn(kTarget,
                      "renewal ack: could not keep the replaced certificate on the renewal",
                      {{"renewal_id", renewal.id}, {"error", e.what()}});
    }
}

// The key went where the Vesko says it installed or delivered the
// certificate; what destroys it later reads this, never a guess.
void record_key_path(const Ack& a, const std::string& observation_id, const std::string& dir,
                     const std::string& cert_file_path, const char* source) {
    try {
        // The key path is built from the directory, while the certificate path is passed through
        // as given: for a replica it may have a file name other than fullchain.pem.
        db::key_paths::record(a.pool(), observation_id, a.agent_id, db::key_paths::key_file_in(dir),
                              cert_file_path, source);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "WS: could not record where the vesko keeps the certificate's key",
                      {{"command_id", a.command_id()}, {"error", core::outermost_message(e)}});
    }
}

// A pre-flight names the key file the endpoint serves beside the
// certificate it serves; the first served certificate file is where that
// certificate lies.
void record_served_key_path(const Ack& a) {
    const auto* pf = result_as<v1::Preflight>(a);
    if (!pf || !pf->served_fingerprint || !pf->served_key_file ||
        core::trim(*pf->served_key_file).empty() || pf->served_cert_files.empty())
        return;
    // Normalised in the same way as the fingerprints in record_issuance, so that one certificate
    // is known by one spelling. A value that cannot be normalised records nothing.
    const auto fingerprint =
        lifecycle::verify::normalize_sha256_fingerprint(*pf->served_fingerprint);
    if (!fingerprint) return;
    try {
        db::key_paths::record_served(a.pool(), *fingerprint, a.agent_id,
                                     core::trim(*pf->served_key_file),
                                     pf->served_cert_files.front());
    } catch (const std::exception& e) {
        logging::warn(kTarget, "WS: could not record where the vesko keeps the served key",
                      {{"command_id", a.command_id()}, {"error", core::outermost_message(e)}});
    }
}

// The issuance result's certificate into the store, with its path claims.
// The certificate the Vesko installed, recorded where it now lies; with
// `advance` the renewal is marked issued too.
Opt record_issuance(const Ack& a, const db::renewals::RenewalRow& renewal, const v1::Issuance& is,
                    bool advance = true) {
    // Marking the renewal is kept apart in its own try block: the certificate is on the host
    // already, so it is recorded below even if the renewal could not be moved.
    try {
        if (advance)
            db::renewals::mark_renewal_issued(a.pool(), renewal.id, is.serial, a.actor, kSource,
                                              std::nullopt, std::nullopt);
    } catch (const std::exception&) {
    }
    keep_replaced_certificate(a, renewal);
    // An empty install path means no path at all, not "/fullchain.pem" at the root. The
    // certificate is still stored, but the steps that work on paths are skipped.
    const Opt cert_file_path =
        is.install_path.empty() ? Opt{} : Opt{is.install_path + "/fullchain.pem"};
    std::string sans = "[]";
    // dump() throws on text that is not valid UTF-8; the sighting is then stored with an empty
    // name list instead of being lost.
    try {
        sans = json(is.sans).dump();
    } catch (const std::exception&) {
    }
    // The reported fingerprint is preferred. If it cannot be normalised, it is computed from the
    // built-in CA's copy of the certificate, which can only help for certificates that CA issued.
    Opt fingerprint = lifecycle::verify::normalize_sha256_fingerprint(is.fingerprint_sha256);
    if (!fingerprint) {
        if (auto pem = ca_cert_pem_by_serial(a.pool(), is.serial)) {
            try {
                fingerprint = lifecycle::verify::fingerprint_from_cert_pem(*pem);
            } catch (const std::exception&) {
            }
        }
    }
    // The serial stands in as the row's identity when no fingerprint is known. The function still
    // returns the fingerprint itself, possibly empty, so queue_verification does not take a serial
    // for a fingerprint.
    const std::string identity_key = fingerprint.value_or(is.serial);
    // Without an expiry date or a serial no sighting is stored and no older path claims are
    // retired, but the path reconciliation at the end still runs.
    if (!is.not_after.empty() && !is.serial.empty()) {
        auto names = issuer_names_for_ack(a.pool(), renewal.id, is.serial, a.payload);
        db::certificates::Sighting s;
        s.target_id = renewal.target_id;
        s.serial = is.serial;
        s.fingerprint = identity_key;
        s.subject = is.subject;
        // When the issuer could not be determined the sighting carries an empty issuer and no
        // issuer DN; that is no reason to leave the certificate out.
        s.issuer = names ? names->issuer : "";
        if (names) s.issuer_dn = names->issuer_dn;
        s.not_before = is.not_before;
        s.not_after = is.not_after;
        s.sans = sans;
        s.source = "renewal_ack";
        s.cert_file_path = cert_file_path;
        s.vesko_id = a.agent_id;
        try {
            const auto obs =
                db::certificates::upsert_certificate_with_path_and_issuer_dn(a.pool(), s);
            if (cert_file_path) {
                try {
                    db::certificates::clear_paths_not_in(a.pool(), *cert_file_path, {obs},
                                                         a.agent_id);
                } catch (const std::exception&) {
                }
                // Needs the observation's id, so it depends on the upsert having succeeded. It
                // stands outside the inner try block, so that a failed path clean-up does not keep
                // the key's place from being recorded.
                record_key_path(a, obs, is.install_path, *cert_file_path, "install");
            }
        } catch (const std::exception&) {
        }
        logging::info(
            kTarget, "WS: stored renewed cert metadata",
            {{"command_id", a.command_id()}, {"serial", is.serial}, {"not_after", is.not_after}});
        if (!is.install_path.empty()) {
            // A blank archive path counts as none. The replaced certificate's rows are then not
            // repointed and fall under the same sweep as those of other certificates.
            Opt archived;
            if (is.archived_cert_path && !core::trim(*is.archived_cert_path).empty())
                archived = core::trim(*is.archived_cert_path);
            try {
                const auto n = retire_stale_observation_paths_at_install(
                    a.pool(), a.agent_id, is.install_path, identity_key, renewal.certificate_id,
                    archived);
                if (n > 0)
                    logging::info(kTarget,
                                  "WS: retired stale observation path claims at install dir",
                                  {{"command_id", a.command_id()},
                                   {"install_path", is.install_path},
                                   {"retired", std::to_string(n)}});
            } catch (const std::exception& e) {
                logging::warn(kTarget,
                              "WS: failed to retire stale observation path claims at install dir",
                              {{"command_id", a.command_id()},
                               {"install_path", is.install_path},
                               {"error", e.what()}});
            }
        }
    }
    // Runs after the sighting has been written, and independently of whether that worked.
    if (is.install_path_rejected && cert_file_path)
        reconcile_install_path(a, renewal, *cert_file_path, is);
    return fingerprint;
}

struct Endpoint {
    std::string hostname;
    std::int32_t port = 443;
};

// Finds where the renewed certificate is served: the most recent scan of the renewal's target that
// has a hostname, else the serving with that id. A failed query moves on to the next source, and
// if neither answers there is no endpoint and callers skip their work.
std::optional<Endpoint> renewal_endpoint(const Ack& a, const db::renewals::RenewalRow& r) {
    try {
        auto rows = a.pool().autocommit([&](pqxx::nontransaction& tx) {
            return tx.exec_params(
                "SELECT hostname, port FROM scans WHERE target_id = $1 AND hostname IS NOT NULL"
                " ORDER BY scanned_at DESC LIMIT 1",
                r.target_id);
        });
        // A latest scan without a port is not completed with the default 443; the serving is asked
        // instead.
        if (!rows.empty() && !rows[0][1].is_null())
            return Endpoint{rows[0][0].as<std::string>(), rows[0][1].as<std::int32_t>()};
    } catch (const std::exception&) {
    }
    try {
        if (auto s = db::servings::get_by_id(a.pool(), r.target_id))
            return Endpoint{s->hostname, s->port};
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The install is already recorded when this runs. A failure is dropped so that install_completed
// still reaches the add-endpoint step and the verification scan.
void try_passive_close(const Ack& a, const core::RenewalId& renewal_id) {
    try {
        services::renewal::close_after_install(a.state, renewal_id);
    } catch (const std::exception&) {
    }
}

// The install's one feed entry (when `announce`), then its verification:
// a queued deployment, else the renewal's own closing check.
void queue_verification(const Ack& a, const db::renewals::RenewalRow& renewal,
                        const Opt& fingerprint, bool announce) {
    // Silent when `announce` is false: install_completed has then already written the entry about
    // the ineffective reload, and a second one calling the install a success would contradict it.
    auto entry = [&](Severity severity, const std::string& message) {
        if (announce)
            emit_ordered(a.state, severity, EventCategory::Renewal, message, a.label,
                         ordered({{"renewal_id", renewal.id}, {"command_id", a.command_id()}}));
    };
    // Falls back to the PEM stored for the renewal when the acknowledgement gave no usable
    // fingerprint, as with a delivery that carries no issuance result.
    Opt deployed = fingerprint;
    if (!deployed) {
        try {
            if (auto pem = db::renewals::issued_pem(a.pool(), renewal.id))
                deployed = lifecycle::verify::fingerprint_from_cert_pem(pem->first);
        } catch (const std::exception&) {
        }
    }
    if (!deployed) {
        logging::warn(kTarget,
                      "WS: no deployed fingerprint available after deliver_cert; falling back to "
                      "passive close",
                      {{"agent_id", a.agent_id.str()}, {"renewal_id", renewal.id}});
        entry(Severity::Warning, "Renewal installed for `" + a.label +
                                     "` without deployment fingerprint - using passive closure");
        try_passive_close(a, renewal.id);
        return;
    }
    // Stays empty both when queueing throws and when it returns nothing. Either way the renewal
    // takes the passive close below; the difference is only the warning logged for the exception.
    std::optional<std::string> queued;
    try {
        queued = lifecycle::verify::enqueue_pending_deployment(a.state, renewal, *deployed,
                                                               renewal.issued_serial);
    } catch (const std::exception& e) {
        logging::warn(
            kTarget,
            "WS: failed to queue active deployment verification, falling back to "
            "passive close",
            {{"agent_id", a.agent_id.str()}, {"renewal_id", renewal.id}, {"error", e.what()}});
    }
    if (queued) {
        entry(Severity::Success,
              "Renewal installed for `" + a.label + "` - deployment verification queued");
        return;
    }
    entry(Severity::Success, "Renewal installed for `" + a.label + "`");
    try_passive_close(a, renewal.id);
}

// Finishes a renewal that was started to add a new endpoint: it creates the serving, assigns the
// profile and announces the result. Other renewals leave at the flag test.
void complete_add_endpoint(const Ack& a, const db::renewals::RenewalRow& renewal,
                           const std::optional<Endpoint>& endpoint) {
    const auto& meta = renewal.metadata;
    if (!meta || !meta->is_object()) return;
    auto flag = meta->find("add_endpoint");
    // The flag must be a JSON true; the string "true" or the number 1 does not count.
    if (flag == meta->end() || !flag->is_boolean() || !flag->get<bool>()) return;
    if (!endpoint) return;
    Opt profile_id;
    if (auto p = meta->find("profile_id"); p != meta->end() && p->is_string())
        profile_id = p->get<std::string>();
    Opt delivery_mode;
    // The profile only supplies the delivery mode here. If its id is malformed or it cannot be
    // read, the endpoint is still created, without a mode.
    if (profile_id) {
        try {
            if (auto prof = db::renewal_profiles::get(a.pool(),
                                                      core::ProfileId::parse_or_throw(*profile_id)))
                delivery_mode = prof->delivery_mode;
        } catch (const std::exception&) {
        }
    }
    // The port comes from the renewal's metadata, not from `endpoint`, and is range-checked as 64
    // bits before it is narrowed. 8443 is taken as it is; -1, 4294967296 or a non-integer leave
    // 443.
    std::int32_t port = 443;
    if (auto p = meta->find("port"); p != meta->end() && p->is_number_integer() &&
                                     p->get<std::int64_t>() >= 0 &&
                                     p->get<std::int64_t>() <= INT32_MAX)
        port = static_cast<std::int32_t>(p->get<std::int64_t>());
    std::string fleet_id;
    // Creating the serving is the one step that must succeed. On failure the function returns, so
    // that no event or entry claims an endpoint that was not added.
    try {
        fleet_id = db::inventory::create_serving_for_add_endpoint(a.pool(), endpoint->hostname,
                                                                  port, a.agent_id, delivery_mode)
                       .id;
    } catch (const std::exception& e) {
        logging::error(kTarget, "WS: failed to create fleet asset for add-endpoint",
                       {{"agent_id", a.agent_id.str()}, {"error", e.what()}});
        return;
    }
    // Needs the new serving's id, so it follows the creation. A failed assignment is dropped and
    // the endpoint is announced all the same, since it exists.
    if (profile_id) {
        try {
            db::renewal_profiles::assign_to_fleet(a.pool(), fleet_id,
                                                  core::ProfileId::parse_or_throw(*profile_id));
        } catch (const std::exception&) {
        }
    }
    send(a.state, events::FleetAssetChanged{fleet_id, endpoint->hostname});
    emit_ordered(a.state, Severity::Success, EventCategory::System,
                 "Endpoint `" + endpoint->hostname + "` added to fleet after cert issuance",
                 endpoint->hostname, ordered({{"fleet_id", fleet_id}, {"renewal_id", renewal.id}}));
    logging::info(
        kTarget, "WS: add-endpoint fleet asset created",
        {{"agent_id", a.agent_id.str()}, {"fleet_id", fleet_id}, {"hostname", endpoint->hostname}});
}

void dispatch_verification_scan(const Ack& a, const db::renewals::RenewalRow& renewal,
                                const std::optional<Endpoint>& endpoint) {
    // A wildcard such as *.example.com names no single host to connect to, so no scan is sent for
    // it.
    if (!endpoint || endpoint->hostname.rfind("*.", 0) == 0) return;
    try {
        // The scan becomes a command of its own, whose acknowledgement comes back through
        // handle_command_ack under the `scan` class; nothing here waits for it.
        const auto id = services::commands::dispatch(
            a.state, a.agent_id, wire::command::v1::ScanTarget{endpoint->hostname, endpoint->port});
        logging::info(kTarget, "WS: dispatched post-renewal verification scan",
                      {{"agent_id", a.agent_id.str()},
                       {"hostname", endpoint->hostname},
                       {"scan_cmd_id", id}});
        emit_ordered(a.state, Severity::Info, EventCategory::Scan,
                     "Verification scan dispatched for `" + endpoint->hostname + "`",
                     endpoint->hostname,
                     ordered({{"scan_cmd_id", id}, {"renewal_id", renewal.id}}));
    } catch (const std::exception& e) {
        logging::warn(kTarget, "WS: failed to dispatch post-renewal scan",
                      {{"agent_id", a.agent_id.str()}, {"error", e.what()}});
    }
}

// Probes the endpoint from the server so the edge vantage is fresh. The
// probe waits on the scanner for up to 30 s, so it runs on the long-wait
// pool and the acknowledgement's road goes on without it; it holds only
// the pool and the clock, never the caller's state.
void post_install_probe(const AppState& state, const std::string& hostname, std::int32_t port) {
    // The task gets its own state object through a shared pointer, and the hostname and port as
    // copies, because it may run after the acknowledgement and its references are gone.
    auto probe_state = std::make_shared<AppState>();
    probe_state->pool = state.pool;
    probe_state->clock = state.clock;
    services::long_ops::submit([probe_state, hostname, port] {
        try {
            probe::probe_target(*probe_state, hostname, port);
            logging::info(kTarget, "post-install external probe refreshed the edge vantage",
                          {{"hostname", hostname}});
        } catch (const std::exception& e) {
            logging::warn(kTarget,
                          "post-install external probe failed - the edge vantage stays stale "
                          "until the next scheduled sweep",
                          {{"hostname", hostname}, {"error", e.what()}});
        }
    });
}

// An order still waiting for its DNS challenge: the command is done, the
// renewal is not.
bool waits_for_dns(const Ack& a) {
    return a.verb() != "deliver_cert" && result_as<v1::DnsChallengePending>(a);
}

// A delivery acknowledged for a renewal that has ended (cancelled, failed,
// timed out or closed).
bool renewal_over(const Ack& a, const std::optional<db::renewals::RenewalRow>& renewal) {
    // False when there is no renewal, so callers may pass an empty optional. The stored status is
    // brought to its canonical form before the test for a final one. Other verbs give false here,
    // as renewal_for looks for their renewals among the open ones.
    return renewal && a.verb() == "deliver_cert" &&
           services::renewal::renewal_status_is_terminal(
               db::renewals::canonical_renewal_status(renewal->status));
}

void record_replica_delivery_observation(const Ack& a);

// The certificate is on the host whatever became of its renewal: record
// it, but neither move the renewal nor verify or close it again.
void delivered_for_ended_renewal(const Ack& a, const db::renewals::RenewalRow& renewal) {
    logging::info(kTarget,
                  "WS: deliver_cert acknowledged for a renewal that is no longer open - recording "
                  "the install only",
                  {{"agent_id", a.agent_id.str()},
                   {"command_id", a.command_id()},
                   {"renewal_id", renewal.id},
                   {"renewal_status", renewal.status}});
    // With an issuance result the details come from the Vesko, and `false` keeps record_issuance
    // from marking the renewal issued. Without one, the certificate in the command's payload is
    // recorded by the routine that replicas use.
    if (const auto* issuance = result_as<v1::Issuance>(a))
        record_issuance(a, renewal, *issuance, false);
    else
        record_replica_delivery_observation(a);
}

void install_completed(const Ack& a, const std::optional<db::renewals::RenewalRow>& renewal) {
    const auto* issuance = result_as<v1::Issuance>(a);
    // Comes before the early returns below, so the key's facts are kept even for an order that
    // still waits for DNS. That is also why the renewal id is read from the payload: for such an
    // order on_completed passes no renewal.
    if (issuance && issuance->key_source) {
        if (auto rid = payload_renewal_id(a.payload))
            stamp_renewal_key_facts(a.pool(), *rid, *issuance->key_source,
                                    issuance->key_generated_at);
    }
    const auto outcome = completed_outcome(a);
    if (waits_for_dns(a) || !renewal) return;
    // Must stay ahead of every status write below, or a late delivery would move a cancelled or
    // closed renewal on again.
    if (renewal_over(a, renewal)) return delivered_for_ended_renewal(a, *renewal);

    Opt fingerprint;
    if (issuance) fingerprint = record_issuance(a, *renewal, *issuance);
    // The renewal is marked issued, then installed, and only then given its failed or
    // action-needed outcome. Each write swallows its own error, so one that fails does not keep
    // the next from being tried.
    try {
        db::renewals::mark_renewal_installed(a.pool(), renewal->id, std::string("agent"), kSource);
    } catch (const std::exception&) {
    }
    if (renewal->hostname && renewal->port)
        post_install_probe(a.state, *renewal->hostname, *renewal->port);
    std::string new_status = "installed";
    try {
        if (outcome == Outcome::deploy_hook_failed) {
            // Set before the write it belongs to, so the event below names the outcome the Vesko
            // reported even if storing it failed.
            new_status = "failed";
            db::renewals::mark_renewal_failed(a.pool(), renewal->id,
                                              result_as<v1::RolledBack>(a)->validation_error,
                                              std::string("agent"), kSource);
        } else if (outcome == Outcome::reload_ineffective) {
            new_status = "action_needed";
            db::renewals::mark_renewal_action_needed(a.pool(), renewal->id, "reload_ineffective",
                                                     kSource);
        }
    } catch (const std::exception&) {
    }
    // Sent after the status writes, so a listener that reloads the renewal on this event reads
    // what they stored.
    send(a.state, events::RenewalStateChanged{renewal->id, a.label, new_status});
    if (outcome == Outcome::deploy_hook_failed) {
        emit_ordered(a.state, Severity::Error, EventCategory::Renewal,
                     "Renewal failed for `" + a.label +
                         "` - the deploy hook failed. Fix the hook, then Renew Now.",
                     a.label,
                     ordered({{"renewal_id", renewal->id},
                              {"command_id", a.command_id()},
                              {"deploy_hook_failed", true}}));
    } else if (outcome == Outcome::reload_ineffective) {
        emit_ordered(a.state, Severity::Warning, EventCategory::Renewal,
                     "Renewal cert installed for `" + a.label +
                         "` but the service reload didn't take - manual reload needed (no reissue)",
                     a.label,
                     ordered({{"renewal_id", renewal->id},
                              {"command_id", a.command_id()},
                              {"reload_ineffective", true}}));
    }
    const auto endpoint = renewal_endpoint(a, *renewal);
    // A failed deploy hook left the old certificate in place: nothing to
    // verify, close or add to the fleet; the endpoint is still scanned.
    if (outcome != Outcome::deploy_hook_failed) {
        // A plain install's one entry says how it will be verified.
        queue_verification(a, *renewal, fingerprint, outcome == Outcome::none);
        complete_add_endpoint(a, *renewal, endpoint);
    }
    dispatch_verification_scan(a, *renewal, endpoint);
}

// Writes the renewal's own entry for the failure; false when the ack
// belongs to no renewal (nothing written).
bool install_failed(const Ack& a) {
    // Anything that is neither a delivery nor one of the install verbs has no renewal to fail. The
    // false return leaves the feed entry to the caller, which writes a general one.
    if (a.verb() != "deliver_cert" && !install_verb(a.verb())) return false;
    auto renewal = renewal_for(a);
    if (!renewal) return false;
    const auto* rb = result_as<v1::RolledBack>(a);
    // The rollback's own validation error is preferred as the more specific text; if it is empty,
    // the acknowledgement's error is used.
    const std::string reason =
        rb && !rb->validation_error.empty() ? rb->validation_error : a.error_text;
    const Opt agent = std::string("agent");
    Severity sev = Severity::Error;
    std::string message;
    std::string new_status;
    // Wraps each status write so that a failing database cannot keep the event and the feed entry,
    // which follow the switch, from going out.
    auto quietly = [](auto&& fn) {
        try {
            fn();
        } catch (const std::exception&) {
        }
    };
    // A failure without rollback details means that the install did not get as far as being
    // undone: the renewal is simply marked failed.
    if (!rb) {
        quietly([&] {
            db::renewals::mark_renewal_failed(a.pool(), renewal->id, reason, agent, kSource);
        });
        message = "Renewal failed for `" + a.label + "`: " + reason;
        new_status = "failed";
    } else {
        // A rollback implies that the new certificate had been put in place, so the renewal is
        // marked installed first and the state for the reason is written on top of that.
        quietly(
            [&] { db::renewals::mark_renewal_installed(a.pool(), renewal->id, agent, kSource); });
        // served_wrong ends as rolled_back and deploy_hook_failed as failed, both reported as
        // errors. reload_ineffective ends as action_needed and is only a warning, since the
        // certificate is installed and needs no reissue.
        switch (rb->reason) {
            case v1::RollbackReason::served_wrong:
                quietly([&] {
                    db::renewals::mark_renewal_rolled_back(a.pool(), renewal->id, reason, kSource);
                });
                message = "Renewal rolled back for `" + a.label +
                          "` - operator action required (fix, then Renew Now): " + reason;
                new_status = "rolled_back";
                break;
            case v1::RollbackReason::reload_ineffective:
                quietly([&] {
                    db::renewals::mark_renewal_action_needed(a.pool(), renewal->id,
                                                             "reload_ineffective", kSource);
                });
                sev = Severity::Warning;
                message = "Renewal cert installed for `" + a.label +
                          "` but the service reload didn't take - manual reload needed (no "
                          "reissue): " +
                          reason;
                new_status = "action_needed";
                break;
            case v1::RollbackReason::deploy_hook_failed:
                quietly([&] {
                    db::renewals::mark_renewal_failed(a.pool(), renewal->id, reason, agent,
                                                      kSource);
                });
                message = "Renewal failed for `" + a.label +
                          "` - the deploy hook failed and the previous certificate was restored. "
                          "Fix the hook, then Renew Now: " +
                          reason;
                new_status = "failed";
                break;
        }
    }
    send(a.state, events::RenewalStateChanged{renewal->id, a.label, new_status});
    auto meta = ordered({{"renewal_id", renewal->id}, {"error", reason}});
    // Added only for a rollback; a plain failure has no such member.
    if (rb) meta["rollback_reason"] = std::string(v1::diagnostic_name(rb->reason));
    emit_ordered(a.state, sev, EventCategory::Renewal, message, a.label, std::move(meta));
    const auto& m = renewal->metadata;
    // A renewal meant to add an endpoint gets a second entry, under System, because the operator's
    // request to extend the fleet has failed along with the certificate.
    if (m && m->is_object()) {
        auto flag = m->find("add_endpoint");
        if (flag != m->end() && flag->is_boolean() && flag->get<bool>()) {
            emit_ordered(a.state, Severity::Error, EventCategory::System,
                         "Add-endpoint failed for `" + a.label + "` - endpoint NOT added to fleet",
                         a.label, ordered({{"renewal_id", renewal->id}, {"error", a.error_text}}));
        }
    }
    return true;
}

// --- replica deliveries ------------------------------------------------

json replica_meta(const Ack& a, const std::string& vesko) {
    return {{"command_id", a.command_id()}, {"command", a.verb()}, {"vesko", vesko}};
}

// Records the certificate from the command's payload as present on this agent. Besides replica
// deliveries it serves a delivery for an ended renewal whose acknowledgement has no issuance
// result. Without a PEM in the payload there is nothing to record.
void record_replica_delivery_observation(const Ack& a) {
    const auto pem = payload_string(a.payload, "cert_pem");
    if (!pem || pem->empty()) return;
    std::string fingerprint;
    try {
        // The fingerprint is what identifies the recorded certificate, so a PEM that cannot be
        // read ends the step with a warning.
        fingerprint = lifecycle::verify::fingerprint_from_cert_pem(*pem);
    } catch (const std::exception& e) {
        logging::warn(
            kTarget,
            "replica ack: could not compute the delivered certificate's fingerprint - the "
            "successor was not recorded on this vesko",
            {{"agent_id", a.agent_id.str()}, {"error", e.what()}});
        return;
    }
    std::vector<std::string> names;
    if (a.payload && a.payload->is_object()) {
        auto d = a.payload->find("domains");
        if (d != a.payload->end() && d->is_array())
            for (const auto& n : *d)
                if (n.is_string()) names.push_back(n.get<std::string>());
    }
    Opt held;
    // The path the agent is known to hold is looked up by the certificate's names; with no names,
    // or after a failed query, no held path is assumed.
    if (!names.empty()) {
        try {
            held = db::certificates::latest_held_path_for_agent(a.pool(), a.agent_id, names);
        } catch (const std::exception&) {
        }
    }
    Opt dir = payload_string(a.payload, "original_cert_dir");
    // Trailing slashes are removed so that the comparison with the held path's directory works:
    // "/srv/tls/" becomes "/srv/tls". A value of only slashes or blanks ends up empty and counts
    // as no directory.
    if (dir) {
        auto d = core::trim(*dir);
        while (!d.empty() && d.back() == '/') d.pop_back();
        dir = d.empty() ? Opt{} : Opt{d};
    }
    std::string path;
    if (!dir) {
        // With neither a directory in the command nor a held path, the place of the file is
        // unknown, and nothing is recorded rather than a guessed path.
        if (!held) {
            logging::warn(kTarget,
                          "replica ack: no delivery directory and no known held path for this "
                          "vesko - the successor was not recorded on it",
                          {{"agent_id", a.agent_id.str()}});
            return;
        }
        // The command named no directory, so the path the agent already holds for these names is
        // taken.
        path = *held;
    } else if (held && held->substr(0, held->rfind('/')) == *dir) {
        // The held file lies in the named directory, so its own file name is kept. For the
        // directory /srv/tls, a held /srv/tls/site.pem stays as it is, while a held /old/site.pem
        // leads to /srv/tls/fullchain.pem in the branch below.
        path = *held;
    } else {
        path = *dir + "/fullchain.pem";
    }
    std::string domains_json = "[]";
    try {
        domains_json = json(names).dump();
    } catch (const std::exception&) {
    }
    try {
        // Returns the observation's id, which the key path needs, so both stand in one try block
        // and no key path is recorded for an observation that was not stored.
        const auto obs = db::certificates::record_replica_delivery(a.pool(), a.agent_id,
                                                                   fingerprint, path, domains_json);
        // The Vesko installs a delivery beside the key it holds in that
        // directory; without one named, where it put it is not known.
        if (dir) record_key_path(a, obs, *dir, path, "replica_delivery");
    } catch (const std::exception& e) {
        logging::warn(kTarget, "replica ack: failed to record the successor identity on this vesko",
                      {{"agent_id", a.agent_id.str()}, {"error", core::outermost_message(e)}});
    }
}

void replica_completed(const Ack& a) {
    const auto vesko = resolve_vesko_name(a.pool(), a.agent_id);
    // The entry is written before the certificate is recorded: the delivery took place whether or
    // not the recording works.
    emit_ordered(a.state, Severity::Info, EventCategory::Lifecycle,
                 "Certificate delivered to replica `" + vesko + "` for `" + a.label + "`", a.label,
                 nlohmann::ordered_json(replica_meta(a, vesko)));
    record_replica_delivery_observation(a);
}

}  // namespace

// Tells three cases apart: nothing when the text reports no key mismatch, an empty string when it
// does but names no path, and otherwise the path. From "does not match on-disk key at
// /srv/tls/privkey.pem (details)" it returns /srv/tls/privkey.pem.
std::optional<std::string> replica_key_mismatch_path(std::string_view text) {
    if (text.find("does not match on-disk key") == std::string_view::npos) return std::nullopt;
    constexpr std::string_view marker = "on-disk key at ";
    const auto at = text.find(marker);
    if (at == std::string_view::npos) return std::string();
    auto rest = text.substr(at + marker.size());
    // Cuts off a trailing remark in brackets. If there is none, find returns npos and substr keeps
    // the whole rest.
    rest = rest.substr(0, rest.find(" ("));
    return core::trim(rest);
}

namespace {

// The Vesko's error text decides the case, so the phrases matched here and in
// replica_key_mismatch_path must stay in step with what it sends. A mismatched key is an audited
// error because it blocks renewals; a key not yet adopted and other failures are warnings.
void replica_failed(const Ack& a) {
    const auto vesko = resolve_vesko_name(a.pool(), a.agent_id);
    auto meta = nlohmann::ordered_json(replica_meta(a, vesko));
    meta["error"] = a.error_text;
    // This tests whether a mismatch was found, not whether a path is known: an empty path still
    // enters the branch and is stored as an empty `path`.
    if (auto path = replica_key_mismatch_path(a.error_text)) {
        nlohmann::ordered_json detail;
        detail["cn"] = a.label;
        detail["path"] = *path;
        // Cut so the row fits the detail limit with the other members.
        detail["reason"] = db::renewals::truncate_chars(a.error_text, kAuditDetailMax / 2);
        detail["vesko"] = vesko;
        audit(a, "replica_key_mismatch", detail.dump());
        emit_ordered(a.state, Severity::Error, EventCategory::Lifecycle,
                     "Replica `" + vesko + "` holds a different key for `" + a.label +
                         "`; renewals are blocked until it is re-copied or removed",
                     a.label, std::move(meta));
    } else if (a.error_text.find("privkey.pem not found") != std::string::npos) {
        emit_ordered(a.state, Severity::Warning, EventCategory::Lifecycle,
                     "Replica `" + vesko +
                         "` has not adopted the key yet, so it cannot install the "
                         "certificate for `" +
                         a.label + "`; Deliver again will prime it",
                     a.label, std::move(meta));
    } else {
        emit_ordered(
            a.state, Severity::Warning, EventCategory::Lifecycle,
            "Replica delivery to `" + vesko + "` for `" + a.label + "` failed: " + a.error_text,
            a.label, std::move(meta));
    }
}

// --- revocation --------------------------------------------------------

// Whether the revoke_cert command asked the Vesko to destroy the key.
bool destruction_requested(const Ack& a) {
    // Only a JSON true asks for destruction. A missing member or one of another type reads as "not
    // asked for", in which case neither success nor failure of a destruction is recorded.
    if (!a.payload || !a.payload->is_object()) return false;
    auto it = a.payload->find("destroy_key");
    return it != a.payload->end() && it->is_boolean() && it->get<bool>();
}

// " of `8C821C…`": the serial the command named, in its canonical form.
std::string revoked_serial_text(const Ack& a) {
    const auto serial = payload_string(a.payload, "cert_serial");
    // The fragment brings its own leading space, so without a serial the sentences it is inserted
    // into still read correctly.
    if (!serial || serial->empty()) return {};
    return " of `" + core::canonical_serial(*serial).value_or(*serial) + "`";
}

void revocation_completed(const Ack& a) {
    // Without a result there is no evidence of what was revoked. The command itself is already
    // completed, so the gap is shown as an error entry and no certificate is marked.
    const auto* rev = result_as<v1::Revocation>(a);
    if (!rev) {
        logging::warn(kTarget, "revoke_cert ack carries no revocation result; nothing marked",
                      {{"agent_id", a.agent_id.str()}, {"command_id", a.command_id()}});
        emit_ordered(a.state, Severity::Error, EventCategory::Command,
                     "Certificate revocation" + revoked_serial_text(a) + " for `" + a.label +
                         "` completed without a revocation result",
                     a.label, ordered({{"command_id", a.command_id()}}));
        send(a.state, events::CommandCompleted{a.command_id(), a.verb(), "completed"});
        return;
    }
    const std::string payload_serial = payload_string(a.payload, "cert_serial").value_or("");
    const std::string issuer_type = payload_string(a.payload, "issuer_type").value_or("");
    const bool destroy_key = destruction_requested(a);
    const Opt reason = payload_string(a.payload, "revocation_reason");
    // Whether the acknowledgement speaks of the certificate the command named. Only then are its
    // claims written to the store; otherwise a mistaken serial could mark an unrelated certificate
    // as revoked.
    const bool bound = acme::serial_matches(payload_serial, rev->cert_serial);
    const bool acme_lane = issuer_type == "acme";
    // A step that was not asked for counts as done. With an issuer type other than "acme",
    // destroy_key true and key_destroyed false, acme_done is true and key_done false, so the entry
    // reports completion without key destruction.
    const bool acme_done = !acme_lane || rev->acme_revoked;
    const bool key_done = !destroy_key || rev->key_destroyed;
    // Filled when the CA revoked the certificate but the store could not take it up. It turns an
    // otherwise complete revocation into an error entry that tells the operator to run it again.
    Opt shortfall;
    if (!bound) {
        logging::warn(kTarget,
                      "revoke_cert ack names a serial the command did not; ignoring its claims",
                      {{"agent_id", a.agent_id.str()},
                       {"command_id", a.command_id()},
                       {"ack_serial", rev->cert_serial},
                       {"payload_serial", payload_serial}});
    } else {
        if (acme_lane && rev->acme_revoked) {
            try {
                // Serials are unique per issuer only: the issuer comes from
                // the certificate the command carried.
                auto pem = payload_string(a.payload, "cert_pem").value_or("");
                // Stands inside the try block, so an issuer that cannot be read is reported as a
                // shortfall just like a failed write.
                const auto names = ca::leaf_issuer_names(pem);
                db::certificates::mark_certificate_revoked(a.pool(), rev->cert_serial, names.issuer,
                                                           reason);
                json detail = {{"cert_serial", rev->cert_serial},
                               {"command_id", a.command_id()},
                               {"lane", "vesko_acme"},
                               {"reason", reason ? json(*reason) : json(nullptr)}};
                // Reached only after the certificate has been marked, so the audit trail does not
                // claim a revocation that was not recorded.
                audit(a, "certificate_revoked", detail.dump());
            } catch (const std::exception& e) {
                logging::error(kTarget, "revoke_cert ack: mark revoked failed",
                               {{"command_id", a.command_id()},
                                {"serial", rev->cert_serial},
                                {"error", e.what()}});
                shortfall =
                    "a recorded result - the Vesko's CA revoked it but the Ostrel could not "
                    "record it (" +
                    std::string(e.what()) + "); run Revoke again";
            }
        }
        // Only a destruction that was asked for is recorded as done.
        if (rev->key_destroyed && destroy_key) {
            try {
                db::revocation::mark_key_destruction_confirmed(a.pool(), rev->cert_serial,
                                                               a.command_id());
            } catch (const std::exception&) {
            }
        }
    }
    send(a.state, events::CommandCompleted{a.command_id(), a.verb(), "completed"});
    const std::string flags = std::string(" (ACME: ") + (rev->acme_revoked ? "true" : "false") +
                              ", key destroyed: " + (rev->key_destroyed ? "true" : "false") + ")";
    auto meta = ordered({{"cert_serial", rev->cert_serial},
                         {"acme_revoked", rev->acme_revoked},
                         {"key_destroyed", rev->key_destroyed},
                         {"issuer_type", issuer_type},
                         {"serial_bound", bound}});
    // Success needs all four: the right certificate, both requested steps, and a stored result.
    if (bound && acme_done && key_done && !shortfall) {
        emit_ordered(a.state, Severity::Success, EventCategory::Command,
                     "Certificate revocation" + revoked_serial_text(a) + " completed for `" +
                         a.label + "`" + flags,
                     a.label, std::move(meta));
        return;
    }
    // Names the first thing that is missing. A shortfall can exist only for a matching serial, so
    // it does not hide a mismatch. The last arm needs no test: with the others ruled out, only the
    // key's destruction can be outstanding.
    std::string missing = shortfall                 ? *shortfall
                          : !bound                  ? "a matching certificate - the ack named a different one"
                          : !acme_done              ? "the Vesko's ACME revocation"
                                                    : "key destruction";
    emit_ordered(a.state, Severity::Error, EventCategory::Command,
                 "Certificate revocation" + revoked_serial_text(a) + " for `" + a.label +
                     "` completed WITHOUT " + missing + flags,
                 a.label, std::move(meta));
}

void revocation_failed(const Ack& a) {
    // A command that asked for no destruction says nothing about the key.
    if (!destruction_requested(a)) return;
    // A failure has no result to rely on here, so the serial is the one the command named. The
    // write is best effort, as the failure itself has already been reported.
    if (auto serial = payload_string(a.payload, "cert_serial")) {
        try {
            db::revocation::mark_key_destruction_failed(a.pool(), *serial, a.command_id());
        } catch (const std::exception&) {
        }
    }
}

// --- the spine ---------------------------------------------------------

// Only the "received" that delivers the row is an event: a Vesko repeating
// it must not flood the feed.
void on_received(const Ack& a) {
    if (a.row.status != "pending") return;
    bool moved = false;
    try {
        // False means the row was no longer waiting when the write came, for example because
        // another acknowledgement got there first; that one is the event, and this one stays
        // silent.
        if (!db::commands::mark_command_delivered(a.pool(), a.id)) return;
        moved = true;
    } catch (const std::exception& e) {
        // answers() separates an outage from a single failing statement. An outage is thrown so
        // that the caller can run the acknowledgement again; otherwise the feed entry is still
        // written, only without the audit record that claims the delivery.
        if (!a.pool().answers()) throw database_away(e);
    }
    if (moved) audit(a, "command_delivered");
    emit_ordered(a.state, Severity::Info, EventCategory::Command,
                 "Vesko acknowledged command `" + a.verb() + "` for `" + a.label + "`", a.label,
                 ordered({{"command_id", a.command_id()}, {"command", a.verb()}}));
}

void on_completed(const Ack& a) {
    // The command is finished but its order is not: this keeps the feed from announcing a success
    // and keeps the renewal from being looked up or moved.
    const bool dns_wait = a.cls == VerbClass::install && waits_for_dns(a);
    bool changed = true;
    try {
        // The status checked in handle_command_ack may be out of date by now, so the result of
        // this write decides. If two completions arrive together, the one that changes nothing
        // stops at the test below.
        changed =
            db::commands::mark_command_completed_if_open(a.pool(), a.id, a.result_text, !dns_wait);
    } catch (const std::exception& e) {
        // Nothing is written before the move: with the database away the
        // whole acknowledgement waits for it. Otherwise it still takes effect.
        if (!a.pool().answers()) throw database_away(e);
    }
    if (!changed) return;
    audit(a, "command_completed");
    logging::info(kTarget, "WS: command completed",
                  {{"agent_id", a.agent_id.str()}, {"command_id", a.command_id()}});
    // Both verbs belong to the class `other`, so besides this extra record they also get the
    // general entry further down.
    if (a.verb() == "set_scan_interval") record_running_scan_interval(a);
    if (a.verb() == "renewal_preflight") record_served_key_path(a);
    send(a.state, events::CommandCompleted{a.command_id(), a.verb(), "completed"});

    const auto outcome = completed_outcome(a);
    auto meta = ordered(
        {{"command_id", a.command_id()}, {"command", a.verb()}, {"result", result_member(a)}});
    if (a.cls == VerbClass::install) {
        // An order waiting for its DNS challenge is no success yet, and a
        // delivery for an ended renewal completes no renewal.
        std::optional<db::renewals::RenewalRow> renewal;
        if (!dns_wait) renewal = renewal_for(a);
        // An open renewal's install writes its own entry (install_completed).
        const bool open_renewal = renewal && !renewal_over(a, renewal);
        // These three entries are for installs that have no open renewal: a delivery for an ended
        // one, a reload that did not take, and a plain success. An open renewal writes its own
        // entry later, and an order waiting for DNS gets none.
        if (renewal_over(a, renewal)) {
            emit_ordered(a.state, Severity::Success, EventCategory::Command,
                         "Command `" + a.verb() + "` completed for `" + a.label + "`", a.label,
                         meta);
        } else if (!open_renewal && !dns_wait && outcome == Outcome::reload_ineffective) {
            emit_ordered(a.state, Severity::Warning, EventCategory::Renewal,
                         "Certificate installed for `" + a.label +
                             "` - the service is still serving the previous certificate and needs "
                             "a reload",
                         a.label, meta);
        } else if (!open_renewal && !dns_wait && outcome == Outcome::none) {
            emit_ordered(a.state, Severity::Success, EventCategory::Renewal,
                         "Renewal completed for `" + a.label + "`", a.label, meta);
        }
        // Called even without a renewal, because it also stamps the key's facts from the payload
        // and records deliveries for renewals that have ended.
        install_completed(a, renewal);
    } else if (a.cls == VerbClass::other) {
        // A declaration that changed nothing is still a success; the message just says so, so that
        // the operator does not look for an effect.
        const auto* decl = result_as<v1::Declaration>(a);
        std::string message = "Command `" + a.verb() + "` completed for `" + a.label + "`";
        if (decl && decl->outcome == v1::DeclarationOutcome::no_op)
            message += " - already recorded on the Vesko, nothing changed";
        emit_ordered(a.state, Severity::Success, EventCategory::Command, message, a.label, meta);
        // A priming's certificate follows its key adoption.
        if (a.verb() == "adopt_key")
            services::replica::deliver_after_key_adoption(a.state, a.agent_id, a.id);
    } else if (a.cls == VerbClass::revocation) {
        revocation_completed(a);
    } else if (a.cls == VerbClass::replica) {
        replica_completed(a);
    }
}

void on_failed(const Ack& a) {
    // What goes into the command's row. A failure that carries a result, such as a rollback, is
    // stored as that result's text so its details survive; if it could not be written, the plain
    // error is stored. The audit, the log and most messages use the error text in either case.
    std::string stored = a.error_text;
    if (a.ack.result)
        stored = a.result_text && !a.result_text->empty() ? *a.result_text : a.error_text;
    bool changed = true;
    try {
        changed = db::commands::mark_command_failed_if_open(a.pool(), a.id, stored);
    } catch (const std::exception& e) {
        if (!a.pool().answers()) throw database_away(e);
    }
    // A command that is already closed ends here, so its failure is not audited or announced a
    // second time.
    if (!changed) return;
    audit(a, "command_failed", a.error_text);
    logging::warn(
        kTarget, "WS: command failed",
        {{"agent_id", a.agent_id.str()}, {"command_id", a.command_id()}, {"error", a.error_text}});
    send(a.state, events::CommandCompleted{a.command_id(), a.verb(), "failed"});
    auto meta =
        ordered({{"command_id", a.command_id()}, {"command", a.verb()}, {"error", a.error_text}});
    switch (a.cls) {
        // The replica, scan and install cases return after writing their own entry, so the general
        // "Command failed" entry at the end is not added to them.
        case VerbClass::replica:
            replica_failed(a);
            return;
        case VerbClass::scan:
            emit_ordered(a.state, Severity::Error, EventCategory::Scan,
                         "Scan failed for `" + a.label + "`: " + a.error_text, a.label, meta);
            return;
        case VerbClass::install:
            // A break-glass recovery orders without a renewal: its failure is
            // the command's own.
            if (!payload_string(a.payload, "renewal_id") && !renewal_for(a)) {
                emit_ordered(
                    a.state, Severity::Error, EventCategory::Command,
                    "Command `" + a.verb() + "` failed for `" + a.label + "`: " + a.error_text,
                    a.label, meta);
                return;
            }
            // A renewal's failure is told once, by the entry of its own branch.
            if (!install_failed(a))
                emit_ordered(a.state, Severity::Error, EventCategory::Renewal,
                             "Renewal failed for `" + a.label + "`: " + a.error_text, a.label,
                             meta);
            return;
        // A failed revocation gets the same general entry as other commands; revocation_failed
        // then only adds the record about the key, if its destruction was asked for.
        case VerbClass::revocation:
        case VerbClass::other:
            if (a.verb() == "adopt_key")
                services::replica::report_failed_key_priming(a.state, a.command_id(), a.error_text);
            emit_ordered(a.state, Severity::Error, EventCategory::Command,
                         "Command `" + a.verb() + "` failed for `" + a.label + "`: " + a.error_text,
                         a.label, meta);
            if (a.cls == VerbClass::revocation) revocation_failed(a);
            return;
    }
}

}  // namespace

// Gives the agent's current display name for messages, unlike target_label, which uses the name it
// enrolled with. An unknown agent or a failed query gives the id, so there is something to print
// in either case.
std::string resolve_vesko_name(db::Pool& pool, const core::AgentId& agent_id) {
    try {
        if (auto a = db::agents::get_agent(pool, agent_id)) return a->name;
    } catch (const std::exception&) {
    }
    return agent_id;
}

// The checks run from cheap to costly and all come before the first write: an id is present, it is
// well formed, the command exists, and it belongs to this agent. An acknowledgement that fails one
// of them is noted as refused and changes nothing.
void handle_command_ack(const v1::CommandAck& ack, AppState& state, const core::AgentId& agent_id) {
    if (ack.command_id.empty()) {
        ack_refusals().note(agent_id.str(), "WS command_ack: missing command_id", std::nullopt);
        return;
    }
    // Command ids are UUIDs: anything else names no command and never
    // reaches the store.
    const auto command_id = core::CommandId::parse(ack.command_id);
    if (!command_id) {
        ack_refusals().note(agent_id.str(), "WS command_ack: malformed command_id", ack.command_id);
        return;
    }
    std::optional<db::commands::CommandRow> row;
    try {
        row = db::commands::get_command(*state.pool, *command_id);
    } catch (const std::exception& e) {
        // Nothing has happened yet: with the database away the whole
        // acknowledgement waits for it (the caller holds it).
        if (!state.pool->answers()) throw database_away(e);
        // The database answers but the query failed, so holding the acknowledgement would not
        // help. It is logged and dropped, and the command's row stays as it was.
        logging::error(
            kTarget, "WS command_ack: DB error",
            {{"agent_id", agent_id.str()}, {"command_id", ack.command_id}, {"error", e.what()}});
        return;
    }
    if (!row) {
        ack_refusals().note(agent_id.str(), "WS command_ack: command not found", ack.command_id);
        return;
    }
    // Without this test one agent could complete or fail a command that was sent to another.
    if (row->agent_id != agent_id) {
        ack_refusals().note(agent_id.str(), "WS command_ack: command belongs to another agent",
                            ack.command_id);
        return;
    }
    // Fills the leading members; the rest are set below in an order that matters: the label and
    // the replica flag need the payload, and the class needs the replica flag. The row is moved
    // in, so from here on it is read through `a`.
    Ack a{state, agent_id, ack, *command_id, std::move(*row)};
    a.actor = "agent:" + agent_id.str();
    a.payload = parse_payload(a.row.payload);
    a.label = target_label(*state.pool, a.payload, agent_id);
    // A deliver_cert that names no renewal is a copy for a replica. The raw text is tested, so a
    // malformed id still counts as naming a renewal.
    a.replica = a.row.command == "deliver_cert" && !payload_string(a.payload, "renewal_id");
    a.cls = classify(a.row.command, a.replica);
    if (ack.result) {
        try {
            a.result_text = v1::write(*ack.result);
        } catch (const std::exception&) {
            // Empty text, as distinct from no text, records that a result was sent but could not
            // be written.
            a.result_text = std::string();
        }
    }
    a.error_text = ack.error.value_or("unknown error");

    switch (ack.status) {
        case v1::AckStatus::received:
            on_received(a);
            return;
        case v1::AckStatus::completed:
            // A command may complete while still pending, because the "received" message can be
            // lost or overtaken. Rows in any other state are already settled, and a repeated
            // acknowledgement ends here without a trace.
            if (a.row.status == "pending" || a.row.status == "delivered") on_completed(a);
            return;
        case v1::AckStatus::failed:
            if (a.row.status == "pending" || a.row.status == "delivered") on_failed(a);
            return;
    }
}

}  // namespace acks
