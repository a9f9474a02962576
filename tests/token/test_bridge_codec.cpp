// The bridge's request and answer layouts for both record widths (4-byte handles of the
// 32-bit build, 8-byte handles of the 64-bit build), built and checked in any build:
// every request and answer as exact bytes, the device-table entry at its offsets, the
// codes the service leaves unanswered, and answers cut short or lying about their sizes.
#include "bridge_codec.h"

#include "common/test_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using testdata::FromHex;
using testdata::ToHex;

// Each byte is different, so a swapped, shifted or truncated handle shows in the expected text: on
// the wire this is 0807060504030201.
constexpr std::uint64_t kHandle64 = 0x0102030405060708ull;
constexpr std::uint64_t kHandle32 = 0x0A0B0C0Dull;
const std::uint8_t kFrame[] = {0x00, 0xA4, 0x00};
// Three bytes with the terminating zero, which the CONNECT rows count in their length.
const std::uint8_t kPath[] = "ab";
const std::uint8_t kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// A macro and not a constant, so that it joins the neighbouring string literals of the tables at
// compile time. It spells the bytes of kKey, and the two must change together.
#define KEY_HEX "000102030405060708090A0B0C0D0E0F"

// Brings the grouped literals of the tables into the form ToHex produces, so the spaces play no
// part in the comparison.
std::string Hex(const char* hex)
{
    return ToHex(FromHex(hex));
}

// Builds a request in one expression for the tables. The number is a capacity for LISTDEV, READ
// and GET_SESSION_KEY and a data length for CONNECT, WRITE and SET_SESSION_KEY. The data pointer
// is stored as given, so it has to outlive the request.
MASSKEY_REQUEST Request(std::uint32_t code, std::uint64_t handle = 0, std::uint32_t number = 0,
                      const std::uint8_t* data = nullptr, std::uint32_t timeout = 0, std::uint8_t flag = 0)
{
    MASSKEY_REQUEST r;
    r.code = code;
    r.handle = handle;
    r.number = number;
    r.data = data;
    r.timeout = timeout;
    r.flag = flag;
    return r;
}

// ---- requests -------------------------------------------------------------------------

struct RequestRow {
    // Becomes part of the test's name, so it must be unique within the table and made of letters
    // and digits.
    const char* name;
    std::uint32_t width;
    MASSKEY_REQUEST request;
    const char* bytes;  // the whole request: length, code, payload
};

// The length leaves out its own four bytes. Write64 is 4 code + 8 handle + 4 frame length + 3
// frame + 4 time-out + 1 flag, 24 or 0x18; Write32 is four less, 0x14. Rows without a handle, such
// as ListDev, have the same bytes in both widths.
const RequestRow kRequestRows[] = {
    {"ListDev64", 8, Request(MASSKEY_REQ_LISTDEV, 0, 16), "08000000 01000000 10000000"},
    {"ListDev32", 4, Request(MASSKEY_REQ_LISTDEV, 0, 16), "08000000 01000000 10000000"},
    {"Connect64", 8, Request(MASSKEY_REQ_CONNECT, 0, 3, kPath), "0B000000 02000000 03000000 616200"},
    {"Connect32", 4, Request(MASSKEY_REQ_CONNECT, 0, 3, kPath), "0B000000 02000000 03000000 616200"},
    {"Write64", 8, Request(MASSKEY_REQ_WRITE, kHandle64, 3, kFrame, 90000, 0x80),
     "18000000 03000000 0807060504030201 03000000 00A400 905F0100 80"},
    {"Write32", 4, Request(MASSKEY_REQ_WRITE, kHandle32, 3, kFrame, 90000, 0x80),
     "14000000 03000000 0D0C0B0A 03000000 00A400 905F0100 80"},
    {"Read64", 8, Request(MASSKEY_REQ_READ, kHandle64, 1024, nullptr, 5000, 0x00),
     "15000000 04000000 0807060504030201 00040000 88130000 00"},
    {"Read32", 4, Request(MASSKEY_REQ_READ, kHandle32, 1024, nullptr, 5000, 0x01),
     "11000000 04000000 0D0C0B0A 00040000 88130000 01"},
    {"Disconnect64", 8, Request(MASSKEY_REQ_DISCONNECT, kHandle64), "0C000000 06000000 0807060504030201"},
    {"Disconnect32", 4, Request(MASSKEY_REQ_DISCONNECT, kHandle32), "08000000 06000000 0D0C0B0A"},
    {"Establish", 8, Request(MASSKEY_REQ_ESTABLISH), "04000000 07000000"},
    {"Release", 4, Request(MASSKEY_REQ_RELEASE), "04000000 08000000"},
    {"SetSessionKey64", 8, Request(MASSKEY_REQ_SET_SESSION_KEY, kHandle64, 16, kKey),
     "20000000 09000000 0807060504030201 10000000" KEY_HEX},
    {"SetSessionKey32", 4, Request(MASSKEY_REQ_SET_SESSION_KEY, kHandle32, 16, kKey),
     "1C000000 09000000 0D0C0B0A 10000000" KEY_HEX},
    {"GetSessionKey64", 8, Request(MASSKEY_REQ_GET_SESSION_KEY, kHandle64, 16),
     "10000000 0A000000 0807060504030201 10000000"},
    {"GetSessionKey32", 4, Request(MASSKEY_REQ_GET_SESSION_KEY, kHandle32, 16), "0C000000 0A000000 0D0C0B0A 10000000"},
    {"GetChangedDevice", 8, Request(MASSKEY_REQ_GET_CHANGED_DEVICE), "04000000 0B000000"},
};

