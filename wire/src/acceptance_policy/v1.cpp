/*
 * Turns an envelope into JSON by two separate paths: compact text written directly from the
 * struct, and nlohmann trees built member by member. The text path runs through tables that pair
 * each member name with a function writing its value; one table serves both the declared and the
 * name order, and the public functions differ mainly in the flags they pass. A Writer appends to
 * the caller's string and remembers whether some text was invalid UTF-8. A new or renamed member
 * has to change in the table, its sorted indices and the tree builder alike, or text and tree stop
 * agreeing.
 */
#include "acceptance_policy/v1.hpp"

#include <charconv>
#include <span>

#include "common/write.hpp"

namespace wire::acceptance_policy::v1 {
namespace {

// The three texts of an envelope are written straight from the struct: a
// fleet's envelope holds thousands of policies, and a document tree of it
// costs far more than the text. They match the trees below byte for byte.
struct Writer {
    std::string& out;
    // Goes from true to false and never back, so it speaks for everything this Writer wrote.
    bool utf8 = true;

    void text(std::string_view s) {
        if (!json::write_text(out, s)) utf8 = false;
    }
    void number(std::uint64_t v) {
        // A 64-bit number has at most 20 digits, so to_chars cannot run out of room. It adds no
        // terminator; the end pointer sets the length.
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
    }
    // Member names are plain ASCII: they need no escaping.
    void name(std::string_view n) {
        out += '"';
        out += n;
        out += "\":";
    }
    void texts(const std::vector<std::string>& v) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            text(v[i]);
        }
        out += ']';
    }
};

// An object's members, each with the writer of its value, in declared
// order; `sorted` lists them by name (all ASCII, so byte order is UTF-16
// order) for the canonical form.
template <class T, std::size_t N>
struct Members {
    struct Member {
        std::string_view name;
        void (*value)(Writer&, const T&);
    };
    Member members[N];
    // Indices into `members`, each exactly once; a wrong one would repeat one name and drop
    // another.
    int sorted[N];

    void write(Writer& w, const T& v, bool by_name) const {
        w.out += '{';
        for (std::size_t i = 0; i < N; ++i) {
            const auto& m = members[by_name ? sorted[i] : i];
            if (i) w.out += ',';
            w.name(m.name);
            m.value(w, v);
        }
        w.out += '}';
    }
};

// A policy with the version to write for it.
struct PolicyText {
    const ResourcePolicy& p;
    // Kept apart from the policy so that a caller can put in another version without copying the
    // policy.
    std::uint64_t version;
};

// The index list at the end yields accept_matchers (4), clock_skew_allowance_seconds (6),
// engine_policy_version (3), policy_version (2), resource_id (0), resource_spiffe_uri (1),
// revocation_check (5). Inserting a member in the middle shifts the indices after it.
constexpr Members<PolicyText, 7> kPolicy{
    {{"resource_id", [](Writer& w, const PolicyText& t) { w.text(t.p.resource_id); }},
     {"resource_spiffe_uri",
      [](Writer& w, const PolicyText& t) { w.text(t.p.resource_spiffe_uri); }},
     {"policy_version", [](Writer& w, const PolicyText& t) { w.number(t.version); }},
     {"engine_policy_version",
      [](Writer& w, const PolicyText& t) { w.text(t.p.engine_policy_version); }},
     {"accept_matchers", [](Writer& w, const PolicyText& t) { w.texts(t.p.accept_matchers); }},
     {"revocation_check",
      [](Writer& w, const PolicyText& t) { w.text(to_string(t.p.revocation_check)); }},
     {"clock_skew_allowance_seconds",
      [](Writer& w, const PolicyText& t) { w.number(t.p.clock_skew_allowance_seconds); }}},
    {4, 6, 3, 2, 0, 1, 5}};

// An envelope, in declared or name order, with or without its signature value.
struct EnvelopeText {
    const Envelope& e;
    bool by_name;
    bool with_signature_value;
    // When `replaced`: these policies, with these versions, in place of
    // the envelope's own.
    bool replaced = false;
    std::span<const ResourcePolicy> policies = {};
    // Read at each policy's index without a check, so it must be at least as long as `policies`.
    std::span<const std::uint64_t> versions = {};
};

constexpr Members<EnvelopeText, 3> kSignature{
    {{"alg", [](Writer& w, const EnvelopeText& t) { w.text(t.e.signature.alg); }},
     {"kid", [](Writer& w, const EnvelopeText& t) { w.text(t.e.signature.kid); }},
     {"value",
      [](Writer& w, const EnvelopeText& t) {
          // The signed form keeps the member with an empty text, so whoever verifies it has to
          // blank the value, not remove it.
          w.text(t.with_signature_value ? std::string_view(t.e.signature.value) : "");
      }}},
    {0, 1, 2}};

