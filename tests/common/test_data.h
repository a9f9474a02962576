// Helpers shared by the test programs: hex conversion, the paths of the published test
// vectors (seen through Wine's Z: drive in the Windows builds) and a reader for NIST CAVP
// response files.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testdata {

std::vector<std::uint8_t> FromHex(const std::string& hex);
std::string ToHex(const std::uint8_t* data, std::size_t length);
inline std::string ToHex(const std::vector<std::uint8_t>& bytes) { return ToHex(bytes.data(), bytes.size()); }

// A published vector file kept in the tree under tests/vectors/ (e.g.
// "wycheproof/aes_cbc_pkcs5_test.json").
std::string VectorPath(const std::string& relative);
// A file of Debian's CAVP vector package (e.g. "hashes/SHA1/SHA1ShortMsg.rsp").
std::string CavpPath(const std::string& relative);
// Whole file as text; fails the current test (and returns "") when it cannot be read.
std::string ReadFile(const std::string& path);

// One record of a response file: its "key = value" lines, plus the bracketed section
// header in force (e.g. "ENCRYPT", "L = 20") and the line it started on.
struct RspRecord {
    std::string section;
    std::map<std::string, std::string> fields;
    int line = 0;
    bool Has(const std::string& key) const { return fields.count(key) != 0; }
    const std::string& Get(const std::string& key) const;
};
std::vector<RspRecord> ReadRsp(const std::string& path);

}  // namespace testdata
