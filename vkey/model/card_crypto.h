// What the key computes, on OpenSSL's libcrypto: two-key triple DES in ECB mode for the
// line and session ciphers, single DES for the set-up answer, the key's RSA-1024 pair for
// the session set-up, random bytes, and wiping. Nothing here decides protocol; the
// transports and the card say which key and which bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vkey::detail {

// Two-key triple DES (K1, K2, K3 = K1) in ECB mode without padding; len a multiple of 8.
bool Tdes2Ecb(const uint8_t key[16], bool encrypt, const uint8_t* in, size_t len, uint8_t* out);
// Single DES in ECB mode without padding; len a multiple of 8.
bool DesEcb(const uint8_t key[8], bool encrypt, const uint8_t* in, size_t len, uint8_t* out);

bool RandomBytes(uint8_t* out, size_t len);
void Wipe(void* p, size_t len);

// Appends 0x80 and zero bytes up to the next multiple of 8 unless already aligned.
void PadTo8(std::vector<uint8_t>& b);
// The length of the unpadded text when [0, len) is exactly 'used' bytes followed by
// the padding PadTo8 would add; false for any other tail.
bool PaddingMatches(const uint8_t* p, size_t len, size_t used);

// The key's own RSA pair (1024 bits, public exponent 65537).
class CRsaPair {
public:
    CRsaPair();
    ~CRsaPair();
    CRsaPair(const CRsaPair&) = delete;
    CRsaPair& operator=(const CRsaPair&) = delete;

    static std::unique_ptr<CRsaPair> Generate();
    // PKCS#1 RSAPrivateKey DER; refused unless it is a 1024-bit key with exponent 65537.
    static std::unique_ptr<CRsaPair> FromDer(const std::vector<uint8_t>& der);
    std::vector<uint8_t> ToDer() const;
    bool Modulus(std::array<uint8_t, 128>& out) const;
    // PKCS#1 v1.5 block type 2 decryption of a 128-byte block; false on any bad block.
    bool DecryptPkcs1(const uint8_t* in, size_t len, std::vector<uint8_t>& out) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vkey::detail