class BridgeRequestLayout : public ::testing::TestWithParam<RequestRow> {};

// Goes both ways for each row: the encoder must give the table's bytes, and the decoder must give
// back the fields from those same bytes. An error shared by both directions would still show
// against the literal bytes.
TEST_P(BridgeRequestLayout, EncodesExactBytesAndDecodesThemBack)
{
    const RequestRow& row = GetParam();
    Bytes block(kBridgeBlockSize, 0xEE);
    std::size_t written = 0;
    ASSERT_TRUE(wnrBridgeEncodeRequest(row.width, row.request, block.data(), block.size(), written));
    // Cuts the block to the reported size, so a wrong size fails the comparison as surely as a
    // wrong byte.
    block.resize(written);
    EXPECT_EQ(Hex(row.bytes), ToHex(block));

    // Decoded from a block of full size, as the service reads it.
    Bytes full(kBridgeBlockSize, 0);
    std::memcpy(full.data(), block.data(), block.size());
    MASSKEY_REQUEST back;
    ASSERT_EQ(BridgeRequestKind::Answered, wnrBridgeDecodeRequest(row.width, full.data(), full.size(), back));
    EXPECT_EQ(row.request.code, back.code);
    EXPECT_EQ(row.request.handle, back.handle);
    EXPECT_EQ(row.request.number, back.number);
    EXPECT_EQ(row.request.timeout, back.timeout);
    EXPECT_EQ(row.request.flag, back.flag);
    // Also true for requests that carry no data; the flag turns false just for data that runs past
    // the block.
    EXPECT_TRUE(back.dataInBlock);
    if (row.request.data != nullptr) {
        ASSERT_NE(nullptr, back.data);
        EXPECT_EQ(0, std::memcmp(row.request.data, back.data, row.request.number));
    }
}

INSTANTIATE_TEST_SUITE_P(Bridge, BridgeRequestLayout, ::testing::ValuesIn(kRequestRows),
                         [](const ::testing::TestParamInfo<RequestRow>& info) { return info.param.name; });

