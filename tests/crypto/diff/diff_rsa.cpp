// The RSA public operation against OpenSSL: the raw operation on random inputs below and
// not below the modulus (1024- and 2048-bit keys, exponents 3, 65537 and a large random
// one, a key of an odd size), and the type-1 recovery of PKCS#1 v1.5 signatures that
// OpenSSL made with the private key.
#include "diff_check.h"

#include "crypto/rsa.h"

#include <cstring>

namespace diff {
namespace {

bool MakeKey(const DiffCase& c, WNR_RSA_PUBLIC_KEY& key)
{
    const Bytes& n = c.Data("modulus");
    const Bytes& e = c.Data("exponent");
    if (n.size() > sizeof key.modulus || e.size() > sizeof key.exponent)
        return false;
    std::memset(&key, 0, sizeof key);
    key.bits = c.Num("bits");
    std::memcpy(key.modulus + sizeof key.modulus - n.size(), n.data(), n.size());
    std::memcpy(key.exponent + sizeof key.exponent - e.size(), e.data(), e.size());
    return true;
}

::testing::AssertionResult CheckRaw(const DiffCase& c)
{
    WNR_RSA_PUBLIC_KEY key;
    if (!MakeKey(c, key))
        return ::testing::AssertionFailure() << "case key too large";
    const Bytes& in = c.Data("in");
    const std::uint32_t k = (key.bits + 7) / 8;
    Bytes out(k);
    std::uint32_t outLen = 0;
    const std::uint32_t status = RSA_PublicRaw(out.data(), &outLen, in.data(), static_cast<std::uint32_t>(in.size()), &key);
    if (status != c.Num("status"))
        return ::testing::AssertionFailure() << "status " << status << ", expected " << c.Num("status");
    if (status != 0)
        return ::testing::AssertionSuccess();
    return SameBytes("in^e mod n", c.Data("out"), out.data(), outLen);
}

::testing::AssertionResult CheckVerify(const DiffCase& c)
{
    WNR_RSA_PUBLIC_KEY key;
    if (!MakeKey(c, key))
        return ::testing::AssertionFailure() << "case key too large";
    const Bytes& sig = c.Data("in");
    const std::uint32_t k = (key.bits + 7) / 8;
    Bytes out(k - 11);
    std::uint32_t outLen = 0;
    const std::uint32_t expected = c.Num("status");
    const std::uint32_t status =
        RSA_PublicDecrypt(sig.data(), static_cast<std::uint32_t>(sig.size()), out.data(), &outLen, &key);
    if (status != expected)
        return ::testing::AssertionFailure() << "status " << status << ", expected " << expected;
    if (status != 0)
        return ::testing::AssertionSuccess();
    return SameBytes("recovered data", c.Data("out"), out.data(), outLen);
}

const CheckerRegistration raw("rsa-raw", CheckRaw);
const CheckerRegistration verify("rsa-verify", CheckVerify);

}  // namespace
}  // namespace diff
