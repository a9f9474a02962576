// The RSA key pairs the card keeps for its holder (1024 and 2048 bits, public exponent
// 65537 when the card generates them), on OpenSSL's libcrypto: generation, a pair built
// from the parts an import sends, and the raw operations the RSA commands are made of.
// Padding is the card's business (card_keys.cpp), not this file's.
#pragma once

#include "byte_codec.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vkey::detail {

// A key's parts, big-endian. A public key has n and e only; a pair has all of them.
struct RsaParts {
    Bytes n, e, p, q, dp, dq, qinv;
    ~RsaParts();
};

class CCardRsa {
public:
    ~CCardRsa();
    CCardRsa(const CCardRsa&) = delete;
    CCardRsa& operator=(const CCardRsa&) = delete;

    static std::unique_ptr<CCardRsa> Generate(unsigned bits);
    // A pair from its CRT parts and modulus (the private exponent is worked out, and the
    // modulus too when n is empty); refused
    // unless it is 1024 or 2048 bits and its parts belong together.
    static std::unique_ptr<CCardRsa> FromParts(const RsaParts& parts);
    // A public key alone.
    static std::unique_ptr<CCardRsa> FromPublic(const Bytes& n, const Bytes& e);

    size_t Size() const;   // k: the modulus length in bytes
    bool HasPrivate() const;
    // n padded to k bytes, e as it is, the CRT parts padded to k / 2 bytes.
    bool Parts(RsaParts& out) const;
    // PKCS#1 RSAPrivateKey DER of a pair.
    Bytes ToDer() const;
    // x^d mod n and x^e mod n of one k-byte block that is below n; false otherwise.
    bool RawPrivate(const uint8_t* in, size_t len, Bytes& out) const;
    bool RawPublic(const uint8_t* in, size_t len, Bytes& out) const;

private:
    CCardRsa();
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vkey::detail
