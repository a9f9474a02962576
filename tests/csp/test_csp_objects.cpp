// The provider's records, lists and allocation, its run log and its message table,
// through the provider's static library (no key needed).
#include "csp_log.h"
#include "csp_messages.h"
#include "csp_objects.h"
#include "csp_test_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

TEST(CspMemory, AllocationIsZeroFilledAndFreeNullsThePointer)
{
    // CSPMemFree takes the address of the pointer so that it can null it. A second free through
    // the same variable then finds nothing to do and still returns 0.
    void* block = nullptr;
    ASSERT_EQ(0u, CSPMemAlloc(300, &block));
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(0, bytes[i]);
    EXPECT_EQ(0u, CSPMemFree(&block));
    EXPECT_EQ(nullptr, block);
    EXPECT_EQ(0u, CSPMemFree(&block));  // a null pointer is nothing to free
}

// The nodes of a list from its head, checked both ways: each node's previous is the node
// before it and names the list.
std::vector<void*> Listed(CSP_LIST_NODE* const* head)
{
    // The result runs from the head to the end, so a test can compare the order as well as the
    // contents.
    std::vector<void*> objects;
    const CSP_LIST_NODE* previous = nullptr;
    for (const CSP_LIST_NODE* node = *head; node != nullptr; node = node->next) {
        // These are EXPECT checks because gtest's ASSERT macros return without a value and cannot
        // be used in a function that returns one.
        EXPECT_EQ(previous, node->previous);
        // A node stores the address of the head variable it was added through, so head must point
        // to that very variable and not to a copy of it.
        EXPECT_EQ(head, node->list);
        objects.push_back(node->object);
        previous = node;
    }
    return objects;
}

// Unlinking: the object as the only node, at the head, in the middle, at the end, and
// objects that are not there: on no list, or on another one (which keeps them).
TEST(CspLists, UnlinkFindsEveryPositionAndRefusesStrangers)
{
    CSP_KEY* keys[4] = {};
    for (CSP_KEY*& key : keys)
        ASSERT_EQ(0u, CSPCreateKeyObject(CALG_RC4, &key));
    CSP_LIST_NODE* head = nullptr;
    CSP_LIST_NODE* other = nullptr;
    EXPECT_EQ(kCspNotOnList, CSPRemoveKeyFromList(&head, keys[0]));
    // Adding a null key counts as success and leaves the list empty. Removing a null key, further
    // down, is treated the same way.
    EXPECT_EQ(0u, CSPAddKeyToList(&head, nullptr));
    EXPECT_EQ(nullptr, head);

    ASSERT_EQ(0u, CSPAddKeyToList(&head, keys[0]));
    EXPECT_EQ(0u, CSPRemoveKeyFromList(&head, keys[0]));
    EXPECT_EQ(nullptr, head);
    EXPECT_EQ(kCspNotOnList, CSPRemoveKeyFromList(&head, keys[0]));

    for (CSP_KEY* key : keys)
        ASSERT_EQ(0u, CSPAddKeyToList(&head, key));  // list: 3, 2, 1, 0
    ASSERT_EQ(0u, CSPRemoveKeyFromList(&head, keys[3]));
    ASSERT_EQ(0u, CSPAddKeyToList(&other, keys[3]));
    // A key can be on one list at a time. It now belongs to the other list, so adding it here is
    // refused and the node it has stays untouched.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), CSPAddKeyToList(&head, keys[3]));
    EXPECT_EQ(kCspNotOnList, CSPRemoveKeyFromList(&head, keys[3]));
    EXPECT_EQ(std::vector<void*>({keys[3]}), Listed(&other));

    EXPECT_EQ(0u, CSPRemoveKeyFromList(&head, nullptr));
    EXPECT_EQ(0u, CSPRemoveKeyFromList(&head, keys[1]));  // the middle
    EXPECT_EQ(kCspNotOnList, CSPRemoveKeyFromList(&head, keys[1]));
    // The list was 3, 2, 1, 0. With 3 moved away and 1 unlinked, 2 and 0 must have been joined to
    // each other, which Listed checks in both directions.
    EXPECT_EQ(std::vector<void*>({keys[2], keys[0]}), Listed(&head));
    EXPECT_EQ(0u, CSPRemoveKeyFromList(&head, keys[0]));  // the end
    EXPECT_EQ(std::vector<void*>({keys[2]}), Listed(&head));
    // New nodes go to the front: from 2 alone the list becomes 1, 2 and then 0, 1, 2. Key 0 is
    // therefore the head when it is removed next.
    ASSERT_EQ(0u, CSPAddKeyToList(&head, keys[1]));
    ASSERT_EQ(0u, CSPAddKeyToList(&head, keys[0]));
    EXPECT_EQ(0u, CSPRemoveKeyFromList(&head, keys[0]));  // the head
    EXPECT_EQ(std::vector<void*>({keys[1], keys[2]}), Listed(&head));
    // Key 0 is on no list any more, so no list will free it and it is destroyed by hand. Key 3
    // goes with the other list below.
    CSPDestroyKeyObject(&keys[0]);
    CSPFreeKeyList(&head);  // destroys keys 1 and 2 with their nodes
    EXPECT_EQ(nullptr, head);
    CSPFreeKeyList(&other);
    EXPECT_EQ(nullptr, other);
}

