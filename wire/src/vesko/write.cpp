/*
 * Turns a command result into JSON text that the reader of the same types takes back. write()
 * starts an object with the tag, then std::visit picks the members overload for the alternative
 * held, which appends its fields to that object. The tag comes from a table indexed by the
 * variant's position. Because ordered_json keeps insertion order, the order of the assignments is
 * the order in the text, and moving one changes the output.
 */
#include "common/write.hpp"
#include "vesko/v1.hpp"

namespace wire::vesko::v1 {
namespace {

using detail::put_opt;
using detail::text_list;
using J = nlohmann::ordered_json;

void members(J& o, const Issuance& v) {
    o["serial"] = v.serial;
    o["domain"] = v.domain;
    o["install_path"] = v.install_path;
    o["not_before"] = v.not_before;
    o["not_after"] = v.not_after;
    o["subject"] = v.subject;
    // Written even when empty, because the reader lists sans as a plain field without a default.
    o["sans"] = text_list<J>(v.sans);
    o["fingerprint_sha256"] = v.fingerprint_sha256;
    put_opt(o, "key_source", v.key_source);
    put_opt(o, "key_generated_at", v.key_generated_at);
    // Left out when false; the reader's default restores it.
    if (v.install_path_rejected) o["install_path_rejected"] = true;
    put_opt(o, "archived_cert_path", v.archived_cert_path);
}

// Adds nothing, yet must exist: std::visit needs an overload for each alternative. The output is
// just the object with its tag.
void members(J&, const DnsChallengePending&) {}

void members(J& o, const RolledBack& v) {
    o["validation_error"] = v.validation_error;
    o["restored"] = v.restored;
    o["reason"] = to_string(v.reason);
}

void members(J& o, const Revocation& v) {
    o["cert_serial"] = v.cert_serial;
    o["acme_revoked"] = v.acme_revoked;
    o["key_destroyed"] = v.key_destroyed;
}

void members(J& o, const ScanTarget& v) {
    o["hostname"] = v.hostname;
    o["port"] = v.port;
}

void members(J& o, const RenewalAbandoned& v) {
    o["renewal_id"] = v.renewal_id;
    o["disposition"] = to_string(v.disposition);
    put_opt(o, "active_renewal_id", v.active_renewal_id);
    o["restored"] = v.restored;
}

void members(J& o, const Preflight& v) {
    o["served_reachable"] = v.served_reachable;
    put_opt(o, "served_fingerprint", v.served_fingerprint);
    o["cert_dirs"] = text_list<J>(v.cert_dirs);
    o["served_cert_files"] = text_list<J>(v.served_cert_files);
    put_opt(o, "served_key_file", v.served_key_file);
    o["deploy_hook_present"] = v.deploy_hook_present;
    // An empty list is dropped and reads back as empty, so the round trip loses nothing.
    if (!v.served_leaf_sans.empty()) o["served_leaf_sans"] = text_list<J>(v.served_leaf_sans);
    put_opt(o, "held_key_present", v.held_key_present);
    put_opt(o, "held_key_algo", v.held_key_algo);
    put_opt(o, "held_key_serves", v.held_key_serves);
    put_opt(o, "adoptable_key_path", v.adoptable_key_path);
    put_opt(o, "adoptable_key_algo", v.adoptable_key_algo);
    if (!v.layout_findings.empty()) {
        J arr = J::array();
        for (const auto& f : v.layout_findings) {
            J e = J::object();
            e["path"] = f.path;
            e["reason"] = to_string(f.reason);
            // An empty detail is dropped in the same way and defaulted on reading.
            if (!f.detail.empty()) e["detail"] = f.detail;
            arr.push_back(std::move(e));
        }
        o["layout_findings"] = std::move(arr);
    }
}

void members(J& o, const Declaration& v) {
    o["hostname"] = v.hostname;
    o["port"] = v.port;
    o["outcome"] = to_string(v.outcome);
}

void members(J& o, const KeyAdoption& v) {
    o["adopted"] = v.adopted;
    put_opt(o, "adopted_algo", v.adopted_algo);
    put_opt(o, "adopted_fingerprint", v.adopted_fingerprint);
    put_opt(o, "refusal", v.refusal);
}

// Indexed by the variant's position, so the order must follow CommandResult: index 4 is ScanTarget
// and gives "scan_target".
constexpr std::string_view kTags[] = {"issuance",   "dns_challenge_pending", "rolled_back",
                                      "revocation", "scan_target",           "renewal_abandoned",
                                      "preflight",  "declaration",           "key_adoption"};
// Catches a missing or extra tag at compile time, but not two tags swapped.
static_assert(std::size(kTags) == std::variant_size_v<CommandResult>);

}  // namespace

std::string_view result_tag(const CommandResult& r) {
    return kTags[r.index()];
}

std::string write(const CommandResult& r) {
    J o = J::object();
    // Set before the visit so that the tag comes first in the text.
    o["type"] = result_tag(r);
    std::visit([&](const auto& v) { members(o, v); }, r);
    return detail::dump(o);
}

}  // namespace wire::vesko::v1
