/*
 * Takes a CSR through a DNS-01 order to a split certificate chain. obtain_dns01_with_csr does it
 * in one call, publishing and clearing the TXT records through a provider; start_dns01_order and
 * complete_dns01_order do it in two, leaving publication to the caller and linked by the order
 * URL. Each path runs the local checks first, waits for the TXT records before marking challenges
 * ready, then polls, finalizes and downloads. Only the one-call path retries a failed readiness
 * wait, within a deadline, by the rules in namespace retry.
 */
#include "acme/orders.hpp"

#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <set>
#include <thread>

#include "acme/jose.hpp"
#include "ca/ra.hpp"
#include "core/encoding.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "crypto/openssl.hpp"

namespace acme {

namespace {

// "pending" -> "Pending", the status names messages use.
std::string status_name(const std::string& s) {
    if (s.empty()) return s;
    std::string out = s;
    if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

// Gives ["a.com", "b.com"] for two names and [] for none; quotes inside a name are not escaped.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
    return out + "]";
}

// The set sorts and drops repeats, so two lists compare equal whatever their order, case or
// duplicates: {"B.com", "a.com", "b.com"} becomes {"a.com", "b.com"}.
std::vector<std::string> sorted_lower_unique(const std::vector<std::string>& names) {
    std::set<std::string> set;
    for (const auto& n : names) set.insert(core::ascii_lower(n));
    return {set.begin(), set.end()};
}

// Chooses which status ends wait_order with success: the step before finalization, or the issued
// certificate after it.
enum class WaitFor { ready, valid };

// Polls the order as the readiness and certificate waits describe: pauses
// growing from the policy's first, a Retry-After honoured, the limit counted
// from the start. An order already valid counts as ready (nothing to wait for).
// An invalid order ends the wait at once: with its problem as an
// OrderInvalidError when it names one, else returned for the caller's text.
Order wait_order(Account& account, const std::string& url, const PollPolicy& policy, WaitFor what) {
    const auto start = std::chrono::steady_clock::now();
    const auto limit = start + policy.limit;
    auto pause = policy.first;
    // The CA's Retry-After, when its last answer carried one (else the epoch).
    std::chrono::steady_clock::time_point retry_at{};
    // Has a type of its own so that obtain_inner can tell running out of time from a failed
    // request. The seconds are cut, not rounded: a limit of 1500 ms reads "1s".
    auto timed_out = [&] {
        return PollTimeoutError("ACME order did not settle within " +
                                std::to_string(policy.limit.count() / 1000) + "s (poll timed out)");
    };
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (retry_at > now) {
            // A CA that asks for more time than is left ends the wait now instead of sleeping
            // through the limit first.
            if (retry_at > limit) throw timed_out();
            std::this_thread::sleep_until(retry_at);
        } else {
            // The sleep comes before the request, so even the first poll waits for the policy's
            // first pause. Rounds paced by Retry-After do not grow the pause.
            std::this_thread::sleep_for(pause);
            pause = std::chrono::milliseconds(
                static_cast<long long>(static_cast<double>(pause.count()) * policy.factor));
            // The pause tested here is the next one, already grown. With a first pause of 1 s,
            // factor 2 and a limit of 10 s, polls go out at about 1 s and 3 s; at 7 s the next
            // pause of 8 s would pass the limit, so the wait ends.
            if (std::chrono::steady_clock::now() + pause > limit) throw timed_out();
        }
        auto answer = account.post(url, std::nullopt);
        retry_at = {};
        // A header that does not parse leaves retry_at at the epoch, and a value of 0 is no longer
        // in the future by the next round; both fall back to the growing pause.
        if (const auto* ra = header_value(answer.response, "retry-after"))
            if (auto secs = parse_retry_after(*ra))
                retry_at = std::chrono::steady_clock::now() + *secs;
        auto order = parse_order(url, answer.json);
        if (order.status == "invalid") {
            if (order.error.is_null()) return order;
            // Rethrown under the type that obtain_inner passes straight on; otherwise the
            // problem's type could class it as retryable.
            const auto p = problem_from_document(order.error);
            throw OrderInvalidError(p.what(), p.status(), p.type(), p.detail(), p.document());
        }
        // An order that is not invalid but carries an error leaves as the plain problem, which the
        // retry rules may still class as worth another wait.
        if (!order.error.is_null()) throw problem_from_document(order.error);
        if (what == WaitFor::ready && (order.status == "ready" || order.status == "valid"))
            return order;
        // Any other status, such as "processing", goes round again.
        if (what == WaitFor::valid && order.status == "valid") return order;
    }
}

// One authorization's share of the work. An empty challenge means nothing is to be published or
// marked ready for it; the URL is where mark_ready reports the challenge.
struct PlannedAuthz {
    std::optional<DnsChallenge> challenge;
    std::string challenge_url;
};

// Asks the CA for each authorization on each call and keeps nothing, so the plan made before
// publishing and the one made by mark_ready can differ if a status has changed between them.
std::vector<PlannedAuthz> plan_authorizations(Account& account, const Order& order) {
    std::vector<PlannedAuthz> out;
    for (const auto& url : order.authorizations) {
        auto authz = account.authorization(url);
        const auto* ch = authz.find("dns-01");
        // Stays empty when the CA offers no dns-01 challenge; the planner is still called and
        // decides what that means for the authorization.
        std::optional<std::string> digest;
        if (ch) digest = dns01_txt_value(ch->token, account.key());
        // The CA gives a wildcard as the bare name plus a flag: "example.com" with wildcard set is
        // planned as "*.example.com".
        const std::string domain = authz.wildcard ? "*." + authz.identifier : authz.identifier;
        auto planned =
            authz_plan::plan_dns01_authorization(domain, status_name(authz.status), digest);
        out.push_back({std::move(planned), ch ? ch->url : std::string()});
    }
    return out;
}

// The walk with readiness: plan from the CA's current state and mark every
// planned challenge ready.
void mark_ready(Account& account, const Order& order) {
    for (const auto& p : plan_authorizations(account, order))
        if (p.challenge) account.challenge_ready(p.challenge_url);
}

// Last stage of both paths: finalize if needed, download, split. The order must already have come
// through the readiness wait, which can return it as ready, valid or invalid.
CertOnlyResult finish(AcmeClient& client, Order order, const std::vector<std::uint8_t>& csr_der,
                      const std::vector<std::string>& domains, const OrderTiming& timing) {
    auto& account = *client.account;
    // wait_order returns an invalid order only when the order names no problem of its own, so the
    // reason is looked for in its authorizations.
    if (order.status == "invalid")
        throw OrderInvalidError("ACME order is Invalid and cannot be finalized" +
                                    describe_order_failure(account, order),
                                0, "", "", nullptr);
    // An order already valid has its certificate, so it skips finalization and goes straight to
    // the download.
    if (order.status != "valid") {
        account.finalize(order, csr_der);
        // The polled order replaces the old one because the certificate URL comes with the valid
        // state.
        order = wait_order(account, order.url, timing.poll, WaitFor::valid);
        // Besides "valid", the wait returns only an invalid order without a problem document.
        if (order.status != "valid")
            throw OrderInvalidError("invalid order state", 0, "", "", nullptr);
    }
    if (!order.certificate) throw core::Error("no certificate URL found");
    const auto pem = account.download_certificate(*order.certificate);
    if (pem.empty()) throw core::Error("no certificates received from ACME CA");
    return split_chain(pem, domains);
}

// Runs ahead of any account request in each path, so a bad domain list or CSR fails before an
// order is created or touched at the CA.
void local_checks(AcmeClient& client, const std::vector<std::uint8_t>& csr_der,
                  const std::vector<std::string>& domains,
                  const std::vector<std::string>& allowlist, const DnsContext& dns) {
    check_acme_domain_allowlist(domains, allowlist);
    validate_csr_domains(csr_der, domains);
    check_caa_preflight(domains, client.caa_issuer_domain, dns);
}

}  // namespace

