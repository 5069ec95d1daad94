// The exact bytes of every written payload type, empty and filled, held
// against tests/api/ui/golden/written_forms.txt (one "name<TAB>text" line a
// case). KORVANE_WRITE_GOLDEN=1 rewrites the file from what is written now.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dto/manage_view.hpp"
#include "dto/pages.hpp"
#include "dto/text.hpp"

namespace {

using namespace api::ui::dto;
namespace ma = api::ui::dto::manage_action;

// Built from a source folder given at compile time, so the test finds the file whatever folder it
// is run from.
const std::string kGolden =
    std::string(KORVANE_SOURCE_DIR) + "/tests/api/ui/golden/written_forms.txt";

using Cases = std::vector<std::pair<std::string, std::string>>;

// Works for each payload type that has a to_text overload. The name is the key of the recorded
// line, so it has to be unique among the cases and free of tabs.
template <class T>
void add(Cases& out, const std::string& name, const T& v) {
    out.emplace_back(name, to_text(v));
}

// Every alternative of a variant, default-constructed.
template <class V>
void each_alternative(Cases& out, const std::string& name) {
    // The lambda exists to turn the alternative indexes into a pack, and the fold calls add once
    // for each of them. A variant of three alternatives gives name/0, name/1 and name/2. The
    // number is the position in the variant, so reordering the alternatives changes which text
    // belongs to which name, and the golden file has to follow.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (add(out, name + "/" + std::to_string(I), V(std::variant_alternative_t<I, V>{})), ...);
    }
    (std::make_index_sequence<std::variant_size_v<V>>{});
}

// A text that needs escaping, and one that is not valid UTF-8.
const std::string kOdd = "q\"u\\o/te\n\t\x01 é";
// The byte 0xff cannot occur in UTF-8. to_text still has to return a text for it: an exception
// would end the test while the cases are being built, before anything is compared.
const std::string kBad = "bad\xff";

// The deploy window has a start but no end, so a null is written between members that are set.
ManageAction filled_action() {
    return ma::RenewalConfig{"p1", {"mon", "tue"}, "01:00", std::nullopt, true, 3};
}

// A row with its members set away from their defaults, so that a member written under the wrong
// name or left out changes the text. filled_detail() also takes its replicas from here, so a
// change to them alters the recorded RowDetail too.
ManageRow filled_row() {
    ManageRow r;
    r.fleet_id = "f1";
    r.hostname = kOdd;
    r.port = 8443;
    r.filter_category = FilterCategory::unproven;
    r.state_label = "Renewing";
    // A negative score shows that the sign is kept.
    r.score = -5;
    r.cert_not_after = "2026-06-08T12:00:00Z";
    r.vesko_name = "web1";
    r.serving_veskos = {"web1", kBad};
    r.serving_declared = true;
    r.managed = true;
    r.coverage = CertCoverage::san;
    r.autopilot_enabled = true;
    r.autopilot_locked = true;
    r.score_is_internal_only = true;
    r.certificate_only = true;
    r.action = row_action::Mutate{ma::Revoke{"c1", true, "key_compromise"}, "Revoke"};
    // The inner row has to be complete before it goes into r.covered, since the braces copy it. It
    // is put in twice so that the text also shows how two nested rows are separated.
    ManageRow inner;
    inner.fleet_id = "f2";
    inner.action = row_action::Navigate{NavTarget::activity, "Activity"};
    r.covered = {inner, inner};
    r.aggregate_score = 77;
    r.group_automation = GroupAutomationDto::mixed;
    // A group action pairs the fleet_id of a row with an action of its own, which is written with
    // its own tags inside the entry.
    r.group_actions = {{"f2", row_action::Form{form_kind::Delete{"h"}, "Delete"}}};
    // The second entry is a default replica, which puts the empty form right beside a filled one.
    r.replicas = {{"v1", "web2", "/etc/c.pem", manage_domain::replica::ReplicaStateKind::behind,
                   "t", "lagging", "web1"},
                  {}};
    return r;
}