struct KeyRow {
    ALG_ID algId;
    // Expected size of the block behind data, which depends on the algorithm and shows that the
    // right structure was allocated.
    std::size_t dataSize;
    bool symmetricDefaults;  // padding PKCS#5, mode CBC
};

// Runs the creation checks once for each row of the suite instantiated below.
class CspKeyObjects : public ::testing::TestWithParam<KeyRow> {};

TEST_P(CspKeyObjects, CreationValues)
{
    CSP_KEY* key = nullptr;
    ASSERT_EQ(0u, CSPCreateKeyObject(GetParam().algId, &key));
    EXPECT_EQ(kTagKey, key->tag);
    EXPECT_EQ(GetParam().algId, key->algId);
    EXPECT_EQ(0x3Bu, key->permissions);
    EXPECT_EQ(0u, key->softwarePublic);
    ASSERT_NE(nullptr, key->data);
    // The key data is a global memory block, so Windows can report its size without help from the
    // record.
    EXPECT_EQ(GetParam().dataSize, GlobalSize(key->data));
    if (GetParam().symmetricDefaults) {
        std::uint32_t padding = 0, mode = 0;
        // Padding and mode lie in a different structure for each cipher family. DES is picked by
        // its algorithm, the two triple DES algorithms by their common data size, and the rows
        // left over are the AES ones.
        if (GetParam().algId == CALG_DES) {
            padding = static_cast<CSP_DES_KEYDATA*>(key->data)->padding;
            mode = static_cast<CSP_DES_KEYDATA*>(key->data)->mode;
        } else if (GetParam().dataSize == sizeof(CSP_3DES_KEYDATA)) {
            padding = static_cast<CSP_3DES_KEYDATA*>(key->data)->padding;
            mode = static_cast<CSP_3DES_KEYDATA*>(key->data)->mode;
        } else {
            padding = static_cast<CSP_AES_KEYDATA*>(key->data)->padding;
            mode = static_cast<CSP_AES_KEYDATA*>(key->data)->mode;
        }
        EXPECT_EQ(static_cast<std::uint32_t>(PKCS5_PADDING), padding);
        EXPECT_EQ(static_cast<std::uint32_t>(CRYPT_MODE_CBC), mode);
    }
    EXPECT_EQ(0u, CSPDestroyKeyObject(&key));
    EXPECT_EQ(nullptr, key);
}

// The RSA rows and RC4 carry false because block padding and chaining do not apply to them.
// CreationValues then skips the casts, which would read their data as the wrong structure.
INSTANTIATE_TEST_SUITE_P(All, CspKeyObjects, ::testing::Values(
    KeyRow{CALG_RSA_SIGN, sizeof(CSP_RSA_KEYDATA), false}, KeyRow{CALG_RSA_KEYX, sizeof(CSP_RSA_KEYDATA), false},
    KeyRow{CALG_DES, sizeof(CSP_DES_KEYDATA), true}, KeyRow{CALG_3DES, sizeof(CSP_3DES_KEYDATA), true},
    KeyRow{CALG_3DES_112, sizeof(CSP_3DES_KEYDATA), true}, KeyRow{CALG_AES, sizeof(CSP_AES_KEYDATA), true},
    KeyRow{CALG_AES_128, sizeof(CSP_AES_KEYDATA), true}, KeyRow{CALG_AES_192, sizeof(CSP_AES_KEYDATA), true},
    KeyRow{CALG_AES_256, sizeof(CSP_AES_KEYDATA), true}, KeyRow{CALG_RC4, sizeof(WNR_RC4_KEY), false}));

