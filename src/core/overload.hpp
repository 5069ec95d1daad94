#pragma once
// One visitor made of several lambdas, for std::visit over a variant.

namespace core {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace core