// Fixes which codes get an answer, which stop the service and which are ignored, and that decoding
// and wnrBridgeKindOf agree on it.
TEST(MASSKEY_REQUEST, CodesWithoutAnAnswer)
{
    struct Row {
        std::uint32_t code;
        BridgeRequestKind kind;
    };
    // 5 is the gap between READ and DISCONNECT, and 12 is one past the last request. 0x10003 has
    // the low half of WRITE but must not pass for it, so the code is compared at its full 32 bits.
    const Row rows[] = {
        {0, BridgeRequestKind::Unanswered},      {5, BridgeRequestKind::Unanswered},
        {12, BridgeRequestKind::Unanswered},     {0xFFFE, BridgeRequestKind::Unanswered},
        {0x10000, BridgeRequestKind::Unanswered}, {0x10003, BridgeRequestKind::Unanswered},
        {0xFFFFFFFF, BridgeRequestKind::Unanswered}, {0xFFFF, BridgeRequestKind::Stop},
        {1, BridgeRequestKind::Answered},        {11, BridgeRequestKind::Answered},
    };
    for (const Row& row : rows) {
        Bytes block(kBridgeBlockSize, 0);
        // Length 4 announces the code alone; the payload behind it is zeros.
        block[0] = 4;
        for (int b = 0; b < 4; ++b)
            block[4 + b] = static_cast<std::uint8_t>(row.code >> (8 * b));
        MASSKEY_REQUEST r;
        EXPECT_EQ(row.kind, wnrBridgeDecodeRequest(8, block.data(), block.size(), r)) << std::hex << row.code;
        EXPECT_EQ(row.kind, wnrBridgeKindOf(row.code));
        // Nothing is encoded for a code the service does not answer.
        std::size_t written = 1;
        if (row.kind != BridgeRequestKind::Answered) {
            // Covers the stop code as well: it is recognised when decoding, but this encoder does
            // not produce it.
            EXPECT_FALSE(wnrBridgeEncodeRequest(8, Request(row.code), block.data(), block.size(), written));
        }
    }
}

TEST(MASSKEY_REQUEST, DataRunningPastTheBlockIsFlagged)
{
    for (std::uint32_t width : {4u, 8u}) {
        SCOPED_TRACE(width);
        const std::uint32_t h = width;
        struct Row {
            std::uint32_t code;
            // Behind length and code, 8 bytes, and the handle where the request has one: 12 or 16
            // for WRITE, and 8 for CONNECT, which has none.
            std::size_t lengthAt;   // offset of the declared data length
            std::uint32_t length;
        };
        // The CONNECT path starts at offset 12, so the block size less 12 is its limit and less 11
        // is one byte too many. 0xFFFFFFFF would wrap a 32-bit sum of offset and length to a small
        // number, so a check written as such a sum would let it through.
        const Row rows[] = {
            {MASSKEY_REQ_WRITE, 8 + h, static_cast<std::uint32_t>(kBridgeBlockSize)},
            // The frame fits, but the time-out and flag byte behind it do not.
            {MASSKEY_REQ_WRITE, 8 + h, static_cast<std::uint32_t>(kBridgeBlockSize - (12 + h))},
            {MASSKEY_REQ_WRITE, 8 + h, 0xFFFFFFFFu},
            {MASSKEY_REQ_CONNECT, 8, static_cast<std::uint32_t>(kBridgeBlockSize - 11)},
            {MASSKEY_REQ_SET_SESSION_KEY, 8 + h, 0x80000000u},
        };
        for (const Row& row : rows) {
            // The fill also covers the leading length field, which no row sets, so the request is
            // still expected to decode by its code.
            Bytes block(kBridgeBlockSize, 0x41);
            for (int b = 0; b < 4; ++b) {
                block[4 + b] = static_cast<std::uint8_t>(row.code >> (8 * b));
                block[row.lengthAt + b] = static_cast<std::uint8_t>(row.length >> (8 * b));
            }
            MASSKEY_REQUEST r;
            // Overlong data does not change the kind. The request still gets an answer, and the
            // reader has to look at dataInBlock before it uses data, which is null here.
            ASSERT_EQ(BridgeRequestKind::Answered, wnrBridgeDecodeRequest(width, block.data(), block.size(), r));
            EXPECT_FALSE(r.dataInBlock) << row.code << " " << row.length;
            EXPECT_EQ(nullptr, r.data);
        }
        // The largest frame that fits still decodes whole.
        const std::uint32_t largest = static_cast<std::uint32_t>(kBridgeBlockSize - (8 + h + 4 + 4 + 1));
        // One byte more than the largest frame, so the attempt with largest + 1 below has real
        // memory behind its pointer.
        Bytes frame(largest + 1, 0x5A);
        Bytes block(kBridgeBlockSize, 0);
        std::size_t written = 0;
        ASSERT_TRUE(wnrBridgeEncodeRequest(width, Request(MASSKEY_REQ_WRITE, 1, largest, frame.data(), 7, 0x80),
                                           block.data(), block.size(), written));
        // With 8-byte handles the fixed fields take 8 + 8 + 4 + 4 + 1, or 25 bytes less the 4 that
        // h already counts as its own half; filled this way, the flag lands on the block's last
        // byte.
        EXPECT_EQ(kBridgeBlockSize, written);
        Bytes other(kBridgeBlockSize, 0);
        EXPECT_FALSE(wnrBridgeEncodeRequest(width, Request(MASSKEY_REQ_WRITE, 1, largest + 1, frame.data()),
                                            other.data(), other.size(), written));
        MASSKEY_REQUEST r;
        ASSERT_EQ(BridgeRequestKind::Answered, wnrBridgeDecodeRequest(width, block.data(), block.size(), r));
        EXPECT_TRUE(r.dataInBlock);
        // Time-out and flag lie behind the frame, so they come back right only if the decoder
        // steps over the whole frame.
        EXPECT_EQ(7u, r.timeout);
        EXPECT_EQ(0x80, r.flag);
    }
}