TEST(CspObjects, AlgorithmsOutsideTheSetsAreRefused)
{
    CSP_KEY* key = nullptr;
    // A refused creation must leave the pointer null, so the caller has nothing to free.
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_ALGID), CSPCreateKeyObject(CALG_RC2, &key));
    EXPECT_EQ(nullptr, key);
    CSP_HASH* hash = nullptr;
    // The provider lists this algorithm in its enumeration, yet no hash object can be created for
    // it.
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_ALGID), CSPCreateHashObject(CALG_SSL3_SHAMD5, &hash));
    EXPECT_EQ(nullptr, hash);

    // A key whose algorithm was overwritten is not freed.
    ASSERT_EQ(0u, CSPCreateKeyObject(CALG_DES, &key));
    key->algId = CALG_RC2;
    // The algorithm tells what kind of data the key holds. When it is not a known one the call
    // gives up, and the caller's pointer stays valid, so the key can be repaired and destroyed
    // below.
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_ALGID), CSPDestroyKeyObject(&key));
    ASSERT_NE(nullptr, key);
    key->algId = CALG_DES;
    EXPECT_EQ(0u, CSPDestroyKeyObject(&key));
}

TEST(CspObjects, HashesAndContextsAtCreation)
{
    // Digest lengths in bytes: 128, 160 and 256 bits.
    const std::pair<ALG_ID, std::uint32_t> rows[] = {{CALG_MD5, 16}, {CALG_SHA1, 20}, {CALG_SHA_256, 32}};
    CSP_CONTEXT* context = nullptr;
    ASSERT_EQ(0u, CSPCreateContextObject(&context));
    EXPECT_EQ(kTagContext, context->tag);
    EXPECT_EQ(1u, context->confirmFirst);
    EXPECT_EQ(0u, context->confirmCounter);
    EXPECT_EQ(nullptr, context->device);
    for (const auto& row : rows) {
        CSP_HASH* hash = nullptr;
        ASSERT_EQ(0u, CSPCreateHashObject(row.first, &hash));
        EXPECT_EQ(kTagHash, hash->tag);
        EXPECT_EQ(row.second, hash->hashLen);
        EXPECT_EQ(0u, hash->finished);
        // From here the context owns the hash. The test keeps no pointer to it, and destroying the
        // context frees all three.
        ASSERT_EQ(0u, CSPAddHashToList(&context->hashes, hash));
    }
    // A hash that keeps pre-formatted data is destroyed like any other.
    static_cast<CSP_HASH*>(context->hashes->object)->tag = kTagKeptHash;
    EXPECT_EQ(0u, CSPDestroyContextObject(&context));
    EXPECT_EQ(nullptr, context);
}

// ---- run log ----------------------------------------------------------------------------

class CspLog : public ::testing::Test {
protected:
    // Removing the folder before creating it clears lines left by earlier runs, since the test
    // compares the whole log text.
    void SetUp() override
    {
        csptest::RemoveLogFolder();
        csptest::CreateLogFolder();
    }
    void TearDown() override { csptest::RemoveLogFolder(); }
};

