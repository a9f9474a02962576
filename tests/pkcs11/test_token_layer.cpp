// The token access layer against the virtual key, by what it returns and by the commands
// the key received: container naming and ID suffixes, data objects in the key's file,
// secret-key records, the on-token cipher's set-up, random data and the mapping of token
// statuses.
#include "p11_fixture.h"

#include "CI_interface.h"
#include "wnr_session.h"

#include <cstring>

namespace p11test {
namespace {

// Views the text as bytes without copying it: the pointer is good only as long as the text lives,
// and the length travels separately, so the terminating zero is not part of the value.
const std::uint8_t* Bytes8(const char* text)
{
    return reinterpret_cast<const std::uint8_t*>(text);
}

// A test calls Device once and hands the returned record to the token functions. Device also sets
// m_serial, which Trace needs to read the commands that key received.
class TokenLayerTest : public CModuleTest {
protected:
    // A formatted key of the type, its slot built, its device record as the layer gets it.
    WNR_DEVICE_INFO* Device(std::uint8_t type = 20)
    {
        m_serial = Insert(type);
        // Checked with EXPECT because the ASSERT macros need a function returning void, and this
        // one returns the record.
        EXPECT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
        CI_SLOT* slot = nullptr;
        const std::vector<CK_SLOT_ID> slots = Slots();
        EXPECT_EQ(1u, slots.size());
        EXPECT_EQ(CKR_OK, CI_GetSlotData(slots.at(0), slot));
        std::uint8_t tries = 0;
        if (type != 34) {  // the display key answers its factory PIN with 69FA
            // The PIN goes to the key directly, not through C_Login, so the tests work on a key
            // that has verified it without a login of the module.
            EXPECT_EQ(0u, wnrTokenVerifyUserPin(slot->device, Bytes8(kUserPin.c_str()), 8, &tries));
        }
        // Reading the trace also empties it. The result is dropped so that a test's first look
        // shows its own commands and not this set-up.
        Trace(m_serial);
        return slot->device;
    }

    std::vector<CI_TOKEN_ITEM> Enumerate(WNR_DEVICE_INFO* device, std::uint32_t pass)
    {
        // The enumeration fills an array the caller provides, so it gets room for the maximum
        // first and is cut to the reported count afterwards.
        std::vector<CI_TOKEN_ITEM> items(CI_MAX_TOKEN_ITEMS);
        std::uint32_t count = 0;
        EXPECT_EQ(0u, CI_I_EnumTokenObj(device, pass, items.data(), count));
        items.resize(count);
        return items;
    }

    static std::string Id(const CI_TOKEN_ITEM& item)
    {
        // Built from the stored length, because the ID is a run of bytes with a length of its own.
        return std::string(reinterpret_cast<const char*>(item.id), item.idLen);
    }

