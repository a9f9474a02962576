// Fuzz target over the provider's blob and certificate-head parsers. The first byte picks
// the parser (public blob, private blob for either key family, DER head), the rest is its
// input. Whatever comes in, a parser reads only the bytes given, and what it accepts
// holds the lengths it promised.
#include "csp_blob_format.h"

#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::uint8_t which = data[0] % 4;
    // An exact-size copy, so a sanitizer sees any read past the input.
    const std::size_t length = size - 1;
    std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[length == 0 ? 1 : length]);
    if (length != 0)
        std::memcpy(input.get(), data + 1, length);
    WNR_RSA_PUBLIC_KEY publicKey;
    WNR_RSA_PRIVATE_KEY privateKey;
    switch (which) {
    case 0:
        if (CspParsePublicKeyBlob(input.get(), length, &publicKey) == kBlobOk &&
            (publicKey.bits > 2048 || length != publicKey.bits / 8 + kRsaBlobPrefixSize))
            std::abort();
        break;
    case 1:
    case 2: {
        const bool display = which == 2;
        if (CspParsePrivateKeyBlob(input.get(), length, display, &publicKey, &privateKey) == kBlobOk) {
            const bool sizeTaken = publicKey.bits == 1024 || (publicKey.bits == 2048 && !display);
            if (!sizeTaken || length < kRsaBlobPrefixSize + 9 * publicKey.bits / 16)
                std::abort();
        }
        break;
    }
    default: {
        std::uint32_t total = 0;
        if (CspDerLength(input.get(), length, &total) == kBlobOk && (total < 2 || total > kCertificateMax + 4))
            std::abort();
        break;
    }
    }
    return 0;
}
