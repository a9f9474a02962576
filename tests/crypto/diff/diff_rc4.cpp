// RC4 against OpenSSL: keys of 1 to 16 bytes, with and without CryptoAPI's salt (which
// to OpenSSL is a 16-byte key of key bytes and salt bytes), the stream continued over
// several calls on one key record.
#include "diff_check.h"

#include "crypto/rc4.h"

#include <cstring>

namespace diff {
namespace {

::testing::AssertionResult CheckRc4(const DiffCase& c)
{
    const Bytes& key = c.Data("key");
    WNR_RC4_KEY record{};
    std::memcpy(record.key, key.data(), key.size());
    record.keyLen = static_cast<std::uint32_t>(key.size());
    if (c.Num("salted")) {
        std::memcpy(record.salt, c.Data("salt").data(), sizeof record.salt);
        record.saltSet = 1;
    }
    // Scheduling twice must give the same permutation: the salt extension is repeated
    // from the record's own key length, which must survive the first scheduling.
    if (wnrRc4SetKey(&record) != WNR_RC4_OK || wnrRc4SetKey(&record) != WNR_RC4_OK)
        return ::testing::AssertionFailure() << "set key refused";
    Bytes out;
    bool statusOk = true;
    if (!ForEachPiece(c, c.Data("in"), [&](const std::uint8_t* p, std::uint32_t n, std::size_t) {
            Bytes piece(p, p + n);
            statusOk = statusOk && wnrRc4Crypt(n ? piece.data() : nullptr, n, &record) == WNR_RC4_OK;
            out.insert(out.end(), piece.begin(), piece.end());
        }))
        return BrokenSplits(c);
    if (!statusOk)
        return ::testing::AssertionFailure() << "crypt refused";
    return SameBytes("keystream applied", c.Data("out"), out.data(), out.size());
}

const CheckerRegistration registration("rc4", CheckRc4);

}  // namespace
}  // namespace diff