// Besides its own case, this detail supplies available_mutations to the filled FindingsDrawer and
// VeskoOpsDrawer cases, so editing those offers changes three recorded lines.
RowDetail filled_detail() {
    RowDetail d;
    d.fleet_id = "f1";
    d.hostname = "shop.test";
    d.port = 443;
    d.filter_category = FilterCategory::action_needed;
    d.state_label = "Action Needed";
    d.next_action_title = "Title";
    d.next_action_body = kOdd;
    d.readiness_label = "Ready";
    d.excluded_from_renewal = true;
    d.readiness_class = "ok";
    // Covers the navigate and form kinds inside a list; the mutate kind is covered by the action
    // of filled_row().
    d.actions = {row_action::Navigate{NavTarget::findings, "Findings"},
                 row_action::Form{form_kind::VerifyGrace{30}, "Grace"}};
    // One offer of each kind, with different sections and glyphs, so that a mix-up between the two
    // enumerations shows in the text.
    d.available_mutations = {
        mutation_offer::Mutate{ma::ProbeNow{}, "Probe", MutationSection::lifecycle,
                               MutationGlyph::refresh},
        mutation_offer::Form{form_kind::RenameVesko{"a1", "n"}, "Rename",
                             MutationSection::management, MutationGlyph::edit}};
    CertificateRef c;
    c.id = "c1";
    c.subject = "CN=shop";
    c.issuer = "CN=CA";
    c.issuer_org = "Org";
    c.issuer_kind = IssuerKind::internal_ca;
    c.not_after = "2027";
    c.revoked = true;
    c.revocable = true;
    c.cert_file_path = "/etc/ssl/c.pem";
    c.files = {{"/etc/ssl/c.pem", "leaf", 1}, {"/etc/ssl/chain.pem", "chain", 2}};
    c.fingerprint = "sha256:ab";
    c.provenance = CertificateProvenance::on_disk;
    c.served_now = true;
    c.served_but_unheld = true;
    c.is_row_source = true;
    // c is copied into the list, so each assignment to it has to come before this line. The
    // default CertificateRef after it records how an unset certificate looks.
    d.certificates = {c, CertificateRef{}};
    d.covered_endpoints = {{"a.shop.test", 443, FilterCategory::covered, "Covered", 90},
                           CoveredEndpoint{}};
    // The total is a member of its own, set by hand here to agree with the two endpoints above.
    d.covered_endpoints_total = 2;
    d.renewal_id = "r1";
    // Three forms of the last member: a list with two values, a list that is there but empty, and
    // whatever a default record holds. They are kept apart so that an empty list is not taken for
    // a missing one.
    d.dns_txt_records = {{"_acme-challenge.shop.test", "v", std::vector<std::string>{"v", "w"}},
                         {"_acme-challenge.x", "v", std::vector<std::string>{}},
                         DnsTxtRecord{}};
    d.blockers = {"b1", "b2"};
    d.cert_not_after = "2027";
    d.score = 100;
    d.vesko_name = "web1";
    d.vesko_enrolled = true;
    d.vesko_connected = true;
    d.renewal_profile_id = "p1";
    d.renewal_profile_name = "default";
    d.renewal_profile_delivery_mode = "vesko_local";
    d.issuance_path = "acme";
    d.delivery_mode = "vesko_local";
    d.keep_private_key = true;
    d.has_renewal_profile = true;
    d.managed = true;
    d.autopilot_enabled = true;
    d.proof_state = "served_observed";
    d.has_active_renewal = true;
    d.has_failed_renewal = true;
    d.has_action_needed_renewal = true;
    d.last_renewal_status = "completed";
    // This list is optional, so an assigned vector is written as a list where the empty detail has
    // null.
    d.wildcard_hosts = std::vector<WildcardHost>{{"as1", "a.shop.test", 443, 80}, WildcardHost{}};
    d.read_failures = {"replicas"};
    d.key_source = "generated";
    d.key_age_days = 12;
    d.evidence_note = "note";
    d.replicas = filled_row().replicas;
    d.holding_home = HoldingHomeDto{"web1", "/etc/ssl/c.pem"};
    return d;
}

