/*
 * Turns text into test inputs: hex to bytes and back, relative names to paths, and response files
 * to records. ReadRsp loads the file through ReadFile, cuts it into trimmed lines and gathers them
 * into records that tests query with Get. An unreadable file or an absent key fails the running
 * test but does not stop it, so callers go on with empty values.
 */
#include "common/test_data.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>

namespace testdata {
namespace {

std::string HostPath(const std::string& path)
{
#ifdef _WIN32
    // Wine maps the Linux root to drive Z:.
    return "Z:" + path;
#else
    return path;
#endif
}

std::string Trim(const std::string& s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

}  // namespace

// Pairs up hex digits and skips other characters, even between the two digits of a byte; an odd
// last digit is dropped. "4a F" gives the single byte 0x4A.
std::vector<std::uint8_t> FromHex(const std::string& hex)
{
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

std::string ToHex(const std::uint8_t* data, std::size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string VectorPath(const std::string& relative)
{
    return HostPath(std::string(ZEUK_VECTOR_DIR) + "/" + relative);
}

std::string CavpPath(const std::string& relative)
{
    return HostPath(std::string(ZEUK_CAVP_DIR) + "/" + relative);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string& RspRecord::Get(const std::string& key) const
{
    // Static, so the reference returned for an absent key stays valid after the call.
    static const std::string empty;
    auto it = fields.find(key);
    if (it == fields.end()) {
        ADD_FAILURE() << "record at line " << line << " has no " << key;
        return empty;
    }
    return it->second;
}

std::vector<RspRecord> ReadRsp(const std::string& path)
{
    std::istringstream in(ReadFile(path));
    std::vector<RspRecord> records;
    std::string section;
    RspRecord current;
    std::string raw;
    int lineNo = 0;
    auto flush = [&]() {
        // Runs of blank lines, or a header after a blank line, add no empty records.
        if (!current.fields.empty())
            records.push_back(current);
        current = RspRecord{};
    };
    while (std::getline(in, raw)) {
        ++lineNo;
        const std::string line = Trim(raw);
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == '#')
            continue;
        if (line[0] == '[') {
            flush();
            // For "[L = 20]" the bracket is at 7, so six characters from 1 are taken: "L = 20".
            // The section holds until the next header, across blank lines.
            section = Trim(line.substr(1, line.find(']') - 1));
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        if (current.fields.empty()) {
            current.section = section;
            current.line = lineNo;
        }
        // A key repeated within one record keeps its last value.
        current.fields[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
    }
    // The last record may have no blank line after it.
    flush();
    return records;
}

}  // namespace testdata
