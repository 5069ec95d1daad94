/*
 * Closes a renewal once its install is proven, then sees that the CA learns which certificate was
 * replaced. close_after_install runs the store's check and the follow-up work, and its last step
 * marks the report "due" in the renewal's metadata and posts a run to the work pool. That run does
 * not receive the renewal: it lists the outstanding rows from the database and reports them one
 * after another. The metadata therefore carries the state between the two halves, and a due mark
 * outlives a run that never happened. g_reporting keeps posted runs from overlapping, and the
 * account's mutex guards the ACME client.
 */
#include "services/renewal_close.hpp"

#include <atomic>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "acme/registry.hpp"
#include "acme/signed.hpp"
#include "activity/activity.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/time.hpp"
#include "db/certificates/cert_deployments.hpp"
#include "db/certificates/certificate_lookups.hpp"
#include "db/renewals/renewal_status.hpp"

namespace services::renewal {

namespace {

constexpr std::string_view kTarget = "korvane_ostrel::services::renewal";
constexpr const char* kClosedRetirement =
    "renewal closed; the post-install check is no longer needed";

// One report run at a time on the work pool: a CA that does not answer
// holds one thread, not one per close.
std::atomic<bool> g_reporting{false};

// Compares exact texts, so a raw stored status has to go through canonical_renewal_status first;
// settled_row parses instead.
bool settled(std::string_view status) {
    return status == "verified" || status == "closed";
}

// A status that does not parse counts as not settled, so nothing is reported for it.
bool settled_row(const db::renewals::RenewalRow& r) {
    using db::renewals::RenewalStatus;
    const auto status = db::renewals::RenewalStatuses::parse(r.status);
    return status && (*status == RenewalStatus::verified || *status == RenewalStatus::closed);
}

// Absent metadata or a non-object reads as an empty object, which lets callers use find without
// testing the kind.
nlohmann::json metadata_of(const db::renewals::RenewalRow& r) {
    return r.metadata && r.metadata->is_object() ? *r.metadata : nlohmann::json::object();
}

// Only a text timestamp counts as reported; a null or another kind leaves the report open.
bool already_reported(const nlohmann::json& meta) {
    const auto it = meta.find("ari_replaced_notified_at");
    return it != meta.end() && it->is_string();
}

struct Replaced {
    std::string certificate_id;
    std::string ari_cert_id;
};

// What the renewal replaces: its record while it lasts, else what the
// install kept of it on the renewal (the install removes the record).
std::optional<Replaced> replaced_of(AppState& state, const db::renewals::RenewalRow& r,
                                    const nlohmann::json& meta) {
    std::optional<std::string> replaced = r.certificate_id, ari_cert_id;
    if (r.certificate_id)
        if (const auto cert = db::certificates::get_certificate(*state.pool, *r.certificate_id))
            ari_cert_id = cert->ari_cert_id;
    const auto kept = meta.find("replaced_certificate");
    // The kept copy is read only when the record gave no ARI id, either because it is gone or
    // because it has none. With certificate_id "c1", no record and a kept {"certificate_id": "c1",
    // "ari_cert_id": "x.y"}, the result is {"c1", "x.y"}.
    if (!ari_cert_id && kept != meta.end() && kept->is_object()) {
        const auto id = kept->find("ari_cert_id"), cert = kept->find("certificate_id");
        if (id != kept->end() && id->is_string()) ari_cert_id = id->get<std::string>();
        if (cert != kept->end() && cert->is_string()) replaced = cert->get<std::string>();
    }
    // Both ids are required; without the pair there is nothing to report.
    if (!ari_cert_id || !replaced) return std::nullopt;
    return Replaced{*replaced, *ari_cert_id};
}

// Catches per renewal, so one refused report does not end the loop over the remaining rows.
void report_logged(AppState& state, const db::renewals::RenewalRow& r) {
    try {
        maybe_mark_ari_replaced_for_renewal(state, r);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "Failed to report ARI replacement status",
                      {{"renewal_id", r.id}, {"error", core::outermost_message(e)}});
    }
}

void schedule_reports(AppState& state) {
    // Without a work pool the reports run on the caller's thread, and the close waits for them.
    if (!state.work) {
        report_outstanding_replacements(state, false);
        return;
    }
    // exchange returns the previous value: true means a run holds the flag. Returning loses
    // nothing, as the due mark is already stored.
    if (g_reporting.exchange(true)) return;  // the run under way, or the next sweep, takes it
    // The task holds a reference to state, which must outlive the work pool's tasks.
    boost::asio::post(*state.work, [&state] {
        try {
            report_outstanding_replacements(state, false);
        } catch (const std::exception&) {
        }
        // Reached after a caught failure too. If the flag stayed set, every later close would
        // return early and post no run.
        g_reporting = false;
    });
}

// A settled renewal that replaced a certificate the CA tracks owes the CA
// its report: marked due in the renewal, then made off the caller's road.
void report_replacement(AppState& state, const core::RenewalId& renewal_id) {
    if (!state.acme_default) return;
    try {
        const auto r = db::renewals::get_renewal(*state.pool, renewal_id);
        if (!r || !settled_row(*r)) return;
        const auto meta = metadata_of(*r);
        if (already_reported(meta)) return;
        // The status member decides: "error" stops here, "due" skips the write but still
        // schedules, anything else is marked due first.
        const auto last = meta.find("ari_replacement_status");
        // A failed report is the sweep's to make again, once a sweep.
        if (last != meta.end() && *last == "error") return;
        if (last == meta.end() || *last != "due") {
            // Checked before marking, so a renewal that replaced nothing trackable never becomes
            // due.
            if (!replaced_of(state, *r, meta)) return;
            db::renewals::merge_renewal_metadata(*state.pool, r->id,
                                                 {{"ari_replacement_status", "due"}});
        }
    } catch (const std::exception& e) {
        logging::warn(kTarget, "Failed to report ARI replacement status",
                      {{"renewal_id", renewal_id}, {"error", core::outermost_message(e)}});
        // When the renewal cannot be read or marked, no run is scheduled, and the caller's close
        // still succeeds.
        return;
    }
    schedule_reports(state);
}

}  // namespace

