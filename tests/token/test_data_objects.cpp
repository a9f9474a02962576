// The data-object content parser: items of tag, two-byte length and value, which must fill
// the content exactly (or end with a 'P' item that marks the object private). Every
// prefix of each content is parsed in an exact-size buffer, so an overread shows.
#include "data_objects.h"

#include "common/test_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// When `result` is 0, the label, identifier and private columns are not compared, so their values
// in such a row carry no meaning.
struct ParseRow {
    const char* name;
    const char* content;
    int result;
    const char* label;
    const char* identifier;   // hex of the first bytes
    std::uint8_t isPrivate;
};

// Tag, then a big-endian length, then the value: 4c 0004 6e616d65 is 'L' with the four bytes
// "name", and 50 0001 01 is a 'P' item whose value 1 marks the object private.
const ParseRow kRows[] = {
    {"label_and_private", "4c00046e616d65" "50000101", 1, "name", "", 1},
    {"label_identifier_other", "4c000161" "4f00020a0b" "41000100", 1, "a", "0a0b", 0},
    {"private_ends_the_walk", "50000101" "ffff", 1, "", "", 1},
    {"private_zero_walks_on", "50000100", 1, "", "", 0},
    {"private_empty", "500000", 1, "", "", 0},
    {"empty", "", 1, "", "", 0},
    {"two_bytes_unused", "4c00046e616d65" "0000", 0, "name", "", 0},
    {"value_past_the_end", "4c00056e616d65", 0, "", "", 0},
    {"header_cut", "4c00", 0, "", "", 0},
    {"length_ffff", "4fffff01", 0, "", "", 0},
};

TEST(DataObjectParser, Items)
{
    for (const ParseRow& row : kRows) {
        const auto content = testdata::FromHex(row.content);
        WNR_DATA_OBJECT record;
        std::memset(&record, 0, sizeof record);
        // 7 is neither expected value, so a row that expects 0 passes only if the parser writes
        // the field itself, even for empty content.
        record.isPrivate = 7;
        EXPECT_EQ(row.result, wnrCheckDataObject(&record, content.data(), static_cast<std::uint32_t>(content.size())))
            << row.name;
        if (row.result != 1)
            continue;
        EXPECT_EQ(row.label, std::string(record.label, strnlen(record.label, sizeof record.label))) << row.name;
        // Only as many bytes as the row names are compared. An empty identifier compares nothing.
        const std::string id = row.identifier;
        EXPECT_EQ(id, testdata::ToHex(record.objectId, id.size() / 2)) << row.name;
        EXPECT_EQ(row.isPrivate, record.isPrivate) << row.name;
    }
}

TEST(DataObjectParser, LongValuesFillTheFieldsOnly)
{
    // A 200-byte label and identifier: 128 bytes kept, the rest skipped.
    std::string hex = "4c00c8" + testdata::ToHex(std::vector<std::uint8_t>(200, 'x')) + "4f00c8" +
                      testdata::ToHex(std::vector<std::uint8_t>(200, 0x11));
    const auto content = testdata::FromHex(hex);
    WNR_DATA_OBJECT record;
    std::memset(&record, 0, sizeof record);
    ASSERT_EQ(1, wnrCheckDataObject(&record, content.data(), static_cast<std::uint32_t>(content.size())));
    // The whole array is read by its size because a full label leaves no room for a NUL. The
    // comparison also fixes the field at 128 bytes.
    EXPECT_EQ(std::string(128, 'x'), std::string(record.label, sizeof record.label));
    EXPECT_EQ(testdata::ToHex(std::vector<std::uint8_t>(128, 0x11)), testdata::ToHex(record.objectId, 128));
    EXPECT_EQ(0, record.isPrivate);
}

TEST(DataObjectParser, EveryPrefixInAnExactBuffer)
{
    for (const ParseRow& row : kRows) {
        const auto content = testdata::FromHex(row.content);
        for (std::size_t n = 0; n <= content.size(); ++n) {
            std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[n == 0 ? 1 : n]);
            if (n != 0)
                std::memcpy(exact.get(), content.data(), n);
            WNR_DATA_OBJECT record;
            std::memset(&record, 0, sizeof record);
            // Either result is allowed because a cut can fall between items: the first seven bytes
            // of "label_and_private" are one complete label item, while six bytes cut its value
            // short.
            const int result = wnrCheckDataObject(&record, exact.get(), static_cast<std::uint32_t>(n));
            EXPECT_TRUE(result == 0 || result == 1) << row.name << " prefix " << n;
        }
    }
}

}  // namespace