// ---- answers --------------------------------------------------------------------------

MASSKEY_ANSWER Answer(std::uint32_t result, std::uint64_t handle = 0, std::uint32_t count = 0,
                    const std::uint8_t* data = nullptr)
{
    // The entries pointer is not set here. A listing with a count above zero needs it added
    // afterwards, as the listing test does.
    MASSKEY_ANSWER a;
    a.result = result;
    a.handle = handle;
    a.count = count;
    a.data = data;
    return a;
}

const std::uint8_t kReadData[] = {0x90, 0x00, 0xAA};

// One answer with the bytes it must become. The given answer may hold more than is sent: a failed
// CONNECT drops its handle, and a failed READ or LISTDEV goes out with a count of 0.
struct AnswerRow {
    const char* name;
    std::uint32_t width;
    std::uint32_t code;   // of the request
    MASSKEY_ANSWER answer;
    const char* bytes;    // the whole answer: length, answer code, result, data
};

// READ, GET_SESSION_KEY and GET_CHANGED_DEVICE count the length field in the length.
const AnswerRow kAnswerRows[] = {
    {"ConnectHandle64", 8, MASSKEY_REQ_CONNECT, Answer(0, kHandle64), "10000000 02000100 00000000 0807060504030201"},
    {"ConnectHandle32", 4, MASSKEY_REQ_CONNECT, Answer(0, kHandle32), "0C000000 02000100 00000000 0D0C0B0A"},
    {"ConnectUnknown", 8, MASSKEY_REQ_CONNECT, Answer(0x80100009, kHandle64), "08000000 02000100 09001080"},
    {"Write", 8, MASSKEY_REQ_WRITE, Answer(0), "08000000 03000100 00000000"},
    {"WriteBadHandle", 4, MASSKEY_REQ_WRITE, Answer(0x80100003), "08000000 03000100 03001080"},
    {"Read", 8, MASSKEY_REQ_READ, Answer(0, 0, 3, kReadData), "13000000 04000100 00000000 03000000 9000AA"},
    {"ReadFailedCarriesNoData", 4, MASSKEY_REQ_READ, Answer(31, 0, 3, kReadData),
     "10000000 04000100 1F000000 00000000"},
    {"Disconnect", 8, MASSKEY_REQ_DISCONNECT, Answer(0), "08000000 06000100 00000000"},
    {"Establish", 8, MASSKEY_REQ_ESTABLISH, Answer(0), "08000000 07000100 00000000"},
    {"Release", 4, MASSKEY_REQ_RELEASE, Answer(0), "08000000 08000100 00000000"},
    {"SetSessionKeyStored", 8, MASSKEY_REQ_SET_SESSION_KEY, Answer(1), "08000000 09000100 01000000"},
    {"GetSessionKeyKept", 8, MASSKEY_REQ_GET_SESSION_KEY, Answer(1, 0, 16, kKey),
     "20000000 0A000100 01000000 10000000" KEY_HEX},
    {"GetSessionKeyNone", 4, MASSKEY_REQ_GET_SESSION_KEY, Answer(0, 0, 16, kKey),
     "10000000 0A000100 00000000 00000000"},
    {"GetChangedDevice", 8, MASSKEY_REQ_GET_CHANGED_DEVICE, Answer(0), "10000000 0B000100 00000000 00000000"},
    {"ListDevFailed", 8, MASSKEY_REQ_LISTDEV, Answer(6, 0, 2), "0C000000 01000100 06000000 00000000"},
    {"ListDevEmpty", 4, MASSKEY_REQ_LISTDEV, Answer(0), "0C000000 01000100 00000000 00000000"},
};

