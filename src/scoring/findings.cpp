/*
 * Reads and writes lists of findings, adds the checks that can be derived from the raw scan, and
 * turns the result into a score and a tier. A list normally passes through one of the readers,
 * then enrich_findings(), then calculate(), whose number tier() maps to a band. Enrichment must
 * come before scoring, because the checks it appends carry deductions, and a failed name check
 * among them sets the score to zero. Findings already in the list win over derived ones with the
 * same check name. Reading and writing share the same name tables, so the texts for severity and
 * status cannot drift apart.
 */
#include "scoring/findings.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <optional>
#include <unordered_set>

#include "core/json/read.hpp"
#include "core/json/write.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace scoring {
namespace {

// Built on first use and shared by the JSON description and wire_name(). A new Severity value
// needs an entry here to have a text in either direction.
const json::Enum<Severity>& severity_names() {
    static const auto e = json::Enum<Severity>("Severity")
                              .value("critical", Severity::Critical)
                              .value("high", Severity::High)
                              .value("medium", Severity::Medium)
                              .value("low", Severity::Low)
                              .value("info", Severity::Info);
    return e;
}

const json::Enum<FindingStatus>& status_names() {
    static const auto e = json::Enum<FindingStatus>("FindingStatus")
                              .value("pass", FindingStatus::Pass)
                              .value("fail", FindingStatus::Fail)
                              .value("warn", FindingStatus::Warn)
                              .value("info", FindingStatus::Info);
    return e;
}

}  // namespace

// The order of the fields matters beyond this function: loose_text() is called with slot numbers
// that follow it, category 0 to remediation 6.
const json::Record<Finding>& json_description(json::tag<Finding>) {
    static const auto d = json::Record<Finding>("Finding")
                              .field("category", &Finding::category)
                              .field("check", &Finding::check)
                              .field("status", &Finding::status, status_names())
                              .field("severity", &Finding::severity, severity_names())
                              .field("deduction", &Finding::deduction)
                              .field("description", &Finding::description)
                              // Older Veskos leave it out: empty text.
                              .defaulted("remediation", &Finding::remediation);
    return d;
}

std::string_view wire_name(Severity s) {
    return severity_names().text(s);
}
std::string_view wire_name(FindingStatus s) {
    return status_names().text(s);
}

// The ordered type keeps the keys in the order they are set here. write_findings() spells out the
// same keys in the same order, so a change here has to be made there as well.
nlohmann::ordered_json to_json(const Finding& f) {
    nlohmann::ordered_json j;
    j["category"] = f.category;
    j["check"] = f.check;
    j["status"] = wire_name(f.status);
    j["severity"] = wire_name(f.severity);
    j["deduction"] = f.deduction;
    j["description"] = f.description;
    j["remediation"] = f.remediation;
    return j;
}

nlohmann::ordered_json to_json(const std::vector<Finding>& findings) {
    auto a = nlohmann::ordered_json::array();
    for (const auto& f : findings) a.push_back(to_json(f));
    return a;
}

std::string write_findings(const std::vector<Finding>& findings) {
    // Written straight out, byte for byte as to_json(findings).dump(): every
    // scan stores its findings, and building the tree first cost most of it.
    std::string out = "[";
    bool utf8 = true;
    // Appends one "name":value pair. write_text() stands left of && so that it runs for every
    // value, while utf8 stays false once any text has failed.
    const auto text = [&](std::string_view name, std::string_view value) {
        out += '"';
        out += name;
        out += "\":";
        utf8 = json::write_text(out, value) && utf8;
    };
    for (const auto& f : findings) {
        // A length of 1 means that only "[" has been written, so the first finding gets no comma.
        // An empty list comes out as "[]".
        out += out.size() == 1 ? "{" : ",{";
        text("category", f.category);
        out += ',';
        text("check", f.check);
        out += ',';
        text("status", wire_name(f.status));
        out += ',';
        text("severity", wire_name(f.severity));
        out += ",\"deduction\":";
        out += std::to_string(f.deduction);
        out += ',';
        text("description", f.description);
        out += ',';
        text("remediation", f.remediation);
        out += '}';
    }
    out += ']';
    // Text that is not UTF-8 fails as the tree's dump fails it.
    if (!utf8) return to_json(findings).dump();
    return out;
}

