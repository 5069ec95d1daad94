#pragma once
// The caller of one HTTP request.
//
// Only human users can hold capabilities; agents (Vesko client certificates)
// and anonymous callers never do. The source a caller came from (direct
// certificate, forwarded certificate, session cookie) is not kept: it only
// matters for log events.
#include <optional>
#include <string>
#include <variant>

namespace auth {

struct UserCaller {
    std::string user_id;
    std::string username;
    std::string role;
};

struct AgentCaller {
    std::string agent_id;
    std::string cert_cn;
    std::string cert_serial;  // upper-case hex as BN_bn2hex writes it; empty when unreadable
};

struct AnonymousCaller {};

enum class Capability;

struct AuthContext {
    std::variant<UserCaller, AgentCaller, AnonymousCaller> caller = AnonymousCaller{};

    static AuthContext user(std::string user_id, std::string username, std::string role) {
        return AuthContext{UserCaller{std::move(user_id), std::move(username), std::move(role)}};
    }
    static AuthContext agent(std::string agent_id, std::string cert_cn, std::string cert_serial) {
        return AuthContext{
            AgentCaller{std::move(agent_id), std::move(cert_cn), std::move(cert_serial)}};
    }
    static AuthContext anonymous() { return AuthContext{}; }

    const UserCaller* as_user() const { return std::get_if<UserCaller>(&caller); }
    const AgentCaller* as_agent() const { return std::get_if<AgentCaller>(&caller); }
    bool is_anonymous() const { return std::holds_alternative<AnonymousCaller>(caller); }

    // "user:<username>", "agent:<cn>", or none for an anonymous caller.
    std::optional<std::string> actor() const;
    bool has_capability(Capability capability) const;
};

}  // namespace auth
