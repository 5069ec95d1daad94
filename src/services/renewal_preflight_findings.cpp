// The pre-flight finding catalogue, the refusal rule and the grading of the
// facts a Vesko reports.
#include <algorithm>
#include <cstdlib>
#include <set>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "db/certificates/certificates.hpp"
#include "ca/policy.hpp"
#include "services/renewal_preflight.hpp"
#include "vesko/v1.hpp"

namespace services::renewal_preflight {

namespace {

// Log target under which the grading further down reports the facts it read from the Vesko.
constexpr std::string_view kTarget = "korvane_ostrel::services::renewal_preflight";

using G = PreflightGrade;

// Single construction point of the catalogue. The code is stored as a string_view and not copied,
// so it has to outlive every finding; the catalogue meets this by passing string literals. Do not
// pass a view of a temporary or a local string here, because findings are copied into reports and
// outlive the call that made them.
PreflightFinding make(G grade, std::string_view code, std::string message, std::string remedy) {
    return PreflightFinding{grade, code, std::move(message), std::move(remedy)};
}

std::string join(const std::vector<std::string>& items, std::string_view sep = ", ") {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The separator goes before each item except the first, so an empty list gives an empty
        // string and a single item comes back unchanged.
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// "2 other Veskos (a, b)"
std::string replica_count(const std::vector<std::string>& names) {
    // The plural follows the count: one name gives "1 other Vesko (a)". The result is a phrase to
    // embed after "installed on", so it carries no final punctuation.
    return std::to_string(names.size()) + " other Vesko" + (names.size() == 1 ? "" : "s") + " (" +
           join(names) + ")";
}

}  // namespace

std::string_view to_string(PreflightGrade grade) {
    switch (grade) {
        case G::Fatal: return "Fatal";
        case G::CannotTakeEffect: return "CannotTakeEffect";
        case G::Informational: return "Informational";
    }
    // Reached when the value matches no enumerator, such as an integer cast to the enum. The
    // switch has no default, which lets a compiler warn when a new grade lacks a case.
    return "Informational";
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output. The grade is written as its name and not as a number, which keeps the output
// independent of the enumerator values.
nlohmann::ordered_json PreflightFinding::to_json() const {
    nlohmann::ordered_json j;
    j["grade"] = std::string(to_string(grade));
    j["code"] = std::string(code);
    j["message"] = message;
    j["remedy"] = remedy;
    return j;
}

// Grades are matched by equality. A report with one CannotTakeEffect finding gives blocks(true) ==
// false and blocks(false) == true; an empty report or one holding just Informational findings
// gives false for both.
bool PreflightReport::blocks(bool only_fatal) const {
    for (const auto& f : findings) {
        if (f.grade == G::Fatal) return true;
        if (!only_fatal && f.grade == G::CannotTakeEffect) return true;
    }
    return false;
}

nlohmann::ordered_json PreflightReport::to_json() const {
    // Created explicitly as an array, because a default-constructed json value is null: a report
    // without findings must serialize as "findings":[] and not as null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& f : findings) list.push_back(f.to_json());
    nlohmann::ordered_json j;
    j["findings"] = std::move(list);
    return j;
}

// Takes in each finding whatever its grade, so Informational ones also appear in the error text.
// next_step differs here: it skips them.
std::string PreflightRefusal::render(const PreflightReport& report) {
    std::string out = "renewal pre-flight refused: ";
    for (std::size_t i = 0; i < report.findings.size(); ++i) {
        const auto& f = report.findings[i];
        if (i) out += "; ";
        out += "[";
        // Appended on its own because code is a string_view, which operator+ does not join to a
        // std::string before C++26.
        out += f.code;
        out += "] " + f.message + " - " + f.remedy;
    }
    return out;
}

// The base class is initialized before report_, so render reads the report while it is still
// intact and the move into the member happens afterwards. Moving the report into an earlier
// initializer would leave render with an emptied one.
PreflightRefusal::PreflightRefusal(PreflightReport report)
    : core::Error(core::ErrorKind::conflict, render(report)), report_(std::move(report)) {}

// Builds one line out of the remedies of the findings that can refuse a renewal, in report order
// and separated by "; ". A report with nothing above Informational gives an empty string. The host
// name is classified once up front, since it affects just the acme_unresolvable remedy.
std::string next_step(const PreflightReport& report, std::string_view hostname,
                      const std::vector<std::string>& internal_domains) {
    const bool internal =
        policy::classify_domain(hostname, internal_domains) == policy::DomainClass::Internal;
    std::string out;
    for (const auto& f : report.findings) {
        if (f.grade == G::Informational) continue;
        // For an internal name, missing ACME configuration is best answered by moving to the
        // built-in CA, so the profile step replaces the finding's own remedy. Other codes keep
        // their remedy even when the name is internal.
        const std::string step = f.code == "acme_unresolvable" && internal
                                     ? std::string(kInternalProfileStep)
                                     : f.remedy;
        // Repeats are dropped by substring search over the text built so far, so the order of
        // findings matters. The remedy of replica_check_failed, "Retry once the Ostrel database is
        // reachable", is also the start of the one from sibling_check_failed_finding: it is left
        // out when it comes second, while in the reverse order both are written.
        if (step.empty() || out.find(step) != std::string::npos) continue;
        if (!out.empty()) out += "; ";
        out += step;
    }
    return out;
}

// --- catalogue ---------------------------------------------------------------

PreflightFinding acme_unresolvable_finding() {
    return make(G::Fatal, "acme_unresolvable",
                "ACME client not configured (no renewal profile and no ACME_EMAIL)",
                "Attach a renewal profile to this endpoint or set ACME_EMAIL");
}

PreflightFinding vesko_dark_finding(std::string_view hostname, std::string_view last_seen) {
    // Fatal because a renewal needs a live Vesko to carry it out. last_seen is inserted as given,
    // in both message and remedy, so the caller chooses the wording for a Vesko that has no
    // recorded time.
    return make(G::Fatal, "vesko_dark",
                "No live vesko is bound to " + std::string(hostname) + " (last seen " +
                    std::string(last_seen) + ")",
                "Re-enroll or restart the vesko (last seen " + std::string(last_seen) + ")");
}

PreflightFinding sibling_renewal_active_finding(std::string_view sibling_hostname,
                                                std::string_view sibling_status) {
    // CannotTakeEffect and not Fatal: a caller that refuses on fatal findings alone may go ahead
    // and accept the risk, which is the choice the remedy offers.
    return make(G::CannotTakeEffect, "sibling_renewal_active",
                "A renewal for " + std::string(sibling_hostname) + " is " +
                    std::string(sibling_status) +
                    " on this Vesko's box - starting another renewal now can kill its hooks or "
                    "verification probe",
                "Wait for the in-flight renewal on this Vesko to conclude (the sweep retries "
                "automatically), or proceed anyway accepting the risk to its verification.");
}

PreflightFinding sibling_check_failed_finding() {
    // Shares its code with sibling_renewal_active_finding, so a consumer that switches on the code
    // treats "could not check" like "a sibling is active". The message is what tells the two
    // apart.
    return make(G::CannotTakeEffect, "sibling_renewal_active",
                "Could not prove no sibling renewal is in flight on this Vesko's box (sibling "
                "check failed)",
                "Retry once the Ostrel database is reachable, or proceed anyway accepting the "
                "risk to any in-flight sibling renewal.");
}

PreflightFinding narrows_coverage_finding(const std::vector<std::string>& names) {
    // Names are listed in the order given. grade_preflight_result calls this with the names that
    // just the served leaf reveals, and skips the call when there are none, because an empty list
    // would leave a gap in the sentence.
    return make(G::CannotTakeEffect, "narrows_served_coverage",
                "The certificate file this renewal replaces also serves " + join(names) +
                    ", which the new certificate will not cover - every vhost reading that file "
                    "for those names would break",
                "Renew the certificate that covers the full name set instead, or point the other "
                "vhosts at their own certificate files before renewing this endpoint");
}

PreflightFinding wildcard_requires_dns01_finding(const std::vector<std::string>& wildcards,
                                                 std::string_view issuance_path) {
    // The path is quoted in the message as passed. This function does not test it; deciding that
    // the path is not a DNS-01 one belongs to the caller, for which is_dns01_variant gives the
    // answer.
    return make(G::Fatal, "wildcard_requires_dns01",
                "This renewal includes the wildcard name " + join(wildcards) +
                    " and the profile's issuance path is '" + std::string(issuance_path) +
                    "' - a wildcard can only be validated via DNS-01",
                "Assign a DNS-01 renewal profile (automatic provider or manual TXT) to this "
                "certificate before renewing");
}

PreflightFinding wildcard_txt_collision_finding() {
    // Example: example.com and *.example.com both validate at _acme-challenge.example.com, each
    // with its own TXT value. A provider that overwrites the record would lose the first value
    // when the second is published, so one of the two validations would fail.
    return make(G::Fatal, "wildcard_txt_collision",
                "This order needs two TXT values at one record name (a zone and its wildcard "
                "validate at the same _acme-challenge name) and the configured DNS provider "
                "cannot hold two values at an occupied name",
                "Split the apex and wildcard into separate renewals, or use a DNS provider that "
                "supports multi-value TXT records");
}

PreflightFinding acme_domain_not_authorized_finding(const std::vector<std::string>& names) {
    // Each name gets its own backquotes before joining, so a list reads `a`, `b` and the verb
    // after it follows the number of names.
    std::vector<std::string> quoted;
    for (const auto& n : names) quoted.push_back("`" + n + "`");
    return make(G::Fatal, "acme_domain_not_authorized",
                join(quoted) + (names.size() == 1 ? " is" : " are") +
                    " not on the Ostrel's ACME domain allowlist, so the CA order would be refused",
                "Re-run Adopt or Change renewal policy on the certificate - both authorize every "
                "name it renews - or add the names under Settings -> Certificate issuance -> ACME "
                "accounts -> Domains");
}

PreflightFinding builtin_ca_not_internal_finding(const std::vector<std::string>& names,
                                                 const std::vector<std::string>& internal_domains) {
    std::string message =
        names.empty() ? std::string() : policy::not_internal_message(names.front(), internal_domains);
    if (names.size() > 1)
        message += " Also not internal: " +
                   join(std::vector<std::string>(names.begin() + 1, names.end())) + ".";
    return make(G::Fatal, "builtin_ca_not_internal", std::move(message),
                "Bind an ACME renewal profile (http01 / direct_dns / delegated_dns / local_dns) to "
                "this certificate for a publicly-trusted certificate, or add the name's suffix to "
                "KORVANE_INTERNAL_DOMAINS on the Ostrel if internal PKI for it is intended");
}

PreflightFinding replica_key_rotation_finding(const std::vector<std::string>& vesko_names) {
    // Fatal because the copies keep the old key: once the key rotates, the new certificate no
    // longer pairs with what those Veskos hold. Keeping the key avoids this, which is why the
    // remedy points to the profile setting first.
    return make(G::Fatal, "replica_key_rotation",
                "This certificate is installed on " + replica_count(vesko_names) +
                    "; rotating the key on this renewal would strand them serving a certificate "
                    "whose key no longer matches",
                "Set 'keep private key' on the profile, or remove the copies");
}

PreflightFinding replica_unconfirmed_finding(const std::vector<std::string>& vesko_names) {
    // Informational, unlike the other replica findings here, so it never makes blocks() true. It
    // rests on a report from the other Vesko and not on a delivery by the Ostrel, and such a copy
    // is left out of the renewal.
    return make(G::Informational, "replica_unconfirmed",
                join(vesko_names) +
                    " reports a copy of this certificate that the Ostrel never delivered there; "
                    "it is not renewed with this certificate",
                "If that Vesko serves this name, declare the serving for it on the Veskos page; "
                "otherwise remove the copy");
}

PreflightFinding replica_key_mismatch_finding(const std::vector<ReplicaFileRef>& replicas) {
    std::vector<std::string> items;
    // The file path stands beside the Vesko name because a host can hold several certificate
    // files, and the operator has to find the one copy that failed.
    for (const auto& r : replicas) items.push_back(r.vesko_name + " (" + r.cert_file_path + ")");
    return make(G::Fatal, "replica_key_mismatch",
                join(items) +
                    " already holds a private key that no longer matches this certificate - its "
                    "last copy attempt failed on a key mismatch",
                "Re-copy the key to that Vesko, or remove its copy");
}

FindingText replica_needs_ostrel_driven_lane_text(const std::vector<std::string>& vesko_names) {
    // Kept apart from the finding so that the same wording can refuse a profile where no report
    // exists. The finding below takes both strings unchanged, so an edit here changes both places.
    return {"This certificate is installed on " + replica_count(vesko_names) +
                "; the http01 lane never hands the issued certificate back to the Ostrel, so it "
                "has nothing to copy to them",
            "Use a DNS-01 profile for this certificate, or remove the copies"};
}

PreflightFinding replica_needs_ostrel_driven_lane_finding(
    const std::vector<std::string>& vesko_names) {
    auto t = replica_needs_ostrel_driven_lane_text(vesko_names);
    return make(G::Fatal, "replica_needs_ostrel_driven_lane", std::move(t.message),
                std::move(t.remedy));
}

PreflightFinding replica_check_failed_finding() {
    // Fatal, whereas a failed sibling check is graded CannotTakeEffect: without knowing the
    // replicas, a renewal could leave other hosts with a key that no longer matches, so even
    // callers that refuse on fatal findings alone stop here.
    return make(G::Fatal, "replica_check_failed",
                "Could not determine whether this certificate has replicas on other Veskos "
                "(replica check failed)",
                "Retry once the Ostrel database is reachable");
}

PreflightFinding dns_provider_missing_finding() {
    // Fatal on an automatic lane because nobody else would publish the TXT record.
    // manual_dns01_finding covers the same lack of a provider as Informational, since there a
    // person can publish it.
    return make(G::Fatal, "dns_provider_missing",
                "The renewal profile is on an automatic DNS-01 lane and no DNS provider resolves "
                "for it, so the order would be dispatched and then fail at the Ostrel",
                "Configure a DNS provider under Settings -> Certificate issuance -> DNS provider "
                "and select it on the renewal profile, or move the profile to DNS-01 (Manual TXT)");
}

PreflightFinding manual_dns01_finding() {
    return make(G::Informational, "manual_dns01",
                "No DNS provider resolves for this endpoint, so the TXT record cannot be published "
                "automatically",
                "Publish the DNS-01 TXT record manually, or select a configured DNS provider on "
                "this endpoint's renewal profile");
}

PreflightFinding preflight_unsupported_finding() {
    return make(G::Informational, "preflight_unsupported",
                "The vesko did not complete the pre-flight check (older vesko binary, or a "
                "transient issue)",
                "Upgrade the vesko to the latest release to enable pre-flight checks; renewal "
                "proceeds without it");
}

PreflightFinding key_reuse_unsupported_finding() {
    return make(G::Fatal, "key_reuse_unsupported",
                "Key reuse is requested, but this vesko cannot report or honor held-key facts "
                "(older vesko binary)",
                "Upgrade the vesko - this vesko cannot honor key reuse - or set the profile to "
                "generate_new");
}

PreflightFinding preflight_no_ack_finding(bool key_reuse_requested) {
    // The grade depends on the request. With key reuse, unknown held-key facts mean nobody can
    // tell whether the key would survive, so silence is Fatal; without it the renewal does not
    // rely on those facts and the finding is a notice.
    return make(key_reuse_requested ? G::Fatal : G::Informational, "preflight_no_ack",
                "The vesko did not answer the pre-flight check in time, so its held-key facts are "
                "unknown",
                "Check the vesko is connected and processing commands, then retry. If the renewal "
                "must proceed without this check, set the profile to generate_new");
}

PreflightFinding cannot_take_effect_finding() {
    return make(G::CannotTakeEffect, "cannot_take_effect",
                "The vesko found no served certificate file in any configured cert-dir, and no "
                "deploy hook is set - delivery cannot reach the service",
                "Add the directory containing the served certificate (e.g. /etc/ssl) to the "
                "vesko's cert-dirs and reload it, or create a deploy hook");
}

PreflightFinding no_deploy_hook_finding() {
    return make(G::Informational, "no_deploy_hook",
                "No deploy hook is configured - the service will not automatically reload after "
                "install",
                "Optionally create <data-dir>/hooks/deploy to reload the service after install");
}

PreflightFinding key_reuse_key_missing_finding() {
    return make(G::Fatal, "key_reuse_key_missing",
                "Key reuse is requested, but the vesko holds no private key for this endpoint to "
                "reuse",
                "Put the endpoint's private key in a directory listed in the vesko's "
                "cert-dirs.conf - the vesko finds keys by content on its next sweep - then retry");
}

PreflightFinding key_reuse_algo_mismatch_finding(std::string_view held_algo,
                                                 std::string_view profile_algo) {
    // held_algo is the name the Vesko reported, or "unknown" when it gave none; profile_algo is
    // the profile's key type as written, not the normalized form used for the comparison.
    return make(G::Fatal, "key_reuse_algo_mismatch",
                "Key reuse is requested, but the vesko's held key is " + std::string(held_algo) +
                    " while this renewal would generate " + std::string(profile_algo),
                "Revert the profile's key algorithm, or rotate explicitly via generate_new");
}

PreflightFinding key_reuse_diverged_finding() {
    return make(G::Fatal, "key_reuse_diverged",
                "The managed private key is no longer the key this endpoint serves - something "
                "else has rotated it (another renewer, e.g. certbot, still managing this host)",
                "Stop the other renewer for this host, then re-adopt the key it left in place. "
                "Until then reuse is refused rather than rotating the served key.");
}

PreflightFinding key_reuse_adoptable_finding(std::string_view path,
                                             const std::optional<std::string>& algo) {
    // The algorithm is optional detail: with "ecdsa_p256" the text reads "serves (ecdsa_p256) is
    // at <path>", and without a value the brackets disappear as well.
    std::string note = algo ? " (" + *algo + ")" : std::string();
    return make(G::Fatal, "key_reuse_adoptable",
                "Key reuse is requested, but the key this endpoint serves" + note + " is at " +
                    std::string(path) +
                    ", which this Ostrel does not manage - reuse can only load a key the vesko "
                    "itself holds",
                "Run Adopt key to bring that key under management (a one-time copy), then renew - "
                "the published pin survives. Or set the profile to generate_new, which rotates the "
                "key and BREAKS any published pin.");
}

// Translates one layout fact from the Vesko into a finding. Files the renewal would leave
// untouched or cannot replace are CannotTakeEffect, things the Vesko could not read or search are
// Informational, and a foreign certificate that would be overwritten is Fatal. The detail text is
// used for the two Informational reasons, where it says why reading or searching failed.
PreflightFinding layout_finding(const wire::vesko::v1::LayoutFinding& f) {
    using R = wire::vesko::v1::LayoutFindingReason;
    const std::string& p = f.path;
    switch (f.reason) {
        case R::combined_cert_and_key:
            return make(G::CannotTakeEffect, "layout_combined_file",
                        p + " holds a private key alongside the certificate, so the renewal will "
                            "leave it untouched and it will keep serving the old certificate",
                        "Split the certificate and key into separate files, or add a deploy hook "
                        "that rebuilds the combined file after renewal");
        case R::multi_cert_bundle:
            return make(G::CannotTakeEffect, "layout_multi_cert_bundle",
                        p + " holds more than one end-entity certificate, so there is no single "
                            "correct replacement and the renewal will leave it untouched",
                        "Give each service its own certificate file");
        case R::not_writable:
            return make(G::CannotTakeEffect, "layout_not_writable",
                        p + " cannot be replaced - its directory is not writable by the vesko",
                        "Grant the vesko write permission on that directory, or move the file "
                        "somewhere it can be replaced");
        case R::unsupported_encoding:
            return make(G::Informational, "layout_unreadable_encoding",
                        p + " could not be read as PEM, so it is not managed: " + f.detail,
                        "Convert it to PEM if this service should be managed by Korvane");
        case R::unsearchable_directory:
            return make(G::Informational, "layout_unsearchable_path",
                        p + " could not be searched, so any certificate inside it is invisible: " +
                            f.detail,
                        "Add the real directory to the vesko's cert-dirs so its certificates can "
                        "be found");
        // Leaves the switch for the Fatal return below it. A reason value without a case ends up
        // there too, so a new enumerator needs its own case, or it will be shown as an install
        // directory collision.
        case R::foreign_cert_in_install_dir:
            break;
    }
    return make(G::Fatal, "layout_install_dir_collision",
                p + " is a different service's certificate sitting in the managed directory under "
                    "a name this renewal writes - installing would overwrite it",
                "Move that certificate out of the vesko's managed directory");
}

// Judges the total after the planned orders, not the count so far. With a limit of 5 and one new
// order: 2 issued gives 3 and no finding, 3 gives 4 and 4 gives 5, both Informational, and 5 gives
// 6, which is Fatal. Without a known limit there is nothing to compare, so the answer is empty.
std::optional<PreflightFinding> duplicate_cert_limit_finding(
    std::int64_t issued, std::int64_t new_orders, const std::optional<DuplicateCertLimit>& limit,
    std::string_view provider) {
    if (!limit) return std::nullopt;
    const std::int64_t total = issued + new_orders;
    const std::string days = std::to_string(limit->window_days);
    const std::string lim = std::to_string(limit->limit);
    const std::string prov(provider);
    if (total > limit->limit)
        return make(G::Fatal, "duplicate_cert_limit_risk",
                    "This fan-out would issue " + std::to_string(new_orders) +
                        " more identical-name certificate(s); with " + std::to_string(issued) +
                        " already issued in the last " + days + " days that is " +
                        std::to_string(total) + ", past " + prov + "'s limit of " + lim +
                        " identical certificates per " + days + " days",
                    "Share one certificate across these servings instead of one order per "
                    "serving, or wait for the " +
                        days + "-day window to roll before renewing again");
    // The limit is widened to 64 bits before the subtraction, so the arithmetic cannot overflow at
    // the lowest 32-bit value. Totals past the limit have already returned above, which leaves
    // exactly the limit and one below it.
    if (total >= static_cast<std::int64_t>(limit->limit) - 1)
        return make(G::Informational, "duplicate_cert_limit_risk",
                    "This fan-out brings this hostname to " + std::to_string(total) +
                        " identical-name certificates in the last " + days + " days; " + prov +
                        " allows at most " + lim + " per " + days + " days",
                    "No action needed now, but a further renewal within the same window may be "
                    "refused");
    return std::nullopt;
}

PreflightFinding provider_eab_missing_finding(std::string_view provider) {
    // Copied into a string because a string_view cannot be joined with + to the literals around
    // it.
    const std::string p(provider);
    return make(G::Fatal, "provider_eab_missing",
                p + " requires External Account Binding (EAB) credentials, but none are "
                    "configured for this provider",
                "Configure an EAB key ID and HMAC secret for " + p +
                    " in Settings \u2192 Certificate Providers, then retry");
}

PreflightFinding autopilot_manual_lane_finding() {
    // Fatal because an unattended renewal on this lane would stall at each order until someone
    // publishes the record. The same lane is acceptable when a person starts the renewal.
    return make(G::Fatal, "autopilot_manual_lane",
                "Autopilot is on, but the renewal profile is DNS-01 (Manual TXT): every order "
                "would wait for a record a human publishes",
                "Move the certificate to an automatic DNS-01 profile, or turn autopilot off and "
                "renew it by hand");
}

PreflightFinding unsupported_finding(bool key_reuse_requested) {
    // The same gap weighs differently: a Vesko that cannot answer is a notice for an ordinary
    // renewal, but Fatal when reuse is requested, because the request might then not be honored.
    return key_reuse_requested ? key_reuse_unsupported_finding() : preflight_unsupported_finding();
}

// --- grading -----------------------------------------------------------------

namespace {

// Common form in which a profile's key type and the Vesko's reported algorithm can be compared
// although their spellings differ. For elliptic keys bits is the curve size; the rsa flag keeps
// the two families apart.
struct KeyAlgo {
    bool rsa = false;
    std::uint64_t bits = 0;
    bool operator==(const KeyAlgo&) const = default;
};

// "rsa", an optional "_", then a size
std::optional<std::uint32_t> rsa_size(std::string_view s) {
    // substr from position 0 is valid on shorter input too, so a short string simply fails the
    // comparison. One underscore at most is dropped: "rsa2048" and "rsa_2048" both hand "2048" to
    // the number parser.
    if (s.substr(0, 3) != "rsa") return std::nullopt;
    s.remove_prefix(3);
    if (!s.empty() && s.front() == '_') s.remove_prefix(1);
    return core::parse_u32(s);
}

// Answers which key the renewal would generate, and that depends on the lane. The http01 branch
// knows two RSA sizes, the other lanes take any nonzero size: "rsa3072" means P-384 on http01 but
// RSA 3072 elsewhere. Unrecognized names mean P-384 on both sides. These rules have to match the
// key generation of each lane, or reuse is refused or allowed wrongly.
KeyAlgo requested_algo(std::string_view key_type, std::string_view issuance_path) {
    const std::string t = core::ascii_lower(key_type);
    if (issuance_path == "http01") {
        if (t == "ec256" || t == "ecdsa_p256") return {false, 256};
        if (t == "rsa2048" || t == "rsa_2048") return {true, 2048};
        if (t == "rsa4096" || t == "rsa_4096") return {true, 4096};
        return {false, 384};
    }
    if (auto n = rsa_size(t); n && *n != 0) return {true, *n};
    if (t == "p256" || t == "ecdsa_p256") return {false, 256};
    return {false, 384};
}

// Unlike requested_algo this has no fallback: an unknown name gives an empty answer, which the
// grading treats as a mismatch. Guessing a default here could let an unidentified key pass as the
// requested one. Matching is case-sensitive.
std::optional<KeyAlgo> held_algo(std::string_view held) {
    if (held == "ecdsa_p256") return KeyAlgo{false, 256};
    if (held == "ecdsa_p384") return KeyAlgo{false, 384};
    if (held == "ecdsa_p521") return KeyAlgo{false, 521};
    if (auto n = rsa_size(held)) return KeyAlgo{true, *n};
    return std::nullopt;
}

}  // namespace

// Turns the Vesko's answer into findings in a fixed order: layout, coverage, key reuse, then
// delivery. An answer that is absent, of another kind or unreadable yields a single unsupported
// finding and ends the grading, since no facts are left to judge.
std::vector<PreflightFinding> grade_preflight_result(
    const std::optional<std::string>& result_text, std::string_view issuance_path,
    const std::optional<std::string>& reuse_key_algo,
    const std::optional<NarrowingCheck>& narrowing) {
    namespace v1 = wire::vesko::v1;
    const bool reuse = reuse_key_algo.has_value();
    if (!result_text) return {unsupported_finding(reuse)};
    v1::Preflight facts;
    try {
        auto result = v1::read_command_result(*result_text);
        auto* p = std::get_if<v1::Preflight>(&result);
        // The text can parse correctly and still be the result of a different command; get_if then
        // returns null and the answer counts as unsupported.
        if (!p) return {unsupported_finding(reuse)};
        facts = std::move(*p);
    } catch (const std::exception&) {
        // Parse errors end here and become a finding, which keeps the promise that unreadable
        // input is never raised to the caller.
        return {unsupported_finding(reuse)};
    }

    // Logged before grading, so the raw facts are on record next to whatever findings follow.
    // held_key_present has three states, and "none" means the Vesko did not report it, which the
    // key check below treats differently from "false".
    logging::info(kTarget, "preflight: vesko result facts",
                  {{"method", issuance_path},
                   {"served_cert_files", facts.served_cert_files.size()},
                   {"deploy_hook_present", facts.deploy_hook_present},
                   {"held_key_present", facts.held_key_present
                                            ? (*facts.held_key_present ? "true" : "false")
                                            : "none"},
                   {"held_key_algo", facts.held_key_algo.value_or("none")},
                   {"adoptable_key_path", facts.adoptable_key_path.value_or("none")}});

    std::vector<PreflightFinding> out;
    for (const auto& lf : facts.layout_findings) out.push_back(layout_finding(lf));

    // Compares the plan with the names in the leaf the Vesko really serves. Gaps already visible
    // from covered_names are subtracted, so this adds just what the host reveals. With planned
    // {a}, covered {a, b} and served {a, b, c}, the known gap is b and the finding names c.
    // Without served names there is nothing to compare.
    if (narrowing && !facts.served_leaf_sans.empty()) {
        auto known = db::certificates::uncovered_names(narrowing->planned_names,
                                                       narrowing->covered_names);
        std::set<std::string> known_set(known.begin(), known.end());
        std::vector<std::string> fresh;
        for (auto& n :
             db::certificates::uncovered_names(narrowing->planned_names, facts.served_leaf_sans))
            if (!known_set.count(n)) fresh.push_back(std::move(n));
        if (!fresh.empty()) out.push_back(narrows_coverage_finding(fresh));
    }

    if (reuse) {
        std::optional<PreflightFinding> key;
        // The Vesko did not say whether it holds a key. If it still named a key it could adopt,
        // that is the more useful answer, because the operator can act on it; otherwise its
        // held-key support is taken as absent.
        if (!facts.held_key_present) {
            key = facts.adoptable_key_path
                      ? key_reuse_adoptable_finding(*facts.adoptable_key_path,
                                                    facts.adoptable_key_algo)
                      : key_reuse_unsupported_finding();
        } else if (*facts.held_key_present) {
            // An explicit false is needed to call the key diverged. This comes before the
            // algorithm check because a key the endpoint no longer serves must not be reused even
            // when its type fits.
            if (facts.held_key_serves == false) {
                key = key_reuse_diverged_finding();
            } else {
                auto want = requested_algo(*reuse_key_algo, issuance_path);
                auto have = facts.held_key_algo ? held_algo(*facts.held_key_algo) : std::nullopt;
                // A missing or unrecognized algorithm counts as a mismatch, so reuse passes just
                // on a proven match. For example "ecdsa_p256" held against "p256" on a DNS lane is
                // {false, 256} on both sides and adds no finding.
                if (!have || !(*have == want))
                    key = key_reuse_algo_mismatch_finding(facts.held_key_algo.value_or("unknown"),
                                                          *reuse_key_algo);
            }
        } else {
            // The Vesko states that it holds no key. A served key found elsewhere can be adopted,
            // so that finding is preferred over the one that asks for a key to be put in place.
            key = facts.adoptable_key_path
                      ? key_reuse_adoptable_finding(*facts.adoptable_key_path,
                                                    facts.adoptable_key_algo)
                      : key_reuse_key_missing_finding();
        }
        if (key) {
            out.push_back(std::move(*key));
            // Each key finding is Fatal, so the renewal is refused already and the delivery checks
            // below could not change that. Layout and coverage findings gathered earlier stay in
            // the result.
            return out;
        }
    }

    // A deploy hook settles delivery, even when no served file was found. Without one, a known
    // served file means the certificate arrives but the service may not reload (Informational);
    // with no file either, nothing leads to the service (CannotTakeEffect).
    if (!facts.deploy_hook_present)
        out.push_back(facts.served_cert_files.empty() ? cannot_take_effect_finding()
                                                      : no_deploy_hook_finding());
    return out;
}

bool is_dns01_variant(std::string_view p) {
    // Matching is case-sensitive and without trimming, so "DNS01" or a path with a trailing space
    // is not a DNS-01 variant.
    return p == "dns01" || p == "local_dns" || p == "direct_dns" || p == "delegated_dns";
}

// Accepts surrounding blanks and one leading sign. An unset, empty, non-numeric or out-of-range
// value gives the default and no error: "+900" is 900, while "10m" and "+-5" give 600. Zero and
// negative numbers are taken as they are.
std::int64_t vesko_fresh_secs() {
    constexpr std::int64_t kDefault = 600;
    const char* raw = std::getenv("KORVANE_PREFLIGHT_VESKO_FRESH_SECS");
    if (!raw) return kDefault;
    std::string_view s = core::trim_view(raw);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Covers a blank value as well as a lone sign; without this check the loop would not run and
    // the result would be 0.
    if (s.empty()) return kDefault;
    // accumulate negatively so the minimum fits
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return kDefault;
        const int d = c - '0';
        // Tests before multiplying, since signed overflow is undefined. Division rounds toward
        // zero, so the bound is exact: at v = -922337203685477580 the digit 8 still fits and gives
        // the 64-bit minimum, while 9 moves the bound to -922337203685477579 and the default is
        // returned.
        if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) return kDefault;
        v = v * 10 - d;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so negating it would overflow.
        // "-9223372036854775808" is therefore accepted, while the same digits without the minus
        // sign fall back to the default.
        if (v == std::numeric_limits<std::int64_t>::min()) return kDefault;
        return -v;
    }
    return v;
}

// A time that is missing or cannot be parsed counts as not fresh, so a Vesko without a usable time
// is treated as absent. The limit is inclusive: with a window of 600, an age of 600 seconds is
// fresh and 601 is not.
bool is_fresh(const std::optional<std::string>& last_seen, std::int64_t window_secs) {
    if (!last_seen) return false;
    auto t = core::parse_rfc3339(*last_seen);
    if (!t) return false;
    return core::seconds_between(*t, std::chrono::system_clock::now()) <= window_secs;
}

}  // namespace services::renewal_preflight
