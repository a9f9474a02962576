// CPUID is asked once; the answer is kept in function statics, whose initialisation the
// language makes thread-safe, so concurrent first uses from several threads agree.
#include "crypto/cpu_features.h"

#include <cpuid.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct Features {
    bool sha = false;
    bool aes = false;
};

bool PortableForced()
{
    const char* value = getenv("ZEUK_CRYPTO_PORTABLE");
    return value != nullptr && value[0] != '\0' && strcmp(value, "0") != 0;
}

Features Detect()
{
    Features found;
    if (PortableForced())
        return found;
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return found;
    const bool sse2 = (edx & bit_SSE2) != 0;
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    found.aes = sse2 && ssse3 && (ecx & bit_AES) != 0;
    if (__get_cpuid_max(0, nullptr) >= 7 && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        found.sha = sse2 && ssse3 && sse41 && (ebx & bit_SHA) != 0;
    return found;
}

const Features& Current()
{
    static const Features features = Detect();
    return features;
}

}  // namespace

namespace cpufeatures {

bool UseShaExtensions()
{
    return Current().sha;
}

bool UseAesNi()
{
    return Current().aes;
}

}  // namespace cpufeatures
