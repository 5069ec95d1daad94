/*
 * Decides who can revoke a certificate and carries the revocation out. decide_revoke_lane finds
 * the renewal that ordered the certificate and picks the lane from it. For a certificate the
 * Ostrel ordered over ACME, revoke_at_issuing_ca finds the account and a copy, proves that the
 * copy is this certificate, and only then asks the CA. For the built-in CA, revoke_at_builtin_ca
 * writes the records and tells the CA inside one transaction, so that the database and the CA's
 * list agree. Failures come back as values with a readable text, except for database errors, which
 * are thrown.
 */
#include "services/revocation.hpp"

#include <cctype>
#include <mutex>

#include "acme/cert_facts.hpp"
#include "acme/orders.hpp"
#include "acme/signed.hpp"
#include "ca/keystore.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "crypto/openssl.hpp"
#include "crypto/primitives.hpp"
#include "db/auth/audit.hpp"
#include "db/renewals/renewal_profiles.hpp"
#include "db/ca/revocation.hpp"
#include "db/base/row.hpp"
#include "db/base/store_support.hpp"

namespace services::revocation {

namespace {

using Kind = RevokeFailure::Kind;

RevokeFailure unavailable(std::string message) {
    return {Kind::Unavailable, std::move(message)};
}

// A stamped account only when all three members read as their types.
std::optional<acme::AcmeAccountRef> account_of(const pqxx::field& f) {
    if (f.is_null()) return std::nullopt;
    const auto j = nlohmann::json::parse(f.c_str(), nullptr, false);
    if (!j.is_object()) return std::nullopt;
    const auto email = j.find("email"), provider = j.find("provider_id"),
               staging = j.find("staging");
    if (email == j.end() || !email->is_string() || provider == j.end() || !provider->is_string() ||
        staging == j.end() || !staging->is_boolean())
        return std::nullopt;
    return acme::AcmeAccountRef{email->get<std::string>(), provider->get<std::string>(),
                                staging->get<bool>()};
}

// Changes ASCII letters only and ignores the locale: "0a1f" becomes "0A1F".
std::string upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Lower-case hex of a SHA-256 fingerprint written "sha256:<hex>", as hex
// pairs with colons, or bare; none for anything else (pseudo fingerprints).
std::optional<std::string> sha256_hex(std::string_view text) {
    if (text.starts_with("sha256:")) text.remove_prefix(7);
    std::string out;
    for (char c : text) {
        if (c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // A SHA-256 is 32 bytes, hence 64 digits once the colons are dropped. A 40-digit SHA-1 is pure
    // hex too, and this length check is what turns it away.
    if (out.size() != 64) return std::nullopt;
    return out;
}

// The dedicated column comes first. When it is missing or does not read as a SHA-256, the general
// fingerprint is tried, which may yield none; callers must then compare by serial or give up.
std::optional<std::string> record_sha256(const db::certificates::CertificateRow& cert) {
    if (cert.fingerprint_sha256)
        if (auto hex = sha256_hex(*cert.fingerprint_sha256)) return hex;
    return sha256_hex(cert.fingerprint);
}

// An account together with how it was found. The source points at a string literal, so nobody owns
// or frees it.
struct Attributed {
    acme::AcmeAccountRef account;
    const char* source;
};

std::string describe(const Attributed& a) {
    return a.account.email + " at " + a.account.provider_id + " (" +
           (a.account.staging ? "staging" : "production") + "; attributed by " + a.source + ")";
}

// Looks for the account from the surest source to the weakest: the one stamped on the renewal,
// then a renewal profile, then the default client. The source travels with the result so that
// error texts can tell a recorded account from an inferred one.
std::variant<Attributed, RevokeFailure> attribute(AppState& state, const OrderingRenewal& renewal) {
    if (renewal.acme_account) return Attributed{*renewal.acme_account, "stamped"};
    namespace rp = db::renewal_profiles;
    std::optional<rp::RenewalProfileRow> profile;
    try {
        // A profile id that finds no profile falls through to the profile of the hostname. A
        // malformed id throws and ends in the catch below.
        if (renewal.profile_id)
            profile = rp::get(*state.pool, core::ProfileId::parse_or_throw(*renewal.profile_id));
        if (!profile) profile = rp::get_hostname_renewal_profile(*state.pool, renewal.hostname);
    } catch (const std::exception& e) {
        // A failed read ends the search instead of moving on to the default client, because a
        // profile naming a different account may exist.
        return unavailable(std::string("reading the renewal profile: ") + e.what());
    }
    if (profile)
        return Attributed{{profile->email, profile->provider_id, profile->staging}, "profile"};
    if (state.acme_default) {
        // The account is copied out while the lock is held, so the result does not depend on the
        // shared client afterwards.
        std::lock_guard lock(state.acme_default->mutex);
        const auto& c = state.acme_default->client;
        return Attributed{{c.email, c.provider_id, c.staging}, "singleton"};
    }
    return unavailable(
        "no issuing account can be attributed: this renewal recorded none, no renewal profile "
        "names one for the hostname, and no default ACME account is configured");
}

}  // namespace

// Indexed by the position of the lane's alternative, so the texts must keep the order in which
// RevokeLane lists them, and a new alternative needs a new text here.
const char* lane_text(const RevokeLane& lane) {
    static constexpr const char* kTexts[] = {"internal_ca", "ostrel_acme", "vesko_acme"};
    return kTexts[lane.index()];
}

// Follows the same order as lane_text but differs in the last text: "acme" where the lane is
// "vesko_acme".
const char* issuer_type_text(const RevokeLane& lane) {
    static constexpr const char* kTexts[] = {"internal_ca", "ostrel_acme", "acme"};
    return kTexts[lane.index()];
}

// A certificate no Vesko holds goes to the internal CA without a database read. Otherwise the
// method of the newest matching renewal decides.
RevokeLane decide_revoke_lane(db::Pool& pool, const db::certificates::CertificateRow& cert,
                              const std::string& endpoint_hostname, bool held_by_vesko) {
    if (!held_by_vesko) return InternalCa{};
    auto row = core::with_context("ordering_renewal_for_certificate", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<OrderingRenewal> {
            // A renewal matches by serial, by certificate id, or by any certificate with the same
            // fingerprint. The test for an empty fingerprint keeps certificates without one from
            // matching each other. A renewal without a hostname takes that of the endpoint.
            auto r = tx.exec_params(
                "SELECT r.id::text AS id, COALESCE(r.hostname, $4) AS hostname, r.method,"
                " r.issued_cert_pem, r.metadata->>'profile_id' AS profile_id,"
                " r.metadata->'acme_account' AS acme_account FROM renewals r"
                " WHERE canonical_serial(r.issued_serial) = canonical_serial($2)"
                " OR r.new_cert_id = $3"
                " OR ($1 <> '' AND r.new_cert_id IN"
                " (SELECT c2.id FROM certificates c2 WHERE c2.fingerprint = $1))"
                " ORDER BY r.started_at DESC, r.id DESC LIMIT 1",
                cert.fingerprint, upper(cert.serial_der_hex.value_or("")), cert.id,
                endpoint_hostname);
            if (r.empty()) return std::nullopt;
            const auto& f = r[0];
            return OrderingRenewal{
                f["id"].as<std::string>(),     f["hostname"].as<std::string>(),
                f["method"].as<std::string>(), db::opt_text(f["issued_cert_pem"]),
                db::opt_text(f["profile_id"]), account_of(f["acme_account"])};
        });
    });
    // Only a dns01 renewal leads to the Ostrel's own ACME lane, and it takes the renewal's data
    // along. No renewal, or one by another method, is left to the Vesko.
    if (!row || row->method != "dns01") return VeskoAcme{};
    return OstrelAcme{std::move(*row)};
}

// Returns the account that revoked, or the failure. What stops it before the CA is asked is
// Unavailable; what the request itself throws is Unreachable or Refused.
std::variant<acme::AcmeAccountRef, RevokeFailure> revoke_at_issuing_ca(
    AppState& state, const db::certificates::CertificateRow& cert, const OrderingRenewal& renewal,
    const std::string& reason) {
    auto attributed = attribute(state, renewal);
    if (auto* f = std::get_if<RevokeFailure>(&attributed)) return *f;
    const auto& who = std::get<Attributed>(attributed);

    // The renewal's own copy is preferred. The CA store is searched by both forms of the serial
    // only when that is missing, and an error there counts as no copy.
    std::optional<std::string> pem = renewal.issued_cert_pem;
    if (!pem) {
        try {
            pem = db::revocation::get_ca_cert_pem_by_serial_forms(
                *state.pool, {cert.serial_der_hex.value_or(""), cert.serial});
        } catch (const std::exception&) {
        }
    }
    if (!pem)
        return unavailable(
            "the Ostrel ordered this certificate but kept no copy of it (the issuance's PEM write "
            "was lost), so it cannot build the revocation");
    // Must come before the request: a copy found by serial may belong to another certificate, and
    // a revocation sent for it could not be taken back.
    if (auto mismatch = pem_is_this_certificate(*pem, cert)) return *mismatch;

    acme::SharedAcmeClientPtr client;
    try {
        // Thrown so that a missing registry ends in the same catch, and the same message, as an
        // account that cannot be restored.
        if (!state.acme_registry) throw core::Error("no ACME client registry");
        client = state.acme_registry->restore_client(who.account);
    } catch (const std::exception& e) {
        return unavailable("the ACME account that ordered this certificate (" + describe(who) +
                           ") cannot be restored: " + e.what() +
                           ". Nothing can revoke it; the certificate expires on its own");
    }
    try {
        // The client is shared, so its lock is held for the whole request and other users who take
        // it wait until the CA has answered.
        std::lock_guard lock(client->mutex);
        acme::revoke_cert(client->client, *pem, reason);
    } catch (const std::exception& e) {
        // Separates a passing failure, which may be worth another try, from an answer that would
        // be the same again.
        const bool transient = dynamic_cast<const acme::AcmeTransientError*>(&e) != nullptr;
        return RevokeFailure{transient ? Kind::Unreachable : Kind::Refused,
                             std::string(e.what()) + " (account " + describe(who) + ")"};
    }
    return who.account;
}

// None means revoked; a text is the reason it was not. Exceptions from the CA client become such a
// text as well.
std::optional<std::string> revoke_at_internal_ca(ca::CaClient& ca, const std::string& serial,
                                                 const std::string& reason) {
    ca::RevocationResponse answer;
    try {
        answer = ca.revoke(serial, reason);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    // Checked before the outcome, since a "revoked" that speaks of another serial says nothing
    // about this certificate.
    if (!acme::serial_matches(answer.serial, serial))
        return "the CA answered for serial " + answer.serial + " not " + serial;
    switch (answer.outcome) {
        case ca::RevocationOutcome::Revoked:
            return std::nullopt;
        case ca::RevocationOutcome::NotFound:
            return "the CA holds no certificate with serial " + serial;
        case ca::RevocationOutcome::Failed:
            break;
    }
    return answer.message && !answer.message->empty() ? *answer.message
                                                      : std::string("the CA reported an error");
}

// Writes within the caller's transaction, so nothing stands until that commits. There are three
// results: none when the CA has no such certificate, a record with the prior revocation when there
// is one, and a record without it when this call wrote the entry.
std::optional<RecordedRevocation> record_builtin_revocation(pqxx::transaction_base& tx,
                                                            const BuiltinRevocation& r,
                                                            const std::string& revoked_at) {
    const auto row = r.own_rows_only ? ca::keystore::find_own_ca_cert_by_number(tx, r.serial)
                                     : ca::keystore::find_ca_cert_by_number(tx, r.serial);
    if (!row) return std::nullopt;
    // Written once: a second revocation would move the date the CRL and
    // OCSP publish.
    if (auto prior = db::revocation::prior_revocation(tx, row->serial, true))
        return RecordedRevocation{row->serial, std::move(prior)};
    // From here on the serial is the one the row holds, not the spelling in the request, and the
    // same time goes into the revocation, the certificate row, the observations and the audit
    // entry.
    db::revocation::insert_revocation_at(tx, db::store_support::new_uuid(), row->serial, r.reason,
                                         revoked_at, r.revoked_by);
    db::revocation::mark_ca_cert_revoked(tx, row->serial, revoked_at, r.reason);
    // The observations of the very certificate the row holds; a row whose
    // copy cannot be read names none (a look-alike shares the serial).
    std::optional<crypto::Digest256> digest;
    try {
        digest = crypto::sha256(crypto::x509_to_der(crypto::x509_from_pem(row->cert_pem).get()));
    } catch (const std::exception&) {
    }
    if (digest)
        db::certificates::mark_fingerprint_revoked(
            tx,
            "sha256:" +
                core::hex_encode(std::span<const std::uint8_t>(digest->data(), digest->size())),
            revoked_at, r.reason);
    // A text detail is stored as it is; other JSON is dumped. Invalid UTF-8 is replaced, because a
    // throw here would undo the whole revocation over an audit text.
    db::audit::insert_audit(
        tx, r.audit_event, r.actor, r.audit_target,
        r.audit_detail.is_string()
            ? r.audit_detail.get<std::string>()
            : r.audit_detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
        std::nullopt, row->serial, r.identity_id, std::nullopt, std::nullopt, revoked_at);
    return RecordedRevocation{row->serial, std::nullopt};
}

// The records are written first, the CA is told second and the commit comes last. Refusals are
// thrown inside the transaction to roll it back, and caught outside to be returned; none means the
// certificate is now revoked.
std::optional<BuiltinRefusal> revoke_at_builtin_ca(AppState& state, const BuiltinRevocation& r) {
    if (!state.ca_client)
        return BuiltinRefusal{false, std::nullopt, "the built-in CA is not available"};
    // The CA's list is read and changed under this normal form, while the messages show the serial
    // as it was given.
    const auto normal = core::canonical_serial(r.serial);
    if (!normal)
        return BuiltinRefusal{true, std::nullopt,
                              "serial " + r.serial + " is not a hexadecimal number"};
    // Whether the CA listed it before: only an entry this call made is taken back.
    const bool listed_before = state.ca && state.ca->read([&](const ca::BuiltinCA& b) {
        return b.check_ocsp(*normal).revoked;
    });
    // Becomes true only once the CA has accepted. An exception after that point means the commit
    // failed while the CA already lists the serial.
    bool applied = false;
    try {
        state.pool->transaction([&](pqxx::work& tx) {
            const auto recorded = record_builtin_revocation(tx, r, db::revocation::now_iso());
            if (!recorded)
                throw BuiltinRefusal{true, std::nullopt,
                                     "the CA holds no certificate with serial " + r.serial};
            if (recorded->already) {
                const auto& first = *recorded->already;
                throw BuiltinRefusal{false, first,
                                     "certificate " + r.serial + " was already revoked at " +
                                         first.revoked_at + " (" + first.reason + ")"};
            }
            // The last step before the commit, so a refusal by the CA rolls back the rows just
            // written.
            if (auto refused = revoke_at_internal_ca(*state.ca_client, *normal, r.reason))
                throw BuiltinRefusal{false, std::nullopt, std::move(*refused)};
            applied = true;
        });
    } catch (const BuiltinRefusal& refused) {
        // Revoked on record but not in the CA's list (a disable that could
        // not reach the CA): listed now, with its first time.
        if (refused.already && !listed_before && state.ca)
            state.ca->read([&](const ca::BuiltinCA& b) {
                b.load_revocations(
                    {{*normal, refused.already->reason, refused.already->revoked_at}});
            });
        return refused;
    } catch (...) {
        // Example: the CA accepts, then the commit fails. The rows are gone, applied is true and
        // listed_before is false, so the entry is withdrawn. Had the serial been listed before, it
        // would stay.
        if (applied && !listed_before && state.ca)
            state.ca->read([&](const ca::BuiltinCA& b) { b.withdraw_revocation(*normal); });
        // Failures other than a refusal, such as a lost database connection, reach the caller as
        // exceptions.
        throw;
    }
    return std::nullopt;
}

// The serial only narrows the search; the SHA-256 of the DER decides. A record without a usable
// SHA-256 therefore gets none, even when a copy with its serial exists.
std::optional<std::string> stored_copy_of(db::Pool& pool,
                                          const db::certificates::CertificateRow& cert) {
    const auto want = record_sha256(cert);
    if (!want) return std::nullopt;
    for (const auto& pem : db::revocation::list_ca_cert_pems_by_serial_forms(
             pool, {cert.serial_der_hex.value_or(""), cert.serial})) {
        try {
            const auto digest =
                crypto::sha256(crypto::x509_to_der(crypto::x509_from_pem(pem).get()));
            if (core::hex_encode(std::span<const std::uint8_t>(digest.data(), digest.size())) ==
                *want)
                return pem;
        } catch (const std::exception&) {
            // An unreadable copy is no copy of this certificate.
        }
    }
    return std::nullopt;
}

// None means the copy is this certificate; anything else is the reason not to use it. The
// comparison is by SHA-256 when the record has one, and by serial only when it does not.
std::optional<RevokeFailure> pem_is_this_certificate(const std::string& pem,
                                                     const db::certificates::CertificateRow& cert) {
    constexpr const char* kNotThis = "the stored copy is not this certificate (";
    constexpr const char* kWhy =
        "), so revoking it would publish a revocation for a different certificate";
    crypto::X509Ptr x509;
    try {
        x509 = crypto::x509_from_pem(pem);
    } catch (const std::exception& e) {
        return unavailable(
            std::string("the Ostrel's stored copy of this certificate is unreadable: ") + e.what());
    }
    if (!x509)
        return unavailable(
            "the Ostrel's stored copy of this certificate is unreadable: no certificate");

    // The digest settles the matter both ways: a copy with the right serial but another digest is
    // refused here and does not reach the serial comparison.
    if (const auto want = record_sha256(cert)) {
        const auto digest = crypto::sha256(crypto::x509_to_der(x509.get()));
        const auto got =
            core::hex_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
        if (got == *want) return std::nullopt;
        return unavailable(kNotThis + std::string("PEM fingerprint sha256:") + got +
                           ", certificate sha256:" + *want + kWhy);
    }
    // An empty DER serial counts as missing, so the plain serial takes its place.
    const std::string record_serial =
        cert.serial_der_hex && !cert.serial_der_hex->empty() ? *cert.serial_der_hex : cert.serial;
    // Without a digest and with a serial that is not a number there is nothing to prove the match
    // by, and an unproven copy is treated like a wrong one.
    if (!core::canonical_serial(record_serial))
        return unavailable(kNotThis +
                           std::string("the record has neither a SHA-256 fingerprint nor a serial "
                                       "to compare it with") +
                           kWhy);
    std::string pem_serial;
    try {
        pem_serial = acme::serial_der_hex_of(x509.get());
    } catch (const std::exception& e) {
        return unavailable(std::string("the Ostrel's stored copy has an unreadable serial: ") +
                           e.what());
    }
    if (acme::serial_matches(pem_serial, record_serial)) return std::nullopt;
    return unavailable(kNotThis + std::string("PEM serial ") + pem_serial + ", certificate " +
                       record_serial + kWhy);
}

}  // namespace services::revocation