TEST_F(CspLog, LineFormats)
{
    CspLogText("CPAcquireContext Start......");
    CspLogValue(0x8010006B);
    // One byte more than a row of 16, so the dump has to start a second row: 0xA0 to 0xAF fill the
    // first and 0xB0 stands alone in the next.
    std::uint8_t bytes[17];
    for (int i = 0; i < 17; ++i)
        bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    CspLogHex(bytes, sizeof bytes);
    const std::string text = csptest::ReadLogFolder();
    // The time stamp changes from run to run, so a pattern is used. regex_match must cover the
    // entire text, so an extra or missing line fails. Only the text line carries a time stamp; the
    // value and the hex rows do not.
    EXPECT_TRUE(std::regex_match(
        text, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  CPAcquireContext Start\\.\\.\\.\\.\\.\\.\\r\\n"
                         "0x8010006b\\r\\n"
                         "            A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF \\r\\n"
                         "            B0 \\r\\n")))
        << text;
}

TEST_F(CspLog, NothingIsWrittenWithoutTheFolder)
{
    // SetUp created the folder, so it is taken away again here. Its presence is what turns logging
    // on, and writing a line must not create it.
    csptest::RemoveLogFolder();
    CspLogText("line");
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("c:\\ZEUK"));
}

// ---- messages and language ----------------------------------------------------------------

struct LanguageRow {
    const char* name;
    DWORD type;      // REG_DWORD, or REG_SZ for a value that must be ignored
    // The value stored for a REG_DWORD row. The REG_SZ row does not use it.
    DWORD language;
    const wchar_t* message13;
};

class CspLanguage : public ::testing::TestWithParam<LanguageRow> {
protected:
    // The chosen language outlives a test, so English (1033) is set again and reloaded. Otherwise
    // later tests would see the texts of the last row.
    void TearDown() override
    {
        csptest::SetLanguage(1033);
        CspInitLanguage();
    }
};

TEST_P(CspLanguage, SettingChoosesTheTexts)
{
    const LanguageRow& row = GetParam();
    if (row.type == REG_DWORD) {
        csptest::SetLanguage(row.language);
    } else {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\ZE MALVEK IT Co.,Ltd.\\UKey Client",
                                                 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
        // The size of 5 counts the four digits and the terminating null. If the text were taken as
        // a number, 2052 would bring the Simplified Chinese texts, but this row expects English.
        RegSetValueExA(key, "Language", 0, REG_SZ, reinterpret_cast<const BYTE*>("2052"), 5);
        RegCloseKey(key);
    }
    // The changed setting must be loaded before the texts are read.
    CspInitLanguage();
    EXPECT_STREQ(row.message13, GetMessageText(13));
    // Messages run from 0 to 40. An index just past either end gives an empty string and not a
    // null pointer, so callers can use the result directly.
    EXPECT_STREQ(L"", GetMessageText(41));
    EXPECT_STREQ(L"", GetMessageText(-1));
}

INSTANTIATE_TEST_SUITE_P(Rows, CspLanguage, ::testing::Values(
    LanguageRow{"English", REG_DWORD, 1033, L"Please insert your ZEUkey device!"},
    LanguageRow{"Simplified", REG_DWORD, 2052, L"请插入Ukey设备！"},
    LanguageRow{"Traditional", REG_DWORD, 1028, L"請插入Ukey設備！"},
    LanguageRow{"HongKongIsEnglish", REG_DWORD, 3076, L"Please insert your ZEUkey device!"},
    LanguageRow{"TextValueIgnored", REG_SZ, 0, L"Please insert your ZEUkey device!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CspMessages, TableHasFortyOneRowsOfThree)
{
    EXPECT_EQ(41, kMessageCount);
    // Messages 17 and 18 are two halves of one sentence, with the number of tries left going
    // between them. Their inner spaces are therefore part of the text.
    EXPECT_STREQ(L"PIN verification fail. You have ", GetMessageTextIn(17, 0));
    EXPECT_STREQ(L" more chance(s)!", GetMessageTextIn(18, 0));
    EXPECT_STREQ(L"设备使用之前必须修改默认密码！\n是否继续修改密码？", GetMessageTextIn(28, 1));
    EXPECT_STREQ(L"Transaction cancel", GetMessageTextIn(40, 0));
    // No text of the 41 by 3 table may be empty, because an empty string is what GetMessageText
    // returns for an index outside the table.
    for (int m = 0; m < kMessageCount; ++m)
        for (int l = 0; l < 3; ++l)
            EXPECT_NE(L'\0', GetMessageTextIn(m, l)[0]) << m << "/" << l;
}

}  // namespace