std::vector<Finding> read_findings(std::string_view text) {
    return json::parse<std::vector<Finding>>(text);
}

std::vector<Finding> read_findings_value(const nlohmann::json& value) {
    return json::from_value<std::vector<Finding>>(value);
}

namespace {

// The text of member `name` (or of array slot `slot`); empty when neither.
std::string loose_text(const nlohmann::json& f, const char* name, std::size_t slot) {
    const nlohmann::json* v = nullptr;
    if (f.is_object()) {
        if (auto it = f.find(name); it != f.end()) v = &*it;
    } else if (f.is_array() && f.size() > slot) {
        v = &f[slot];
    }
    if (!v) return {};
    if (v->is_string()) return v->get<std::string>();
    // The enum form {"fail": null}.
    if (v->is_object() && v->size() == 1) return v->begin().key();
    return {};
}

}  // namespace

// Reads each element on its own, so that one bad finding does not cost the others. `dropped` must
// hold a callable, because calling an empty std::function throws.
std::vector<Finding> read_findings_each(const nlohmann::json& value,
                                        const std::function<void(const UnreadFinding&)>& dropped) {
    std::vector<Finding> out;
    if (!value.is_array()) {
        // Index 0 with an empty check name stands for the whole value here, not for a first
        // element.
        dropped({0, "", "invalid type: expected a list of findings"});
        return out;
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto& f = value[i];
        try {
            out.push_back(json::from_value<Finding>(f));
        } catch (const std::exception& e) {
            const std::string check = loose_text(f, "check", 1);
            // A revocation the Vesko saw zeroes the score however badly it
            // is written; keep it in a form that reads.
            if (check == "cert_revoked" && loose_text(f, "status", 2) == "fail") {
                std::string category = loose_text(f, "category", 0);
                // The deduction can be 0 because calculate() returns zero for a failed
                // cert_revoked by its name, whatever it deducts. A missing category is filled in;
                // the severity is set rather than read.
                out.push_back(Finding{category.empty() ? "certificate" : category, check,
                                      FindingStatus::Fail, Severity::Critical, 0,
                                      loose_text(f, "description", 5),
                                      loose_text(f, "remediation", 6)});
                continue;
            }
            // The index is the position in the input list, not in the result, which may already be
            // shorter.
            dropped({i, check, e.what()});
        }
    }
    return out;
}

