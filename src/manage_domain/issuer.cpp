/*
 * Reduces stored issuer texts to a display label and a kind. issuer_brand drives the rest: it
 * splits the distinguished name with parse_dn, gets comparable names from common_name_of, then
 * tries its rules from most to least specific and returns at the first hit. Organisation text is
 * judged before the common name, and both share the brand table. The order of the rules is part of
 * the result, because one issuer can satisfy several of them.
 */
#include "manage_domain/issuer.hpp"

#include <array>
#include <cstdint>

#include "core/text.hpp"

namespace manage_domain::issuer {

namespace {

using api::ui::dto::IssuerKind;

constexpr std::string_view kLetsEncrypt = "Let's Encrypt";
constexpr std::string_view kLetsEncryptStaging = "Let's Encrypt (staging)";

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// Expects `u` already upper-cased, and the whole remainder after the prefix must parse as a number
// in the inclusive range: with "R", 10 and 14, "R11" passes and "R15" does not.
bool numbered(std::string_view u, std::string_view prefix, std::uint32_t lo, std::uint32_t hi) {
    if (!u.starts_with(prefix)) return false;
    const auto n = core::parse_u32(u.substr(prefix.size()));
    return n && *n >= lo && *n <= hi;
}

// Let's Encrypt's roots and intermediates, known by their common names only.
bool lets_encrypt_name(std::string_view u) {
    constexpr std::array<std::string_view, 6> kNames = {"ISRG ROOT X1", "ISRG ROOT X2", "ROOT YE",
                                                        "ROOT YR",      "R3",           "E1"};
    for (auto name : kNames)
        if (u == name) return true;
    return numbered(u, "R", 10, 14) || numbered(u, "E", 5, 9) || numbered(u, "YE", 1, 9) ||
           numbered(u, "YR", 1, 9);
}

}  // namespace

DnParts parse_dn(std::string_view text) {
    DnParts out;
    // Handles one finished component: parts without "=" and blank values are dropped, so an empty
    // CN leaves room for a later one that has a value.
    auto take = [&out](std::string_view part) {
        const auto eq = part.find('=');
        if (eq == std::string_view::npos) return;
        const auto key = core::ascii_upper(core::trim_view(part.substr(0, eq)));
        auto value = core::trim(part.substr(eq + 1));
        if (value.empty()) return;
        if (key == "CN" && !out.cn) out.cn = std::move(value);
        if (key == "O" && !out.o) out.o = std::move(value);
    };
    std::string part;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            // The escaped character joins the part without being tested as a separator, so
            // "CN=a\,b, O=X" gives CN "a,b" and O "X". A lone backslash at the end is dropped.
            if (++i < text.size()) part += text[i];
        } else if (c == ',') {
            take(part);
            part.clear();
        } else {
            part += c;
        }
    }
    // The last component has no comma after it, so it is taken here.
    take(part);
    return out;
}

std::optional<std::string> common_name_of(std::string_view text) {
    const auto trimmed = core::trim_view(text);
    if (trimmed.empty()) return std::nullopt;
    // A text with "=" but no usable CN falls through and is returned whole.
    if (contains(trimmed, "=")) {
        if (auto cn = parse_dn(trimmed).cn) return cn;
    }
    return std::string(trimmed);
}

std::optional<std::string_view> brand_from_words(std::string_view words) {
    struct Brand {
        // Unused slots are empty views. The lookup must skip them, as an empty needle is found in
        // any text and would make the first brand match everything.
        std::array<std::string_view, 4> needles;
        std::string_view brand;
    };
    static constexpr std::array<Brand, 9> kBrands = {{
        {{"zerossl"}, "ZeroSSL"},
        {{"digicert", "thawte", "geotrust", "rapidssl"}, "DigiCert"},
        {{"google trust services"}, "Google Trust Services"},
        {{"globalsign"}, "GlobalSign"},
        {{"sectigo", "comodo"}, "Sectigo"},
        {{"amazon"}, "Amazon"},
        {{"buypass"}, "Buypass"},
        {{"ssl.com", "ssl corp"}, "SSL.com"},
        {{"actalis"}, "Actalis"},
    }};
    // Table order decides, not position in the text: words naming both "amazon" and "globalsign"
    // give GlobalSign. The returned view points at a literal, so it stays valid after the call.
    for (const auto& b : kBrands)
        for (auto needle : b.needles)
            if (!needle.empty() && contains(words, needle)) return b.brand;
    return std::nullopt;
}

std::pair<std::string, IssuerKind> issuer_brand(const std::optional<std::string>& issuer_dn,
                                                std::string_view issuer, std::string_view subject) {
    const auto dn_text = issuer_dn ? core::trim(*issuer_dn) : std::string();
    std::optional<DnParts> dn;
    if (!dn_text.empty()) dn = parse_dn(dn_text);
    const auto dn_cn = dn && dn->cn ? *dn->cn : std::string();
    // The issuer field takes precedence; the CN from the distinguished name fills in only when
    // that field is blank.
    const auto issuer_name = common_name_of(issuer).value_or(dn_cn);
    const auto subject_name = common_name_of(subject).value_or("");

    // The emptiness checks matter: without them, a record lacking both issuer and subject names
    // would compare equal and read as self-signed.
    if ((!dn_cn.empty() && core::ascii_iequals(dn_cn, subject_name)) ||
        (!issuer_name.empty() && core::ascii_iequals(issuer_name, subject_name)))
        return {"Self-signed", IssuerKind::self_signed};

    // Has to come before the organisation rules, which label whatever they see as a public CA.
    if (contains(core::to_lower(issuer), "korvane") ||
        (dn && contains(core::to_lower(dn_text), "korvane")))
        return {"Korvane internal CA", IssuerKind::internal_ca};

    if (dn && dn->o) {
        const auto w = core::ascii_lower(*dn->o);
        // Staging is tested before the production names, since an organisation such as "(STAGING)
        // Let's Encrypt" contains both.
        if (contains(w, "(staging)"))
            return {std::string(kLetsEncryptStaging), IssuerKind::public_ca};
        if (contains(w, "let's encrypt") || contains(w, "lets encrypt") ||
            contains(w, "internet security research group"))
            return {std::string(kLetsEncrypt), IssuerKind::public_ca};
        if (auto brand = brand_from_words(w)) return {std::string(*brand), IssuerKind::public_ca};
        // An organisation outside the table is shown in its stored spelling.
        return {*dn->o, IssuerKind::public_ca};
    }

    // Reached only without an organisation, so the common name is all there is to judge by.
    const auto c = core::trim(issuer_name);
    if (c.empty()) return {"Unknown issuer", IssuerKind::unknown};
    const auto lower = core::ascii_lower(c);
    if (contains(lower, "(staging)"))
        return {std::string(kLetsEncryptStaging), IssuerKind::public_ca};
    const auto u = core::ascii_upper(c);
    if (lets_encrypt_name(u)) return {std::string(kLetsEncrypt), IssuerKind::public_ca};
    if (u.starts_with("GTS ROOT R") || u.starts_with("GTS CA"))
        return {"Google Trust Services", IssuerKind::public_ca};
    if (auto brand = brand_from_words(lower)) return {std::string(*brand), IssuerKind::public_ca};
    return {"Unknown issuer", IssuerKind::unknown};
}

}  // namespace manage_domain::issuer
