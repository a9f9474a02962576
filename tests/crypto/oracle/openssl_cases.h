// The oracle side of the differential test: makes random cases from a seed and has
// OpenSSL's libcrypto compute their expected results. Native only (it links OpenSSL);
// the native test calls it live, and crypto_oracle writes its cases to a file for the
// Windows build. The same seed always gives the same cases.
#pragma once
#include "diff_case.h"

#include <cstdint>
#include <string>
#include <vector>

namespace diff {

// Every family the generator can make, in a fixed order.
std::vector<std::string> GeneratedFamilies();

// The cases of one family for a seed; throws std::runtime_error when OpenSSL fails (a
// missing algorithm, e.g. the legacy provider not installed).
std::vector<DiffCase> GenerateCases(const std::string& family, std::uint64_t seed);

}  // namespace diff
