/*
 * Creates, signs and verifies issuance orders with an HMAC over a canonical text.
 * IssuanceOrder::create() fills in ids, nonce and validity window and signs the newest form;
 * verify_order() rebuilds the text from the order it receives and compares signatures. Signer and
 * verifier must build the same bytes, so member order, time format and array sorting are all part
 * of the signature format. Older forms have their own texts, chosen by the order's
 * signing_version.
 */
#include "ca/order.hpp"

#include "core/json/text.hpp"

#include <algorithm>

#include "ca/log.hpp"
#include "core/encoding.hpp"
#include "core/time.hpp"
#include "crypto/primitives.hpp"

namespace ca {

namespace {

// HKDF info naming the order key and its version; exactly 30 bytes.
constexpr std::string_view kOrderKeyLabel = "korvane-issuance-order-hmac-v1";
// The label is an input to the key derivation: editing it yields a different key, and signatures
// made under the old one stop verifying.
static_assert(kOrderKeyLabel.size() == 30);

std::string jstr(std::string_view s) {
    std::string out;
    json::detail::write_string(out, s);
    return out;
}

std::string hmac_hex(const OrderKey& key, const std::string& text) {
    const auto mac = crypto::hmac_sha256(key, crypto::view(text));
    return core::hex_encode(mac);
}

struct Member {
    const char* key;
    std::string value;  // already encoded
};

// Joins members in the order given, neither sorting nor escaping the keys. Values go in unchanged,
// so strings must come quoted from jstr() while numbers stay bare: nonce "ab" and validity_days 90
// give {"nonce":"ab","validity_days":90}.
std::string object(const std::vector<Member>& members) {
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        out += '"';
        out += members[i].key;
        out += "\":";
        out += members[i].value;
    }
    return out + "}";
}

// Version 1 has 6 members, version 2 adds ten for 16, and version 3 adds request_id for 17. The
// pushes are written in alphabetical key order because object() does not sort, so a new member
// must go at its sorted place. It also needs a new version number, since changing the text of an
// existing version invalidates the signatures already made with it.
std::string canonical_text(const IssuanceOrder& o, int version) {
    const auto& p = o.cert_profile;
    std::vector<Member> m;
    if (version >= 2) m.push_back({"algorithm", jstr(algo_text(p.algorithm))});
    m.push_back({"binding_id", jstr(o.binding_id)});
    m.push_back({"created_at", jstr(order_time_text(o.created_at))});
    if (version >= 2) m.push_back({"eku", canonicalise_array(p.eku)});
    m.push_back({"expires_at", jstr(order_time_text(o.expires_at))});
    m.push_back({"identity_id", jstr(o.identity_id)});
    if (version >= 2) m.push_back({"key_usage", jstr(p.key_usage)});
    m.push_back({"nonce", jstr(o.nonce)});
    m.push_back({"order_id", jstr(o.order_id)});
    if (version >= 2) {
        m.push_back({"policy_version", jstr(p.policy_version)});
        m.push_back({"profile_version", jstr(p.profile_version)});
    }
    if (version >= 3) m.push_back({"request_id", jstr(o.request_id)});
    if (version >= 2) {
        m.push_back({"san_dns", canonicalise_array(p.san_dns)});
        m.push_back({"san_uri", canonicalise_array(p.san_uri)});
        // The version is itself signed, so relabelling a "v3" order as "v2" changes the text and
        // the signature no longer matches.
        m.push_back({"signing_version", jstr(o.signing_version)});
        m.push_back({"subject_cn", jstr(p.subject_cn)});
        m.push_back({"validity_days", std::to_string(p.validity_days)});
    }
    return object(m);
}

// Compares the hex text, not the decoded bytes, so a signature in the other letter case does not
// match.
bool same_hex(const std::string& a, const std::string& b) {
    return crypto::constant_time_equal(crypto::view(a), crypto::view(b));
}

}  // namespace

std::string status_text(IssuanceOrderStatus s) {
    switch (s) {
        case IssuanceOrderStatus::Pending:
            return "pending";
        case IssuanceOrderStatus::Fulfilled:
            return "fulfilled";
        case IssuanceOrderStatus::Expired:
            return "expired";
        case IssuanceOrderStatus::Rejected:
            return "rejected";
    }
    // Reached only for a value outside the enumeration; the switch covers every named status.
    return "pending";
}

// The match is exact and case-sensitive: "Pending" or an empty text gives nullopt, which the
// caller must handle.
std::optional<IssuanceOrderStatus> parse_status(std::string_view t) {
    if (t == "pending") return IssuanceOrderStatus::Pending;
    if (t == "fulfilled") return IssuanceOrderStatus::Fulfilled;
    if (t == "expired") return IssuanceOrderStatus::Expired;
    if (t == "rejected") return IssuanceOrderStatus::Rejected;
    return std::nullopt;
}