void validate_csr_domains(const std::vector<std::uint8_t>& csr_der,
                          const std::vector<std::string>& domains) {
    // Drops errors left by earlier OpenSSL calls, so the text reported below belongs to this
    // parse.
    ERR_clear_error();
    const unsigned char* p = csr_der.data();
    crypto::X509Req req(d2i_X509_REQ(nullptr, &p, static_cast<long>(csr_der.size())));
    // A CSR that does not read, or does not match, never will: the caller's fault.
    if (!req) throw core::bad_request(crypto::openssl_error_text()).with_context("invalid CSR DER");
    // A get0 pointer: the key belongs to the request and must neither be freed nor outlive req.
    EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
    if (!key) crypto::throw_openssl("failed to extract CSR public key");
    // Negative means the check could not be carried out, zero that it ran and the signature does
    // not match. Only the second is reported as a bad request.
    const int verified = X509_REQ_verify(req.get(), key);
    if (verified < 0) crypto::throw_openssl("CSR signature verification error");
    if (verified == 0) {
        // The failed check may leave entries in the thread's error queue, which a later OpenSSL
        // failure would otherwise report as its own.
        ERR_clear_error();
        throw core::bad_request("CSR signature is invalid");
    }
    // The sets must be equal, so an extra SAN is refused just like a missing one, while
    // "Example.com" matches "example.com".
    const auto want = sorted_lower_unique(domains);
    const auto got = sorted_lower_unique(ca::extract_csr_sans(req.get()));
    if (want != got)
        throw core::bad_request("CSR SAN mismatch: expected " + quoted_list(want) + ", got " +
                                quoted_list(got));
}

