// Writes the differential test's case file for builds that have no OpenSSL to ask (the
// Windows build, run under Wine): the cases of the fixed seed with OpenSSL's results, one
// JSON object per line after a comment line naming the seed and the OpenSSL version.
//
//   crypto_oracle <case file> [seed]
#include "diff_case.h"
#include "openssl_cases.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: crypto_oracle <case file> [seed]\n";
        return 2;
    }
    const std::string path = argv[1];
    const std::uint64_t seed = argc == 3 ? std::strtoull(argv[2], nullptr, 0) : diff::kFixedSeed;
    const std::string temporary = path + ".tmp";
    try {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            throw std::runtime_error("cannot write " + temporary);
        out << "# crypto_oracle seed=0x" << std::hex << seed << std::dec << " " << OpenSSL_version(OPENSSL_VERSION)
            << "\n";
        std::size_t total = 0;
        for (const std::string& family : diff::GeneratedFamilies()) {
            for (const diff::DiffCase& c : diff::GenerateCases(family, seed)) {
                out << diff::EncodeCase(c) << "\n";
                ++total;
            }
        }
        out.close();
        if (!out)
            throw std::runtime_error("cannot write " + temporary);
        // A half-written file must never be taken for a case file.
        if (std::rename(temporary.c_str(), path.c_str()) != 0)
            throw std::runtime_error("cannot rename " + temporary + " to " + path);
        std::cout << "crypto_oracle: " << total << " cases in " << path << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::remove(temporary.c_str());
        std::cerr << "crypto_oracle: " << e.what() << "\n";
        return 1;
    }
}
