// The request fuzz target's seeds as an ordinary test, so every build runs the target's
// invariants over requests of each kind (the fuzzer itself runs in a clang build).
#include "common/test_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Requests separated by '|', each "selector: body" in hex; selector bit 0 puts a real
// handle (bit 1: the drive's) into the body's handle field. The length is computed here.
const char* const kSeeds[] = {
    "00: 01 | 00: 0201 | 00: 0202",
    "01: 0700000000 | 01: 0500000000 00000009 00 00F7000010000000 | 01: 0600000000 00000009",
    "03: 0800000000 01 01 00015F90 0000000A FF57454E524102000500 00000005 00F7000010 00000000"
    " | 03: 0800000000 01 02 000186A0 0000000A FF57454E524101040000 00000000 00000400",
    "03: 0800000000 00 02 00000002 0000000C 12000000C0FF57454E5241FF 00000000 000000C0",
    "03: 0800000000 01 00 00000002 00000003 120000 00000000 00000000",
    "01: 0800000000 01 00 00000002 0000000A FF57454E524101040000 00000000 00000000",
    "00: 28 0008 46555A5A2D484944 03 00000001 0000 | 01: 0500000000 00000009 00 00A4000002000200"
    " | 01: 0700000000",
    "00: 29 0008 46555A5A2D484944 01 | 00: 2314 | 00: 20 25 0000 0000 01 FFFF | 00: 7F | 00:",
};

std::vector<std::uint8_t> Input(const std::string& seed)
{
    std::vector<std::uint8_t> input;
    std::stringstream requests(seed);
    std::string request;
    while (std::getline(requests, request, '|')) {
        const std::size_t colon = request.find(':');
        const auto selector = testdata::FromHex(request.substr(0, colon));
        const auto body = testdata::FromHex(request.substr(colon + 1));
        input.push_back(selector.at(0));
        input.push_back(static_cast<std::uint8_t>(body.size() >> 8));
        input.push_back(static_cast<std::uint8_t>(body.size()));
        input.insert(input.end(), body.begin(), body.end());
    }
    return input;
}

TEST(VkeyRequestFuzzSeeds, HoldTheInvariants)
{
    for (const char* seed : kSeeds) {
        const auto input = Input(seed);
        EXPECT_EQ(0, LLVMFuzzerTestOneInput(input.data(), input.size())) << seed;
        // Every prefix too, each in a buffer of its own size.
        for (std::size_t n = 0; n < input.size(); ++n) {
            const std::vector<std::uint8_t> prefix(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
            LLVMFuzzerTestOneInput(prefix.data(), prefix.size());
        }
    }
}

}  // namespace
