/*
 * Builds an Error's context chain and its joined text. Whatever changes chain_ calls rebuild()
 * afterwards, so what() can return stored text.
 */
#include "core/error.hpp"

namespace core {

Error::Error(std::string message, ErrorKind kind) : kind_(kind) {
    chain_.push_back(std::move(message));
    rebuild();
}

Error Error::with_context(std::string context) const& {
    Error copy = *this;
    // Without std::move the named copy would select this same overload and recurse without end.
    return std::move(copy).with_context(std::move(context));
}

Error Error::with_context(std::string context) && {
    chain_.insert(chain_.begin(), std::move(context));
    rebuild();
    return std::move(*this);
}

Error& Error::with_state(std::string state, bool refused) {
    state_ = std::move(state);
    refused_ = refused;
    return *this;
}

void Error::rebuild() {
    full_.clear();
    for (std::size_t i = 0; i < chain_.size(); ++i) {
        if (i) full_ += ": ";
        full_ += chain_[i];
    }
}

}  // namespace core
