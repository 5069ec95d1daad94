#include "mcp/docs.hpp"

#include <array>

#include "core/json/quote.hpp"
#include "core/text.hpp"

namespace mcp::docs {
namespace embedded {
// Generated from src/mcp/docs/**.md at build time.
std::string_view source_of(std::string_view slug);
}  // namespace embedded

namespace {

struct Entry {
    std::string_view slug;
    std::string_view summary;
};

constexpr std::array<Entry, 13> kPages{{
    {"concepts/certificate-files",
     "READ FIRST before touching any certificate file or web-server config: the Vesko finds "
     "certificate files by CONTENT (never by name), and a renewal is published into the "
     "operator's own files shape-preserved - nothing is renamed, moved or rewritten in "
     "nginx/Apache config; a custom server needs only a reload hook."},
    {"concepts/endpoints-proof-management",
     "Proof (has the Ostrel seen it serve?) and management (has an operator adopted it?) are two "
     "independent facts; what Untracked, Unproven, Stale, Covered and Managed mean, and why "
     "Adopt/Delete are the only ways in and out."},
    {"concepts/renewal-lanes",
     "HTTP-01, automatic DNS-01 and manual DNS-01: which lane a certificate takes, how each one "
     "feels, and why post-install verification closes every lane."},
    {"concepts/key-reuse",
     "When a renewal must keep its private key (pins, DANE, external CSRs), and the one-time "
     "Adopt key step that brings a served key under management on the box."},
    {"concepts/replicated-certificates",
     "One certificate installed on more than one Vesko: owner vs replicas, what the Ostrel "
     "delivers and never delivers (keys), why replicated certificates are DNS-01-only, and the "
     "states a replica reports."},
    {"ostrel/manage-page",
     "The Manage page, row by row: what every state label means, the single action each state "
     "offers, certificate grouping (SAN / wildcard), and the drawer."},
    {"ostrel/renewal-profiles",
     "Renewal profiles: issuer, lane, key policy, deploy windows, hooks, the DNS provider for "
     "automatic DNS-01, and the domain allowlist."},
    {"ostrel/mcp",
     "This MCP server itself: enabling it in installation.toml, minting tokens, the read/act "
     "scopes, the mutations gate, and what each tool does."},
    {"vesko/install",
     "Installing a Vesko: the installer artifact, build.sh flags (--ostrel-nats must be "
     "reachable from the TARGET, --ca-fingerprint, --cert-dir, --target), the filesystem layout, "
     "targets.conf and cert-dirs.conf, and what a Vesko will refuse."},
    {"vesko/security",
     "The Vesko's security model: CA pinning, mTLS identity, operator-placed lifecycle hooks at "
     "<data-dir>/hooks/{pre,deploy,post} that the Ostrel can never supply, file permissions, and "
     "the scan_target authorization rule."},
    {"how-to/dns-01-route53",
     "Automatic DNS-01 with AWS Route 53, end to end: the IAM policy, the DNS provider row, the "
     "profile, and the pre-gate that waits for EVERY authoritative nameserver."},
    {"how-to/one-certificate-on-two-servers",
     "Putting one certificate on two boxes without hand-copying keys on every renewal: key "
     "reuse, priming the second Vesko, and what the Ostrel delivers afterwards."},
    {"how-to/recover-from-refusals",
     "Every refusal the Ostrel can answer with (pre-flight findings, 409 refused:true, "
     "held_by_vesko, not_offered) and the way out of each - a refusal is a decision, not a "
     "transient error, so retrying never helps."},
}};

const std::array<Doc, 13>& table() {
    static const std::array<Doc, 13> docs = [] {
        std::array<Doc, 13> d{};
        for (std::size_t i = 0; i < kPages.size(); ++i)
            d[i] = Doc{kPages[i].slug, kPages[i].summary, embedded::source_of(kPages[i].slug)};
        return d;
    }();
    return docs;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_start(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    return s;
}

}  // namespace

std::string page_url(std::string_view slug) {
    return std::string(kBaseUrl) + "/" + std::string(slug) + "/";
}

std::string Doc::title() const {
    std::string_view rest = source;
    for (;;) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() >= 2 && line.starts_with("# ")) return core::trim(line.substr(2));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return std::string(slug);
}

std::string Doc::markdown() const {
    std::string_view text = trim_start(source);
    while (text.starts_with("<!--")) {
        const auto close = text.find("-->", 4);
        if (close == std::string_view::npos) break;
        text = trim_start(text.substr(close + 3));
    }
    return std::string(text);
}

const Doc* begin() {
    return table().data();
}

const Doc* end() {
    return table().data() + table().size();
}

const Doc* find(std::string_view requested) {
    std::string s = core::trim(requested);
    while (s.ends_with(".md")) s.resize(s.size() - 3);
    std::string_view slug = s;
    while (slug.starts_with('/')) slug.remove_prefix(1);
    while (slug.ends_with('/')) slug.remove_suffix(1);
    for (const Doc* d = begin(); d != end(); ++d)
        if (d->slug == slug) return d;
    return nullptr;
}

nlohmann::json listing() {
    nlohmann::json docs = nlohmann::json::array();
    for (const Doc* d = begin(); d != end(); ++d)
        docs.push_back({{"slug", d->slug},
                        {"summary", d->summary},
                        {"title", d->title()},
                        {"url", page_url(d->slug)}});
    return {{"docs", std::move(docs)},
            {"note",
             "Read concepts/certificate-files before proposing ANY change to certificate files, "
             "paths, or web-server configuration; read vesko/install and vesko/security before "
             "installing a Vesko or writing a hook. read_doc {slug} returns the page's "
             "markdown."}};
}

nlohmann::json page(const Doc& doc) {
    return {{"format",
             "mkdocs Markdown: a line starting `!!! note|tip|warning|danger \"title\"` opens a "
             "callout whose body is the indented block below it."},
            {"markdown", doc.markdown()},
            {"slug", doc.slug},
            {"title", doc.title()},
            {"url", page_url(doc.slug)}};
}

std::string not_found(std::string_view requested) {
    return "no embedded doc has the slug " + json::debug_quoted(requested) +
           ". Call list_docs for the slugs this Ostrel carries (e.g. "
           "concepts/certificate-files); each entry also names its " +
           std::string(kSiteHost) + " URL.";
}

}  // namespace mcp::docs
