#pragma once
// Errors with a chain of context texts.
//
// what() prints the outermost context first, each followed by ": " and its
// cause, the way logs and answers show a failure. Callers that must tell
// failures apart look at kind() and state(), never at the message text.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace core {

enum class ErrorKind {
    internal,      // unexpected: logged, answered 500
    bad_request,   // the caller's input is wrong (400)
    unauthorized,  // no valid credentials (401)
    forbidden,     // credentials lack the right (403)
    not_found,     // 404
    conflict,      // state forbids it now (409)
    too_large,     // 413
    rate_limited,  // 429
    unavailable,   // a dependency is down (503)
};

class Error : public std::exception {
  public:
    explicit Error(std::string message, ErrorKind kind = ErrorKind::internal);
    Error(ErrorKind kind, std::string message) : Error(std::move(message), kind) {}

    // A copy with `context` as the new outermost link.
    [[nodiscard]] Error with_context(std::string context) const&;
    [[nodiscard]] Error with_context(std::string context) &&;

    const char* what() const noexcept override { return full_.c_str(); }
    ErrorKind kind() const noexcept { return kind_; }
    // The innermost text, without any context.
    const std::string& root() const noexcept { return chain_.back(); }
    // Outermost first; the last entry is the root cause.
    const std::vector<std::string>& chain() const noexcept { return chain_; }

    // Machine-readable refusal code (such as "renewal_active"), when there is one.
    const std::optional<std::string>& state() const noexcept { return state_; }
    bool refused() const noexcept { return refused_; }
    Error& with_state(std::string state, bool refused = true);

  private:
    void rebuild();
    std::vector<std::string> chain_;
    std::string full_;
    ErrorKind kind_;
    std::optional<std::string> state_;
    bool refused_ = false;
};

// What an operator sees of any failure: an Error's outermost message, else
// what().
inline std::string outermost_message(const std::exception& e) {
    if (const auto* err = dynamic_cast<const Error*>(&e)) return err->chain().front();
    return e.what();
}

// Wraps any exception escaping `fn` in an Error carrying `context`.
// An Error keeps its kind and state; other exceptions become internal errors
// whose root is their what().
template <class F>
decltype(auto) with_context(std::string_view context, F&& fn) {
    try {
        return std::forward<F>(fn)();
    } catch (const Error& e) {
        throw e.with_context(std::string(context));
    } catch (const std::exception& e) {
        throw Error(e.what()).with_context(std::string(context));
    }
}

// Convenience constructors for the typed failures.
inline Error not_found(std::string m) {
    return Error(ErrorKind::not_found, std::move(m));
}
inline Error conflict(std::string m) {
    return Error(ErrorKind::conflict, std::move(m));
}
inline Error bad_request(std::string m) {
    return Error(ErrorKind::bad_request, std::move(m));
}

}  // namespace core
