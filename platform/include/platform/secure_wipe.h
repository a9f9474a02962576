// Wiping of secrets (PINs, keys, cipher state) that the compiler may not optimise away:
// a plain memset just before a buffer dies is a dead store and may be dropped.
#pragma once
#include <cstddef>

namespace platform {

void SecureWipe(void* buffer, std::size_t length) noexcept;

}  // namespace platform
