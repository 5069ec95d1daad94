#pragma once
// Typed ids. An id enters as text (a NATS subject, a path parameter, a
// request body) and is parsed there, once, into the type its kind names;
// the layers below take the type, so a malformed id never gets past the
// edge and nothing below checks it again.
#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/encoding.hpp"
#include "core/error.hpp"

namespace core {

template <class Tag>
class Id {
  public:
    // The id in the hyphenated, braced, plain or "urn:uuid:" form; none for
    // anything else, with the parser's reason in `why` when given.
    static std::optional<Id> parse(std::string_view text, std::string* why = nullptr) {
        auto canonical = parse_uuid_any(text, why);
        if (!canonical) return std::nullopt;
        return Id(std::move(*canonical));
    }

    // The refusal of a malformed id, the same at every edge: a bad request
    // whose message is "invalid {kind} id (not a uuid): {text}" (or the
    // kind's own head) over the parser's reason.
    static Error refusal(std::string_view text, std::string reason) {
        std::string head;
        if constexpr (requires { Tag::refusal_head; })
            head = Tag::refusal_head;
        else
            head = "invalid " + std::string(Tag::kind) + " id (not a uuid): ";
        return bad_request(std::move(reason)).with_context(head + std::string(text));
    }

    // The id, or the refusal thrown.
    static Id parse_or_throw(std::string_view text) {
        std::string why;
        auto id = parse(text, &why);
        if (!id) throw refusal(text, std::move(why));
        return std::move(*id);
    }

    // An id the database gave back from a uuid column: already canonical.
    static Id stored(std::string text) { return Id(std::move(text)); }

    // Lower-case, hyphenated, 36 characters.
    const std::string& str() const noexcept { return text_; }
    operator const std::string&() const noexcept { return text_; }

    friend bool operator==(const Id&, const Id&) = default;
    friend auto operator<=>(const Id&, const Id&) = default;
    friend bool operator==(const Id& a, std::string_view b) { return a.text_ == b; }

  private:
    explicit Id(std::string canonical) : text_(std::move(canonical)) {}
    std::string text_;
};

// Written as its text wherever a JSON library looks for a to_json.
template <class Json, class Tag>
void to_json(Json& j, const Id<Tag>& id) {
    j = id.str();
}

struct AgentIdTag {
    static constexpr std::string_view kind = "agent";
};
struct CommandIdTag {
    static constexpr std::string_view kind = "command";
};
struct RenewalIdTag {
    static constexpr std::string_view kind = "renewal";
};
struct CertificateIdTag {
    static constexpr std::string_view kind = "certificate";
};

// The profile stores have always said "invalid renewal profile id: ".
struct ProfileIdTag {
    static constexpr std::string_view kind = "renewal profile";
    static constexpr std::string_view refusal_head = "invalid renewal profile id: ";
};

using AgentId = Id<AgentIdTag>;
using CommandId = Id<CommandIdTag>;
using RenewalId = Id<RenewalIdTag>;
using CertificateId = Id<CertificateIdTag>;
using ProfileId = Id<ProfileIdTag>;

}  // namespace core

template <class Tag>
struct std::hash<core::Id<Tag>> {
    std::size_t operator()(const core::Id<Tag>& id) const noexcept {
        return std::hash<std::string>{}(id.str());
    }
};
