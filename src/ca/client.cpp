/*
 * Carries out the CaClient operations in process by running BuiltinCA methods under the shared
 * CaLock and copying the results into wire answers. Most operations hold the read side for one
 * lambda, so the fields of one answer describe the same intermediate. reload_intermediate does its
 * checks and file reads first and takes the write side just for the swap. CA failures leave as
 * CaClientError with a kind and a matching prefix, except in sign_client_csr, which reports a
 * CaError inside its answer.
 */
#include "ca/client.hpp"

#include "ca/log.hpp"
#include "ca/persistence.hpp"

namespace ca {

namespace {

std::string prefix(CaClientErrorKind k) {
    switch (k) {
        case CaClientErrorKind::IssuanceFailed:
            return "issuance failed: ";
        case CaClientErrorKind::RevocationFailed:
            return "revocation failed: ";
        case CaClientErrorKind::Unavailable:
            return "CA unavailable: ";
        case CaClientErrorKind::Internal:
            return "internal error: ";
    }
    // Reached only by a value outside the enumerators; it keeps the function returning a string in
    // that case.
    return "internal error: ";
}

// Runs a CA step; its CaError (or any other failure) becomes the given kind.
template <class F>
decltype(auto) as_client_error(CaClientErrorKind kind, F&& fn) {
    try {
        return fn();
    } catch (const CaClientError&) {
        // This error already has its kind and prefix; wrapping it again would stack a second
        // prefix and replace the kind.
        throw;
    } catch (const std::exception& e) {
        throw CaClientError(kind, e.what());
    }
}

// The inverse of instant_of: whole seconds since the epoch plus the nanoseconds within that
// second.
wire::DateTime wire_time(const core::Instant& t) {
    return wire::DateTime{t.secs.time_since_epoch().count(), static_cast<std::uint32_t>(t.nanos)};
}

// An answer of either issuing call, filled from what was issued.
template <class Response>
void set_issued(Response& r, const IssuedCertificate& issued) {
    r.serial = issued.info.serial;
    r.subject = issued.info.subject;
    r.fingerprint = issued.info.fingerprint;
    r.not_before = wire_time(issued.info.not_before);
    r.not_after = wire_time(issued.info.not_after);
    // Set last, and called only once a certificate exists, so Issued never stands on a half-filled
    // answer. The PEM fields are left to the callers, which treat the chain differently.
    r.outcome = IssuanceOutcome::Issued;
}

}  // namespace

core::Instant instant_of(const wire::DateTime& t) {
    return core::Instant{core::Instant::Seconds(std::chrono::seconds(t.seconds)), t.nanos};
}

CaClientError::CaClientError(CaClientErrorKind kind, std::string text)
    : core::Error(prefix(kind) + text), kind_(kind) {}

// The order is this call's own copy, so the Fulfilled status that issue_from_order sets stays on
// it; the caller learns of success from the answer's outcome.
IssuanceResponse EmbeddedCaClient::issue(IssuanceOrder order) {
    return ca_->read([&](const BuiltinCA& ca) {
        std::optional<std::string> chain;
        try {
            // Read under the same read side as the signing below, so no rotation can come between
            // and the chain belongs to the intermediate that signs. A failure here only leaves the
            // answer without a chain.
            chain = ca.chain_pem();
        } catch (const std::exception&) {
            chain.reset();
        }
        auto issued = as_client_error(CaClientErrorKind::IssuanceFailed,
                                      [&] { return ca.issue_from_order(order); });
        IssuanceResponse r;
        r.order_id = order.order_id;
        r.request_id = order.request_id;
        r.chain_pem = std::move(chain);
        r.cert_pem = issued.cert_pem;
        set_issued(r, issued);
        return r;
    });
}

SignClientCsrResponse EmbeddedCaClient::sign_client_csr(const std::string& csr_pem,
                                                        std::uint32_t validity_days) {
    return ca_->read([&](const BuiltinCA& ca) {
        SignClientCsrResponse r;
        try {
            auto issued = ca.sign_client_csr(csr_pem, validity_days);
            r.cert_pem = issued.cert_pem;
            // sign_leaf leaves the chain empty when it could not be written; the optional field
            // then stays unset instead of holding an empty string.
            if (!issued.chain_pem.empty()) r.chain_pem = issued.chain_pem;
            set_issued(r, issued);
        } catch (const CaError& e) {
            r.error = e.what();
            r.outcome = IssuanceOutcome::Failed;
        }
        return r;
    });
}

RevocationResponse EmbeddedCaClient::revoke(const std::string& serial, const std::string& reason) {
    return ca_->read([&](const BuiltinCA& ca) {
        as_client_error(CaClientErrorKind::RevocationFailed, [&] { ca.revoke(serial, reason); });
        // The serial is echoed as the caller wrote it, not in the normalised form the revocation
        // list uses.
        return RevocationResponse{serial, std::nullopt, RevocationOutcome::Revoked};
    });
}

CaInfoResponse EmbeddedCaClient::info() {
    return ca_->read([&](const BuiltinCA& ca) {
        CaInfoResponse r;
        // Without a root key in memory the CA cannot make its own intermediate, which is the
        // "ceremony" posture that reload_intermediate requires.
        r.posture = ca.has_root_key() ? "self-contained" : "ceremony";
        r.algo = algo_text(ca.algo());
        const auto root =
            as_client_error(CaClientErrorKind::Internal, [&] { return ca.root_cert_info(); });
        const auto inter = as_client_error(CaClientErrorKind::Internal,
                                           [&] { return ca.intermediate_cert_info(); });
        r.intermediate_fingerprint = inter.fingerprint;
        r.intermediate_serial = inter.serial;
        r.intermediate_subject = inter.subject;
        r.intermediate_not_after = wire_time(inter.not_after);
        r.root_fingerprint = root.fingerprint;
        r.root_serial = root.serial;
        r.root_subject = root.subject;
        r.revocation_count = ca.revocation_count();
        r.intermediate_versions = 1;
        return r;
    });
}

std::string EmbeddedCaClient::chain_pem() {
    return ca_->read([&](const BuiltinCA& ca) {
        // The lambdas return the text by value, so nothing points into the record once the lock is
        // released.
        return as_client_error(CaClientErrorKind::Internal, [&] { return ca.chain_pem(); });
    });
}

std::string EmbeddedCaClient::root_cert_pem() {
    return ca_->read([&](const BuiltinCA& ca) {
        return as_client_error(CaClientErrorKind::Internal, [&] { return ca.root_cert_pem(); });
    });
}

std::string EmbeddedCaClient::get_crl() {
    return ca_->read([&](const BuiltinCA& ca) {
        return as_client_error(CaClientErrorKind::Internal, [&] { return ca.get_crl(); });
    });
}

void EmbeddedCaClient::reload_intermediate() {
    const bool self_contained = ca_->read([](const BuiltinCA& ca) { return ca.has_root_key(); });
    if (self_contained) {
        throw CaClientError(CaClientErrorKind::Unavailable,
                            "Intermediate reload is only available in ceremony mode. Use POST "
                            "/api/admin/ca/rotate for self-contained mode.");
    }
    // Key, certificate text and parsed certificate are all obtained before the write side is
    // taken, each with its own error text. A failure in any of them leaves the running
    // intermediate untouched.
    crypto::PKey key;
    try {
        key = persistence::read_key_file(ca_dir_, persistence::kIntermediateKeyFile, passphrase_);
    } catch (const core::Error& e) {
        throw CaClientError(CaClientErrorKind::Internal,
                            "read intermediate key: " + e.chain().front());
    }
    std::string pem;
    try {
        pem = persistence::read_cert_file(ca_dir_, persistence::kIntermediateCertFile);
    } catch (const core::Error& e) {
        throw CaClientError(CaClientErrorKind::Internal,
                            "read intermediate cert: " + e.chain().front());
    }
    crypto::X509Ptr cert;
    try {
        cert = crypto::x509_from_pem(pem);
    } catch (const core::Error& e) {
        throw CaClientError(CaClientErrorKind::Internal, "parse intermediate cert: " + e.root());
    }
    ca_->write([&](BuiltinCA& ca) {
        const auto info = as_client_error(CaClientErrorKind::Internal, [&] {
            // Both handles are given away here and are empty afterwards; another attempt has to
            // read the files again.
            return ca.load_new_intermediate(std::move(key), std::move(cert));
        });
        log::log_event(log::Level::info, "Intermediate CA reloaded via CaClient",
                       {{"fingerprint", info.fingerprint}, {"serial", info.serial}});
    });
}

}  // namespace ca