std::string order_time_text(TimePoint t) {
    return core::format_iso(t);
}

// write_string() adds the surrounding quotes, which are cut off again here so the result can be
// placed inside a longer string.
std::string escape_json_string(std::string_view text) {
    std::string out;
    json::detail::write_string(out, text);
    return out.substr(1, out.size() - 2);
}

// Takes its own copy to sort, so the caller's list keeps its order and two lists that differ only
// in order sign alike. Duplicates stay: b, a, a becomes ["a","a","b"], and an empty list becomes
// [].
std::string canonicalise_array(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += jstr(items[i]);
    }
    return out + "]";
}

OrderKey derive_hmac_key(std::string_view passphrase) {
    // The length of 32 must equal the size of OrderKey, because the copy below is bounded by the
    // derived bytes and not by the array.
    const auto bytes = crypto::hkdf_sha256(crypto::view(passphrase), std::nullopt,
                                           crypto::view(kOrderKeyLabel), 32);
    OrderKey key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

std::string sign_order_v1(const IssuanceOrder& o, const OrderKey& key) {
    return hmac_hex(key, canonical_text(o, 1));
}
std::string sign_order_v2(const IssuanceOrder& o, const OrderKey& key) {
    return hmac_hex(key, canonical_text(o, 2));
}
std::string sign_order_v3(const IssuanceOrder& o, const OrderKey& key) {
    return hmac_hex(key, canonical_text(o, 3));
}
std::string sign_order_legacy(const IssuanceOrder& o, const OrderKey& key) {
    const std::string text = o.order_id + "|" + o.identity_id + "|" + o.binding_id + "|" + o.nonce +
                             "|" + order_time_text(o.created_at) + "|" +
                             order_time_text(o.expires_at);
    return hmac_hex(key, text);
}

IssuanceOrder IssuanceOrder::create(std::string identity_id, std::string binding_id,
                                    policy::CertProfile profile, std::optional<std::string> csr_pem,
                                    const OrderKey& key, TimePoint now) {
    IssuanceOrder o;
    o.created_at = now;
    o.nonce = core::hex_encode(crypto::random_bytes(32));
    o.order_id = core::new_uuid_v4();
    o.identity_id = std::move(identity_id);
    o.binding_id = std::move(binding_id);
    o.cert_profile = std::move(profile);
    o.csr_pem = std::move(csr_pem);
    o.request_id = core::new_uuid_v4();
    o.expires_at = now + std::chrono::seconds(300);
    o.status = IssuanceOrderStatus::Pending;
    o.allow_endpoint_keygen = false;
    // Must be set before signing, as the signed text contains it; the same holds for the other
    // signed fields filled in above.
    o.signing_version = "v3";
    o.hmac_signature = sign_order_v3(o, key);
    return o;
}

// Returns normally only for a pending, unexpired order with a matching signature and throws
// OrderError otherwise. The order is const, so recording that it was used is left to the caller.
void verify_order(const IssuanceOrder& o, const OrderKey& key, TimePoint now) {
    if (o.status != IssuanceOrderStatus::Pending) {
        throw OrderError(OrderErrorKind::WrongStatus,
                         "order status is " + status_text(o.status) + ", expected pending");
    }
    // An order created at 12:00:00 expires at 12:05:00 and still passes at exactly that instant.
    if (now > o.expires_at) throw OrderError(OrderErrorKind::Expired, "order expired");
    // One error serves every signature failure below, so the caller sees the same kind and text
    // whichever form was tried.
    const OrderError bad(OrderErrorKind::HmacVerificationFailed, "HMAC verification failed");
    if (o.signing_version == "v3") {
        if (!same_hex(sign_order_v3(o, key), o.hmac_signature)) throw bad;
        return;
    }
    if (o.signing_version == "v2") {
        if (!same_hex(sign_order_v2(o, key), o.hmac_signature)) throw bad;
        return;
    }
    // Orders without a version may carry either of two old forms, so the six-member JSON is tried
    // first and then the pipe-delimited text.
    if (o.signing_version.empty()) {
        if (same_hex(sign_order_v1(o, key), o.hmac_signature)) {
            log::log_event(log::Level::debug, "Order verified with v1 (6-field) JCS format",
                           {{"order_id", o.order_id}});
            return;
        }
        if (same_hex(sign_order_legacy(o, key), o.hmac_signature)) {
            log::log_event(log::Level::debug, "Order verified with legacy pipe-delimited format",
                           {{"order_id", o.order_id}});
            return;
        }
        throw bad;
    }
    // Callers get the ordinary signature error for an unknown version; only this log line tells
    // the two apart.
    log::log_event(log::Level::warn, "Unknown signing_version - rejecting order",
                   {{"order_id", o.order_id}, {"signing_version", o.signing_version}});
    throw bad;
}

}  // namespace ca
