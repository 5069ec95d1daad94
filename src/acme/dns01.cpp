/*
 * Turns authorizations into TXT challenges, polls DNS until their values are visible, and checks
 * CAA records against an issuer. wait_for_dns_txt drives the polling: for each challenge it
 * observes the zone's name servers and judges the answers, or asks the host's resolver when no
 * servers were found. Across these checks an empty DnsTxtCheck optional means the record is good,
 * and a filled one says what is wrong. The CAA check is independent of this and climbs from the
 * name towards the top-level label until it meets CAA records. Nothing is kept between calls.
 */
#include "acme/dns01.hpp"

#include <thread>

#include "acme/log.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"

namespace acme {

namespace {

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
}

// Every label, empty ones kept.
std::vector<std::string> split_labels(const std::string& name) {
    // The result has at least one label, even for an empty name, and "a..b" gives "a", "" and "b".
    std::vector<std::string> labels;
    std::size_t start = 0;
    for (;;) {
        const auto dot = name.find('.', start);
        labels.push_back(name.substr(start, dot == std::string::npos ? dot : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return labels;
}

// Both sides of the CAA issuer comparison pass through here, so " LetsEncrypt.org. " and
// "letsencrypt.org" count as equal.
std::string normalise_issuer(const std::string& text) {
    return core::ascii_lower(dns::without_trailing_dots(core::trim(text)));
}

}  // namespace

nlohmann::ordered_json DnsChallenge::to_json() const {
    // The ordered type keeps the members in the order they are set here.
    nlohmann::ordered_json j;
    j["domain"] = domain;
    j["txt_record"] = txt_record;
    j["txt_value"] = txt_value;
    return j;
}

// Input that is not an object, an absent member and a non-string member all give the same "missing
// field" error; extra members are ignored.
DnsChallenge DnsChallenge::from_json(const nlohmann::json& j) {
    auto member = [&](const char* name) {
        // The contains test has to come before the indexing: on a const json, operator[] with an
        // absent key is undefined behaviour.
        if (!j.is_object() || !j.contains(name) || !j[name].is_string())
            throw core::Error(std::string("missing field `") + name + "`");
        return j[name].get<std::string>();
    };
    return {member("domain"), member("txt_record"), member("txt_value")};
}

namespace authz_plan {

// "*.example.com" and "example.com" both give "_acme-challenge.example.com". An order for both
// therefore needs two values at one name, which is why group_challenges_by_record collects a list
// per record.
std::string dns01_txt_record_name(const std::string& domain) {
    if (domain.size() >= 2 && domain.compare(0, 2, "*.") == 0)
        return "_acme-challenge." + domain.substr(2);
    return "_acme-challenge." + domain;
}

std::optional<DnsChallenge> plan_dns01_authorization(const std::string& identifier,
                                                     const std::string& status,
                                                     const std::optional<std::string>& dns_value) {
    // Tested before dns_value, so an authorization that is already valid needs no digest. The
    // status texts are compared exactly, capitals included.
    if (status == "Valid") return std::nullopt;
    if (status != "Pending")
        throw AuthorizationEndedError("authorization for " + identifier + " is " + status +
                                      " and cannot proceed - the order must be re-created");
    if (!dns_value) throw core::Error("no DNS-01 challenge for " + identifier);
    return DnsChallenge{identifier, dns01_txt_record_name(identifier), *dns_value};
}

}  // namespace authz_plan

std::map<std::string, std::vector<std::string>> group_challenges_by_record(
    const std::vector<DnsChallenge>& challenges) {
    std::map<std::string, std::vector<std::string>> out;
    // Equal values are not merged: two identical challenges give the value twice.
    for (const auto& c : challenges) out[c.txt_record].push_back(c.txt_value);
    return out;
}

dns::Resolver dns_resolver(const DnsContext& context) {
    return context.system_resolver();
}

// The wording follows the three states of found: absent means nothing could be learned, an empty
// list means the name has no value, and a filled list shows what was seen. Its entries are
// per-server lines after judge_txt_consistency and raw TXT values after the recursive fallback.
std::string DnsTxtCheck::display() const {
    std::string out = "DNS TXT record `" + record + "`";
    if (!found) return out + " not found.\nExpected value: " + expected;
    if (found->empty())
        return out +
               " holds no value yet - nothing is published at this name.\nExpected: " + expected;
    return out + " has the wrong value.\nExpected: " + expected + "\nFound: " + join(*found, ", ");
}

nlohmann::json DnsTxtCheck::to_json() const {
    nlohmann::json j;
    j["record"] = record;
    j["expected"] = expected;
    // Absent becomes null and an empty list becomes [], so a reader of the JSON can still tell the
    // two states apart.
    j["found"] = found ? nlohmann::json(*found) : nlohmann::json(nullptr);
    return j;
}

// Each observed server has to hold the value, since a CA may ask a different one than we did.
// Other values beside it do no harm, as a wildcard and its base name share one record.
std::optional<DnsTxtCheck> judge_txt_consistency(
    const DnsChallenge& challenge, const std::vector<NsTxtObservation>& observations) {
    DnsTxtCheck check{challenge.txt_record, challenge.txt_value, std::nullopt};
    // Needed because all_of is true for an empty range, which would otherwise pass as a visible
    // record.
    if (observations.empty()) return check;
    auto holds = [&](const NsTxtObservation& o) {
        return o.values && std::find(o.values->begin(), o.values->end(), challenge.txt_value) !=
                               o.values->end();
    };
    if (std::all_of(observations.begin(), observations.end(), holds)) return std::nullopt;
    const bool none_present = std::none_of(observations.begin(), observations.end(),
                                           [](const auto& o) { return o.values.has_value(); });
    // No server could be queried, so found stays absent and the text reads "not found".
    if (none_present) return check;
    // True when every server answered and none has a value; found then becomes an empty list. A
    // mix of empty and unreachable servers does not count and is listed server by server.
    const bool all_empty = std::all_of(observations.begin(), observations.end(),
                                       [](const auto& o) { return o.values && o.values->empty(); });
    std::vector<std::string> lines;
    if (!all_empty)
        for (const auto& o : observations) {
            // Servers that already hold the value are left out. If ns1 has it and ns2 is empty,
            // found is just "ns2: no value yet".
            if (holds(o)) continue;
            if (!o.values)
                lines.push_back(o.nameserver + ": could not be queried");
            else if (o.values->empty())
                lines.push_back(o.nameserver + ": no value yet");
            else
                lines.push_back(o.nameserver + ": " + join(*o.values, " "));
        }
    check.found = std::move(lines);
    return check;
}

// Finds the zone by dropping labels from the left until a name has NS records, then asks each of
// those servers directly. No result means that no servers were found, which is different from
// observations without values.
std::optional<std::vector<NsTxtObservation>> observe_txt_at_each_authoritative_ns(
    const std::string& record_name, const DnsContext& context) {
    const auto resolver = dns_resolver(context);
    const auto labels = split_labels(dns::without_trailing_dots(record_name));
    std::string zone;
    std::vector<std::string> servers;
    for (std::size_t first = 0; labels.size() - first > 1; ++first) {
        std::vector<std::string> rest(labels.begin() + static_cast<std::ptrdiff_t>(first),
                                      labels.end());
        const std::string candidate = join(rest, ".");
        auto answer = resolver.ns(candidate);
        // A failed NS lookup is treated like an empty one, and the walk goes on to the parent.
        if (answer.ok() && !answer.records.empty()) {
            zone = candidate;
            servers = std::move(answer.records);
            break;
        }
    }
    if (servers.empty()) return std::nullopt;
    logging::debug(kLogTarget, "querying each authoritative nameserver for DNS-01 pre-check",
                   {{"zone", zone}, {"nameservers", static_cast<std::int64_t>(servers.size())}});
    std::vector<NsTxtObservation> out;
    for (const auto& ns : servers) {
        NsTxtObservation o{ns, std::nullopt};
        auto addrs = resolver.addresses(ns);
        if (addrs.ok() && !addrs.records.empty()) {
            // Asking at the server's own addresses avoids the host resolver's cache, which could
            // still hold an older answer. All addresses of one server go into one resolver, so
            // each server name yields one observation.
            auto direct = dns::Resolver::at(addrs.records, context.nameserver_port);
            auto txt = direct.txt(record_name);
            if (txt.outcome == dns::Outcome::answered)
                o.values = std::move(txt.records);
            else if (txt.outcome == dns::Outcome::no_record)
                o.values = std::vector<std::string>{};
        }
        out.push_back(std::move(o));
    }
    return out;
}

std::optional<DnsTxtCheck> fallback_recursive_txt_check(const DnsChallenge& challenge,
                                                        const DnsContext& context) {
    logging::warn(kLogTarget,
                  "could not enumerate authoritative nameservers - falling back to the system "
                  "resolver, whose cache may hide a record that is already published",
                  {{"record", challenge.txt_record}});
    // This is a single view of the record, so one answer that contains the value is enough. A
    // failed lookup leaves found absent, while no_record gives an empty list.
    auto txt = dns_resolver(context).txt(challenge.txt_record);
    DnsTxtCheck check{challenge.txt_record, challenge.txt_value, std::nullopt};
    if (txt.outcome == dns::Outcome::answered) {
        if (std::find(txt.records.begin(), txt.records.end(), challenge.txt_value) !=
            txt.records.end())
            return std::nullopt;
        check.found = std::move(txt.records);
    } else if (txt.outcome == dns::Outcome::no_record) {
        check.found = std::vector<std::string>{};
    }
    return check;
}

// Runs at least one full check for a non-empty list, even with a zero timeout, which then means
// check once without sleeping. The deadline is looked at between rounds and does not cut short a
// lookup in progress.
void wait_for_dns_txt(const std::vector<DnsChallenge>& challenges,
                      std::chrono::milliseconds timeout, const DnsContext& context) {
    if (challenges.empty()) return;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    constexpr auto kPause = std::chrono::seconds(2);
    for (;;) {
        std::optional<DnsTxtCheck> verdict;
        for (const auto& challenge : challenges) {
            auto observations = observe_txt_at_each_authoritative_ns(challenge.txt_record, context);
            verdict = observations ? judge_txt_consistency(challenge, *observations)
                                   : fallback_recursive_txt_check(challenge, context);
            // The first challenge that fails ends the round, and the next round starts again from
            // the first one. Success therefore needs all challenges to pass within the same round.
            if (verdict) break;
            logging::info(kLogTarget, "DNS TXT verified at every authoritative nameserver",
                          {{"record", challenge.txt_record}});
        }
        if (!verdict) return;
        // Gives up when the pause would reach the deadline, so no sleep is spent without a check
        // after it. With a 5 s timeout and instant lookups, checks run at 0, 2 and 4 s; at 4 s, 4
        // + 2 >= 5 holds and the error is thrown.
        if (std::chrono::steady_clock::now() + kPause >= deadline) {
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
            const std::string hint =
                timeout.count() > 0
                    ? "Still not there after " + std::to_string(secs) +
                          "s, asked the zone's own authoritative nameservers. The order was NOT "
                          "burned - nothing was submitted to the CA, so retrying the renewal is "
                          "safe once the record is visible."
                    : "Add or correct the record, wait for propagation, then try again.";
            throw DnsTxtError(verdict->display() + "\n" + hint, *verdict);
        }
        std::this_thread::sleep_for(kPause);
    }
}

// Lists the names to ask, most specific first: "*.a.example.com." gives "a.example.com",
// "example.com" and "com". Unlike the name server walk, this one includes the top-level label.
std::vector<std::string> caa_lookup_names(const std::string& domain) {
    std::string name = dns::without_trailing_dots(core::trim(domain));
    while (name.compare(0, 2, "*.") == 0) name.erase(0, 2);
    name = core::ascii_lower(name);
    const auto labels = split_labels(name);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < labels.size(); ++i)
        out.push_back(join(
            std::vector<std::string>(labels.begin() + static_cast<std::ptrdiff_t>(i), labels.end()),
            "."));
    return out;
}

CaaPolicyRecord caa_policy_record_from_dns(const dns::CaaRecord& record) {
    CaaPolicyRecord out;
    out.tag = core::ascii_lower(record.tag);
    // The top bit of the flags octet is the critical flag.
    out.critical = (record.flags & 0x80) != 0;
    if (out.tag == "issue" || out.tag == "issuewild") {
        // issuer-domain-name [";" parameters]
        const std::string domain = core::trim(record.value.substr(0, record.value.find(';')));
        const std::string issuer = normalise_issuer(domain);
        // Parameters after ";" are cut off, so "letsencrypt.org; validationmethods=dns-01" names
        // "letsencrypt.org". A value of just ";" leaves issuer unset; such a record still counts
        // in evaluate_caa_records and matches no issuer.
        if (!issuer.empty()) out.issuer = issuer;
    }
    return out;
}

void evaluate_caa_records(const std::string& domain, const std::string& found_at,
                          const std::vector<CaaPolicyRecord>& records,
                          const std::string& issuer_domain) {
    // Runs ahead of the issuer match, because the early return there would otherwise let a
    // matching issuer hide a critical tag that is not understood.
    for (const auto& r : records)
        if (r.critical && r.tag != "issue" && r.tag != "issuewild" && r.tag != "iodef")
            throw core::Error("CAA preflight rejected '" + domain + "': critical CAA tag '" +
                              r.tag + "' at '" + found_at + "' is not supported");
    const std::string wanted = normalise_issuer(issuer_domain);
    // Taken from the requested domain, since the looked-up name in found_at no longer carries
    // "*.".
    const bool wildcard = dns::without_trailing_dots(core::trim(domain)).compare(0, 2, "*.") == 0;
    const bool has_issuewild = std::any_of(records.begin(), records.end(),
                                           [](const auto& r) { return r.tag == "issuewild"; });
    // For a wildcard, issuewild records replace issue records entirely when there are some;
    // otherwise issue governs. If issue names A and issuewild names B, "*.example.com" is open to
    // B alone and "example.com" to A alone.
    const std::string governing = wildcard && has_issuewild ? "issuewild" : "issue";
    bool relevant = false;
    for (const auto& r : records) {
        if (r.tag != governing) continue;
        relevant = true;
        // One matching record is enough, whatever the others name.
        if (r.issuer && normalise_issuer(*r.issuer) == wanted) return;
    }
    // Records without the governing tag, such as a lone iodef, restrict nothing.
    if (!relevant) return;
    throw core::Error("CAA preflight rejected '" + domain + "': CAA records at '" + found_at +
                      "' do not authorize '" + wanted + "'");
}

void check_caa_preflight(const std::vector<std::string>& domains, const std::string& issuer_domain,
                         const DnsContext& context) {
    const auto resolver = dns_resolver(context);
    for (const auto& domain : domains) {
        for (const auto& name : caa_lookup_names(domain)) {
            auto answer = resolver.caa(name);
            // No CAA here, so the parent name is asked next. If no name up to the top has records,
            // the domain passes.
            if (answer.outcome == dns::Outcome::no_record) continue;
            // An unknown policy must not pass for an absent one, so a failed lookup ends the whole
            // pre-flight. The unavailable kind sets it apart from a refusal by policy.
            if (answer.outcome == dns::Outcome::failed)
                throw core::Error(core::ErrorKind::unavailable,
                                  "CAA preflight failed for '" + domain +
                                      "': DNS CAA lookup for '" + name +
                                      "' failed: " + answer.error);
            std::vector<CaaPolicyRecord> records;
            for (const auto& r : answer.records) records.push_back(caa_policy_record_from_dns(r));
            if (records.empty()) continue;
            evaluate_caa_records(domain, name, records, issuer_domain);
            // The closest name with CAA records decides alone; its parents are not consulted, even
            // when its records restrict nothing.
            break;
        }
    }
}

}  // namespace acme