class BridgeAnswerLayout : public ::testing::TestWithParam<AnswerRow> {};

TEST_P(BridgeAnswerLayout, EncodesExactBytesAndDecodesAsTheClientCopiesThem)
{
    const AnswerRow& row = GetParam();
    Bytes block(kBridgeBlockSize, 0xEE);
    std::size_t written = 0;
    ASSERT_TRUE(wnrBridgeEncodeAnswer(row.width, row.code, row.answer, block.data(), block.size(), written));
    EXPECT_EQ(Hex(row.bytes), ToHex(Bytes(block.begin(), block.begin() + written)));

    // The client copies the length field's count of bytes from offset 4.
    const std::size_t copied = wnrBridgeAnswerCopyLength(block.data(), block.size());
    // The Read row's length, 0x13, counts its own four bytes, so 19 bytes from offset 4 reach four
    // bytes past the answer into the 0xEE fill. Decoding has to accept such extra bytes at the
    // end.
    Bytes answer(block.begin() + 4, block.begin() + 4 + copied);
    MASSKEY_ANSWER back;
    ASSERT_TRUE(wnrBridgeDecodeAnswer(row.width, row.code, answer.data(), answer.size(), back));
    // Answer codes are the request code plus a base: CONNECT, 2, is answered as 02000100, or
    // 0x10002.
    EXPECT_EQ(kBridgeAnswerBase + row.code, back.code);
    EXPECT_EQ(row.answer.result, back.result);
    if (row.code == MASSKEY_REQ_CONNECT && row.answer.result == 0) {
        EXPECT_EQ(row.answer.handle, back.handle);
    }
    // The two results have opposite senses: a READ carries data when its result is 0, a session
    // key when its result is not 0.
    const bool data = (row.code == MASSKEY_REQ_READ && row.answer.result == 0) ||
                      (row.code == MASSKEY_REQ_GET_SESSION_KEY && row.answer.result != 0);
    if (data) {
        ASSERT_EQ(row.answer.count, back.dataLength);
        EXPECT_EQ(0, std::memcmp(row.answer.data, back.data, back.dataLength));
    } else {
        // Holds for failed reads, for no key kept and for empty or failed listings, so a caller
        // can go by dataLength without looking at the code again.
        EXPECT_EQ(0u, back.dataLength);
    }
}

INSTANTIATE_TEST_SUITE_P(Bridge, BridgeAnswerLayout, ::testing::ValuesIn(kAnswerRows),
                         [](const ::testing::TestParamInfo<AnswerRow>& info) { return info.param.name; });