// Works on the lower-cased message, not the exception type. Both the unauthorized URN and wording
// about replacement are required, so an unauthorized answer for another reason does not cost the
// order its ARI link.
bool is_ari_replaces_unauthorized(const std::exception& error) {
    const std::string text = core::ascii_lower(core::outermost_message(error));
    return text.find("urn:ietf:params:acme:error:unauthorized") != std::string::npos &&
           (text.find("did not request the certificate being replaced") != std::string::npos ||
            text.find("replace") != std::string::npos);
}

Order submit_new_order(AcmeClient& client, const std::vector<std::string>& domains,
                       const std::optional<std::string>& replaces) {
    if (replaces) {
        // Called for its checking alone; the parsed parts are not used.
        parse_ari_cert_id(*replaces);
        if (!client.account->directory().renewal_info)
            throw core::Error(
                "the CA does not offer ARI: the order cannot name a replaced "
                "certificate");
    }
    auto order = client.account->new_order(domains, replaces);
    if (order.url.empty()) throw core::Error("no order URL found");
    if (replaces) {
        // A missing or non-string "replaces" counts as an empty string and so fails the
        // comparison: the CA must repeat the identifier exactly, or the order is not accepted as a
        // replacement.
        const std::string found = order.raw.is_object() && order.raw.contains("replaces") &&
                                          order.raw["replaces"].is_string()
                                      ? order.raw["replaces"].get<std::string>()
                                      : std::string();
        if (found != *replaces)
            throw core::Error("the CA's order names the replaced certificate '" + found +
                              "', expected '" + *replaces + "'");
    }
    return order;
}

// Tries with the ARI link where the CA supports it and at most once more without it. The link is a
// benefit, not a condition, so a refused link must not stop a renewal.
Order submit_order_with_ari_fallback(AcmeClient& client, const std::vector<std::string>& domains,
                                     const std::optional<std::string>& replaces) {
    // A CA without ARI would refuse the link outright; leave it out there.
    std::optional<std::string> link;
    if (replaces && client.supports_ari && client.account->directory().renewal_info)
        link = replaces;
    try {
        return submit_new_order(client, domains, link);
    } catch (const std::exception& e) {
        // Without a link there is nothing to drop, and the same request would only fail again.
        if (!link || !is_ari_replaces_unauthorized(e)) throw;
        logging::warn(kLogTarget,
                      "ACME rejected ARI `replaces` - predecessor not issued by this account; "
                      "retrying order once WITHOUT `replaces` (ARI benefit dropped for this "
                      "renewal)",
                      {{"domain", domains.empty() ? std::string() : domains.front()},
                       {"replaces", *link},
                       {"error", core::outermost_message(e)}});
        // Runs in the handler, outside the try block, so a second failure goes to the caller and
        // cannot start a third attempt.
        return submit_new_order(client, domains, std::nullopt);
    }
}

