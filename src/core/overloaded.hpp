// Builds one visitor out of several lambdas, for std::visit over a variant.
#pragma once

namespace tavrin {

template <typename... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace tavrin