// Shared by the settings page and the RenewalProfile case. In both, these members are written at
// the level of the profile itself, between its id and its endpoints.
RenewalProfileInput filled_profile_input() {
    RenewalProfileInput f;
    f.name = "default";
    f.email = "ops@example.test";
    f.staging = true;
    f.issuance_path = "acme";
    f.delivery_mode = "vesko_local";
    f.keep_private_key = true;
    f.ari_enabled = true;
    f.renewal_window_pct = 33;
    f.deploy_window = RenewalDeployWindow{{"sat", "sun"}, "02:00", "04:00"};
    f.respect_deploy_window = true;
    f.max_retries = 4;
    f.key_type = "ec256";
    f.preferred_chain = "ISRG";
    f.san_policy = "exact";
    f.provider_id = "zerossl";
    f.dns_provider_id = "d1";
    return f;
}

// Builds the payload directly instead of through CryptoPostureDto::from, with nats ahead of
// primitives, so the text records how a list handed over in that order is written. The settings
// and internal CA pages embed the same value.
CryptoPostureDto filled_crypto() {
    CryptoPostureDto c;
    c.mode = crypto::CryptoMode::fips;
    c.openssl_runtime_version = "OpenSSL 3.0";
    c.provider_name = "fips";
    c.provider_version = "3.0.9";
    c.provider_validated = true;
    c.cmvp_certificate = "#4282";
    c.configuration_fingerprint = "ab";
    c.components = {{crypto::CryptoComponent::nats, crypto::ComponentState::failed, "tls"},
                    {crypto::CryptoComponent::primitives, crypto::ComponentState::ready, ""}};
    return c;
}

SettingsPage filled_settings() {
    SettingsPage s;
    s.dns_configured = true;
    s.dns_provider = "cloudflare";
    s.dns_providers = {{"d1", "Main", "cloudflare", "2026-01-01", {"default", "other"}}};
    s.acme_domains = {"shop.test"};
    // The first account is given by position, so inserting a member in AcmeAccountSummary shifts
    // the values after it; the second is a default one.
    s.acme_accounts = {
        {"a1", "ops@x", "production", "2026-01-02", {"default"}, "letsencrypt", "Let's Encrypt"},
        AcmeAccountSummary{}};
    // Filled by name and not by position, which keeps each value with its member if the struct is
    // reordered.
    AcmeProviderSummary p;
    p.id = "zerossl";
    p.display_name = "ZeroSSL";
    p.builtin = true;
    p.directory_url = "https://acme.example/dir";
    p.staging_directory_url = "https://staging.example/dir";
    p.caa_issuer_domain = "example";
    p.requires_eab = true;
    p.eab_kid = "kid";
    p.eab_secret_set = true;
    p.supports_ari = true;
    p.dup_cert_limit = 5;
    p.dup_cert_window_days = 7;
    p.required_key_family = "ec";
    p.eab_fetch_kind = "email";
    s.acme_providers = {p, AcmeProviderSummary{}};
    // The braces are id, fields and endpoints; the default profile after them records the empty
    // form inside a list.
    s.renewal_profiles = {{"p1", filled_profile_input(), {"shop.test:443"}}, RenewalProfile{}};
    s.vesko_rest_url = "https://ostrel.test";
    s.vesko_rest_url_refused = "http://x";
    s.vesko_rest_url_refused_reason = "not https";
    s.vesko_nats_url = "nats://n:4222";
    s.vesko_nats_url_effective = "nats://n:4222";
    s.vesko_nats_url_effective_source = "setting";
    s.vesko_nats_monitor_url = "http://n:8222";
    s.advertised_hosts = {"ostrel.test", "10.0.0.1"};
    s.advertised_hosts_source = "setting";
    s.notification_hook_configured = true;
    s.notification_min_severity = "warning";
    s.ca_subject = "CN=Internal";
    s.ca_url = "https://ostrel.test/ca";
    s.crypto = filled_crypto();
    s.backup_dir = "/var/backups";
    s.backup_schedule_enabled = true;
    s.backup_schedule_hours = 24;
    s.backup_retention_keep_count = 7;
    s.backup_configured = true;
    s.backup_last_at = "2026-03-01";
    // A text with a quote, a backslash and control characters, placed here to show that a stored
    // error message is escaped like other strings.
    s.backup_last_error = kOdd;
    s.scans_retention_keep_per_vantage = 10;
    s.scans_retention_max_age_days = 90;
    s.scans_retention_last_sweep_at = "2026-03-02";
    s.can_delete_acme_accounts = true;
    return s;
}

