// One case of the differential test against OpenSSL: the inputs given to an algorithm and
// the result OpenSSL computed for them. Cases are made live from a seed where OpenSSL is
// at hand (native) and read from a case file where it is not (the Windows build under
// Wine), so the comparison code is the same in both. A case is a small bag of named
// numbers and byte strings, which keeps the file format one generic record per line.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace diff {

using Bytes = std::vector<std::uint8_t>;

struct DiffCase {
    std::string family;                         // e.g. "sha1", "aes", "des-data"
    std::map<std::string, std::uint32_t> num;   // mode, widths, flags, expected status
    std::map<std::string, Bytes> bytes;         // key, iv, in, out, modulus, ...
    std::vector<std::uint32_t> splits;          // lengths of the successive calls, if split

    // A missing field is a broken case file or generator: both report it and give 0 / empty.
    std::uint32_t Num(const std::string& name) const;
    const Bytes& Data(const std::string& name) const;
    bool Has(const std::string& name) const { return num.count(name) || bytes.count(name); }
    // Every field, for failure messages (long byte strings are shortened).
    std::string Describe() const;
};

// One case per line, each a JSON object; the header line names the seed it was made from.
std::string EncodeCase(const DiffCase& c);
// false on a malformed line.
bool DecodeCase(const std::string& line, DiffCase& out);

// The seed of the deterministic case set: the case file for the Windows build is made
// from it, and the native test runs it too, so both builds see the same cases.
constexpr std::uint64_t kFixedSeed = 0x5EED2DF0C0FFEEULL;

}  // namespace diff