namespace {

using J = nlohmann::json;

// A missing member, a member of another type and a non-object all give empty text, so the checks
// below need no tests of their own for these cases.
std::string text_member(const J& obj, const char* name) {
    if (!obj.is_object()) return {};
    auto it = obj.find(name);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::int64_t> int_member(const J& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end()) return std::nullopt;
    // nlohmann reports unsigned numbers as integers too, so they are split off and range-checked:
    // a value above the signed 64-bit maximum gives none instead of turning negative. Fractions
    // such as 2048.0 also give none.
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

bool contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

// Both names must already be in lower case. "*.example.com" matches "a.example.com" but neither
// "example.com" nor "a.b.example.com", since the wildcard stands for a single label.
bool san_matches(const std::string& san, const std::string& host) {
    if (san == host) return true;
    if (san.size() < 2 || san.compare(0, 2, "*.") != 0) return false;
    const std::string_view suffix = std::string_view(san).substr(2);
    if (host.size() <= suffix.size()) return false;
    if (host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    // Position of the character just before the suffix. For "a.example.com" and the suffix
    // "example.com" it is 13 - 11 - 1 = 1. Requiring a dot there keeps "badexample.com" from
    // matching.
    const std::size_t dot = host.size() - suffix.size() - 1;
    if (host[dot] != '.') return false;
    return std::string_view(host).substr(0, dot).find('.') == std::string_view::npos;
}

// The fixed part of a derived finding; the status, and where needed the description, are supplied
// when it is added.
struct CheckSpec {
    const char* check;
    const char* category;
    Severity severity;
    // Points taken off the score, counted by calculate() only when the status is Fail.
    std::int32_t deduction;
    const char* description;
    const char* remediation;
};

// The thirteen checks in the order they are appended.
constexpr std::array<CheckSpec, 13> kChecks{{
    {"cert_name_mismatch", "certificate", Severity::Critical, 25,
     "Certificate SANs do not match the scanned hostname",
     "Obtain a certificate that includes this hostname in its Subject Alternative Names"},
    {"weak_key_rsa", "certificate", Severity::Critical, 25, "RSA key size is less than 2048 bits",
     "Regenerate RSA key with >= 2048 bits: openssl genrsa -out key.pem 2048. Re-issue "
     "certificate with the new key."},
    {"weak_key_ecdsa", "certificate", Severity::High, 15,
     "ECDSA key size is less than 256 bits (P-256)",
     "Regenerate ECDSA key with P-256 or larger: openssl ecparam -genkey -name prime256v1 -out "
     "key.pem. Re-issue certificate."},
    {"weak_signature_sha1", "certificate", Severity::Critical, 25,
     "Certificate is signed with SHA-1",
     "Re-issue certificate with SHA-256 signature. Most CAs default to SHA-256; contact your CA "
     "if SHA-1 was issued."},
    {"weak_signature_md5", "certificate", Severity::Critical, 25, "Certificate is signed with MD5",
     "Re-issue certificate immediately. MD5 signatures are completely broken. Contact your CA."},
    {"self_signed", "certificate", Severity::Info, 0,
     "Certificate appears to be self-signed (issuer CN matches subject CN)",
     "This certificate appears to be self-signed. For public-facing endpoints, replace with a "
     "certificate from a trusted CA."},
    {"cert_expiring_7d", "certificate", Severity::Critical, 25, "Certificate expires within 7 days",
     "Certificate expires within 7 days \u2014 renew immediately. Check automation logs for "
     "failed renewals."},
    {"chain_incomplete", "chain", Severity::Info, 0,
     "Server sent no intermediate certificates in the chain",
     "Configure the server to send the full certificate chain (leaf + intermediates). Check your "
     "web server's ssl_certificate / SSLCertificateChainFile directive."},
    {"chain_order_wrong", "chain", Severity::Medium, 5,
     "Certificate chain order is incorrect - issuer/subject link broken",
     "Reorder the certificate chain so each certificate's issuer matches the next certificate's "
     "subject. Leaf first, then intermediates in order."},
    {"intermediate_expired", "chain", Severity::Critical, 25,
     "An intermediate certificate in the chain has expired",
     "Replace the expired intermediate certificate. Download the current version from your CA's "
     "repository."},
    {"weak_cipher_critical", "cipher", Severity::Critical, 25,
     "Server negotiated a critically weak cipher (RC4, DES, NULL, EXPORT, or anonymous)",
     "Disable RC4, DES, NULL, EXPORT, and anonymous cipher suites in your TLS configuration. Use "
     "ECDHE+AESGCM or CHACHA20 suites."},
    {"weak_cipher_3des", "cipher", Severity::High, 15,
     "Server negotiated a 3DES cipher suite (vulnerable to Sweet32)",
     "Disable 3DES cipher suites (vulnerable to Sweet32 attack). Replace with AES-GCM or "
     "CHACHA20-POLY1305."},
    {"no_forward_secrecy", "cipher", Severity::High, 15, "",
     "Enable forward secrecy by configuring ECDHE or DHE cipher suites. Disable static RSA key "
     "exchange suites."},
}};

const CheckSpec& spec(std::string_view check) {
    for (const auto& s : kChecks)
        if (check == s.check) return s;
    // A name that is not in the table gets the last entry, so a new check has to be put into
    // kChecks before it is passed to add().
    return kChecks.back();
}

struct ChainCertFields {
    std::string subject_dn, issuer_dn, not_after;
};

// Appends derived findings to the caller's list and knows which checks that list held at the
// start. It keeps a reference to the list, which has to outlive it.
class Enricher {
  public:
    Enricher(std::vector<Finding>& list) : list_(list) {
        // Taken once: add() does not extend this set, so wanted() keeps answering for the list as
        // it was received. Each check must therefore be added from one place only.
        for (const auto& f : list) present_.insert(f.check);
    }
    bool wanted(const char* check) const { return !present_.count(check); }
    // A passing finding carries the same severity and deduction as a failing one, and the same
    // description unless another is given. The status alone decides whether it costs points.
    void add(const char* check, FindingStatus status, std::string description = {}) {
        const auto& s = spec(check);
        list_.push_back(Finding{s.category, s.check, status, s.severity, s.deduction,
                                description.empty() ? s.description : std::move(description),
                                s.remediation});
    }
    void pass_or_fail(const char* check, bool fail) {
        if (wanted(check)) add(check, fail ? FindingStatus::Fail : FindingStatus::Pass);
    }
    std::vector<Finding>& list() { return list_; }

  private:
    std::vector<Finding>& list_;
    std::unordered_set<std::string> present_;
};

}  // namespace

// Adds a check only where the scan holds the data to judge it; otherwise no finding appears,
// neither pass nor fail. Calling it again on the same list adds no check twice, because the
// earlier results then count as present.
void enrich_findings(std::vector<Finding>& findings, std::string_view hostname, const J& scan) {
    Enricher e(findings);
    const J* cert = nullptr;
    if (scan.is_object()) {
        auto it = scan.find("certificate");
        if (it != scan.end() && it->is_object()) cert = &*it;
    }

    if (cert && e.wanted("cert_name_mismatch")) {
        auto it = cert->find("sans");
        // The SAN list must be non-empty and hold nothing but strings. Anything else leaves the
        // check out, since a failure here would make calculate() return 0.
        if (it != cert->end() && it->is_array() && !it->empty() &&
            std::all_of(it->begin(), it->end(), [](const J& v) { return v.is_string(); })) {
            const std::string host = core::to_lower(hostname);
            bool matched = false;
            for (const auto& v : *it)
                if (san_matches(core::to_lower(v.get<std::string>()), host)) matched = true;
            e.add("cert_name_mismatch", matched ? FindingStatus::Pass : FindingStatus::Fail);
        }
    }

    // An empty certificate object is skipped, or the defaults below would yield passing findings
    // for a certificate with no data.
    if (cert && !cert->empty()) {
        const std::string key_type = text_member(*cert, "key_type");
        const std::int64_t key_size = int_member(*cert, "key_size").value_or(0);
        const std::string sig_alg = core::ascii_upper(text_member(*cert, "sig_alg"));
        const std::string issuer = text_member(*cert, "issuer");
        const std::string subject = text_member(*cert, "subject");
        const std::string subject_dn = text_member(*cert, "subject_dn");
        const std::string issuer_dn = text_member(*cert, "issuer_dn");
        const std::int64_t days = int_member(*cert, "days_to_expiry").value_or(999);
        bool expired = false;
        if (auto it = cert->find("is_expired"); it != cert->end() && it->is_boolean())
            expired = it->get<bool>();

        e.pass_or_fail("weak_key_rsa", key_type == "RSA" && key_size < 2048);
        e.pass_or_fail("weak_key_ecdsa", key_type == "ECDSA" && key_size < 256);
        // The algorithm name was turned to upper case above, so "sha1WithRSAEncryption" is
        // recognised as well.
        e.pass_or_fail("weak_signature_sha1", contains(sig_alg, "SHA1") || contains(sig_alg, "SHA-1"));
        e.pass_or_fail("weak_signature_md5", contains(sig_alg, "MD5"));

        const std::string t_issuer = core::trim(issuer), t_subject = core::trim(subject);
        // Blanks at the ends and letter case are ignored. An empty issuer never counts as
        // self-signed, even if the subject is empty too. The result is used again for
        // chain_incomplete.
        const bool cn_self = !t_issuer.empty() && core::ascii_iequals(t_issuer, t_subject);
        if (e.wanted("self_signed"))
            e.add("self_signed", cn_self ? FindingStatus::Info : FindingStatus::Pass);

        if (e.wanted("cert_expiring_7d")) {
            // Both ends count, so 0 and 7 fail and 8 passes. A certificate flagged as expired, or
            // with negative days, passes this check.
            const bool fail = !expired && days >= 0 && days <= 7;
            e.add("cert_expiring_7d", fail ? FindingStatus::Fail : FindingStatus::Pass);
            if (fail) {
                auto& l = e.list();
                // The 7-day finding replaces the 30-day one; with both left in the list, the same
                // expiry could be charged twice. When the list already came with a
                // cert_expiring_7d finding, this block is not reached and the list stays as it
                // was.
                l.erase(std::remove_if(l.begin(), l.end(),
                                       [](const Finding& f) { return f.check == "cert_expiring_30d"; }),
                        l.end());
            }
        }

        // A certificate without a "chain" member gets no chain findings. A member that is not a
        // list is treated like an empty chain.
        if (auto it = cert->find("chain"); it != cert->end()) {
            std::vector<ChainCertFields> chain;
            if (it->is_array())
                for (const auto& c : *it)
                    chain.push_back({text_member(c, "subject_dn"), text_member(c, "issuer_dn"),
                                     text_member(c, "not_after")});
            if (e.wanted("chain_incomplete")) {
                // A self-issued certificate needs no intermediates, so an empty chain passes for
                // it. Equal full names or equal common names are enough.
                const bool self_issued =
                    (!subject_dn.empty() && !issuer_dn.empty() && subject_dn == issuer_dn) || cn_self;
                e.add("chain_incomplete", !chain.empty() || self_issued ? FindingStatus::Pass
                                                                         : FindingStatus::Info);
            }
            if (!chain.empty()) {
                const std::string& leaf_issuer = issuer_dn.empty() ? issuer : issuer_dn;
                // The chain starts after the leaf, so the leaf's issuer has to equal the first
                // subject, and each issuer the next subject. With a leaf issued by A, the chain "A
                // issued by B, B issued by R" is in order, while B before A breaks at the first
                // link. The last issuer is not compared, as a server need not send the root. An
                // unknown leaf issuer skips the first comparison.
                bool broken = !leaf_issuer.empty() && leaf_issuer != chain.front().subject_dn;
                for (std::size_t i = 0; i + 1 < chain.size(); ++i)
                    if (chain[i].issuer_dn != chain[i + 1].subject_dn) broken = true;
                e.pass_or_fail("chain_order_wrong", broken);

                const auto now = core::to_instant(std::chrono::system_clock::now());
                bool expired_link = false;
                // A date that cannot be read does not count as expired. One expired entry anywhere
                // in the chain is enough to fail.
                for (const auto& c : chain)
                    if (auto t = core::parse_rfc3339_instant(c.not_after);
                        t && core::seconds_between(now, *t) < 0)
                        expired_link = true;
                e.pass_or_fail("intermediate_expired", expired_link);
            }
        }
    }

    const J* ciphers = nullptr;
    if (scan.is_object())
        if (auto it = scan.find("ciphers"); it != scan.end() && it->is_array()) ciphers = &*it;
    if (ciphers) {
        // names holds every named cipher in upper case; pairs holds only those that also state a
        // protocol, which the forward secrecy check needs. A cipher without a text name is left
        // out of both.
        std::vector<std::string> names;
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& c : *ciphers) {
            if (!c.is_object()) continue;
            auto n = c.find("name");
            if (n == c.end() || !n->is_string()) continue;
            names.push_back(core::ascii_upper(n->get<std::string>()));
            auto p = c.find("protocol");
            if (p != c.end() && p->is_string()) pairs.emplace_back(names.back(), p->get<std::string>());
        }
        // With no usable name the two weak cipher checks are left out rather than passed.
        if (!names.empty()) {
            bool critical = false, triple_des = false;
            for (const auto& n : names) {
                const bool des3 =
                    contains(n, "3DES") || contains(n, "DES_EDE") || contains(n, "DES-CBC3");
                // Has to come before the DES patterns below: "DES-CBC3-SHA" starts with "DES-" and
                // would otherwise count as single DES and fail the critical check as well.
                if (des3) {
                    triple_des = true;
                    continue;
                }
                // The patterns cover both naming styles, such as "TLS_RSA_WITH_DES_CBC_SHA" and
                // "DES-CBC-SHA". "_ANON_" finds "TLS_DH_anon_WITH_..." because the names are in
                // upper case; ADH and AECDH are the OpenSSL prefixes for anonymous suites.
                if (contains(n, "RC4") || contains(n, "NULL") || contains(n, "EXPORT") ||
                    contains(n, "_DES_") || n.rfind("DES-", 0) == 0 || contains(n, "_ANON_") ||
                    n.rfind("ADH", 0) == 0 || n.rfind("AECDH", 0) == 0)
                    critical = true;
            }
            e.pass_or_fail("weak_cipher_critical", critical);
            e.pass_or_fail("weak_cipher_3des", triple_des);
        }
        if (e.wanted("no_forward_secrecy")) {
            // TLS 1.3 is left out because its suite names do not state the key exchange, so the
            // search for "DHE" would find nothing in them. The texts must equal the protocol
            // strings of the scan exactly.
            static constexpr std::array<const char*, 3> kVersions{"TLS 1.0", "TLS 1.1", "TLS 1.2"};
            bool any = false;
            std::string lacking;
            for (const char* v : kVersions) {
                bool seen = false, fs = false;
                for (const auto& [name, proto] : pairs) {
                    if (proto != v) continue;
                    seen = true;
                    if (contains(name, "ECDHE") || contains(name, "DHE")) fs = true;
                }
                any = any || seen;
                // A version fails when it was seen without a single forward secret suite. If TLS
                // 1.0 offers only AES128-SHA and TLS 1.2 offers an ECDHE suite, lacking becomes
                // "TLS 1.0".
                if (seen && !fs) lacking += (lacking.empty() ? "" : ", ") + std::string(v);
            }
            // If none of the three versions was seen, no finding is added. Both calls pass their
            // own description, as the table entry for this check has none.
            if (any) {
                if (lacking.empty())
                    e.add("no_forward_secrecy", FindingStatus::Pass,
                          "Forward secrecy ciphers available on all supported TLS versions");
                else
                    e.add("no_forward_secrecy", FindingStatus::Fail,
                          "No forward secrecy ciphers available on " + lacking);
            }
        }
    }
}

// Starts from 100 and takes off the deductions of failed findings: failures of 25 and 15 leave 60.
// An empty list scores 100, and the result never drops below 0.
std::int32_t calculate(const std::vector<Finding>& findings) {
    if (findings.empty()) return 100;
    // The sum is 64 bits wide so that adding up many 32-bit deductions does not overflow.
    std::int64_t sum = 0;
    for (const auto& f : findings) {
        if (f.status != FindingStatus::Fail) continue;
        // These two failures outweigh everything else and end the loop, whatever their deduction
        // field says.
        if (f.check == "cert_revoked" || f.check == "cert_name_mismatch") return 0;
        sum += f.deduction;
    }
    const std::int64_t score = 100 - sum;
    if (score <= 0) return 0;
    // Negative deductions can lift the score; keep it representable.
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(score, std::numeric_limits<std::int32_t>::max()));
}

// The bands are closed at both ends and leave no gap between 50 and 100, so 84 is Adequate and 85
// Strong. A score that no band holds gets the last entry.
Tier tier(std::int32_t score) {
    if (score >= 95 && score <= 100) return {"Exceptional", "#2DD4A8", true};
    if (score >= 85 && score <= 94) return {"Strong", "#58A6FF", true};
    if (score >= 70 && score <= 84) return {"Adequate", "#D29922", false};
    if (score >= 50 && score <= 69) return {"Weak", "#F97583", false};
    return {"Failing", "#DA3633", false};
}

}  // namespace scoring