// Builds the whole list in memory, either for comparing or for rewriting the golden file. The
// order here is the order of lines in a rewritten file, but the comparison goes by name, so moving
// a case does not break it. A new or renamed case does, until the file is rewritten.
Cases written_now() {
    Cases c;
    // Manage views.
    each_alternative<ManageAction>(c, "ManageAction");
    add(c, "ManageAction/filled-renewal_config", filled_action());
    add(c, "ManageAction/filled-revoke", ManageAction(ma::Revoke{"c1", true, kOdd}));
    add(c, "ManageAction/filled-renew", ManageAction(ma::Renew{true}));
    add(c, "ManageAction/filled-verify_grace", ManageAction(ma::VerifyGrace{-1}));
    each_alternative<FormKind>(c, "FormKind");
    // The doubled braces are needed because the form wraps another struct: the inner pair fills
    // the configuration itself.
    add(c, "FormKind/filled-renewal_config",
        FormKind(form_kind::RenewalConfig{{"p1", {"mon"}, "01:00", "02:00", true, -2}}));
    add(c, "FormKind/filled-adopt", FormKind(form_kind::Adopt{"p1"}));
    each_alternative<RowAction>(c, "RowAction");
    each_alternative<MutationOffer>(c, "MutationOffer");
    add(c, "MutationOffer/filled",
        MutationOffer(mutation_offer::Form{form_kind::WildcardAddHost{"*.x"}, "Add",
                                           MutationSection::management, MutationGlyph::radar}));
    each_alternative<ActionResult>(c, "ActionResult");
    add(c, "ActionResult/filled-enrollment",
        ActionResult(action_result::Enrollment{"tok", "ab:cd", "curl | sh", 3600}));
    add(c, "ActionResult/filled-accepted", ActionResult(action_result::Accepted{kOdd}));
    // Eleven different values, so two swapped counts would show. The last is above 2147483647, the
    // largest signed 32-bit number; passed through a signed 32-bit integer it would come out as
    // -294967296.
    add(c, "ManageSummary", ManageSummary{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 4000000000u});
    add(c, "ManageRow/empty", ManageRow{});
    add(c, "ManageRow/filled", filled_row());
    add(c, "ManagePage/empty", ManagePage{});
    // ManageSummary{1} sets the first count and leaves the others at zero.
    add(c, "ManagePage/filled", ManagePage{ManageSummary{1}, {filled_row(), ManageRow{}}});
    add(c, "GroupActionDto", GroupActionDto{"f1", row_action::Navigate{}});
    add(c, "ReplicaRef/empty", manage_domain::replica::ReplicaRef{});
    add(c, "RowDetail/empty", RowDetail{});
    add(c, "RowDetail/filled", filled_detail());
    // The three empty braces are the lists, filled by name below so that the long positional part
    // holds just the plain values.
    FindingsDrawer fd{"f1", "shop.test", 443, 70, 90, Tier::adequate, 1, 2, 30, {}, {}, {}};
    fd.findings = {{"tls", "hsts", FindingStatus::fail, FindingSeverity::high, 10, kOdd, "fix"},
                   FindingEntry{}};
    fd.peer_verification = {{"untrusted", "web2", 3, "open"}, PeerVerificationEntry{}};
    fd.available_mutations = filled_detail().available_mutations;
    add(c, "FindingsDrawer/empty", FindingsDrawer{});
    add(c, "FindingsDrawer/filled", fd);
    RenewalsDrawer rd{"f1", "shop.test", 443, {}};
    rd.renewals = {
        {"r1", "completed", "Completed", "2026-01-01", 50, 90, kOdd, "ari", "generated", 3},
        RenewalHistoryEntry{}};
    add(c, "RenewalsDrawer/empty", RenewalsDrawer{});
    add(c, "RenewalsDrawer/filled", rd);
    // vd is kept after its own case is added, because the VeskoDetail case below reuses its
    // commands.
    VeskoOpsDrawer vd;
    vd.fleet_id = "f1";
    vd.hostname = "shop.test";
    vd.port = 443;
    vd.agent_id = "a1";
    vd.agent_name = "web1";
    vd.agent_status = "active";
    vd.serving_status = "healthy";
    vd.health_label = "Healthy";
    vd.last_seen = "2026-03-10";
    vd.commands = {{"deliver_cert", "completed", "Done", "t1", "t2", "shop.test", "r1", kOdd},
                   VeskoCommandEntry{}};
    vd.fingerprint = "sha256:ab";
    vd.enrolled_at = "2026-01-01";
    vd.available_mutations = filled_detail().available_mutations;
    add(c, "VeskoOpsDrawer/empty", VeskoOpsDrawer{});
    add(c, "VeskoOpsDrawer/filled", vd);
    add(c, "ManageOptions/empty", ManageOptions{});
    add(c, "ManageOptions/filled",
        ManageOptions{{{"p1", "default", "ops@x", true, "acme", "vesko_local"}},
                      {{"a1", "web1", "active"}, {}}});
    add(c, "AddEndpointResult", AddEndpointResult{"f9"});

    // Pages.
    ActivityMonitor am;
    am.active_count = 3;
    // Parsed as ordered JSON, which keeps z, a, m as they stand in the text; a plain
    // nlohmann::json would sort them to a, m, z. The value also carries a boolean, a null, a
    // nested object and a fraction, so free-form content is covered along with its order.
    am.health = nlohmann::ordered_json::parse(R"({"z":1,"a":[true,null,"x"],"m":{"k":1.5}})");
    // Four different counts, so an exchange of two severities changes the text.
    am.severity_counts = {1, 2, 3, 4};
    am.events = {{"e1", "2026-01-01", "info", "renewal", kOdd, "shop.test"}, ActivityEntry{}};
    add(c, "ActivityMonitor/empty", ActivityMonitor{});
    add(c, "ActivityMonitor/filled", am);
    // The same summary is written inside a list in VeskosPage and as a single member in
    // VeskoDetail.
    VeskoSummary vs{"a1", "web1", "active", "t1", "10.0.0.1", "10.0.0.2", 5};
    add(c, "VeskosPage/filled", VeskosPage{2, 1, {vs, VeskoSummary{}}});
    VeskoDetail vdet;
    vdet.vesko = vs;
    vdet.certificate_fingerprint = "sha256:ab";
    vdet.enrolled_at = "2026-01-01";
    vdet.hooks = {{"post_deploy", "/etc/hook", "ab", "0755", true, true}, VeskoHook{}};
    vdet.endpoints = {"shop.test:443"};
    vdet.recent_commands = vd.commands;
    vdet.scan_interval = "1h";
    // Differs from scan_interval on purpose of the case: with equal values, a swap of the two
    // members would go unseen.
    vdet.scan_interval_running = "2h";
    vdet.scan_interval_converged = true;
    add(c, "VeskoDetail/empty", VeskoDetail{});
    add(c, "VeskoDetail/filled", vdet);
    add(c, "VeskoEnrollment", VeskoEnrollment{"web1", "tok", "ab", "curl", 60});
    add(c, "CryptoPostureDto/empty", CryptoPostureDto{});
    add(c, "CryptoPostureDto/filled", filled_crypto());
    add(c, "RenewalProfile/filled", RenewalProfile{"p1", filled_profile_input(), {"a", "b"}});
    add(c, "SettingsPage/empty", SettingsPage{});
    add(c, "SettingsPage/filled", filled_settings());
    LoggingPage lp;
    // Filled by position; the three level texts include two equal ones, so their order matters
    // when a member is added.
    lp.ostrel = {"journald", "korvane-ostrel", "info", "info", "debug", true};
    lp.vesko = {"vesko", "/var/log/vesko.log", "--log-level"};
    lp.levels = {"error", "warn", "info"};
    lp.recent_actions = {{"o1", "t", "admin", "settings_log_level_set", "x", kOdd},
                         OperatorActionEntry{}};
    add(c, "LoggingPage/empty", LoggingPage{});
    add(c, "LoggingPage/filled", lp);
    add(c, "InternalCaPage/empty", InternalCaPage{});
    add(c, "InternalCaPage/filled",
        InternalCaPage{"CN=CA",
                       "https://ca",
                       filled_crypto(),
                       {{"c1", "shop", "01", "2027", true}, {}},
                       true,
                       true});
    add(c, "AccessPage/empty", AccessPage{});
    add(c, "AccessPage/filled",
        AccessPage{{{"u1", "admin", "admin", "t"}, {}},
                   true,
                   {{"m1", "ci", "read", "t1", "t2", "t3", true, "user:admin"}, {}}});
    // The label carries the odd text while the other members are single letters, which keeps the
    // escaping easy to find in the recorded line.
    add(c, "McpTokenMinted", McpTokenMinted{"i", kOdd, "s", "e", "t"});
    add(c, "PolicyPage/empty", PolicyPage{});
    add(c, "PolicyPage/filled",
        PolicyPage{2, {{"p1", "shop.test", "ca", "open", kOdd, "t"}, PolicyRow{}}});
    return c;
}

