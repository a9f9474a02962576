// The DES and triple-DES data operations against OpenSSL: every CryptoAPI mode and
// feedback width the modes layer offers, with and without PKCS#5 padding, both
// directions, into a separate buffer and in place. The caller's IV must come back
// unchanged.
#include "diff_check.h"

#include "crypto/cipher_data.h"

namespace diff {
namespace {

::testing::AssertionResult RunData(const DiffCase& c, bool inPlace)
{
    const std::uint32_t cipher = c.Num("cipher");  // 0 DES, 1 two-key, 2 three-key triple DES
    const bool decrypt = c.Num("decrypt") != 0;
    const std::uint32_t pad = c.Num("pad"), mode = c.Num("mode"), bits = c.Num("bits");
    const Bytes& key = c.Data("key");
    const Bytes& in = c.Data("in");
    // The IV in a buffer of its own exact size, to see that it is neither overread nor written.
    Bytes iv = c.Has("iv") ? c.Data("iv") : Bytes();
    const std::uint8_t* ivp = c.Has("iv") ? iv.data() : nullptr;
    const WNR_CIPHER_STATUS expected = c.Num("status");

    Bytes input = in;
    Bytes out(in.size() + 8);
    std::uint8_t* outp = out.data();
    if (inPlace) {
        input.resize(in.size() + 8);  // room for the padding, as callers give it
        outp = input.data();
    }
    std::uint32_t outLen = 0xA5A5A5A5u;
    const std::uint32_t inLen = static_cast<std::uint32_t>(in.size());
    const std::uint32_t keyLen = static_cast<std::uint32_t>(key.size());
    WNR_CIPHER_STATUS status;
    if (cipher == 0) {
        status = decrypt ? wnrDesDecryptData(input.data(), inLen, key.data(), ivp, pad, mode, bits, outp, &outLen)
                         : wnrDesEncryptData(input.data(), inLen, key.data(), ivp, pad, mode, bits, outp, &outLen);
    } else {
        status = decrypt
                     ? wnr3DesDecryptData(input.data(), inLen, key.data(), keyLen, ivp, pad, mode, bits, outp, &outLen)
                     : wnr3DesEncryptData(input.data(), inLen, key.data(), keyLen, ivp, pad, mode, bits, outp, &outLen);
    }
    const char* where = inPlace ? "in place" : "result";
    if (c.Has("iv") && iv != c.Data("iv"))
        return ::testing::AssertionFailure() << where << ": the caller's IV was changed";
    if (status != expected)
        return ::testing::AssertionFailure() << where << ": status " << status << ", expected " << expected;
    if (expected != WNR_MODE_OK)
        return ::testing::AssertionSuccess();
    if (outLen > in.size() + 8)
        return ::testing::AssertionFailure() << where << ": output length " << outLen << " for " << in.size()
                                             << " input bytes";
    return SameBytes(where, c.Data("out"), outp, outLen);
}

::testing::AssertionResult CheckData(const DiffCase& c)
{
    ::testing::AssertionResult result = RunData(c, false);
    return result ? RunData(c, true) : result;
}

const CheckerRegistration registration("des-data", CheckData);

}  // namespace
}  // namespace diff
