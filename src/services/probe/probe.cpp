/*
 * Scans one host and port, scores the result, stores it as a scan row and then records what the
 * certificate shows. The scanner's typed result becomes one JSON value, and the scoring, the row
 * and the returned summary are read from it. A scanner error or a failed insert ends the probe
 * with a ProbeError, while the target lookup and the observation writes are best effort. The
 * observation comes last, so a probe whose scan could not be stored leaves none.
 */
#include "services/probe/probe.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "db/certificates/certificates.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/inventory.hpp"
#include "db/inventory/scans.hpp"
#include "db/inventory/servings.hpp"
#include "scan/v1.hpp"
#include "scoring/verification.hpp"

namespace probe {

using J = nlohmann::json;
constexpr std::string_view kTarget = "korvane_ostrel::probe";

ProbeError::ProbeError(ProbeErrorKind kind, std::string text,
                       std::optional<vesko::VeskoErrorKind> s)
    : core::Error(std::move(text)), kind_(kind), scanner_(s) {}

// Keeps the scanner's kind beside its text, since scanner_missing() decides by the kind.
ProbeError ProbeError::scanner(const vesko::VeskoError& e) {
    return {ProbeErrorKind::Scanner, e.what(), e.vesko_kind()};
}

ProbeError ProbeError::persistence(const std::string& outermost_context) {
    return {ProbeErrorKind::Persistence, "probe persistence failed: " + outermost_context,
            std::nullopt};
}

namespace {

// Gives null for a non-object as well as for a missing key, so a scan that is JSON null reads as
// empty instead of throwing. The pointer leads into v and lives no longer than it.
const J* member(const J& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// The compact text of a member (objects keep their names sorted), or
// `absent` when the scan has none.
std::string member_text(const J& scan, const char* key, const char* absent) {
    const J* v = member(scan, key);
    if (!v || v->is_null()) return absent;
    return v->dump();
}

std::optional<std::string> string_member(const J& object, const char* key) {
    const J* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// For steps the probe can do without: a std::exception ends the step, not the probe, and leaves no
// log line.
template <class F>
void dropped(F&& fn) {
    try {
        fn();
    } catch (const std::exception&) {
    }
}

std::string now_text(const AppState& state) {
    return state.clock ? core::now_iso(*state.clock) : core::now_iso();
}

// Step 12 on: what the endpoint serves, recorded best effort.
void record_observation(const AppState& state, const J& scan, const std::string& host,
                        std::int32_t port, const std::string& target_id,
                        const std::optional<std::string>& served_fingerprint) {
    const J* cert = member(scan, "certificate");
    if (!cert || !cert->is_object()) return;
    const auto usable = [&](const char* key) {
        auto s = string_member(*cert, key);
        return s && !s->empty();
    };
    // One missing or empty field means no observation at all. The unchecked dereferences of
    // string_member further down rely on this loop.
    for (const char* key : {"serial", "subject", "issuer", "not_before", "not_after"})
        if (!usable(key)) return;
    auto& pool = *state.pool;
    db::certificates::Sighting s;
    s.serial = *string_member(*cert, "serial");
    s.subject = *string_member(*cert, "subject");
    s.issuer = *string_member(*cert, "issuer");
    // Stored times are the canonical UTC text; the scanner writes "Z".
    const auto time = [&](const char* key) {
        auto t = *string_member(*cert, key);
        // A time that does not convert is stored as the scanner wrote it.
        return core::to_canonical(t).value_or(t);
    };
    s.not_before = time("not_before");
    s.not_after = time("not_after");
    // Without a served fingerprint, the target, serial and end date stand in for it. A repeated
    // probe of the same certificate on the same target thus builds the same key, and the "scan:"
    // prefix keeps it apart from a "sha256:" one.
    s.fingerprint = served_fingerprint
                        ? *served_fingerprint
                        : "scan:" + target_id + ":" + db::certificates::identity_serial(s.serial) +
                              ":" + *string_member(*cert, "not_after");
    s.target_id = target_id;
    s.sans = member_text(*cert, "sans", "[]");
    s.key_type = string_member(*cert, "key_type");
    s.issuer_dn = string_member(*cert, "issuer_dn");
    s.authority_key_identifier_hex = string_member(*cert, "authority_key_identifier_hex");
    s.serial_der_hex = string_member(*cert, "serial_der_hex");
    s.ari_cert_id = string_member(*cert, "ari_cert_id");
    s.source = "network_probe";
    try {
        db::certificates::upsert_certificate_with_path_and_issuer_dn(pool, s);
    } catch (const std::exception&) {
        // When the certificate cannot be stored, the steps that build on it are skipped as well.
        return;
    }
    // Each step has its own guard, so one that fails does not keep the later ones from running.
    dropped([&] { db::inventory::promote_inventory_blast_radius_for_target(pool, target_id); });
    dropped([&] { db::hostname_records::ensure(pool, host, "scan"); });
    dropped([&] {
        db::hostname_records::record_served_observation_if_covered(pool, host, s.subject, s.sans,
                                                                   now_text(state));
    });
    dropped([&] { db::hostname_records::ensure_public_endpoint(pool, host, port); });
}

}  // namespace

ScoredProbe score_probe_scan(const J& scan, const std::string& host) {
    ScoredProbe out;
    // One finding that does not read costs only itself, as in a report.
    if (const J* f = member(scan, "findings"))
        out.findings = scoring::read_findings_each(*f, [&](const scoring::UnreadFinding& u) {
            logging::warn(kTarget, "probe scan finding dropped",
                          {{"host", host}, {"index", u.index}, {"check", u.check},
                           {"error", u.error}});
        });
    // Must run before calculate(), so that what it adds to the findings counts in the score, and
    // through the score in the tier and the code.
    scoring::enrich_findings(out.findings, host, scan);
    out.score = scoring::calculate(out.findings);
    out.tier = std::string(scoring::tier(out.score).label);
    // Without a key, or when making the code throws, the scan simply has no code; its score and
    // tier stand.
    if (auto key = scoring::verification_key())
        dropped([&] { out.verification_code = scoring::verification_code(host, out.score, *key); });
    return out;
}

ProbeResult probe_target(const AppState& state, const std::string& host, std::int32_t port) {
    return probe_target_inner(state, host, port, std::nullopt);
}

ProbeResult probe_target_inner(const AppState& state, const std::string& host, std::int32_t port,
                               std::optional<std::chrono::milliseconds> timeout_override) {
    auto runner = vesko::OstrelVesko::discover();
    // Thrown before anything is written, so a missing scanner leaves no scan row behind.
    if (!runner) throw ProbeError::scanner(vesko::VeskoError::not_found());
    wire::scan::v1::ScanResult result;
    try {
        result = runner->exec(vesko::scan_command(host, port), timeout_override);
    } catch (const vesko::VeskoError& e) {
        throw ProbeError::scanner(e);
    }
    J scan;
    try {
        scan = wire::scan::v1::to_json(result);
    } catch (const std::exception&) {
        // The probe goes on with a null scan: the row gets "[]" for protocols and ciphers and "{}"
        // for the certificate, the summaries stay empty and record_observation returns at once.
        scan = nullptr;
    }
    // The served certificate's digest is kept in the one form every other
    // sighting of it has.
    if (scan.is_object())
        if (auto c = scan.find("certificate"); c != scan.end() && c->is_object())
            if (auto f = c->find("fingerprint_sha256"); f != c->end() && f->is_string())
                if (auto one = core::canonical_sha256_fingerprint(f->get_ref<const std::string&>()))
                    *f = one->substr(7);
    // Scoring waits for the rewrite above, so that the checks, cert_info and the result see the
    // same digest. substr(7) cut the seven characters of "sha256:"; a text that was not recognised
    // stayed as it was.
    auto scored = score_probe_scan(scan, host);

    // An endpoint without a serving gets its own synthetic target, so that
    // observations of different hosts never share one.
    std::string target_id;
    // A failed lookup counts as no serving: target_id stays empty and the scan goes under the
    // synthetic target instead of being lost.
    try {
        if (auto serving = db::servings::get_freshest_for_hostname_port(*state.pool, host, port))
            target_id = serving->id;
    } catch (const std::exception&) {
    }
    if (target_id.empty()) target_id = db::scans::synthetic_target_id(host, port);

    db::scans::NewScan row;
    row.target_id = target_id;
    row.scan_type = "network_probe";
    row.score = scored.score;
    row.tier = scored.tier;
    // Set first, so that the column still holds valid JSON when write_findings throws.
    row.findings = "[]";
    dropped([&] { row.findings = scoring::write_findings(scored.findings); });
    row.protocols = member_text(scan, "protocols", "[]");
    row.ciphers = member_text(scan, "ciphers", "[]");
    row.cert_info = member_text(scan, "certificate", "{}");
    row.verification_code = scored.verification_code;
    row.hostname = host;
    row.port = port;

    ProbeResult out;
    try {
        out.scan_id = db::scans::insert_scan_with_verification(*state.pool, row);
    } catch (const std::exception&) {
        // The database's own error text ends here; the caller sees the fixed context only.
        throw ProbeError::persistence("insert probe scan");
    }
    out.score = scored.score;
    out.tier = scored.tier;
    // The row already has its text of the findings, so the vector can be moved; do not read
    // scored.findings after this.
    out.findings = std::move(scored.findings);
    out.served_configurations = probe_served_configurations(scan);
    if (const J* addr = member(scan, "resolved_address"))
        out.resolved_address = string_value(*addr);
    // Needs served_configurations filled first, as it picks from them before it looks at the
    // scan's certificate.
    out.served_fingerprint = served_fingerprint_from_scan_data(scan, out.served_configurations);
    out.certificate = probe_certificate_summary(scan);

    record_observation(state, scan, host, port, target_id, out.served_fingerprint);
    return out;
}

}  // namespace probe