constexpr Members<EnvelopeText, 7> kEnvelope{
    {{"envelope_version", [](Writer& w, const EnvelopeText& t) { w.text(t.e.envelope_version); }},
     {"trust_domain", [](Writer& w, const EnvelopeText& t) { w.text(t.e.trust_domain); }},
     {"fleet_scope", [](Writer& w, const EnvelopeText& t) { w.text(t.e.fleet_scope); }},
     {"version", [](Writer& w, const EnvelopeText& t) { w.number(t.e.version); }},
     {"generated_at",
      [](Writer& w, const EnvelopeText& t) { w.text(format_rfc3339(t.e.generated_at)); }},
     {"policies",
      [](Writer& w, const EnvelopeText& t) {
          w.out += '[';
          const auto policies = t.replaced ? t.policies : std::span(t.e.policies);
          for (std::size_t i = 0; i < policies.size(); ++i) {
              if (i) w.out += ',';
              const auto& p = policies[i];
              kPolicy.write(w, {p, t.replaced ? t.versions[i] : p.policy_version}, t.by_name);
          }
          w.out += ']';
      }},
     {"signature", [](Writer& w, const EnvelopeText& t) { kSignature.write(w, t, t.by_name); }}},
    {0, 2, 4, 5, 6, 1, 3}};

// A policy's text is about 300 bytes: reserve once for the whole document.
std::size_t size_hint(std::span<const ResourcePolicy> policies) {
    // Only an estimate: escaping can exceed it, and the string then grows. A policy with a 36-byte
    // id, a 60-byte URI and two 50-byte matchers counts 160 + 36 + 60 + 2 * 53 = 362; the 3 stands
    // for two quotes and a comma.
    std::size_t n = 256;
    for (const auto& p : policies) {
        n += 160 + p.resource_id.size() + p.resource_spiffe_uri.size();
        for (const auto& m : p.accept_matchers) n += m.size() + 3;
    }
    return n;
}

void write_envelope(Writer& w, const EnvelopeText& t) {
    // Adds to the present size, as `out` may already hold text.
    w.out.reserve(w.out.size() + size_hint(t.replaced ? t.policies : std::span(t.e.policies)));
    kEnvelope.write(w, t, t.by_name);
}

// J decides the member order: ordered_json keeps the order of these assignments, json sorts by
// name.
template <class J>
J policy_json(const ResourcePolicy& p) {
    J o = J::object();
    o["resource_id"] = p.resource_id;
    o["resource_spiffe_uri"] = p.resource_spiffe_uri;
    o["policy_version"] = p.policy_version;
    o["engine_policy_version"] = p.engine_policy_version;
    o["accept_matchers"] = detail::text_list<J>(p.accept_matchers);
    o["revocation_check"] = to_string(p.revocation_check);
    o["clock_skew_allowance_seconds"] = p.clock_skew_allowance_seconds;
    return o;
}

template <class J>
J envelope_json(const Envelope& e) {
    J o = J::object();
    o["envelope_version"] = e.envelope_version;
    o["trust_domain"] = e.trust_domain;
    o["fleet_scope"] = e.fleet_scope;
    o["version"] = e.version;
    o["generated_at"] = format_rfc3339(e.generated_at);
    J policies = J::array();
    for (const auto& p : e.policies) policies.push_back(policy_json<J>(p));
    o["policies"] = std::move(policies);
    J sig = J::object();
    sig["alg"] = e.signature.alg;
    sig["kid"] = e.signature.kid;
    sig["value"] = e.signature.value;
    o["signature"] = std::move(sig);
    return o;
}

}  // namespace

// A value outside the enumerators falls out of the switch and reads "required".
const char* to_string(RevocationCheck c) {
    switch (c) {
        case RevocationCheck::required:
            return "required";
        case RevocationCheck::none:
            return "none";
        case RevocationCheck::soft_fail:
            return "soft-fail";
    }
    return "required";
}

nlohmann::ordered_json to_ordered_json(const Envelope& e) {
    return envelope_json<nlohmann::ordered_json>(e);
}

void write_into(std::string& out, const Envelope& e) {
    Writer w{out};
    write_envelope(w, {e, false, true});
}

// The flags ask for declared order, the signature value kept and the policies replaced. The
// frame's own policies are not read.
void write_into(std::string& out, const Envelope& frame, std::span<const ResourcePolicy> policies,
                std::span<const std::uint64_t> versions) {
    Writer w{out};
    write_envelope(w, {frame, false, true, true, policies, versions});
}

std::string write(const Envelope& e) {
    std::string out;
    write_into(out, e);
    return out;
}

std::string write_sorted(const Envelope& e, bool* utf8) {
    std::string out;
    Writer w{out};
    write_envelope(w, {e, true, true});
    if (utf8) *utf8 = w.utf8;
    return out;
}

nlohmann::json to_json(const Envelope& e) {
    return envelope_json<nlohmann::json>(e);
}

// The Writer is new for each call, so the result speaks for this policy alone, not for what `out`
// held before. No comma is added; the caller puts in the separators.
bool write_signed_policy(std::string& out, const ResourcePolicy& p, std::uint64_t policy_version) {
    Writer w{out};
    kPolicy.write(w, {p, policy_version}, true);
    return w.utf8;
}

std::string signing_input(const Envelope& e) {
    std::string out;
    Writer w{out};
    write_envelope(w, {e, true, false});
    return out;
}

}  // namespace wire::acceptance_policy::v1