    std::string m_serial;
};

TEST(KeyPairOfIdTest, SuffixThreeNamesTheSignaturePair)
{
    // Just an ID that ends in "#3" selects pair 2. Any other ending, a lone "#" and an empty ID
    // all fall back to pair 1.
    const std::pair<const char*, std::uint32_t> rows[] = {
        {"#3", 2}, {"abc#3", 2}, {"", 1}, {"#", 1}, {"abc#6", 1}, {"3#", 1}, {"abc", 1},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.second, CI_KeyPairOfId(Bytes8(row.first), static_cast<std::uint32_t>(std::strlen(row.first))))
            << row.first;
    EXPECT_EQ(1u, CI_KeyPairOfId(nullptr, 0));
}

TEST(TokenStatusTest, NoTokenStatusLeavesAsACkrValue)
{
    // Token statuses and CKR values share one range of numbers, so an unknown status passed
    // through could read as an unrelated PKCS#11 answer. Statuses without a meaning of their own
    // therefore become CKR_DEVICE_ERROR.
    const std::pair<std::uint32_t, CK_RV> rows[] = {
        {0, CKR_OK},
        {0x8010006B, CKR_PIN_INCORRECT},
        {0x8010006C, CKR_PIN_LOCKED},
        {0x69FA, CKR_PIN_EXPIRED},
        {160, CKR_DEVICE_ERROR},  // would read as CKR_PIN_INCORRECT
        {8, CKR_DEVICE_ERROR},    // would read as CKR_NO_EVENT
        {0x6A82, CKR_DEVICE_ERROR},
        {0xFFFFFFFF, CKR_DEVICE_ERROR},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.second, CI_MapTokenStatus(row.first)) << row.first;
}

TEST_F(TokenLayerTest, ContainersListWithTheirIdSuffixes)
{
    WNR_DEVICE_INFO* device = Device();
    const char* label = "my keys";
    // An empty label and one of 125 characters are both refused. The listing below has exactly two
    // private keys, which shows that neither refusal left a key behind.
    EXPECT_EQ(CKR_GENERAL_ERROR, CI_I_GenRSAKeyPair(device, 1024, Bytes8(label), 0, Bytes8("k"), 1));
    const std::string tooLong(125, 'x');
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID,
              CI_I_GenRSAKeyPair(device, 1024, Bytes8(tooLong.c_str()), 125, Bytes8("k"), 1));

    // Both pairs go into the one container "my keys": "#3" makes pair 2 and "#6" pair 1. Asking
    // for a pair that exists fails and does not replace it.
    ASSERT_EQ(0u, CI_I_GenRSAKeyPair(device, 1024, Bytes8(label), 7, Bytes8("id#3"), 4));
    EXPECT_EQ(0xFFFFFFFFu, CI_I_GenRSAKeyPair(device, 1024, Bytes8(label), 7, Bytes8("id#3"), 4)) << "pair 2 exists";
    ASSERT_EQ(0u, CI_I_GenRSAKeyPair(device, 1024, Bytes8(label), 7, Bytes8("id#6"), 4));

    const std::vector<CI_TOKEN_ITEM> privateItems = Enumerate(device, CI_PASS_PRIVATE);
    ASSERT_EQ(2u, privateItems.size());
    EXPECT_EQ(CI_KIND_PRIVATE_KEY, privateItems[0].kind);
    // Pair 1 comes first although it was generated last, so the list follows the pairs and not the
    // order of creation.
    EXPECT_EQ("id#6", Id(privateItems[0])) << "the stored ID carries no suffix; the listing adds it";
    EXPECT_EQ("id#3", Id(privateItems[1]));
    EXPECT_EQ(std::string(label), std::string(reinterpret_cast<const char*>(privateItems[1].label), privateItems[1].labelLen));
    const std::vector<CI_TOKEN_ITEM> publicItems = Enumerate(device, CI_PASS_PUBLIC);
    ASSERT_EQ(2u, publicItems.size());
    EXPECT_EQ(CI_KIND_PUBLIC_KEY, publicItems[1].kind);

    WNR_RSA_PUBLIC_KEY key;
    EXPECT_EQ(0u, CI_I_GetPubKey(device, Bytes8(label), 7, Bytes8("id#3"), 4, key));
    EXPECT_EQ(4u, CI_I_ModifyLabel(device, Bytes8(label), 7, Bytes8(label), 7)) << "the name is taken";
    // The container keeps one ID for both pairs. Setting it through "new#3" therefore also renames
    // pair 1, which then lists as "new#6".
    EXPECT_EQ(0u, CI_I_ModifyID(device, Bytes8(label), 7, Bytes8("new#3"), 5));
    EXPECT_EQ("new#6", Id(Enumerate(device, CI_PASS_PRIVATE).at(0)));

