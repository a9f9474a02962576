// AES against OpenSSL: all three key sizes, ECB and CBC, both directions, a message split
// over several calls on one context; also in place where the context allows it (all but
// CBC decryption, which reads the previous ciphertext block from its input).
#include "diff_check.h"

#include "crypto/aes.h"

namespace diff {
namespace {

::testing::AssertionResult RunAes(const DiffCase& c, bool inPlace)
{
    const Bytes& key = c.Data("key");
    const bool decrypt = c.Num("decrypt") != 0;
    const std::uint32_t mode = c.Num("mode");
    WNR_AES_CTX ctx{};
    const WNR_CIPHER_STATUS init = wnrAesInit(&ctx, decrypt ? WNR_AES_DECRYPT : WNR_AES_ENCRYPT, key.data(),
                                              static_cast<std::uint32_t>(key.size()), mode,
                                              c.Has("iv") ? c.Data("iv").data() : nullptr);
    if (init != WNR_AES_OK)
        return ::testing::AssertionFailure() << "set-up gave status " << init;
    Bytes out;
    WNR_CIPHER_STATUS status = WNR_AES_OK;
    if (!ForEachPiece(c, c.Data("in"), [&](const std::uint8_t* p, std::uint32_t n, std::size_t) {
            Bytes piece(p, p + n);
            Bytes result(inPlace ? 0 : n);
            std::uint8_t* target = inPlace ? piece.data() : result.data();
            const WNR_CIPHER_STATUS s = decrypt ? wnrAesDecrypt(&ctx, piece.data(), n, target)
                                                : wnrAesEncrypt(&ctx, piece.data(), n, target);
            if (s != WNR_AES_OK && status == WNR_AES_OK)
                status = s;
            out.insert(out.end(), target, target + n);
        }))
        return BrokenSplits(c);
    if (status != WNR_AES_OK)
        return ::testing::AssertionFailure() << "block operation gave status " << status;
    return SameBytes(inPlace ? "in place" : "result", c.Data("out"), out.data(), out.size());
}

::testing::AssertionResult CheckAes(const DiffCase& c)
{
    ::testing::AssertionResult result = RunAes(c, false);
    if (!result || (c.Num("decrypt") && c.Num("mode") == WNR_AES_MODE_CBC))
        return result;
    return RunAes(c, true);
}

const CheckerRegistration registration("aes", CheckAes);

}  // namespace
}  // namespace diff
