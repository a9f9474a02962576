// Wine's rsaenh as the peer of the provider's tests: its AES provider in a verify-only
// context, and the blob moves both ways through CryptoAPI.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <vector>

namespace csptest {

using Bytes = std::vector<std::uint8_t>;

// rsaenh's AES provider, verify-only (its keys live as long as the handle).
HCRYPTPROV Rsaenh();
// A blob of a key (wrapped under wrap for a SIMPLEBLOB); empty on failure.
Bytes ExportBlob(HCRYPTKEY key, HCRYPTKEY wrap, DWORD type);
// The key imported from a blob, or 0.
HCRYPTKEY ImportBlob(HCRYPTPROV provider, const Bytes& blob, HCRYPTKEY wrap = 0, DWORD flags = 0);
// In-place CryptEncrypt and CryptDecrypt of one Final message; empty on failure.
Bytes EncryptWith(HCRYPTKEY key, const Bytes& plain);
Bytes DecryptWith(HCRYPTKEY key, const Bytes& cipher);
// A signature by a key pair of the provider over SHA-1(data), little-endian as CryptoAPI
// gives it; empty on failure.
Bytes SignWith(HCRYPTPROV provider, DWORD keySpec, const Bytes& data, DWORD flags = 0);
// CryptVerifySignature over SHA-1(data); the last error, or 0.
DWORD VerifyWith(HCRYPTPROV provider, HCRYPTKEY key, const Bytes& data, const Bytes& signature, DWORD flags = 0);

// One row of a blob error table: a blob with one byte changed, and the code it gets.
struct BlobEdit {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
    DWORD error;
};
Bytes Edited(const Bytes& blob, const BlobEdit& edit);

}  // namespace csptest
