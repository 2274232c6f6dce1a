#pragma once
// One visitor made of several lambdas, for std::visit over an error's variants:
//
//   std::visit(base::Overloaded{[](const A& a) { ... }, [](const B& b) { ... }}, kind);

namespace tovrel::base {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace tovrel::base
