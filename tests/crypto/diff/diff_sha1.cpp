// SHA-1 against OpenSSL: random messages fed in one or several updates.
#include "diff_check.h"

#include "crypto/sha1.h"

namespace diff {
namespace {

::testing::AssertionResult CheckSha1(const DiffCase& c)
{
    WNR_SHA1_CTX ctx;
    wnrSha1Init(&ctx);
    if (!ForEachPiece(c, c.Data("in"), [&](const std::uint8_t* p, std::uint32_t n, std::size_t) {
            wnrSha1Update(&ctx, p, n);
        }))
        return BrokenSplits(c);
    std::uint8_t digest[20];
    wnrSha1Final(digest, &ctx);
    return SameBytes("digest", c.Data("out"), digest, sizeof digest);
}

const CheckerRegistration registration("sha1", CheckSha1);

}  // namespace
}  // namespace diff