TEST(MASSKEY_ANSWER, EveryAnswerCutShortIsRefused)
{
    // Each answer in exact-size buffers of every length below its own: the fields its
    // code and result call for must all be there.
    for (const AnswerRow& row : kAnswerRows) {
        SCOPED_TRACE(row.name);
        Bytes block(kBridgeBlockSize, 0);
        std::size_t written = 0;
        ASSERT_TRUE(wnrBridgeEncodeAnswer(row.width, row.code, row.answer, block.data(), block.size(), written));
        // Starts behind the length field, as the client's copy does, so the decoder has to judge
        // by the size it is given.
        const Bytes whole(block.begin() + 4, block.begin() + written);
        // Runs from an empty answer to one that lacks its last byte. The complete answer is left
        // out, since the layout test above decodes it.
        for (std::size_t n = 0; n < whole.size(); ++n) {
            std::unique_ptr<std::uint8_t[]> cut(new std::uint8_t[n + 1]);
            std::memcpy(cut.get(), whole.data(), n);
            MASSKEY_ANSWER back;
            EXPECT_FALSE(wnrBridgeDecodeAnswer(row.width, row.code, cut.get(), n, back)) << n;
        }
    }
}

TEST(MASSKEY_ANSWER, SizesThatLieAreNotFollowed)
{
    // A READ claiming more data than its answer holds.
    const Bytes read = FromHex("04000100 00000000 00010000 9000");
    MASSKEY_ANSWER a;
    // The count reads 00010000, or 256, while two data bytes are present. Following it would read
    // past the end of the answer.
    EXPECT_FALSE(wnrBridgeDecodeAnswer(8, MASSKEY_REQ_READ, read.data(), read.size(), a));
    // A session key longer than the answer.
    const Bytes key = FromHex("0A000100 01000000 10000000 0001");
    EXPECT_FALSE(wnrBridgeDecodeAnswer(8, MASSKEY_REQ_GET_SESSION_KEY, key.data(), key.size(), a));
    // A length field beyond the block: the client copies what the block holds.
    Bytes block(kBridgeBlockSize, 0);
    block[0] = 0xFF;
    block[1] = 0xFF;
    block[2] = 0xFF;
    block[3] = 0xFF;
    // The length field says 0xFFFFFFFF, and the copy length is capped. Without the cap the client
    // would read far beyond the mapped block.
    EXPECT_EQ(kBridgeAnswerCopyMax, wnrBridgeAnswerCopyLength(block.data(), block.size()));
    block[0] = 8;
    block[1] = block[2] = block[3] = 0;
    // An ordinary length comes back unchanged, so the cap acts just on lengths that are too large.
    EXPECT_EQ(8u, wnrBridgeAnswerCopyLength(block.data(), block.size()));
}

// ---- device-table entries and listings ----------------------------------------------------

MassDeviceEntry SampleEntry(std::uint64_t handle)
{
    MassDeviceEntry e;
    // Clears padding and text terminators too. The later comparison takes the whole record with
    // memcmp, so stray bytes between the fields would make it fail.
    std::memset(&e, 0, sizeof e);
    e.opened = 0x11223344;
    e.handle = static_cast<platform::DeviceHandle>(handle);
    // Fills the text up to its last byte, which stays zero, so a path or name field that is one
    // byte off shows at its border.
    std::memset(e.path, 'p', sizeof e.path - 1);
    std::memset(e.name, 'n', sizeof e.name - 1);
    e.type = 39;
    std::memcpy(e.sessionKey, kKey, sizeof kKey);
    e.sessionKeySet = 0x55667788;
    return e;
}

// Where each field must start in the encoded entry for one handle width; key and flag stand for
// sessionKey and sessionKeySet.
struct EntryLayout {
    std::uint32_t width;
    std::size_t size, handle, path, name, type, key, flag;
};