namespace retry {

// By what the CA said (problem type, HTTP status), never by the words of its
// text: a detail such as "failed to generate certificate" is no rate limit.
// Only the outermost error counts; anything else, transport failures and
// poll time-outs included, is transient.
ErrorClass classify_error(const std::exception& error) {
    // The cast gives null for exceptions of other types, which is how transport failures end up as
    // transient.
    const auto* problem = dynamic_cast<const ProblemError*>(&error);
    if (!problem) return ErrorClass::Transient;
    // Tested before the types below, so a 429 whose type is "unauthorized" still counts as a rate
    // limit.
    if (problem->is("rateLimited") || problem->status() == 429) return ErrorClass::RateLimit;
    for (const char* type : {"unauthorized", "dns", "incorrectResponse"})
        if (problem->is(type)) return ErrorClass::DnsPropagation;
    return ErrorClass::Transient;
}

// Expects attempt to count from 0, as the loop in obtain_inner does. It only decides; sleeping,
// scaling and the overall deadline are the caller's part.
Decision next_delay(ErrorClass cls, unsigned attempt) {
    using std::chrono::milliseconds;
    switch (cls) {
        case ErrorClass::Transient: {
            // Attempts 0 to 4 retry, with bases from 1000 to 16000 ms. The test also keeps the
            // shift below small.
            if (attempt >= 5)
                return {false, milliseconds(0), std::nullopt,
                        "transient: max retries (5) exceeded"};
            const std::uint64_t base = 1000ULL << attempt;
            std::uint64_t r = 0;
            if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1)
                throw core::Error("RAND_bytes failed for retry jitter");
            // Adds up to half the base, so that clients failing together do not return together.
            // For attempt 0 the modulus is 500 | 1 = 501, the jitter 0 to 500 and the delay 1000
            // to 1500 ms; for attempt 4 the delay is 16000 to 24000 ms.
            const std::uint64_t jitter = r % ((base / 2) | 1);
            return {true, milliseconds(static_cast<long long>(base + jitter)), std::nullopt,
                    "transient: exponential backoff with jitter"};
        }
        case ErrorClass::DnsPropagation: {
            static constexpr long long kWaits[] = {30000, 60000, 120000};
            // Must stay ahead of the array access: attempt is the index, and 2 is the last valid
            // one.
            if (attempt >= 3)
                return {false, milliseconds(0), std::nullopt,
                        "dns propagation: max retries (3) exceeded"};
            return {true, milliseconds(kWaits[attempt]), std::nullopt,
                    "dns propagation: fixed interval wait"};
        }
        case ErrorClass::RateLimit:
            break;
    }
    // Reached by the rate limit case and by any value outside the enum, so an unknown class is not
    // retried.
    return {false, std::chrono::milliseconds(0), std::nullopt,
            "rate limit: no immediate retry, lifecycle manager will handle"};
}