    EXPECT_EQ(0u, CI_I_DeleteKeyPair(device, Bytes8(label), 7, Bytes8("new#3"), 5));
    EXPECT_EQ(1u, Enumerate(device, CI_PASS_PRIVATE).size()) << "the container keeps pair 1";
    // "new" has no suffix and so means pair 1, the last one left; deleting it removes the
    // container as well.
    EXPECT_EQ(0u, CI_I_DeleteKeyPair(device, Bytes8(label), 7, Bytes8("new"), 3));
    EXPECT_TRUE(Enumerate(device, CI_PASS_PUBLIC).empty()) << "the empty container is gone";
    EXPECT_EQ(0u, CI_I_DeleteCert(device, Bytes8(label), 7, Bytes8("new"), 3)) << "no container: nothing to do";
}

TEST_F(TokenLayerTest, DataObjectsTakeChainedBlocks)
{
    WNR_DEVICE_INFO* device = Device();
    std::vector<std::uint8_t> content(126);
    // Multiplying by 7 gives 126 different bytes, as the values repeat only after 256. A part read
    // from the wrong place would show in the comparison.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<std::uint8_t>(i * 7);
    std::uint32_t first = 0, second = 0;
    ASSERT_EQ(0u, CI_I_WriteData(device, content.data(), 126, first));
    ASSERT_EQ(0u, CI_I_WriteData(device, content.data(), 3, second));
    EXPECT_EQ(1u, first);
    EXPECT_EQ(3u, second) << "126 content bytes take two blocks";

    std::vector<CI_TOKEN_ITEM> items(CI_MAX_TOKEN_ITEMS);
    std::uint32_t count = 0;
    ASSERT_EQ(0u, CI_I_ListData(device, items.data(), count));
    ASSERT_EQ(2u, count);
    // For a data object idLen carries the number of its first block, the same number that
    // CI_I_WriteData returned.
    EXPECT_EQ(1u, items[0].idLen);
    EXPECT_EQ(3u, items[1].idLen);

    std::vector<std::uint8_t> back(CI_MAX_DATA_OBJECT);
    std::uint32_t length = 0;
    // With a null buffer the call only reports the length, which the second call then takes along
    // with the buffer.
    ASSERT_EQ(0u, CI_I_ReadData(device, first, nullptr, length));
    EXPECT_EQ(126u, length);
    ASSERT_EQ(0u, CI_I_ReadData(device, first, back.data(), length));
    EXPECT_EQ(content, std::vector<std::uint8_t>(back.begin(), back.begin() + length));
    // Block 2 holds the rest of the first object. It is in use but lacks the first-block mark, so
    // reading cannot begin there.
    EXPECT_EQ(CKR_GENERAL_ERROR, CI_I_ReadData(device, 2, back.data(), length)) << "not a first block";

    std::uint32_t none = 0;
    const std::vector<std::uint8_t> big(CI_MAX_DATA_OBJECT + 1);
    EXPECT_EQ(CKR_DATA_LEN_RANGE, CI_I_WriteData(device, big.data(), CI_MAX_DATA_OBJECT + 1, none));

    // Deleting wipes the blocks and frees them for the next object.
    ASSERT_EQ(0u, CI_I_DeleteData(device, first));
    std::uint8_t block[128];
    // Block n lies at offset n * 128 of the file, so this reads the second block of the deleted
    // object. A wiped block holds the 25-byte text followed by 103 zeros.
    ASSERT_EQ(0u, wnrTokenReadBinary(device, 2 * 128, 128, block));
    EXPECT_EQ(0, std::memcmp(block, "This's not Init....by kvt", 25));
    EXPECT_EQ(std::vector<std::uint8_t>(103, 0), std::vector<std::uint8_t>(block + 25, block + 128));
    ASSERT_EQ(0u, CI_I_WriteData(device, content.data(), 10, none));
    // The lowest free block is taken again, although the object at block 3 is still there.
    EXPECT_EQ(1u, none);
}

TEST_F(TokenLayerTest, FullFileIsRefusedWithoutChange)
{
    WNR_DEVICE_INFO* device = Device();
    std::vector<std::uint8_t> content(CI_MAX_DATA_OBJECT);
    std::uint32_t start = 0;
    // 31 blocks each: two objects leave one block free.
    ASSERT_EQ(0u, CI_I_WriteData(device, content.data(), 31 * 128 - 2 - 1, start));
    ASSERT_EQ(0u, CI_I_WriteData(device, content.data(), 31 * 128 - 2 - 1, start));
    std::uint8_t before[128];
    ASSERT_EQ(0u, wnrTokenReadBinary(device, 0, 128, before));
    // Drops the commands of the writes above, which would otherwise fail the check below.
    Trace(m_serial);
    EXPECT_EQ(CKR_DEVICE_MEMORY, CI_I_WriteData(device, content.data(), 200, start));
    // Each command is a hex string, with the instruction byte in characters 2 and 3. D6 is UPDATE
    // BINARY, so a file found too full must be refused before its first write.
    for (const std::string& apdu : Trace(m_serial))
        EXPECT_NE("d6", apdu.substr(2, 2)) << "nothing written";
    ASSERT_EQ(0u, CI_I_WriteData(device, content.data(), 10, start)) << "one block is left";
    EXPECT_EQ(63u, start);
}

TEST_F(TokenLayerTest, BrokenChainIsRefusedAndUnmarkedFileInitialised)
{
    WNR_DEVICE_INFO* device = Device();
    std::vector<std::uint8_t> content(300, 0x5A);
    std::uint32_t start = 0;
    ASSERT_EQ(0u, CI_I_WriteData(device, content.data(), 300, start));
    // Block 2 made to link back to block 1.
    const std::uint8_t loop = 0x01;
    // The index byte of block n is at offset n of the file. The 300 bytes fill blocks 1 to 3, and
    // this write turns the chain into 1, 2, 1, which must end in an error and not in an endless
    // read.
    ASSERT_EQ(0u, wnrTokenUpdateBinary(device, 2, 1, &loop));
    std::vector<std::uint8_t> back(CI_MAX_DATA_OBJECT);
    std::uint32_t length = 0;
    EXPECT_EQ(CKR_DEVICE_ERROR, CI_I_ReadData(device, start, back.data(), length));
    EXPECT_EQ(0u, length);

    // A file without its marker lists nothing and is initialised.
    const std::uint8_t noMarker[25] = {};
    // The marker follows the 64 index bytes. Without it the index is not believed: listing
    // succeeds with no objects, clears the index and writes the marker again.
    ASSERT_EQ(0u, wnrTokenUpdateBinary(device, 64, 25, noMarker));
    std::vector<CI_TOKEN_ITEM> items(CI_MAX_TOKEN_ITEMS);
    // Starts at a wrong value to prove that the call sets the count to 0.
    std::uint32_t count = 7;
    ASSERT_EQ(0u, CI_I_ListData(device, items.data(), count));
    EXPECT_EQ(0u, count);
    std::uint8_t block0[128];
    ASSERT_EQ(0u, wnrTokenReadBinary(device, 0, 128, block0));
    EXPECT_EQ(std::vector<std::uint8_t>(64, 0), std::vector<std::uint8_t>(block0, block0 + 64));
    EXPECT_EQ(0, std::memcmp(block0 + 64, "This's not Init....by kvt", 25));
}

#ifndef _WIN32
TEST_F(TokenLayerTest, DisplayKeyHasNoDataObjects)
{
    // Device has already emptied the trace, so a single command sent by the listing would fail the
    // last check.
    WNR_DEVICE_INFO* device = Device(34);
    std::vector<CI_TOKEN_ITEM> items(CI_MAX_TOKEN_ITEMS);
    std::uint32_t count = 5;
    EXPECT_EQ(0u, CI_I_ListData(device, items.data(), count));
    EXPECT_EQ(0u, count);
    EXPECT_TRUE(Trace(m_serial).empty()) << "no command for a file the family lacks";
}
#endif

TEST_F(TokenLayerTest, SecretKeyRecordsAndTheCipherSetUp)
{
    WNR_DEVICE_INFO* device = Device();
    const std::uint8_t value[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    // The key length and the slot are not set here: the write fills them in, and the slot is what
    // later calls name the key by.
    CI_SYMKEY_DESC key{};
    key.keyType = CKK_DES3;
    key.extractable = 1;
    key.label = Bytes8("session");
    key.labelLen = 7;
    key.id = Bytes8("k1");
    key.idLen = 2;
    ASSERT_EQ(0u, CI_I_WriteSymkey(device, key, value, sizeof value));
    EXPECT_EQ(24u, key.keyLen);

    std::vector<CI_TOKEN_ITEM> items = Enumerate(device, CI_PASS_PRIVATE);
    ASSERT_EQ(1u, items.size());
    EXPECT_EQ(CI_KIND_SECRET_KEY, items[0].kind);
    EXPECT_EQ(CKK_DES3, items[0].keyType);
    EXPECT_EQ(24u, items[0].keyLen);
    EXPECT_EQ(1u, items[0].symKeyFlag);
    EXPECT_EQ(key.slot, items[0].symKeySlot);
    EXPECT_EQ("k1", Id(items[0]));
    EXPECT_EQ("session", std::string(reinterpret_cast<const char*>(items[0].label), items[0].labelLen));

    // The last argument selects which property of the record the new bytes replace.
    ASSERT_EQ(0u, CI_I_ModifySymKeyPro(device, key.slot, Bytes8("k2"), 2, CKA_ID));
    EXPECT_EQ("k2", Id(Enumerate(device, CI_PASS_PRIVATE).at(0)));

    // The on-token cipher's MSE: 41 deciphers, 81 enciphers.
    const std::uint8_t iv[8] = {};
    for (const auto& row : {std::make_pair(CKF_DECRYPT, std::string("41")), std::make_pair(CKF_ENCRYPT, std::string("81"))}) {
        Trace(m_serial);
        ASSERT_EQ(0u, CI_I_SymInit(device, key.slot, CKM_DES3_CBC, row.first, iv, 8));
        // Without this flag a set-up that sent no MSE would pass, because the comparison in the
        // loop would never run.
        bool found = false;
        for (const std::string& apdu : Trace(m_serial))
            if (apdu.substr(2, 2) == "22") {
                EXPECT_EQ(row.second, apdu.substr(4, 2));
                found = true;
            }
        EXPECT_TRUE(found) << "an MSE was sent";
    }
    ASSERT_EQ(0u, CI_I_Delete_SymKey(device, key.slot));
    EXPECT_TRUE(Enumerate(device, CI_PASS_PRIVATE).empty());
}

TEST_F(TokenLayerTest, RandomOfAnyLength)
{
    WNR_DEVICE_INFO* device = Device();
    for (std::uint32_t length : {1u, 7u, 8u, 248u, 249u, 600u}) {
        // One byte more than requested, holding a known value, reveals a write past the end.
        std::vector<std::uint8_t> buffer(length + 1, 0);
        buffer[length] = 0xA5;
        ASSERT_EQ(0u, CI_I_GenRandom(device, buffer.data(), length)) << length;
        EXPECT_EQ(0xA5, buffer[length]) << "nothing written past the length";
        // Shorter results may be all zeros by chance, one in 256 for a single byte; for eight
        // bytes that is practically impossible.
        if (length >= 8) {
            // Looks at the last eight random bytes before the guard, 241 to 248 for a length of
            // 249, so a final part left unfilled is noticed.
            EXPECT_NE(std::vector<std::uint8_t>(8, 0), std::vector<std::uint8_t>(buffer.end() - 9, buffer.end() - 1))
                << length;
        }
    }
}

}  // namespace
}  // namespace p11test
