// Which code the hashes and AES run. ctest runs each crypto test program twice, as it is
// (the processor's SHA and AES instructions where it has them) and with
// ZEUK_CRYPTO_PORTABLE=1 (the portable code), and both runs must give the same results.
// This makes sure each run takes the path it is named for, judged by the compiler's own
// CPU detection rather than ours; otherwise both runs could quietly test the same code.
#include "crypto/cpu_features.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

bool PortableAsked()
{
    const char* value = std::getenv("ZEUK_CRYPTO_PORTABLE");
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

TEST(CpuFeatures, InstructionsUsedWhereTheProcessorHasThemUnlessPortableIsAsked)
{
    __builtin_cpu_init();
    const bool shuffles = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
    const bool sha = __builtin_cpu_supports("sha") && shuffles;
    const bool aes = __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3");
    EXPECT_EQ(cpufeatures::UseShaExtensions(), sha && !PortableAsked());
    EXPECT_EQ(cpufeatures::UseAesNi(), aes && !PortableAsked());
    RecordProperty("sha_extensions", cpufeatures::UseShaExtensions() ? "used" : "not used");
    RecordProperty("aes_ni", cpufeatures::UseAesNi() ? "used" : "not used");
}

}  // namespace
