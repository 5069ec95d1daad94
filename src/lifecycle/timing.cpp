/*
 * Decides whether a certificate is due for renewal at this moment and by which route.
 * renewal_timing first works out the formula window, the issuance path and the profile, then lets
 * the CA's stored or freshly polled renewal window override the formula where one is usable, and
 * last applies the deploy window. Polling goes through read_ari_state, which asks
 * should_refresh_ari_state, calls refresh_ari_state and reads the stored row back. Most ARI
 * trouble ends in the formula with a reason attached, and schedule_metadata later turns the
 * decision into JSON.
 */
#include "lifecycle/timing.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <mutex>
#include <vector>

#include "acme/registry.hpp"
#include "acme/signed.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "dns_providers/resolve.hpp"
#include "lifecycle/deploy_window.hpp"

namespace lifecycle {

namespace {

constexpr std::string_view kTarget = "korvane_ostrel::lifecycle";
// Six hours, used after a failed check and in place of a wait too long to convert.
constexpr std::chrono::seconds kErrorRetry{21600};

using db::acme_ari::AcmeAriStateRow;
using std::chrono::milliseconds;

}  // namespace

// The output feeds the renewal instants, so any change to constants, rotations or byte order would
// move the chosen instant of certificates whose window has not changed.
std::uint64_t sip_hash(int c, int d, std::uint64_t k0, std::uint64_t k1, const unsigned char* data,
                       std::size_t size) {
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
    std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
    std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
    auto round = [&] {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    };
    // Builds the word with the lowest byte first by shifting, so the result does not depend on the
    // host's byte order. With n of 0 it reads nothing and gives 0.
    auto word = [&](std::size_t at, std::size_t n) {
        std::uint64_t m = 0;
        for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t(data[at + i]) << (8 * i);
        return m;
    };
    auto compress = [&](std::uint64_t m) {
        v3 ^= m;
        for (int i = 0; i < c; ++i) round();
        v0 ^= m;
    };
    const std::size_t whole = size - size % 8;
    for (std::size_t at = 0; at < whole; at += 8) compress(word(at, 8));
    // The last word carries the size modulo 256 in its top byte and the 0 to 7 leftover bytes
    // below it. For 13 bytes, one whole word is compressed first, then 13 << 56 combined with the
    // remaining 5 bytes.
    compress((std::uint64_t(size) << 56) | word(whole, size % 8));
    v2 ^= 0xff;
    for (int i = 0; i < d; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// Hashes the id and both window ends, then takes the hash modulo the window's length as an offset
// from its start. The result can equal the start but not the end. For a 48-hour window,
// 172,800,000 ms long, a hash of 400,000,000 leaves 54,400,000 ms, which is 15 h 6 min 40 s after
// the start.
core::Instant stable_ari_selection(std::string_view certificate_id,
                                   const core::Instant& window_start,
                                   const core::Instant& window_end) {
    const auto length = core::milliseconds_between(window_start, window_end);
    // An empty or reversed window gives its start, which also keeps the modulo below from dividing
    // by zero.
    if (length <= 0) return window_start;
    std::vector<unsigned char> bytes(certificate_id.begin(), certificate_id.end());
    // Marks where the id ends; valid UTF-8 text does not contain this byte, so id and time bytes
    // cannot run together.
    bytes.push_back(0xFF);
    for (auto ms : {core::epoch_milliseconds(window_start), core::epoch_milliseconds(window_end)}) {
        auto u = static_cast<std::uint64_t>(ms);
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<unsigned char>(u >> (8 * i)));
    }
    const auto h = sip_hash(1, 3, 0, 0, bytes.data(), bytes.size());
    return window_start +
           milliseconds(static_cast<std::int64_t>(h % static_cast<std::uint64_t>(length)));
}

// A missing row or an unreadable next check time leads to a poll, and so does reaching the check
// time exactly. An unsupported certificate is not polled again, whatever its next_check_at says.
bool should_refresh_ari_state(const std::optional<AcmeAriStateRow>& state,
                              const core::Instant& now) {
    if (!state) return true;
    if (state->status == "unsupported") return false;
    auto next = parse_db_timestamp(state->next_check_at);
    if (!next) return true;
    return now >= *next;
}

std::optional<core::Instant> parse_db_timestamp(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return core::parse_rfc3339_instant(*text);
}

// Each outcome is written as one row: supported with a window, unsupported, or error with a retry
// time. The row is filled step by step, and its status tells the handler how far the attempt got.
void refresh_ari_state(AppState& state, acme::SharedAcmeClient& client,
                       const db::certificates::CertificateRow& cert, core::TimePoint now,
                       const std::optional<AcmeAriStateRow>& before) {
    const std::string ari_id = cert.ari_cert_id.value_or("");
    AcmeAriStateRow row;
    row.certificate_id = cert.id;
    row.ari_cert_id = ari_id;
    row.last_checked_at = core::format_iso(now);
    try {
        acme::RenewalInfoResult info;
        {
            // The lock covers just the request on the shared client; the database write below runs
            // without it.
            std::lock_guard lock(client.mutex);
            info = acme::renewal_info(client.client, ari_id);
        }
        auto start = core::parse_rfc3339_instant(info.window_start);
        auto end = core::parse_rfc3339_instant(info.window_end);
        if (!start || !end) throw core::Error("invalid ARI timestamp");
        auto selected = stable_ari_selection(cert.id, *start, *end);
        // A selected instant already past is stored as now, which makes the certificate due
        // without recording a time before the check.
        if (selected < now) selected = now;
        auto delay = info.retry_after;
        if (delay.count() < 0) delay = std::chrono::seconds(0);
        // The limit is the largest number of seconds that still fits 64 bits once multiplied by
        // 1000; beyond it the addition to an instant could overflow.
        if (delay.count() > std::numeric_limits<std::int64_t>::max() / 1000) delay = kErrorRetry;
        // Must come after the CA's answer has been checked and before the write: the handler
        // rethrows once it sees this status, and otherwise records the failure as the CA's.
        row.status = "supported";
        row.window_start = core::format_iso(*start);
        row.window_end = core::format_iso(*end);
        row.selected_renew_at = core::format_iso(selected);
        row.explanation_url = info.explanation_url;
        // A wait past the last four-digit year means never again before then.
        row.next_check_at =
            core::format_iso(std::min(core::Instant(now) + delay, core::kLatestInstant));
        row.retry_after_secs = delay.count();
        db::acme_ari::upsert_state(*state.pool, row);
        logging::info(kTarget, "Refreshed ACME ARI renewal window",
                      {{"certificate_id", cert.id},
                       {"ari_cert_id", ari_id},
                       {"window_start", *row.window_start},
                       {"window_end", *row.window_end},
                       {"selected_renew_at", *row.selected_renew_at},
                       {"retry_after_secs", delay.count()}});
        return;
    } catch (const std::exception& e) {
        if (row.status == "supported") throw;  // the write itself failed
        const auto message = core::outermost_message(e);
        row.last_error = message;
        // The kind of failure is told by the start of the message text, so this prefix has to
        // match what the ACME client throws. Any other wording is handled as a passing error and
        // retried.
        if (message.starts_with("ARI unsupported:")) {
            row.status = "unsupported";
            row.next_check_at = cert.not_after;
            db::acme_ari::upsert_state(*state.pool, row);
            logging::debug(
                kTarget, "ACME ARI unsupported for certificate",
                {{"certificate_id", cert.id}, {"ari_cert_id", ari_id}, {"error", message}});
            return;
        }
        row.status = "error";
        // The last known window survives a failed check and still shows in the metadata. It does
        // not steer the timing, because renewal_timing uses a selected instant only from a row
        // marked supported.
        if (before) {
            row.window_start = before->window_start;
            row.window_end = before->window_end;
            row.selected_renew_at = before->selected_renew_at;
            row.explanation_url = before->explanation_url;
        }
        // A check failing at 08:00 is due again at 14:00.
        row.next_check_at = core::format_iso(now + kErrorRetry);
        row.retry_after_secs = kErrorRetry.count();
        // A throw here leaves the function, as it happens inside the handler; read_ari_state turns
        // it into an error text.
        db::acme_ari::upsert_state(*state.pool, row);
        logging::warn(kTarget, "Failed to refresh ACME ARI renewal window",
                      {{"certificate_id", cert.id},
                       {"ari_cert_id", ari_id},
                       {"next_check_at", *row.next_check_at},
                       {"error", message}});
    }
}

bool any_dns_provider_configured(const AppState& state) {
    try {
        // Passed in place of a null provider slot, so that providers stored in the database are
        // still looked up.
        static const dns_providers::DnsProviderSlot empty;
        return dns_providers::any_dns_provider_configured(
            *state.pool, state.dns_provider ? *state.dns_provider : empty);
    } catch (const std::exception&) {
        return false;  // steers the lane only; the pre-flight names what is missing
    }
}

// Each bound belongs to the later stage: an instant equal to `ideal` gives Ideal. The tests rely
// on open <= ideal <= urgent; where open equals ideal, Open is not returned.
RenewalUrgency urgency_at(const RenewalWindow& w, const core::Instant& now) {
    if (now < w.open) return RenewalUrgency::NotYet;
    if (now < w.ideal) return RenewalUrgency::Open;
    if (now < w.urgent) return RenewalUrgency::Ideal;
    return RenewalUrgency::Urgent;
}

namespace {

// The ARI state the decision sees, or why the schedule could not be read.
struct AriLookup {
    std::optional<AcmeAriStateRow> state;
    // When set, the formula decides and `state` is not looked at. Both empty means there was
    // nothing to ask, which is not a failure.
    std::optional<std::string> error;
};

// Returns the stored row while it is fresh, else polls with the client of the profile's account,
// or the default client when there is no profile. Exceptions do not leave it; they become the
// error text.
AriLookup read_ari_state(AppState& state, const RenewalCandidate& c,
                         const std::optional<db::renewal_profiles::RenewalProfileRow>& profile,
                         const CandidateFacts* facts, bool* refreshed) {
    AriLookup out;
    try {
        auto s1 = facts ? facts->ari_state : db::acme_ari::get_state(*state.pool, c.cert.id);
        const auto now = state.clock->now();
        if (!should_refresh_ari_state(s1, now)) {
            out.state = std::move(s1);
            return out;
        }
        acme::SharedAcmeClientPtr client;
        if (profile) {
            try {
                client = state.acme_registry->get_client(profile->email, profile->provider_id,
                                                         profile->staging);
            } catch (const std::exception& e) {
                // A refused profile account does not fall back to the default client; the error
                // sends this candidate to the formula.
                out.error = "ARI: ACME provider '" + profile->provider_id +
                            "' refused for profile '" + profile->name +
                            "': " + core::outermost_message(e);
                return out;
            }
        } else {
            client = state.acme_default;
            // The stale row is not handed back here, so the reason later reads ari_not_configured
            // even if one is stored.
            if (!client) return out;
        }
        // Set before the call, so the caller learns of a possible write even when the refresh or
        // the read after it throws.
        if (refreshed) *refreshed = true;
        refresh_ari_state(state, *client, c.cert, now, s1);
        // Read back rather than built here, so the decision and its metadata rest on what was
        // stored.
        out.state = db::acme_ari::get_state(*state.pool, c.cert.id);
    } catch (const std::exception& e) {
        out.error = core::outermost_message(e);
    }
    return out;
}

RenewalScheduleDecision parametric(RenewalUrgency u, std::string reason,
                                   std::optional<AcmeAriStateRow> s = std::nullopt) {
    return {"parametric", std::move(reason), u, std::move(s)};
}

}  // namespace

// An early return can come after the ARI state was polled and written, which is why the refresh is
// reported through `ari_refreshed` and not through the result. With null facts each answer is read
// singly.
std::optional<RenewalTiming> renewal_timing(AppState& state, const RenewalCandidate& c,
                                            const core::Instant& not_before,
                                            const core::Instant& not_after,
                                            const CandidateFacts* facts, bool* ari_refreshed) {
    auto& pool = *state.pool;
    RenewalTiming t;
    const auto& rec = c.record;
    t.window = rec.renewal_window_pct
                   ? RenewalWindow::calculate_with_open_pct(
                         not_before, not_after, static_cast<std::uint16_t>(*rec.renewal_window_pct))
                   : RenewalWindow::calculate(not_before, not_after);
    const auto urgency = urgency_at(t.window, state.clock->now());
    if (rec.renewal_window_pct && *rec.renewal_window_pct >= 68)
        logging::info(kTarget, "renewal_window_pct > 67 - open→ideal gap collapsed",
                      {{"hostname", c.cert.subject}, {"pct", *rec.renewal_window_pct}});

    // The test is on the outer optional. A set outer with an empty inner value means it is known
    // that there is no path, and no query is made.
    const auto path =
        facts && facts->fleet_issuance_path
            ? *facts->fleet_issuance_path
            : services::renewal::fleet_issuance_path(pool, rec.id, rec.inventory_asset_id);
    const bool dns_configured = facts ? facts->dns_configured : any_dns_provider_configured(state);
    const bool default_acme = static_cast<bool>(state.acme_default);
    // Used when no path is set or the path is not one of the five known names: DNS if a provider
    // exists, then HTTP with the default client, then the built-in CA.
    const std::string fallback_path =
        dns_configured ? "direct_dns" : (default_acme ? "http01" : "builtin_ca");
    if (path) {
        // The three DNS paths, local_dns, direct_dns and delegated_dns, all share the method
        // dns01.
        t.method = *path == "http01" || *path == "builtin_ca" ? *path : "dns01";
        t.issuance_path = (*path == "http01" || *path == "local_dns" || *path == "direct_dns" ||
                           *path == "builtin_ca" || *path == "delegated_dns")
                              ? *path
                              : fallback_path;
    } else {
        t.method = dns_configured ? "dns01" : (default_acme ? "http01" : "builtin_ca");
        t.issuance_path = fallback_path;
    }

    auto lookup = facts ? facts->hostname_profile
                        : db::renewal_profiles::lookup_hostname_renewal_profile(pool, c.hostname);
    // An unreadable profile differs from having none. The profile chooses the ACME account, the
    // ARI switch and the deploy window, so going on without it could renew against its settings.
    if (const auto* err = lookup.failed()) {
        logging::warn(kTarget,
                      "renewal sweep: renewal profile unreadable; skipping this endpoint this tick",
                      {{"hostname", c.hostname}, {"error", *err}});
        return std::nullopt;
    }
    if (const auto* p = lookup.found()) t.profile = *p;
    const bool ari_enabled = !t.profile || t.profile->ari_enabled;

    std::optional<RenewalScheduleDecision> decision;
    if (t.method == "builtin_ca") {
        // The formula branches each stop here before the window opens. The ARI branch has no such
        // check up front, since the CA may select an instant earlier than the formula's.
        if (urgency == RenewalUrgency::NotYet) return std::nullopt;
        decision = parametric(urgency, "non_acme_method");
    } else if (!ari_enabled) {
        if (urgency == RenewalUrgency::NotYet) return std::nullopt;
        decision = parametric(urgency, "ari_disabled_by_profile");
    } else {
        AriLookup ari;
        // Without an ARI id nothing is read or polled, and the empty lookup ends in the reason
        // missing_ari_cert_id.
        if (c.cert.ari_cert_id) ari = read_ari_state(state, c, t.profile, facts, ari_refreshed);
        if (ari.error) {
            logging::warn(kTarget,
                          "Failed to determine ARI renewal schedule, falling back to formula",
                          {{"certificate_id", c.cert.id}, {"error", *ari.error}});
            if (urgency == RenewalUrgency::NotYet) return std::nullopt;
            decision = parametric(urgency, "ari_schedule_error");
        } else {
            const auto& s = ari.state;
            const core::Instant now = state.clock->now();
            std::optional<core::Instant> selected;
            if (s && s->status == "supported") selected = parse_db_timestamp(s->selected_renew_at);
            if (selected) {
                // The CA's instant outranks the formula both ways: while it lies ahead the
                // candidate waits, even if the formula already says Urgent.
                if (*selected > now) return std::nullopt;
                auto end = parse_db_timestamp(s->window_end);
                // With a window from 1 May to 3 May and 2 May 06:00 selected, a sweep at 05:00
                // that day returns none, one at 07:00 gives Ideal, and from 3 May on it is Urgent,
                // which also lifts the deploy window. An unreadable end gives Ideal.
                decision = RenewalScheduleDecision{
                    "ari", std::nullopt,
                    end && *end <= now ? RenewalUrgency::Urgent : RenewalUrgency::Ideal, s};
            } else {
                if (urgency == RenewalUrgency::NotYet) return std::nullopt;
                const bool no_id = !c.cert.ari_cert_id;
                std::string reason;
                // Records why the formula was used. A supported row reaches this point when its
                // selected instant is absent or unreadable, and gets ari_window_unavailable.
                if (!s)
                    reason = no_id ? "missing_ari_cert_id" : "ari_not_configured";
                else if (s->status == "error")
                    reason = "ari_error";
                else if (s->status == "unsupported")
                    reason = "ari_unsupported";
                else
                    reason = no_id ? "missing_ari_cert_id" : "ari_window_unavailable";
                decision = parametric(urgency, std::move(reason), s);
            }
        }
    }
    // Safe to dereference: each branch above has either set the decision or returned.
    t.decision = std::move(*decision);

    // Window and switch are taken together from one source. Once a profile is found, the record's
    // own deploy window is ignored, even if the profile has none.
    const auto& window_json = t.profile ? t.profile->deploy_window : rec.deploy_window;
    const bool respect = t.profile ? t.profile->respect_deploy_window : rec.respect_deploy_window;
    if (window_json && respect) {
        // Text that does not parse as a window holds nothing back, and the renewal goes on.
        if (auto w = parse_deploy_window(*window_json)) {
            if (t.decision.urgency == RenewalUrgency::Urgent) {
                logging::warn(kTarget, "Urgent renewal - bypassing deploy window",
                              {{"hostname", c.cert.subject}});
            } else if (!is_within_window(*w, state.clock->now())) {
                logging::debug(kTarget, "Renewal window open but outside deploy window - deferring",
                               {{"hostname", c.cert.subject}});
                // No deferral is stored here; a later sweep works the timing out again from the
                // start.
                return std::nullopt;
            }
        }
    }
    return t;
}

// Values that are absent are written as JSON null instead of being left out, so the set of keys is
// the same for each renewal.
nlohmann::json schedule_metadata(const RenewalTiming& t,
                                 const db::certificates::CertificateRow& cert) {
    auto opt = [](const std::optional<std::string>& v) {
        return v ? nlohmann::json(*v) : nlohmann::json();
    };
    const auto& s = t.decision.ari_state;
    // Takes a pointer to a text member of the row and gives null when there is no row or the
    // member is empty.
    auto from_state = [&](auto member) { return s ? opt((*s).*member) : nlohmann::json(); };
    nlohmann::json m = nlohmann::json::object();
    m["timing_source"] = std::string(t.decision.source);
    m["formula_open_at"] = core::format_iso(t.window.open);
    m["formula_ideal_at"] = core::format_iso(t.window.ideal);
    m["formula_urgent_at"] = core::format_iso(t.window.urgent);
    m["ari_window_start"] = from_state(&AcmeAriStateRow::window_start);
    m["ari_window_end"] = from_state(&AcmeAriStateRow::window_end);
    m["ari_selected_renew_at"] = from_state(&AcmeAriStateRow::selected_renew_at);
    m["ari_explanation_url"] = from_state(&AcmeAriStateRow::explanation_url);
    m["ari_poll_status"] = s ? nlohmann::json(s->status) : nlohmann::json();
    m["ari_next_check_at"] = from_state(&AcmeAriStateRow::next_check_at);
    m["ari_last_checked_at"] = from_state(&AcmeAriStateRow::last_checked_at);
    // Handled apart from the others because it is a number, not text.
    m["ari_retry_after_secs"] =
        s && s->retry_after_secs ? nlohmann::json(*s->retry_after_secs) : nlohmann::json();
    // Comes from the certificate, not the state row, so it can be present while the other ARI
    // members are null.
    m["ari_cert_id"] = opt(cert.ari_cert_id);
    // Null when the CA's window decided, since such a decision carries no reason.
    m["parametric_fallback_reason"] = opt(t.decision.reason);
    return m;
}

}  // namespace lifecycle
