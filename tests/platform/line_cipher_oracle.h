// Two-key triple DES in ECB mode from an independent implementation, for tests that
// compute the enciphered frames a key must see or send: OpenSSL's libcrypto natively,
// Windows' own CryptoAPI provider under Wine (which has no OpenSSL).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace testoracle {

// data must be a whole number of 8-byte blocks; no padding is added or removed.
// Returns false when the cipher cannot be run.
bool TripleDesEcb(const std::array<std::uint8_t, 16>& key, bool encrypt, std::vector<std::uint8_t>& data);

}  // namespace testoracle
