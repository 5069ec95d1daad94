#pragma once
// The issuer line of a known certificate as an operator reads it: the
// certificate authority's brand ("Let's Encrypt", "DigiCert", "Self-signed",
// the internal CA) and its kind, made from the stored issuer texts. Pure
// text work: it reads nothing and never fails.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dto/manage_view.hpp"

namespace manage_domain::issuer {

// The first CN and the first O of a distinguished name.
struct DnParts {
    std::optional<std::string> cn;
    std::optional<std::string> o;
};

// Splits at unescaped commas ("\" makes the next character literal), keeps
// the first non-empty CN and O; keys match regardless of ASCII case.
DnParts parse_dn(std::string_view text);

// The CN of a DN-shaped text, else the trimmed text itself; none when blank.
std::optional<std::string> common_name_of(std::string_view text);

// The brand whose name the lower-cased words mention first, if any.
std::optional<std::string_view> brand_from_words(std::string_view words);

// The label and kind of a certificate record's issuer, from its stored
// `issuer_dn`, `issuer` and `subject` fields.
std::pair<std::string, api::ui::dto::IssuerKind> issuer_brand(
    const std::optional<std::string>& issuer_dn, std::string_view issuer, std::string_view subject);

}  // namespace manage_domain::issuer
