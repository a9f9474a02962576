// Data objects of the shipped library against the virtual key, whose AB77 holds the bytes
// exactly as the library writes them: a listing that initialises a file without its
// marker and never writes past the caller's array, block allocation (125 bytes of content
// take one block, 126 two) and the chain bytes of the table, reading the items back,
// deleting and reusing blocks, and damaged tables on the key refused cleanly.
#include "vkey_card_fixture.h"

namespace {

using tokentest::Bytes;
using testdata::FromHex;
using testdata::ToHex;

// The marker's 25 characters sit at offset 64, directly behind the 64-byte block table, so table
// and marker share the first 128 bytes of the file and block 0 can never hold an object.
const std::string kMarker = "This's not Init....by kvt";

// The helpers address the object file by raw offset: table byte n describes block n, and block n
// starts at 128 * n, so block 3 is at 0x0180. Tests use them to set up or inspect the bytes around
// the library calls under test.
class DataObjects : public tokentest::CVkeyCardTest {
protected:
    // A failed ASSERT leaves only this helper; the calling test carries on with the file as it
    // was.
    static void PutFile(WNR_DEVICE_INFO& key, std::uint32_t offset, const Bytes& bytes)
    {
        ASSERT_EQ(WNR_OK, wnrTokenSelectObjectEF(&key));
        ASSERT_EQ(WNR_OK, wnrTokenUpdateBinary(&key, offset, static_cast<std::uint32_t>(bytes.size()), bytes.data()));
    }

    // EXPECT is used because ASSERT cannot return from a function with a result. After a failed
    // read the caller still gets a buffer of the requested length.
    static Bytes GetFile(WNR_DEVICE_INFO& key, std::uint32_t offset, std::uint32_t length)
    {
        EXPECT_EQ(WNR_OK, wnrTokenSelectObjectEF(&key));
        Bytes out(length);
        EXPECT_EQ(WNR_OK, wnrTokenReadBinary(&key, offset, length, out.data()));
        return out;
    }

    // A table with the given bytes set (block: value), the others free.
    static void PutTable(WNR_DEVICE_INFO& key, const std::vector<std::pair<int, std::uint8_t>>& entries)
    {
        // In a table byte, 0 is a free block, the top bit marks an object's first block, and the
        // low seven bits give the next block, with 7F ending the chain. So 82 starts an object
        // that goes on in block 2, 7F is a last block, and FF is an object of one block.
        Bytes table(64, 0);
        for (const auto& e : entries)
            table[static_cast<std::size_t>(e.first)] = e.second;
        PutFile(key, 0, table);
    }

    // The size is cast to one byte, so content must stay below 256 bytes or the library would be
    // given a shortened length. The start block stays 0 unless the library sets it.
    static std::uint8_t Write(WNR_DEVICE_INFO& key, const Bytes& content, WNR_STATUS expected = WNR_OK)
    {
        std::uint8_t start = 0;
        EXPECT_EQ(expected, wnrTokenWriteDataObject(&key, &start, content.data(), static_cast<std::uint8_t>(content.size())));
        return start;
    }

    // Only the start block is filled in; label, identifier and private flag come from the parsed
    // content. The object is copied out whatever the status, the content only on success.
    static WNR_STATUS Read(WNR_DEVICE_INFO& key, std::uint8_t start, Bytes* content = nullptr,
                           WNR_DATA_OBJECT* out = nullptr)
    {
        WNR_DATA_OBJECT object;
        std::memset(&object, 0, sizeof object);
        object.startBlock = start;
        Bytes buffer(4096);
        std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
        const WNR_STATUS status = wnrTokenReadDataObject(&key, &object, buffer.data(), &length);
        if (status == WNR_OK && content != nullptr)
            *content = Bytes(buffer.begin(), buffer.begin() + length);
        if (out != nullptr)
            *out = object;
        return status;
    }

