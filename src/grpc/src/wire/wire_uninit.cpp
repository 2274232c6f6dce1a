// Built as C++23 on its own (see CMakeLists.txt): resize_and_overwrite lets
// a slab take its final size without first being filled with zeros, which
// for an image batch costs half as much as copying it. This file includes
// nothing but <string>, whose layout is the same in every language mode.
#include "wire_uninit.hpp"

namespace tovrel::rpc::wire::detail {

void resize_unwritten(std::string& s, std::size_t n) {
#if defined(__cpp_lib_string_resize_and_overwrite)
  // The length handed to the callback is not used: some library versions
  // pass the new capacity, which may exceed `n`.
  s.resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
#else
  s.resize(n);
#endif
}

}  // namespace tovrel::rpc::wire::detail
