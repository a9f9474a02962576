// DES and triple-DES contexts against OpenSSL: single DES, two-key and three-key triple
// DES, ECB and CBC, both directions, one context fed a message in several calls, out of
// place and in place.
#include "diff_check.h"

#include "crypto/des.h"

namespace diff {
namespace {

// cipher: 0 DES, 1 two-key triple DES, 2 three-key triple DES.
::testing::AssertionResult RunDes(const DiffCase& c, bool inPlace)
{
    const std::uint32_t cipher = c.Num("cipher");
    const std::uint32_t direction = c.Num("decrypt") ? WNR_DES_DECRYPT : WNR_DES_ENCRYPT;
    const std::uint32_t mode = c.Num("mode");
    const std::uint8_t* key = c.Data("key").data();
    // A case without an IV passes a null pointer to the set-up call.
    const std::uint8_t* iv = c.Has("iv") ? c.Data("iv").data() : nullptr;
    // Both contexts exist, but only the one chosen by cipher is set up. The lambda below tests
    // cipher the same way and must keep matching this choice, or it would run on a zeroed context.
    WNR_DES_CTX single{};
    WNR_3DES_CTX triple{};
    const WNR_CIPHER_STATUS init = cipher == 0   ? wnrDesInit(&single, direction, key, mode, iv)
                                   : cipher == 1 ? wnr3DesInit2Key(&triple, direction, key, mode, iv)
                                                 : wnr3DesInit(&triple, direction, key, mode, iv);
    if (init != WNR_DES_OK)
        return ::testing::AssertionFailure() << "set-up gave status " << init;
    Bytes out;
    WNR_CIPHER_STATUS status = WNR_DES_OK;
    if (!ForEachPiece(c, c.Data("in"), [&](const std::uint8_t* p, std::uint32_t n, std::size_t) {
            // A writable copy, since p is const and the in-place run overwrites its input. For an
            // empty piece p is null and n is 0, which gives an empty vector.
            Bytes piece(p, p + n);
            Bytes result(inPlace ? 0 : n);
            // In place, input and output are the same pointer; otherwise the result goes to a
            // separate buffer of exactly n bytes.
            std::uint8_t* target = inPlace ? piece.data() : result.data();
            WNR_CIPHER_STATUS s;
            if (cipher == 0) {
                s = direction == WNR_DES_DECRYPT ? wnrDesDecrypt(&single, piece.data(), n, target)
                                                 : wnrDesEncrypt(&single, piece.data(), n, target);
            } else {
                s = direction == WNR_DES_DECRYPT ? wnr3DesDecrypt(&triple, piece.data(), n, target)
                                                 : wnr3DesEncrypt(&triple, piece.data(), n, target);
            }
            // Keeps the first error. The lambda cannot stop ForEachPiece, so later pieces still
            // run and must not overwrite it.
            if (s != WNR_DES_OK && status == WNR_DES_OK)
                status = s;
            // The pieces are joined and compared as one message, so in CBC a chaining value lost
            // between two calls shows up as a difference.
            out.insert(out.end(), target, target + n);
        }))
        return BrokenSplits(c);
    // Checked before the bytes, so a refused call is reported by its status rather than as a
    // mismatch.
    if (status != WNR_DES_OK)
        return ::testing::AssertionFailure() << "block operation gave status " << status;
    return SameBytes(inPlace ? "in place" : "result", c.Data("out"), out.data(), out.size());
}

::testing::AssertionResult CheckDesContext(const DiffCase& c)
{
    ::testing::AssertionResult result = RunDes(c, false);
    // The in-place run happens only after the first one passes, and it sets up fresh contexts, so
    // no chaining state carries over.
    return result ? RunDes(c, true) : result;
}

const CheckerRegistration registration("des-context", CheckDesContext);

}  // namespace
}  // namespace diff