    // Taking the trace also empties it, so tests call Trace() after their own setup writes to keep
    // those out of the result.
    std::vector<std::string> Writes()
    {
        std::vector<std::string> out;
        for (const std::string& apdu : Trace())
            if (apdu.compare(0, 4, "00d6") == 0)
                out.push_back(apdu);
        return out;
    }
};

// Items that parse: a label.
Bytes Content(std::size_t length)
{
    // An item is a tag byte, a two-byte length with the high byte first, then the value.
    // Content(200) starts 4C 00 C5, as 197 bytes follow the header. The length must be at least 3.
    Bytes c = {'L', 0, 0};
    c[1] = static_cast<std::uint8_t>((length - 3) >> 8);
    c[2] = static_cast<std::uint8_t>(length - 3);
    for (std::size_t i = 3; i < length; ++i)
        c.push_back(static_cast<std::uint8_t>('a' + i % 26));
    return c;
}

TEST_P(DataObjects, ListingInitialisesTheFileAndKeepsToTheArray)
{
    WNR_DEVICE_INFO key = Key(false);
    PutFile(key, 0, Bytes(128, 0));
    WNR_DATA_OBJECT objects[63];
    std::uint32_t count = 63;
    ASSERT_EQ(WNR_OK, wnrTokenListDataObject(&key, objects, &count));
    EXPECT_EQ(0u, count);
    Bytes expected(128, 0);
    std::copy(kMarker.begin(), kMarker.end(), expected.begin() + 64);
    EXPECT_EQ(ToHex(expected), ToHex(GetFile(key, 0, 128)));

    const std::uint8_t first = Write(key, Content(10));
    const std::uint8_t second = Write(key, Content(200));
    const std::uint8_t third = Write(key, Content(20));
    // With room for two, the call reports the full number of objects, so a caller can size its
    // array from the count.
    count = 2;
    EXPECT_EQ(WNR_ERROR_MORE_DATA, wnrTokenListDataObject(&key, objects, &count));
    EXPECT_EQ(3u, count);
    count = 63;
    ASSERT_EQ(WNR_OK, wnrTokenListDataObject(&key, objects, &count));
    ASSERT_EQ(3u, count);
    // The objects start at blocks 1, 2 and 4. The 200-byte one also holds block 3, whose table
    // byte lacks the top bit and so must not be listed as an object.
    EXPECT_EQ(first, objects[0].startBlock);
    EXPECT_EQ(second, objects[1].startBlock);
    EXPECT_EQ(third, objects[2].startBlock);
}

// Two length bytes precede the content, so 125 bytes fill 127 of a block's 128. At 126 the block
// is exactly full and a second is still chained, though nothing is written to it. For 200, 202
// bytes split into 128 and 74 (4A).
struct AllocationRow {
    std::size_t length;
    std::vector<std::string> writes;   // the UPDATE BINARY commands' headers, data blocks first, then the table
    std::string table;                 // table bytes 1 to 4 afterwards
};

// From a table whose blocks 1, 2 and 4 are used: block 3 is the first free one, then 5.
const AllocationRow kAllocations[] = {
    {125, {"00d601807f", "00d6000040"}, "82 7f ff ff"},
    {126, {"00d6018080", "00d6000040"}, "82 7f 85 ff"},   // a second block, holding no data
    {200, {"00d6018080", "00d602804a", "00d6000040"}, "82 7f 85 ff"},
    {253, {"00d6018080", "00d602807f", "00d6000040"}, "82 7f 85 ff"},
};

TEST_P(DataObjects, AllocationAndChainBytes)
{
    WNR_DEVICE_INFO key = Key(false);
    for (const AllocationRow& row : kAllocations) {
        // Each row starts from the same table, so the blocks taken by the row before do not shift
        // the expected start block 3.
        PutTable(key, {{1, 0x82}, {2, 0x7F}, {4, 0xFF}});
        Trace();
        const Bytes content = Content(row.length);
        EXPECT_EQ(3, Write(key, content)) << row.length;
        std::vector<std::string> writes = Writes();
        ASSERT_EQ(row.writes.size(), writes.size()) << row.length;
        for (std::size_t i = 0; i < writes.size(); ++i)
            EXPECT_EQ(row.writes[i], writes[i].substr(0, 10)) << row.length;
        EXPECT_EQ("00" + ToHex(Bytes{std::uint8_t(row.length)}), writes[0].substr(10, 4)) << "the length comes first";
        const Bytes table = GetFile(key, 0, 64);
        const Bytes expected = FromHex([&] {
            std::string hex;
            for (char c : row.table)
                if (c != ' ')
                    hex += c;
            return hex;
        }());
        EXPECT_EQ(ToHex(expected), ToHex(Bytes(table.begin() + 1, table.begin() + 5))) << row.length;
        EXPECT_EQ(row.length > 125 ? 0x7F : 0x00, table[5]) << row.length;
        EXPECT_EQ(0, table[0]);
        Bytes back;
        ASSERT_EQ(WNR_OK, Read(key, 3, &back)) << row.length;
        EXPECT_EQ(ToHex(content), ToHex(back));
    }
    Trace();
    // One byte more than the longest row above. The empty trace shows that not even a SELECT was
    // sent.
    Write(key, Bytes(254, 0), WNR_NTE_BAD_DATA);
    EXPECT_TRUE(Trace().empty()) << "refused before a block is taken";
    Bytes full(64, 0xFF);
    // Byte 0 looks free here on purpose: an allocator that began its search at block 0 would take
    // it instead of reporting a full table.
    full[0] = 0;
    PutFile(key, 0, full);
    Trace();
    // Only writes are ruled out this time, since the library has to read the table to find it
    // full.
    Write(key, Content(10), WNR_ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_TRUE(Writes().empty());
}

TEST_P(DataObjects, ReadsTheItemsBack)
{
    WNR_DEVICE_INFO key = Key(false);
    const Bytes items = FromHex("4c00046e616d65" "4f0003010203" "50000101");   // 'L' "name", 'O' 010203, 'P' 01
    const std::uint8_t start = Write(key, items);
    WNR_DATA_OBJECT object;
    Bytes content;
    ASSERT_EQ(WNR_OK, Read(key, start, &content, &object));
    EXPECT_EQ("name", std::string(object.label));
    EXPECT_EQ("010203", ToHex(object.objectId, 3));
    EXPECT_EQ(1, object.isPrivate);
    EXPECT_EQ(ToHex(items), ToHex(content));

    // The items take 7 + 6 + 4 = 17 bytes. A buffer of 3 is refused, but the length still comes
    // back as 17.
    std::uint32_t length = 3;
    std::uint8_t small[3];
    EXPECT_EQ(WNR_ERROR_MORE_DATA, wnrTokenReadDataObject(&key, &object, small, &length));
    EXPECT_EQ(items.size(), length);
    length = 0;
    EXPECT_EQ(WNR_OK, wnrTokenReadDataObject(&key, &object, nullptr, &length));
    EXPECT_EQ(items.size(), length) << "without a buffer: the length alone";

    // Writing does not parse the items, so this is stored. Reading fails because the two bytes
    // left after the label are fewer than an item's three-byte header.
    const std::uint8_t loose = Write(key, FromHex("4c00046e616d650000"));   // two bytes no item fills
    EXPECT_EQ(WNR_NTE_BAD_DATA, Read(key, loose));
}

TEST_P(DataObjects, DeleteFreesTheChainAndBlocksAreReused)
{
    WNR_DEVICE_INFO key = Key(false);
    const std::uint8_t a = Write(key, Content(200));
    const std::uint8_t b = Write(key, Content(20));
    ASSERT_EQ(1, a);
    ASSERT_EQ(3, b);
    ASSERT_EQ(WNR_OK, wnrTokenDeleteDataObject(&key, &a));
    EXPECT_EQ("7f0000ff00", ToHex(GetFile(key, 0, 5))) << "byte 0 the end stop, b untouched";
    EXPECT_EQ(WNR_OK, Read(key, b));
    // 152 bytes with the length need two blocks, which fit exactly into the freed 1 and 2. The
    // write also sets table byte 0 back to 00.
    const std::uint8_t c = Write(key, Content(150));
    EXPECT_EQ(1, c);
    EXPECT_EQ("00827fff00", ToHex(GetFile(key, 0, 5)));

    // Without the marker nothing is deleted.
    PutFile(key, 64, Bytes(25, 0));
    Trace();
    // The status is WNR_OK although the object stays, so success alone does not prove a deletion.
    EXPECT_EQ(WNR_OK, wnrTokenDeleteDataObject(&key, &c));
    EXPECT_TRUE(Writes().empty());
}

struct DamageRow {
    const char* name;
    std::vector<std::pair<int, std::uint8_t>> table;
    std::uint16_t length;      // the length bytes in the start block
    std::uint8_t start;
    // Delete follows only the chain and ignores the stored length. An object whose length is wrong
    // but whose chain is sound can therefore still be removed, while reading it fails.
    WNR_STATUS deleteStatus;
};

// The lengths make a reader follow the bad link: 300 bytes need three blocks, so the chain 1, 2, 1
// is walked into its loop. 4095 plus the two length bytes is 4097, one more than 32 blocks hold.
const DamageRow kDamages[] = {
    {"a loop back to the first block", {{1, 0x82}, {2, 0x01}}, 300, 1, WNR_NTE_BAD_DATA},
    {"a loop behind the first block", {{1, 0x82}, {2, 0x03}, {3, 0x02}}, 4000, 1, WNR_NTE_BAD_DATA},
    {"a link to block 0", {{1, 0x80}}, 200, 1, WNR_NTE_BAD_DATA},
    {"a link to a free block", {{1, 0x82}}, 200, 1, WNR_NTE_BAD_DATA},
    {"a link into another object", {{1, 0x82}, {2, 0xFF}}, 200, 1, WNR_NTE_BAD_DATA},
    {"content beyond the chain", {{1, 0xFF}}, 200, 1, WNR_OK},
    {"content beyond 32 blocks", {{1, 0xFF}}, 4095, 1, WNR_OK},
    {"a free start block", {{1, 0xFF}}, 10, 5, WNR_NTE_BAD_DATA},
    {"start block 0", {{1, 0xFF}}, 10, 0, WNR_NTE_BAD_DATA},
    {"start block 64", {{1, 0xFF}}, 10, 64, WNR_NTE_BAD_DATA},
};

TEST_P(DataObjects, DamagedTablesAreRefusedCleanly)
{
    WNR_DEVICE_INFO key = Key(false);
    for (const DamageRow& row : kDamages) {
        PutTable(key, row.table);
        // Offset 128 is block 1. The rows with start block 5, 0 or 64 leave that object intact and
        // fail on the start block itself.
        PutFile(key, 128, Bytes{std::uint8_t(row.length >> 8), std::uint8_t(row.length)});
        const Bytes before = GetFile(key, 0, 64);
        EXPECT_EQ(WNR_NTE_BAD_DATA, Read(key, row.start)) << row.name;
        Trace();
        EXPECT_EQ(row.deleteStatus, wnrTokenDeleteDataObject(&key, &row.start)) << row.name;
        if (row.deleteStatus != WNR_OK) {
            // A refused delete must check the whole chain before its first write. Freeing blocks
            // while walking 1, 2, 3, 2 would leave the table half cleared when the loop is
            // noticed.
            EXPECT_TRUE(Writes().empty()) << row.name;
            EXPECT_EQ(ToHex(before), ToHex(GetFile(key, 0, 64))) << row.name;
        }
    }
}

#ifdef ZEUK_CARD_KEYS_MASS_STORAGE
// Each build runs the suite on one key type, and the type's name becomes the suffix of the test
// names.
INSTANTIATE_TEST_SUITE_P(Keys, DataObjects, ::testing::Values(tokentest::VkeyKeyType{"mass", 36}),
                         [](const ::testing::TestParamInfo<tokentest::VkeyKeyType>& info) { return info.param.name; });
#else
INSTANTIATE_TEST_SUITE_P(Keys, DataObjects, ::testing::Values(tokentest::VkeyKeyType{"hid", 20}),
                         [](const ::testing::TestParamInfo<tokentest::VkeyKeyType>& info) { return info.param.name; });
#endif

}  // namespace