TEST(BridgeEntry, FieldsSitAtTheOffsetsOfEachWidth)
{
    // Narrow: path 8 to 268, name to 528, one type byte, key 529 to 545, then three bytes of
    // padding before the flag at 548. Wide: the handle is aligned to 8, which moves the path to 16
    // and the later fields by 8 in all, for a size of 560.
    const EntryLayout layouts[] = {
        {4, 552, 4, 8, 268, 528, 529, 548},
        {8, 560, 8, 16, 276, 536, 537, 556},
    };
    for (const EntryLayout& l : layouts) {
        SCOPED_TRACE(l.width);
        ASSERT_EQ(l.size, wnrBridgeEntrySize(l.width));
        // A handle value the 32-bit layout can hold in both cases.
        const std::uint64_t handle = l.width == 8 ? kHandle64 : kHandle32;
        if (l.width == 8 && sizeof(platform::DeviceHandle) < 8)
            continue;  // a 32-bit build cannot hold the 64-bit handle value in its entry
        const MassDeviceEntry e = SampleEntry(handle);
        // Eight bytes longer than the entry and filled with 0xEE, so a write past the end can be
        // seen.
        Bytes wire(l.size + 8, 0xEE);
        wnrBridgeEncodeEntry(l.width, e, wire.data());
        EXPECT_EQ(0xEE, wire[l.size]) << "nothing written past the entry";
        EXPECT_EQ("44332211", ToHex(wire.data(), 4));
        EXPECT_EQ(Hex(l.width == 8 ? "0807060504030201" : "0D0C0B0A"), ToHex(wire.data() + l.handle, l.width));
        EXPECT_EQ('p', wire[l.path]);
        EXPECT_EQ(0, wire[l.name - 1]) << "the path's last byte";
        EXPECT_EQ('n', wire[l.name]);
        EXPECT_EQ(0, wire[l.type - 1]);
        EXPECT_EQ(39, wire[l.type]);
        EXPECT_EQ(Hex(KEY_HEX), ToHex(wire.data() + l.key, 16));
        EXPECT_EQ("88776655", ToHex(wire.data() + l.flag, 4));
        // Padding bytes of the layout are zero.
        for (std::size_t i = 4; i < l.handle; ++i)
            EXPECT_EQ(0, wire[i]) << i;
        // Three bytes in both layouts, 545 to 547 or 553 to 555. The loop before it covers bytes 4
        // to 7 of the wide layout and has nothing to do in the narrow one.
        for (std::size_t i = l.key + 16; i < l.flag; ++i)
            EXPECT_EQ(0, wire[i]) << i;

        MassDeviceEntry back;
        wnrBridgeDecodeEntry(l.width, wire.data(), back);
        // The record starts uninitialised and is compared whole, so the decoder has to set its
        // padding as well as its fields.
        EXPECT_EQ(0, std::memcmp(&e, &back, sizeof e));
    }
    // This build's own layout is the record itself.
    EXPECT_EQ(sizeof(MassDeviceEntry), wnrBridgeEntrySize(kBridgeHandleBytesNative));
}

TEST(BridgeEntry, FourByteHandlesKeepTheLowHalfAndTextsAlwaysEnd)
{
    // With each byte 0xFF the texts arrive without a terminator, and the decoder has to place one
    // in the last byte or strlen would run out of the field.
    Bytes wire(552, 0xFF);
    MassDeviceEntry e;
    wnrBridgeDecodeEntry(4, wire.data(), e);
    // The narrow handle is widened with zeros: 0xFFFFFFFF must not become a 64-bit value with its
    // upper half set.
    EXPECT_EQ(0xFFFFFFFFu, static_cast<std::uint64_t>(e.handle));
    EXPECT_EQ(sizeof e.path - 1, std::strlen(e.path));
    EXPECT_EQ(sizeof e.name - 1, std::strlen(e.name));

    // Needs a handle wider than four bytes to cut. The low half of 0x0102030405060708 is
    // 0x05060708, sent as 08070605.
    if (sizeof(platform::DeviceHandle) == 8) {
        const MassDeviceEntry wide = SampleEntry(kHandle64);
        wnrBridgeEncodeEntry(4, wide, wire.data());
        EXPECT_EQ(Hex("08070605"), ToHex(wire.data() + 4, 4)) << "little-endian low half";
    }
}

