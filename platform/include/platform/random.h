// The operating system's random source: CryptoAPI's default provider on Windows,
// getrandom on Linux. Everything random in the system is keyed from here.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

// Fills out with length bytes. Returns 0, or the OS error unchanged; on failure out
// holds nothing usable and the caller must fail too (never fall back to a fixed stream).
std::uint32_t OsRandomBytes(std::uint8_t* out, std::size_t length) noexcept;

}  // namespace platform
