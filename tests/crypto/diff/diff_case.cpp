// The case record of the differential test and its one-line JSON form (numbers as
// numbers, byte strings as hex), shared by the case-file writer and its readers.
#include "diff_case.h"

#include "common/test_data.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace diff {

// ADD_FAILURE records a failure without leaving the function, so the checker carries on with 0
// while the running test still ends as failed.
std::uint32_t DiffCase::Num(const std::string& name) const
{
    auto it = num.find(name);
    if (it == num.end()) {
        ADD_FAILURE() << family << " case has no number " << name;
        return 0;
    }
    return it->second;
}

const Bytes& DiffCase::Data(const std::string& name) const
{
    // Static because the function returns a reference, which must stay valid after the call when
    // the field is missing.
    static const Bytes empty;
    auto it = bytes.find(name);
    if (it == bytes.end()) {
        ADD_FAILURE() << family << " case has no byte string " << name;
        return empty;
    }
    return it->second;
}

std::string DiffCase::Describe() const
{
    std::ostringstream text;
    text << family << " {";
    for (const auto& [name, value] : num)
        text << " " << name << "=" << value;
    for (const auto& [name, value] : bytes) {
        text << " " << name << "[" << value.size() << "]=";
        // Up to 96 bytes are printed whole. Beyond that the first 48 and last 16 are shown, which
        // cannot overlap: 100 bytes give 0 to 47 and 84 to 99.
        if (value.size() <= 96) {
            text << testdata::ToHex(value);
        } else {
            text << testdata::ToHex(value.data(), 48) << "..."
                 << testdata::ToHex(value.data() + value.size() - 16, 16);
        }
    }
    if (!splits.empty()) {
        text << " splits=";
        for (std::size_t i = 0; i < splits.size(); ++i)
            text << (i ? "," : "") << splits[i];
    }
    text << " }";
    return text.str();
}

std::string EncodeCase(const DiffCase& c)
{
    nlohmann::json j;
    j["family"] = c.family;
    // Starting from an explicit object makes a case without numbers write {} rather than null;
    // "bytes" gets the same treatment.
    j["num"] = nlohmann::json::object();
    for (const auto& [name, value] : c.num)
        j["num"][name] = value;
    j["bytes"] = nlohmann::json::object();
    for (const auto& [name, value] : c.bytes)
        j["bytes"][name] = testdata::ToHex(value);
    // Left out when empty, and DecodeCase then leaves splits empty, which Pieces reads as a single
    // call.
    if (!c.splits.empty())
        j["splits"] = c.splits;
    // dump() without an indent puts no line breaks in the text, which the format of one case per
    // line relies on.
    return j.dump();
}

bool DecodeCase(const std::string& line, DiffCase& out)
{
    // The false argument turns exceptions off, so bad JSON comes back as a discarded value and is
    // tested below.
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("family") || !j["family"].is_string())
        return false;
    // Fields are gathered in a local and moved out only at the end, so a line rejected halfway
    // leaves out untouched.
    DiffCase c;
    c.family = j["family"].get<std::string>();
    if (j.contains("num")) {
        for (const auto& [name, value] : j["num"].items()) {
            // Refuses negative numbers, fractions and strings.
            if (!value.is_number_unsigned())
                return false;
            c.num[name] = value.get<std::uint32_t>();
        }
    }
    if (j.contains("bytes")) {
        for (const auto& [name, value] : j["bytes"].items()) {
            // Two hex digits make one byte, so an odd count cannot be a whole byte string.
            if (!value.is_string() || value.get<std::string>().size() % 2 != 0)
                return false;
            c.bytes[name] = testdata::FromHex(value.get<std::string>());
        }
    }
    if (j.contains("splits")) {
        for (const auto& value : j["splits"]) {
            if (!value.is_number_unsigned())
                return false;
            c.splits.push_back(value.get<std::uint32_t>());
        }
    }
    out = std::move(c);
    return true;
}

}  // namespace diff
