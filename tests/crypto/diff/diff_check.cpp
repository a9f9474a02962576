// The registry of family checkers and the helpers they share.
#include "diff_check.h"

#include "common/test_data.h"

#include <map>
#include <numeric>

namespace diff {
namespace {

// The map is a function-local static, built on first use. Checkers register from constructors of
// namespace-scope objects in other source files, whose order is unspecified, so a plain global map
// might not exist yet.
std::map<std::string, Checker>& Registry()
{
    static std::map<std::string, Checker> registry;
    return registry;
}

}  // namespace

CheckerRegistration::CheckerRegistration(const char* family, Checker checker)
{
    // A second registration under the same name replaces the first.
    Registry()[family] = checker;
}

std::vector<std::string> CheckedFamilies()
{
    std::vector<std::string> families;
    for (const auto& entry : Registry())
        families.push_back(entry.first);
    return families;
}

Checker FindChecker(const std::string& family)
{
    auto it = Registry().find(family);
    return it == Registry().end() ? nullptr : it->second;
}

// An empty message without splits still gives one piece of length 0, so an empty result can only
// mean a broken split list.
std::vector<std::uint32_t> Pieces(const DiffCase& c, std::size_t total)
{
    if (c.splits.empty())
        return {static_cast<std::uint32_t>(total)};
    // Summed in 64 bits so that large lengths cannot wrap: 0xFFFFFFFF + 17 would be 16 in 32 bits
    // and pass for a 16-byte input.
    const std::uint64_t sum = std::accumulate(c.splits.begin(), c.splits.end(), std::uint64_t{0});
    if (sum != total)
        return {};
    return c.splits;
}

::testing::AssertionResult SameBytes(const char* what, const Bytes& expected, const std::uint8_t* actual,
                                     std::size_t actualLength)
{
    // Must come before the loop, which indexes both buffers by the expected size.
    if (actualLength != expected.size()) {
        return ::testing::AssertionFailure() << what << ": length " << actualLength << ", OpenSSL "
                                             << expected.size();
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (actual[i] != expected[i]) {
            // Rounds down to a 16-byte boundary and shows at most 32 bytes: a difference at byte
            // 37 of 50 gives from = 32 and n = 18.
            const std::size_t from = i & ~std::size_t{15};
            const std::size_t n = std::min<std::size_t>(32, expected.size() - from);
            return ::testing::AssertionFailure()
                   << what << ": first difference at byte " << i << "\n  ours    @" << from << ": "
                   << testdata::ToHex(actual + from, n) << "\n  OpenSSL @" << from << ": "
                   << testdata::ToHex(expected.data() + from, n);
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace diff
