// MD5 against OpenSSL: random messages fed in one or several updates, through the plain
// operations and through the provider's Ex entry, which must agree.
#include "diff_check.h"

#include "crypto/md5.h"

namespace diff {
namespace {

::testing::AssertionResult CheckMd5(const DiffCase& c)
{
    WNR_MD5_CTX plain, ex;
    wnrMd5Init(&plain);
    if (wnrMd5InitEx(&ex) != 0)
        return ::testing::AssertionFailure() << "InitEx did not return 0";
    bool statusOk = true;
    if (!ForEachPiece(c, c.Data("in"), [&](const std::uint8_t* p, std::uint32_t n, std::size_t) {
            wnrMd5Update(&plain, p, n);
            statusOk = statusOk && wnrMd5UpdateEx(&ex, p, n) == 0;
        }))
        return BrokenSplits(c);
    std::uint8_t digest[16], digestEx[16];
    wnrMd5Final(digest, &plain);
    if (!statusOk || wnrMd5FinalEx(&ex, digestEx) != 0)
        return ::testing::AssertionFailure() << "UpdateEx or FinalEx did not return 0";
    auto result = SameBytes("digest", c.Data("out"), digest, sizeof digest);
    if (!result)
        return result;
    return SameBytes("digest (Ex)", c.Data("out"), digestEx, sizeof digestEx);
}

const CheckerRegistration registration("md5", CheckMd5);

}  // namespace
}  // namespace diff