void maybe_mark_ari_replaced_for_renewal(AppState& state, const db::renewals::RenewalRow& r) {
    const auto meta = metadata_of(r);
    // A report marked due that can no longer be made is no longer due.
    auto drop_due = [&] {
        const auto it = meta.find("ari_replacement_status");
        if (it != meta.end() && *it == "due")
            db::renewals::merge_renewal_metadata(*state.pool, r.id,
                                                 {{"ari_replacement_status", nullptr}});
    };
    // The order of these checks matters: an unsettled renewal loses its due mark, while a missing
    // ACME account below leaves the mark for a later run.
    if (!settled_row(r)) return drop_due();
    if (already_reported(meta)) return;
    if (!state.acme_default) return;
    const auto replaced = replaced_of(state, r, meta);
    if (!replaced) return drop_due();
    try {
        // Held across the CA call, so uses of the shared client under this mutex take turns. It is
        // released before either metadata write, also when the call throws.
        std::lock_guard lock(state.acme_default->mutex);
        acme::mark_certificate_replaced(state.acme_default->client, replaced->ari_cert_id);
    } catch (const std::exception& e) {
        // Only the report's own members: keys merged meanwhile stay.
        db::renewals::merge_renewal_metadata(
            *state.pool, r.id,
            {{"ari_replacement_status", "error"},
             {"ari_replacement_error", core::outermost_message(e)}});
        // Rethrown after the outcome is stored; report_logged turns it into a log line.
        throw;
    }
    // Written only after the CA call returned. The timestamp is what already_reported looks for,
    // and the null clears the error of an earlier attempt.
    db::renewals::merge_renewal_metadata(
        *state.pool, r.id,
        {{"ari_replaced_notified_at",
          core::format_iso(state.clock ? state.clock->now() : std::chrono::system_clock::now())},
         {"ari_replacement_status", "reported"},
         {"ari_replacement_error", nullptr}});
    logging::info(kTarget, "Reported ACME ARI certificate replacement",
                  {{"renewal_id", r.id},
                   {"certificate_id", replaced->certificate_id},
                   {"ari_cert_id", replaced->ari_cert_id}});
}

