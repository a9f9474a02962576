// SHA-256 against OpenSSL: random messages fed in one or several updates.
#include "diff_check.h"

#include "crypto/sha256.h"

namespace diff {
namespace {

::testing::AssertionResult CheckSha256(const DiffCase& c)
{
    WNR_SHA256_CTX ctx;
    if (wnrSha256Init(&ctx) != 1)
        return ::testing::AssertionFailure() << "init did not return 1";
    // The callback returns nothing, so a failed update is remembered here; once it is false, the
    // && skips the remaining updates and the final call below.
    bool statusOk = true;
    if (!ForEachPiece(c, c.Data("in"), [&](const std::uint8_t* p, std::uint32_t n, std::size_t) {
            statusOk = statusOk && wnrSha256Update(&ctx, p, n) == 1;
        }))
        return BrokenSplits(c);
    std::uint8_t digest[32];
    if (!statusOk || wnrSha256Final(digest, &ctx) != 1)
        return ::testing::AssertionFailure() << "update or final did not return 1";
    return SameBytes("digest", c.Data("out"), digest, sizeof digest);
}

// The name must equal the cases' family string, since CheckAll finds the checker by it and skips
// cases of other families.
const CheckerRegistration registration("sha256", CheckSha256);

}  // namespace
}  // namespace diff