// One line a case works because JSON text escapes control characters: the newline and tab in kOdd
// are written as escapes, so a raw newline ends a case and the first raw tab ends its name.
std::string joined(const Cases& cases) {
    std::string out;
    for (const auto& [name, text] : cases) out += name + "\t" + text + "\n";
    return out;
}

TEST(WrittenForms, EveryPayloadTypeWritesItsRecordedBytes) {
    const auto now = written_now();
    // Tests just whether the variable is set, so an empty value or 0 rewrites the file as well.
    if (std::getenv("KORVANE_WRITE_GOLDEN")) {
        // The temporary stream truncates the file, writes it and closes it at the end of this
        // statement. Binary mode keeps the newlines as they are on each platform, which a
        // comparison of bytes needs.
        std::ofstream(kGolden, std::ios::binary) << joined(now);
        // Reported as skipped and not passed, since nothing was compared in this run.
        GTEST_SKIP() << "rewrote " << kGolden;
    }
    std::ifstream in(kGolden, std::ios::binary);
    ASSERT_TRUE(in) << kGolden;
    std::map<std::string, std::string> recorded;
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first tab: "ManageRow/empty", a tab and the text become key and value. A
        // line without a tab stops the test, with the line shown.
        const auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        // emplace keeps the first of two lines with the same name, so a repeated name leaves the
        // map smaller than the case list and the size check below fails.
        recorded.emplace(line.substr(0, tab), line.substr(tab + 1));
    }
    // Together with the lookup by name below, this catches a line left behind by a case that was
    // removed or renamed.
    ASSERT_EQ(recorded.size(), now.size());
    for (const auto& [name, text] : now) {
        // Puts the name of the case into each failure message, which would otherwise show two long
        // texts with no hint of the type.
        SCOPED_TRACE(name);
        // Checked first because operator[] on the next line would insert an empty text for an
        // unknown name.
        ASSERT_TRUE(recorded.contains(name));
        // EXPECT and not ASSERT, so one run reports each case whose text differs.
        EXPECT_EQ(text, recorded[name]);
    }
}

}  // namespace
