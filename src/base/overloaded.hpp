// The usual visitor helper for std::visit over a set of lambdas.
#pragma once

namespace olvio {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace olvio
