// Differential test of the software cryptography against OpenSSL's libcrypto: hashes, AES,
// DES and triple DES in every mode and feedback width, RC4 and the RSA public operation,
// on random inputs and lengths. One test per algorithm family.
//
// Where OpenSSL is linked (native), the cases are made live: once from the fixed seed
// (the same cases the Windows build reads) and once from a fresh seed on every run. A
// failure names its seed; ZEUK_DIFF_SEED=<seed> replays it. Where OpenSSL is not at hand
// (the Windows build under Wine), the cases and OpenSSL's results come from the file that
// the native crypto_oracle wrote, named at configure time (ZEUK_DIFF_CASES).
#include "diff_case.h"
#include "diff_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#ifdef ZEUK_DIFF_LIVE
#include "openssl_cases.h"

#include <random>
#else
#include <fstream>
#endif

namespace diff {
namespace {

constexpr int kMaxReportedFailures = 5;

// Runs every case of the family through its checker; stops reporting after a few
// failures, since one fault usually breaks many cases the same way.
void CheckAll(const std::string& family, const std::vector<DiffCase>& cases, const std::string& replay)
{
    const Checker check = FindChecker(family);
    ASSERT_NE(check, nullptr) << "no checker for " << family;
    std::size_t count = 0;
    int failures = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const DiffCase& c = cases[i];
        if (c.family != family)
            continue;
        ++count;
        const ::testing::AssertionResult result = check(c);
        if (!result) {
            ADD_FAILURE() << family << " case " << i << " differs from OpenSSL: " << result.message() << "\n  "
                          << c.Describe() << "\n  " << replay;
            if (++failures == kMaxReportedFailures) {
                ADD_FAILURE() << "stopped after " << failures << " failing " << family << " cases";
                return;
            }
        }
    }
    EXPECT_GT(count, 0u) << "no " << family << " cases to check";
}

std::string TestName(const ::testing::TestParamInfo<std::string>& info)
{
    std::string name = info.param;
    for (char& ch : name)
        if (ch == '-')
            ch = '_';
    return name;
}

class CryptoDiff : public ::testing::TestWithParam<std::string> {};

#ifdef ZEUK_DIFF_LIVE

std::string HexSeed(std::uint64_t seed)
{
    std::ostringstream text;
    text << "0x" << std::hex << seed;
    return text.str();
}

// ZEUK_DIFF_SEED replays a reported seed; otherwise every run draws a new one.
std::uint64_t FreshSeed()
{
    static const std::uint64_t seed = [] {
        if (const char* given = std::getenv("ZEUK_DIFF_SEED"))
            return static_cast<std::uint64_t>(std::strtoull(given, nullptr, 0));
        std::random_device device;
        return static_cast<std::uint64_t>(device()) << 32 | device();
    }();
    return seed;
}

void CheckSeed(const std::string& family, std::uint64_t seed)
{
    ::testing::Test::RecordProperty("seed", HexSeed(seed));
    std::vector<DiffCase> cases;
    try {
        cases = GenerateCases(family, seed);
    } catch (const std::exception& e) {
        FAIL() << "cannot make the " << family << " cases: " << e.what();
    }
    std::string param = family;
    std::replace(param.begin(), param.end(), '-', '_');
    CheckAll(family, cases,
             "seed " + HexSeed(seed) + "; replay: ZEUK_DIFF_SEED=" + HexSeed(seed) +
                 " crypto_diff_tests --gtest_filter=Families/CryptoDiff.FreshSeed/" + param);
}

TEST_P(CryptoDiff, FixedSeed)
{
    CheckSeed(GetParam(), kFixedSeed);
}

TEST_P(CryptoDiff, FreshSeed)
{
    CheckSeed(GetParam(), FreshSeed());
}

#else  // cases from the oracle's file

std::string HostPath(const std::string& path)
{
#ifdef _WIN32
    return "Z:" + path;  // Wine maps the Linux root to drive Z:
#else
    return path;
#endif
}

struct CaseFile {
    std::vector<DiffCase> cases;
    std::string error;  // why there are no cases
};

const CaseFile& LoadCaseFile()
{
    static const CaseFile file = [] {
        CaseFile loaded;
        const std::string path = HostPath(ZEUK_DIFF_CASES_FILE);
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            loaded.error = "case file " + std::string(ZEUK_DIFF_CASES_FILE) +
                           " (ZEUK_DIFF_CASES) cannot be read: the native build writes it "
                           "(target crypto_diff_cases, which runs crypto_oracle)";
            return loaded;
        }
        std::string line;
        int lineNo = 0;
        while (std::getline(in, line)) {
            ++lineNo;
            if (line.empty() || line[0] == '#')
                continue;
            DiffCase c;
            if (!DecodeCase(line, c)) {
                loaded.error = "case file line " + std::to_string(lineNo) + " is malformed";
                loaded.cases.clear();
                return loaded;
            }
            loaded.cases.push_back(std::move(c));
        }
        if (loaded.cases.empty())
            loaded.error = "case file " + std::string(ZEUK_DIFF_CASES_FILE) + " holds no cases";
        return loaded;
    }();
    return file;
}

TEST_P(CryptoDiff, CaseFile)
{
    const CaseFile& file = LoadCaseFile();
    ASSERT_TRUE(file.error.empty()) << file.error;
    CheckAll(GetParam(), file.cases, "case file " + std::string(ZEUK_DIFF_CASES_FILE));
}

#endif

INSTANTIATE_TEST_SUITE_P(Families, CryptoDiff, ::testing::ValuesIn(CheckedFamilies()), TestName);

}  // namespace
}  // namespace diff
