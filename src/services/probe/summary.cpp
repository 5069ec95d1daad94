/*
 * Reads the scanner's JSON into typed summaries and picks the one fingerprint that stands for the
 * endpoint. A field of the wrong type or with blank text becomes absent rather than an error, so
 * an odd value costs only itself. The small readers build on each other: a member is looked up,
 * its text trimmed, and a fingerprint then normalised. The served configurations have to be read
 * before the fingerprint is chosen, because the choice takes their list. Nothing is kept between
 * calls.
 */
#include "services/probe/summary.hpp"

#include <limits>
#include <unordered_set>

#include "core/text.hpp"

namespace probe {

using J = nlohmann::json;

namespace {

// The result points into object, so object must outlive it.
const J* member(const J& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Absent means not known, which callers must keep apart from false.
std::optional<bool> flag(const J& object, const char* key) {
    const J* v = member(object, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

// An integer within the signed 64-bit range; fractions, exponents and
// larger numbers give none.
std::optional<std::int64_t> count(const J& object, const char* key) {
    const J* v = member(object, key);
    if (!v) return std::nullopt;
    // The JSON library calls unsigned numbers integers too, and parses non-negative ones as
    // unsigned. So -3 leaves here, 2048 passes the range check below, and 9223372036854775808, one
    // above the signed maximum, gives none.
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

// Entries that are not text or are blank are left out, the rest keep their order and duplicates:
// ["a.example", 5, " "] gives one name.
std::vector<std::string> name_list(const J& object, const char* key) {
    std::vector<std::string> out;
    const J* v = member(object, key);
    if (!v || !v->is_array()) return out;
    for (const auto& e : *v)
        if (auto s = string_value(e)) out.push_back(std::move(*s));
    return out;
}

std::optional<std::string> fingerprint(const J& object, const char* key) {
    auto t = string_field(object, key);
    return t ? normalize_certificate_fingerprint(*t) : std::nullopt;
}

}  // namespace

std::optional<std::string> string_value(const J& value) {
    if (!value.is_string()) return std::nullopt;
    auto t = core::trim(value.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return t;
}

std::optional<std::string> string_field(const J& object, const char* key) {
    const J* v = member(object, key);
    return v ? string_value(*v) : std::nullopt;
}

std::optional<std::string> normalize_certificate_fingerprint(std::string_view text) {
    std::string t = core::trim(text);
    // The prefix is taken in all lower or all upper case. With "Sha256:" it stays on, and the 71
    // characters then fail the length check.
    if (t.size() >= 7 && (t.compare(0, 7, "sha256:") == 0 || t.compare(0, 7, "SHA256:") == 0))
        t = core::trim(std::string_view(t).substr(7));
    if (t.empty()) return std::nullopt;
    // Lowered before the digit check, which therefore needs to accept only a to f, and so that
    // equal digests compare equal as text.
    t = core::ascii_lower(t);
    // 32 bytes make 64 hex digits; a digest written with colons between its bytes has 95
    // characters and gives none.
    if (t.size() != 64) return std::nullopt;
    for (char c : t)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return t;
}

std::optional<ProbeCertificateSummary> probe_certificate_summary(const J& scan) {
    const J* cert = member(scan, "certificate");
    if (!cert || !cert->is_object()) return std::nullopt;
    const J& c = *cert;
    ProbeCertificateSummary s;
    s.fingerprint_sha256 = fingerprint(c, "fingerprint_sha256");
    if (const J* chain = member(c, "chain"); chain && chain->is_array()) {
        std::uint32_t counter = 0;
        for (const auto& e : *chain) {
            // Counted before the skip, so a position is the place in the scanner's array, from 1:
            // if the second of three entries is not an object, the others keep 1 and 3.
            ++counter;
            if (!e.is_object()) continue;
            ProbeChainCertificateSummary cc;
            cc.position = counter;
            cc.fingerprint_sha256 = fingerprint(e, "fingerprint_sha256");
            cc.subject_dn = string_field(e, "subject_dn");
            cc.issuer_dn = string_field(e, "issuer_dn");
            cc.not_after = string_field(e, "not_after");
            cc.sig_alg = string_field(e, "sig_alg");
            cc.is_ca = flag(e, "is_ca");
            s.chain.push_back(std::move(cc));
        }
    }
    s.subject = string_field(c, "subject");
    s.issuer = string_field(c, "issuer");
    s.subject_dn = string_field(c, "subject_dn");
    s.issuer_dn = string_field(c, "issuer_dn");
    s.serial = string_field(c, "serial");
    s.authority_key_identifier_hex = string_field(c, "authority_key_identifier_hex");
    s.serial_der_hex = string_field(c, "serial_der_hex");
    s.ari_cert_id = string_field(c, "ari_cert_id");
    s.not_before = string_field(c, "not_before");
    s.not_after = string_field(c, "not_after");
    s.sans = name_list(c, "sans");
    s.key_type = string_field(c, "key_type");
    s.key_size = count(c, "key_size");
    s.sig_alg = string_field(c, "sig_alg");
    s.pubkey_sha256 = string_field(c, "pubkey_sha256");
    // The digest may come under either name; the first wins when it holds text. It is kept as
    // written, not normalised like the certificate fingerprints.
    if (!s.pubkey_sha256) s.pubkey_sha256 = string_field(c, "public_key_sha256");
    s.ocsp_stapled = flag(c, "ocsp_stapled");
    s.chain_trusted = flag(c, "chain_trusted");
    s.chain_trust_error = string_field(c, "chain_trust_error");
    s.sct_count = count(c, "sct_count");
    s.embedded_sct_count = count(c, "embedded_sct_count");
    s.tls_sct_count = count(c, "tls_sct_count");
    s.is_expired = flag(c, "is_expired");
    s.days_to_expiry = count(c, "days_to_expiry");
    return s;
}

std::vector<ProbeServedConfiguration> probe_served_configurations(const J& scan) {
    std::vector<ProbeServedConfiguration> out;
    const J* list = member(scan, "served_configurations");
    if (!list || !list->is_array()) return out;
    const auto resolved = string_field(scan, "resolved_address");
    std::unordered_set<std::string> seen;
    for (const auto& e : *list) {
        if (!e.is_object()) continue;
        auto leaf = fingerprint(e, "leaf_fingerprint_sha256");
        // The leaf is part of what identifies a configuration, so an entry without a readable one
        // is dropped.
        if (!leaf) continue;
        ProbeServedConfiguration c;
        c.profile = string_field(e, "profile").value_or("unknown");
        c.address = string_field(e, "address");
        // Filled in before the key is built, so an entry that names the resolved address and one
        // that leaves it out count as the same.
        if (!c.address) c.address = resolved;
        std::string key = c.profile;
        // The zero character keeps the parts apart, else "ab" with "c" and "a" with "bc" would
        // give one key. It has to be a char: appending the literal "\0" would add nothing.
        key += '\0';
        key += c.address.value_or("");
        key += '\0';
        key += *leaf;
        // The first entry of a key wins; a later one is dropped even when its version or cipher
        // differs.
        if (!seen.insert(std::move(key)).second) continue;
        c.leaf_fingerprint_sha256 = std::move(*leaf);
        // The certificate is optional: without it the entry stays, with these fields unset.
        if (const J* cert = member(e, "certificate"); cert && cert->is_object()) {
            c.subject = string_field(*cert, "subject");
            c.issuer = string_field(*cert, "issuer");
            c.serial = string_field(*cert, "serial");
            c.not_before = string_field(*cert, "not_before");
            c.not_after = string_field(*cert, "not_after");
            c.sans = name_list(*cert, "sans");
        }
        c.negotiated_version = string_field(e, "negotiated_version");
        c.cipher = string_field(e, "cipher");
        c.forward_secrecy = flag(e, "forward_secrecy");
        out.push_back(std::move(c));
    }
    return out;
}

std::optional<std::string> served_fingerprint_from_scan_data(
    const J& scan, const std::vector<ProbeServedConfiguration>& configurations) {
    // Order of choice: a "modern" profile, then the first configuration with a valid leaf, then
    // the scan's own certificate. With "legacy" serving A and "modern" serving B the answer is B,
    // whichever is listed first.
    std::optional<std::string> chosen;
    for (const auto& c : configurations) {
        if (core::ascii_lower(core::trim(c.profile)) != "modern") continue;
        // The assignment is meant: a leaf that does not normalise leaves chosen empty and the
        // search goes on.
        if ((chosen = normalize_certificate_fingerprint(c.leaf_fingerprint_sha256))) break;
    }
    for (const auto& c : configurations) {
        if (chosen) break;
        chosen = normalize_certificate_fingerprint(c.leaf_fingerprint_sha256);
    }
    if (!chosen)
        if (const J* cert = member(scan, "certificate"); cert && cert->is_object())
            chosen = fingerprint(*cert, "fingerprint_sha256");
    if (!chosen) return std::nullopt;
    // Normalising took any prefix off, so it is put back exactly once.
    return "sha256:" + *chosen;
}

}  // namespace probe
