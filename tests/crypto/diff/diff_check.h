// The comparison side of the differential test: one checker per algorithm family runs our
// implementation on a case and compares with the result OpenSSL gave. Each family's checker
// lives in its own diff_<algorithm>.cpp and registers itself, so a build limited to some
// algorithms (ZEUK_CRYPTO_PARTS) compiles only the checkers it can link.
#pragma once
#include "diff_case.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace diff {

using Checker = ::testing::AssertionResult (*)(const DiffCase& c);

struct CheckerRegistration {
    CheckerRegistration(const char* family, Checker checker);
};

// The families with a checker in this program, and the checker of one (nullptr if none).
std::vector<std::string> CheckedFamilies();
Checker FindChecker(const std::string& family);

// The lengths of successive calls: the case's splits, or one call of total when it has
// none. A split list that does not add up to total is a broken case: empty result.
std::vector<std::uint32_t> Pieces(const DiffCase& c, std::size_t total);

// Compares a result with the expected bytes; the message names what differs and where.
::testing::AssertionResult SameBytes(const char* what, const Bytes& expected, const std::uint8_t* actual,
                                     std::size_t actualLength);

}  // namespace diff

namespace diff {

// Calls f(data, length, offset) for each call of a split message, every piece copied into
// a buffer of its own exact size (so AddressSanitizer sees a read past a piece's end);
// data is nullptr for a zero-length piece. false when the splits do not add up.
template <typename F>
bool ForEachPiece(const DiffCase& c, const Bytes& in, F&& f)
{
    const std::vector<std::uint32_t> pieces = Pieces(c, in.size());
    if (pieces.empty())
        return false;
    std::size_t offset = 0;
    for (std::uint32_t length : pieces) {
        Bytes piece(in.begin() + static_cast<std::ptrdiff_t>(offset),
                    in.begin() + static_cast<std::ptrdiff_t>(offset + length));
        f(length ? piece.data() : nullptr, length, offset);
        offset += length;
    }
    return true;
}

inline ::testing::AssertionResult BrokenSplits(const DiffCase& c)
{
    return ::testing::AssertionFailure() << "case splits do not add up to the input length";
}

}  // namespace diff
