#pragma once
// Growing a byte string to a given length without writing its new bytes,
// for slabs that workers fill at known offsets.
#include <cstddef>
#include <string>

namespace tovrel::rpc::wire::detail {

// Sets `s` to `n` bytes; bytes beyond its old length are left unwritten and
// must all be written before the string is read.
void resize_unwritten(std::string& s, std::size_t n);

}  // namespace tovrel::rpc::wire::detail