// Prefers the value stored with the problem and falls back to the message text when there is none
// or it does not parse. "Retry-After: 120" in the text gives 120; a date there has no leading
// digit and gives nothing.
std::optional<std::uint64_t> parse_retry_after(const std::exception& error) {
    if (const auto* problem = dynamic_cast<const ProblemError*>(&error);
        problem && problem->retry_after())
        if (auto secs = acme::parse_retry_after(*problem->retry_after()))
            return static_cast<std::uint64_t>(secs->count());
    const std::string text = core::ascii_lower(core::outermost_message(error));
    auto pos = text.find("retry-after");
    if (pos == std::string::npos) return std::nullopt;
    // The length of "retry-after"; the loop below then skips colons and spaces.
    pos += 11;
    while (pos < text.size() && (text[pos] == ':' || text[pos] == ' ')) ++pos;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
        const std::uint64_t d = static_cast<std::uint64_t>(text[pos] - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently.
        // 18446744073709551615 still fits; with a final 6 instead, 1844674407370955161 exceeds the
        // quotient 1844674407370955160 and the result is empty.
        if (value > (UINT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    // Tells a missing number from a real zero: "retry-after: 0" returns 0.
    if (digits == 0) return std::nullopt;
    return value;
}

std::string class_name(ErrorClass cls) {
    switch (cls) {
        case ErrorClass::Transient:
            return "Transient";
        case ErrorClass::DnsPropagation:
            return "DnsPropagation";
        case ErrorClass::RateLimit:
            return "RateLimit";
    }
    // Reached only by a value outside the enum; the switch returns for the named ones.
    return "Transient";
}

}  // namespace retry

// Only the text is carried over; a ProblemError's type, status and document stay behind.
AcmeTransientError acme_transient(const std::exception& error) {
    return AcmeTransientError(error.what());
}

// Collects reasons for the message in finish: one entry per challenge error, or the bare status
// when an authorization that is not valid names none. Returns an empty string when nothing was
// found, so it can be appended as it is.
std::string describe_order_failure(Account& account, const Order& order) {
    std::vector<std::string> parts;
    for (const auto& url : order.authorizations) {
        Authorization authz;
        try {
            authz = account.authorization(url);
        } catch (const std::exception&) {
            // A failed lookup must not replace the order's own failure, so the description ends
            // with what was gathered so far.
            break;
        }
        if (authz.status == "valid") continue;
        bool any = false;
        for (const auto& ch : authz.challenges)
            if (!ch.error.is_null()) {
                parts.push_back(authz.identifier + ": " + problem_from_document(ch.error).what());
                any = true;
            }
        // Gives, for example, "example.com: authorization is Pending".
        if (!any)
            parts.push_back(authz.identifier + ": authorization is " + status_name(authz.status));
    }
    if (parts.empty()) return {};
    std::string out = "- ";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
    return out;
}

// Cuts the PEM text at each END line and takes the first certificate as the leaf, the rest as its
// chain. It relies on the order the CA sent and does not look inside the certificates.
CertOnlyResult split_chain(const std::string& pem, const std::vector<std::string>& domains) {
    static const std::string kEnd = "-----END CERTIFICATE-----";
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (auto pos = pem.find(kEnd); pos != std::string::npos; pos = pem.find(kEnd, start)) {
        auto piece = pem.substr(start, pos - start);
        // Each piece runs from the previous END line up to this one, without the END line itself,
        // which is added back below. A piece with no BEGIN line holds no certificate and is
        // dropped.
        if (piece.find("-----BEGIN CERTIFICATE-----") != std::string::npos) pieces.push_back(piece);
        start = pos + kEnd.size();
    }
    CertOnlyResult out{pem, "", domains};
    // With fewer than two certificates the input is returned unchanged and the chain stays empty.
    if (pieces.size() < 2) return out;
    // For three certificates, piece 0 goes here and pieces 1 and 2 make up the chain.
    out.cert_pem = pieces[0] + kEnd + "\n";
    for (std::size_t i = 1; i < pieces.size(); ++i) out.chain_pem += pieces[i] + kEnd + "\n";
    return out;
}

// First half of the two-call path. It writes no DNS and marks nothing ready: the caller publishes
// the returned challenges, keeps the order URL and passes both to complete_dns01_order. The list
// is empty if no authorization needs a challenge.
StartedOrder start_dns01_order(AcmeClient& client, const std::vector<std::uint8_t>& csr_der,
                               const std::vector<std::string>& domains,
                               const std::vector<std::string>& allowlist,
                               const std::optional<std::string>& replaces, const DnsContext& dns) {
    local_checks(client, csr_der, domains, allowlist, dns);
    auto order = submit_order_with_ari_fallback(client, domains, replaces);
    StartedOrder out{order.url, {}};
    for (auto& p : plan_authorizations(*client.account, order))
        if (p.challenge) out.challenges.push_back(std::move(*p.challenge));
    return out;
}

// Second half of the two-call path, called once the TXT records are published. There is no retry
// loop here: an error from the readiness wait goes straight to the caller.
CertOnlyResult complete_dns01_order(AcmeClient& client, const std::vector<std::uint8_t>& csr_der,
                                    const std::vector<std::string>& domains,
                                    const std::vector<std::string>& allowlist,
                                    const std::string& order_url,
                                    const std::vector<DnsChallenge>& challenges,
                                    const DnsContext& dns, const OrderTiming& timing) {
    local_checks(client, csr_der, domains, allowlist, dns);
    // Must come before mark_ready, since the CA may validate as soon as a challenge is reported
    // ready and a record not yet visible would fail it.
    wait_for_dns_txt(challenges, std::chrono::milliseconds(0), dns);
    auto& account = *client.account;
    // Only the URL came from the first half, so the order's current state is read again.
    auto order = account.order(order_url);
    mark_ready(account, order);
    order = wait_order(account, order.url, timing.poll, WaitFor::ready);
    return finish(client, std::move(order), csr_der, domains, timing);
}

namespace {

// The whole one-call flow except cleanup. Challenges go into the caller's cleanup list, which is
// still there when this function throws.
CertOnlyResult obtain_inner(AcmeClient& client, const dns_providers::DnsProvider& provider,
                            const std::vector<std::uint8_t>& csr_der,
                            const std::vector<std::string>& domains,
                            const std::vector<std::string>& allowlist,
                            const std::optional<std::string>& replaces, const DnsContext& dns,
                            const OrderTiming& timing, std::vector<DnsChallenge>& cleanup) {
    // Taken before anything else, so the checks, the order request and the DNS waits all use up
    // the same window.
    const auto deadline = std::chrono::steady_clock::now() + timing.window;
    local_checks(client, csr_der, domains, allowlist, dns);
    try {
        // Checked before ordering, so an unusable provider does not leave an open order at the CA.
        provider.health_check();
    } catch (const std::exception& e) {
        throw core::Error("DNS provider health check failed: " + core::outermost_message(e));
    }
    auto& account = *client.account;
    auto order = submit_order_with_ari_fallback(client, domains, replaces);
    std::vector<DnsChallenge> publish;
    for (auto& p : plan_authorizations(account, order))
        if (p.challenge) {
            publish.push_back(*p.challenge);
            // Noted before anything is published: if a later record fails to be set, the earlier
            // ones are still cleared.
            cleanup.push_back(*p.challenge);
        }
    // "example.com" and "*.example.com" are proved under the same record name with different
    // values, so both values go out in one call.
    for (const auto& [name, values] : group_challenges_by_record(publish))
        provider.set_txt_records(name, values);
    wait_for_dns_txt(publish, timing.propagation, dns);
    mark_ready(account, order);

    // Past the window the Vesko no longer waits for this certificate: the
    // order ends with why, and the renewal is tried again from the start.
    const auto out_of_time = [&](const std::exception& cause) {
        return core::Error(
            "ACME order for " + (domains.empty() ? std::string() : domains.front()) +
            " was not ready within the " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(timing.window).count()) +
            "s the Vesko waits for its certificate: " + core::outermost_message(cause));
    };
    // One counter serves all error classes: after three transient failures, a DNS error arrives as
    // attempt 3 and gets no further wait.
    for (unsigned attempt = 0;; ++attempt) {
        auto poll = timing.poll;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // With 40 s left and a poll limit of 60 s, the wait gets 40 s. Past the deadline the
        // difference is negative and is raised to 0.
        if (left < poll.limit) poll.limit = std::max(left, std::chrono::milliseconds(0));
        try {
            order = wait_order(account, order.url, poll, WaitFor::ready);
            break;
        } catch (const OrderInvalidError&) {
            throw;  // the CA has decided
        } catch (const PollTimeoutError& e) {
            logging::error(kLogTarget, "ACME poll_ready timed out - the Vesko's wait is over",
                           {{"attempt", static_cast<std::int64_t>(attempt)},
                            {"error", core::outermost_message(e)}});
            throw out_of_time(e);
        } catch (const std::exception& e) {
            const auto cls = retry::classify_error(e);
            auto decision = retry::next_delay(cls, attempt);
            const std::string reason = retry::class_name(cls);
            // The CA's requested wait is only logged; this function does not sleep for it, and the
            // original error goes up.
            if (cls == retry::ErrorClass::RateLimit) {
                const auto secs = retry::parse_retry_after(e);
                if (secs)
                    logging::warn(kLogTarget,
                                  "ACME rate limit hit - deferring to lifecycle manager",
                                  {{"attempt", static_cast<std::int64_t>(attempt)},
                                   {"error", core::outermost_message(e)},
                                   {"reason", reason},
                                   {"retry_after_secs", static_cast<std::int64_t>(*secs)}});
                else
                    logging::warn(kLogTarget,
                                  "ACME rate limit hit - deferring to lifecycle manager",
                                  {{"attempt", static_cast<std::int64_t>(attempt)},
                                   {"error", core::outermost_message(e)},
                                   {"reason", reason}});
                throw;
            }
            if (!decision.retry) {
                logging::error(kLogTarget, "ACME poll_ready failed - retries exhausted",
                               {{"attempt", static_cast<std::int64_t>(attempt)},
                                {"error", core::outermost_message(e)},
                                {"reason", reason}});
                throw;
            }
            // The scale stretches or shortens the computed delay: 30000 ms at 0.1 becomes 3000 ms.
            const auto delay = std::chrono::milliseconds(static_cast<long long>(
                static_cast<double>(decision.delay.count()) * timing.retry_scale));
            // Gives up now if the sleep would end at or past the deadline, as no time would be
            // left to poll.
            if (std::chrono::steady_clock::now() + delay >= deadline) {
                logging::error(kLogTarget, "ACME poll_ready failed - the Vesko's wait is over",
                               {{"attempt", static_cast<std::int64_t>(attempt)},
                                {"error", core::outermost_message(e)},
                                {"reason", reason}});
                throw out_of_time(e);
            }
            logging::warn(kLogTarget, "ACME poll_ready failed - retrying",
                          {{"attempt", static_cast<std::int64_t>(attempt)},
                           {"error", core::outermost_message(e)},
                           {"delay_ms", static_cast<std::int64_t>(delay.count())},
                           {"reason", reason}});
            std::this_thread::sleep_for(delay);
        }
    }
    return finish(client, std::move(order), csr_der, domains, timing);
}

}  // namespace

CertOnlyResult obtain_dns01_with_csr(AcmeClient& client, const dns_providers::DnsProvider& provider,
                                     const std::vector<std::uint8_t>& csr_der,
                                     const std::vector<std::string>& domains,
                                     const std::vector<std::string>& allowlist,
                                     const std::optional<std::string>& replaces,
                                     const DnsContext& dns, const OrderTiming& timing) {
    // Lives outside obtain_inner so that its entries survive an exception thrown there.
    std::vector<DnsChallenge> cleanup;
    auto clean = [&] {
        for (const auto& c : cleanup) {
            // Caught per record, so one failure does not keep the others from being cleared. Since
            // clean also runs while another error is being handled, an exception leaving it would
            // hide that error.
            try {
                provider.clear_txt_record(c.txt_record, c.txt_value);
            } catch (const std::exception& e) {
                logging::warn(
                    kLogTarget, "Failed to clean up ACME challenge DNS record",
                    {{"domain", c.domain}, {"record", c.txt_record}, {"error", e.what()}});
            }
        }
    };
    try {
        auto result = obtain_inner(client, provider, csr_der, domains, allowlist, replaces, dns,
                                   timing, cleanup);
        // Runs after the download, so a record that cannot be cleared costs a warning, not the
        // certificate.
        clean();
        return result;
    } catch (...) {
        clean();
        throw;
    }
}

}  // namespace acme
