// SCP01 computations over the library's triple-DES wrappers.
#include "scp01.h"

#include "cipher_wrappers.h"
#include "secret_buffer.h"

#include "crypto/des.h"

#include <cstring>

WNR_STATUS wnrScp01SessionKeys(const std::uint8_t staticEnc[16], const std::uint8_t staticMac[16],
                               const std::uint8_t hostChallenge[8], const std::uint8_t cardChallenge[8],
                               WnrScp01Keys& session) noexcept
{
    // Each 8-byte half mixes four bytes from either side, so both challenges influence both halves
    // of a session key. ECB enciphers the halves independently, giving the 16 bytes of a two-key
    // triple-DES key.
    std::uint8_t derivation[16];
    std::memcpy(derivation, cardChallenge + 4, 4);
    std::memcpy(derivation + 4, hostChallenge, 4);
    std::memcpy(derivation + 8, cardChallenge, 4);
    std::memcpy(derivation + 12, hostChallenge + 4, 4);
    std::uint32_t length = 0;
    WNR_STATUS status = wnr3DesEncryptBuffer(derivation, 16, staticEnc, 16, nullptr, WNR_DES_MODE_ECB, session.enc,
                                             &length);
    // When this second step fails, session.enc is already filled, so session may be used only
    // after WNR_OK.
    if (status == WNR_OK)
        status = wnr3DesEncryptBuffer(derivation, 16, staticMac, 16, nullptr, WNR_DES_MODE_ECB, session.mac, &length);
    return status;
}

WNR_STATUS wnrScp01Mac(const std::uint8_t key[16], const std::uint8_t* data, std::uint32_t length,
                       std::uint8_t mac[8]) noexcept
{
    // A multiple of 8, so the padding of the longest input adds one whole block and ends exactly
    // at the 256 bytes of the buffers.
    constexpr std::uint32_t kMaxData = 248;
    if (length > kMaxData)
        return WNR_NTE_BAD_LEN;
    CWipedBuffer<kMaxData + 8> padded;
    std::memcpy(padded.data(), data, length);
    std::uint32_t paddedLength = length;
    // The 80 is added even to full blocks: 16 bytes grow to 24, and 5 bytes to 8.
    padded.data()[paddedLength++] = 0x80;
    while (paddedLength % 8 != 0)
        padded.data()[paddedLength++] = 0x00;
    CWipedBuffer<kMaxData + 8> out;
    const std::uint8_t iv[8] = {};
    std::uint32_t outLength = 0;
    const WNR_STATUS status =
        wnr3DesEncryptBuffer(padded.data(), paddedLength, key, 16, iv, WNR_DES_MODE_CBC, out.data(), &outLength);
    // CBC chains the blocks, so the last one depends on the entire input.
    if (status == WNR_OK)
        std::memcpy(mac, out.data() + paddedLength - 8, 8);
    return status;
}

WNR_STATUS wnrScp01Cryptogram(const std::uint8_t sessionEnc[16], const std::uint8_t first[8],
                              const std::uint8_t second[8], std::uint8_t cryptogram[8]) noexcept
{
    std::uint8_t data[16];
    std::memcpy(data, first, 8);
    std::memcpy(data + 8, second, 8);
    return wnrScp01Mac(sessionEnc, data, sizeof data, cryptogram);
}
