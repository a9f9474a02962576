// Test access to the software random generator: the operating system's random source can
// be replaced by a function of the test's own, so the generator's output can be checked
// against a model. Never used outside tests.
#pragma once
#include <cstddef>
#include <cstdint>

namespace crypto_detail {

// Same contract as platform::OsRandomBytes: fill out with length bytes, return 0 or an error.
using RandomSource = std::uint32_t (*)(std::uint8_t* out, std::size_t length);

// Installs a replacement source for every later request; nullptr restores the OS source.
void SetRandomSourceForTest(RandomSource source) noexcept;

}  // namespace crypto_detail