TEST(BridgeListing, EntriesFollowTheCountAndAtMostSixteenAreTaken)
{
    for (std::uint32_t width : {4u, 8u}) {
        SCOPED_TRACE(width);
        const std::size_t size = wnrBridgeEntrySize(width);
        MassDeviceEntry entries[16];
        for (std::uint32_t i = 0; i < 16; ++i)
            entries[i] = SampleEntry(i + 1);
        Bytes block(kBridgeBlockSize, 0);
        std::size_t written = 0;
        // A count of 16 without an entries pointer makes the encoder refuse instead of sending a
        // listing with nothing behind its count.
        ASSERT_TRUE(wnrBridgeEncodeAnswer(width, MASSKEY_REQ_LISTDEV, Answer(0, 0, 16), block.data(), block.size(),
                                          written) == false)
            << "entries missing";
        MASSKEY_ANSWER a = Answer(0, 0, 16);
        a.entries = entries;
        ASSERT_TRUE(wnrBridgeEncodeAnswer(width, MASSKEY_REQ_LISTDEV, a, block.data(), block.size(), written));
        // Length, code, result and count take 16 bytes. With 552-byte entries that makes 16 +
        // 8832, or 8848, and the copy length is 8844, because a listing's length leaves out its
        // own field.
        EXPECT_EQ(16 + 16 * size, written);
        EXPECT_EQ(12 + 16 * size, wnrBridgeAnswerCopyLength(block.data(), block.size()));
        EXPECT_EQ(0x10, block[12]) << "the count";

        // A count of 20 with sixteen entries present: sixteen are taken.
        block[12] = 20;
        MASSKEY_ANSWER back;
        // Offers the decoder more bytes than sixteen entries need, so the limit of sixteen must
        // come from the decoder and not from the answer running out.
        const std::size_t copied = kBridgeAnswerCopyMax;
        ASSERT_TRUE(wnrBridgeDecodeAnswer(width, MASSKEY_REQ_LISTDEV, block.data() + 4, copied, back));
        // The count is handed on as claimed, 20, while dataLength covers sixteen entries. Code
        // that walks the entries has to go by dataLength or limit the count itself.
        EXPECT_EQ(20u, back.count);
        EXPECT_EQ(16 * size, back.dataLength);
        MassDeviceEntry last;
        wnrBridgeDecodeEntry(width, back.data + 15 * size, last);
        EXPECT_EQ(16u, static_cast<std::uint64_t>(last.handle));

        // A count of 3 with two entries' bytes in the answer: refused.
        block[12] = 3;
        // Code, result and count take 12 bytes and two entries follow, one fewer than claimed.
        // Below the limit of sixteen, a missing entry makes the whole listing invalid.
        EXPECT_FALSE(wnrBridgeDecodeAnswer(width, MASSKEY_REQ_LISTDEV, block.data() + 4, 12 + 2 * size, back));
    }
}

// These names are how client and service find each other, so they are fixed letter by letter. The
// suffix keeps the widths apart, whose handle fields and entry sizes differ, and the mutex has it
// too, so exchanges of one width do not wait for those of the other.
TEST(BridgeNames, EachWidthHasItsOwnObjects)
{
    const BridgeObjectNames& n32 = wnrBridgeObjectNames(4);
    const BridgeObjectNames& n64 = wnrBridgeObjectNames(8);
    EXPECT_STREQ("Global\\MASSKEY-REQ-EVENT-ZEMV", n32.requestEvent);
    EXPECT_STREQ("Global\\MASSKEY-ANS-EVENT-ZEMV", n32.answerEvent);
    EXPECT_STREQ("Global\\MASSKEY-MAPFILE-ZEMV", n32.block);
    EXPECT_STREQ("MUTEX_FOR_DEVICE_EXCLUSIVE_ZEMV", n32.mutex);
    EXPECT_STREQ("Global\\MASSKEY-REQ-EVENT-ZEMV_X64", n64.requestEvent);
    EXPECT_STREQ("Global\\MASSKEY-ANS-EVENT-ZEMV_X64", n64.answerEvent);
    EXPECT_STREQ("Global\\MASSKEY-MAPFILE-ZEMV_X64", n64.block);
    EXPECT_STREQ("MUTEX_FOR_DEVICE_EXCLUSIVE_ZEMV_X64", n64.mutex);
}

}  // namespace