void report_outstanding_replacements(AppState& state, bool with_errors, std::int64_t limit) {
    std::vector<db::renewals::RenewalRow> rows;
    try {
        rows = db::renewals::list_outstanding_replacement_reports(*state.pool, with_errors, limit);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "Failed to list outstanding ARI replacement reports",
                      {{"error", core::outermost_message(e)}});
        // A failed listing ends this run without touching a renewal; the due marks stay.
        return;
    }
    for (const auto& r : rows) report_logged(state, r);
}

std::optional<std::string> close_after_install(AppState& state, const core::RenewalId& renewal_id,
                                               CloseProof proof) {
    auto& pool = *state.pool;
    // The state before the check, needed to tell a first settling from a repeat. A failed read
    // leaves it empty, which counts as not settled but also suppresses the feed entry.
    std::optional<db::renewals::RenewalRow> before;
    try {
        before = db::renewals::get_renewal(pool, renewal_id);
    } catch (const std::exception&) {
    }
    const bool was_settled =
        before && settled(db::renewals::canonical_renewal_status(before->status));
    // Written before the closing check, so that the check already sees the probe's proof. A
    // renewal known to be settled is skipped and not marked verified a second time.
    if (proof == CloseProof::deployment_probe && !was_settled)
        db::renewals::mark_renewal_verified(pool, renewal_id, std::string("deployment_probe"),
                                            std::string("deployment_verify"));
    auto status = db::renewals::try_close_renewal_after_install(pool, renewal_id);
    // After a probe, a check without an answer still counts as "verified". With observation alone
    // it stays empty, and the return below skips feed, retirement and report.
    if (proof == CloseProof::deployment_probe && !status) status = "verified";
    if (!status) return status;

    // Only the step into a settled state makes an entry: a renewal going from "verified" to
    // "closed" gets none, as its entry belonged to the earlier step.
    if (before && !was_settled && settled(*status) && state.activity) {
        const auto host = before->hostname.value_or("");
        nlohmann::ordered_json meta;
        meta["renewal_id"] = before->id;
        meta["status"] = *status;
        try {
            state.activity->emit_event(
                activity::Severity::Success, activity::EventCategory::Renewal,
                "Renewal completed for `" + host + "`", host, std::nullopt, std::move(meta));
        } catch (const std::exception& e) {
            logging::warn(kTarget, "renewal close: feed entry failed",
                          {{"renewal_id", renewal_id}, {"error", core::outermost_message(e)}});
        }
    }
    // "verified" is not enough here: its pending deployment checks stay until the renewal is
    // closed.
    if (*status == "closed") {
        try {
            if (const auto n = db::cert_deployments::retire_pending_for_renewal(pool, renewal_id,
                                                                                kClosedRetirement);
                n > 0)
                logging::info(kTarget, "renewal closed: its pending deployment checks are retired",
                              {{"renewal_id", renewal_id}, {"retired", n}});
        } catch (const std::exception& e) {
            logging::warn(kTarget, "renewal close: could not retire pending deployment checks",
                          {{"renewal_id", renewal_id}, {"error", core::outermost_message(e)}});
        }
    }
    // Also runs on a repeated close; report_replacement stops by itself once the timestamp is
    // stored.
    if (settled(*status)) report_replacement(state, renewal_id);
    return status;
}

}  // namespace services::renewal
