// Provider parameters through the provider's exports on a context built by hand, and a
// few through CryptoAPI: the algorithm table row by row, the enumerations' positions,
// the fixed values, the confirmation counter and the two exports of the provider's own.
#include "csp_exports.h"
#include "csp_objects.h"
#include "csp_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One row of the provider's algorithm list as both enumerations must report it. The shorter
// PP_ENUMALGS uses only the identifier, bitLen and name.
struct AlgExpect {
    ALG_ID algId;
    DWORD bitLen, minLen, maxLen;
    const char* name;
    const char* longName;
    // A column of its own and not computed from longName, because the AES row expects 9 for a name
    // of three letters.
    DWORD longNameLen;
};

// The order matters: the tests compare row i with the i-th item the provider returns, and RC4 in
// first place is what the restart checks look for.
const AlgExpect kTable[14] = {
    {0x6801, 128, 40, 128, "RC4", "RC4", 4},
    {0x6601, 56, 56, 56, "DES", "DES", 4},
    {0x6603, 168, 168, 168, "3DES", "3DES", 5},
    {0x6609, 168, 168, 168, "3DES_112", "3DES_112", 9},
    {0x8003, 128, 128, 128, "MD5", "MD5", 4},
    {0x8004, 160, 160, 160, "SHA1", "SHA1", 5},
    {0x800C, 256, 256, 256, "SHA256", "SHA-256", 8},
    {0x8008, 288, 288, 288, "SSL3 SHAMD5", "SSL3 SHAMD5", 12},
    {0xA400, 1024, 1024, 2048, "RSA_KEYX", "RSA_KEYX", 9},
    {0x2400, 1024, 1024, 2048, "RSA_SIGN", "RSA_SIGN", 9},
    {0x6611, 128, 128, 128, "AES", "AES", 9},
    {0x660E, 128, 128, 128, "AES_128", "AES_128", 8},
    {0x660F, 192, 192, 192, "AES_192", "AES_192", 8},
    {0x6610, 256, 256, 256, "AES_256", "AES_256", 8},
};

// Builds a context directly from the object functions, with no device. It must also be put on the
// global list, because the exports accept only handles found among the live records.
class CspParams : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0u, CSPCreateContextObject(&m_context));
        ASSERT_EQ(0u, CSPAddContextToList(m_context));
    }
    void TearDown() override
    {
        // Unlink first, then destroy. In the other order the global list would point to a freed
        // record.
        CSPRemoveContextFromList(&g_ContextList, m_context);
        CSPDestroyContextObject(&m_context);
    }
    HCRYPTPROV Prov() const { return CspHandleOf(m_context); }

    // The call's result, with the bytes written and the length given back.
    BOOL Get(DWORD param, std::vector<BYTE>& data, DWORD& length, DWORD flags = 0, bool withBuffer = true)
    {
        // On entry length is the buffer size to offer; on return it is what the provider reported.
        // The 0xCC fill makes bytes the call did not write recognizable. Without a buffer the call
        // is a size query.
        data.assign(length, 0xCC);
        return CPGetProvParam(Prov(), param, withBuffer ? data.data() : nullptr, &length, flags);
    }

    CSP_CONTEXT* m_context = nullptr;
};

TEST_F(CspParams, AlgorithmRowsThenNoMoreItems)
{
    std::vector<BYTE> data;
    for (int i = 0; i < 14; ++i) {
        DWORD length = 0;
        // A size query between rows skips nothing.
        ASSERT_TRUE(Get(PP_ENUMALGS, data, length, i == 0 ? CRYPT_FIRST : 0, false));
        // 32 is the size of PROV_ENUMALGS: three 4-byte fields and a name of 20 characters. The
        // query writes it into length, which then sizes the buffer of the real call.
        ASSERT_EQ(32u, length);
        ASSERT_TRUE(Get(PP_ENUMALGS, data, length, i == 0 ? CRYPT_FIRST : CRYPT_NEXT));
        // Starting from zeros lets memcmp cover the whole structure, so the unused tail of the
        // name field must be zero too and not the 0xCC fill.
        PROV_ENUMALGS expected = {};
        expected.aiAlgid = kTable[i].algId;
        expected.dwBitLen = kTable[i].bitLen;
        // The name length counts the terminating null, so RC4 gives 4.
        expected.dwNameLen = static_cast<DWORD>(std::strlen(kTable[i].name) + 1);
        std::strcpy(expected.szName, kTable[i].name);
        EXPECT_EQ(0, std::memcmp(&expected, data.data(), 32)) << i;
    }
    // Fourteen rows have been read, so the next call has none left to give.
    DWORD length = 32;
    EXPECT_FALSE(Get(PP_ENUMALGS, data, length));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());

    for (int i = 0; i < 14; ++i) {
        length = 88;
        // After the first row the flags are 0 here, where the loop above passed CRYPT_NEXT. Both
        // move on to the next row.
        ASSERT_TRUE(Get(PP_ENUMALGS_EX, data, length, i == 0 ? CRYPT_FIRST : 0));
        ASSERT_EQ(88u, length);
        PROV_ENUMALGS_EX expected = {};
        expected.aiAlgid = kTable[i].algId;
        expected.dwDefaultLen = kTable[i].bitLen;
        expected.dwMinLen = kTable[i].minLen;
        expected.dwMaxLen = kTable[i].maxLen;
        expected.dwProtocols = 0x3F;
        expected.dwNameLen = static_cast<DWORD>(std::strlen(kTable[i].name) + 1);
        std::strcpy(expected.szName, kTable[i].name);
        expected.dwLongNameLen = kTable[i].longNameLen;
        std::strcpy(expected.szLongName, kTable[i].longName);
        EXPECT_EQ(0, std::memcmp(&expected, data.data(), 88)) << i;
    }
    length = 88;
    EXPECT_FALSE(Get(PP_ENUMALGS_EX, data, length));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
    // A short buffer neither writes nor moves on.
    length = 31;
    // CRYPT_FIRST goes back to the start, but 31 bytes are one too few, so the call only reports
    // the 32 it needs. The next call has no CRYPT_FIRST and must still return RC4, which proves
    // that the failed one did not use up the row.
    ASSERT_FALSE(Get(PP_ENUMALGS, data, length, CRYPT_FIRST));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(32u, length);
    ASSERT_TRUE(Get(PP_ENUMALGS, data, length));
    EXPECT_EQ(static_cast<DWORD>(CALG_RC4), *reinterpret_cast<const DWORD*>(data.data()));
}

TEST_F(CspParams, FixedValues)
{
    struct Row {
        DWORD param;
        DWORD value;
    };
    const Row rows[] = {{PP_IMPTYPE, 3},          {PP_VERSION, 0x200},        {PP_PROVTYPE, 1},
                        {PP_KEYSTORAGE, 1},       {PP_SIG_KEYSIZE_INC, 1024}, {PP_KEYX_KEYSIZE_INC, 1024},
                        {PP_KEYSPEC, 3}};
    std::vector<BYTE> data;
    for (const Row& row : rows) {
        DWORD length = 4;
        ASSERT_TRUE(Get(row.param, data, length)) << row.param;
        EXPECT_EQ(4u, length);
        EXPECT_EQ(row.value, *reinterpret_cast<const DWORD*>(data.data())) << row.param;
        // One byte short of a DWORD: the call fails and sets length to the 4 bytes required.
        length = 3;
        EXPECT_FALSE(Get(row.param, data, length));
        EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
        EXPECT_EQ(4u, length);
    }
    const std::string name = csptest::kProviderName;
    // The name has 43 characters, so 43 bytes would hold the text without its terminating null.
    // The provider asks for 44.
    DWORD length = 43;
    EXPECT_FALSE(Get(PP_NAME, data, length));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(44u, length);
    ASSERT_TRUE(Get(PP_NAME, data, length));
    EXPECT_EQ(44u, length);
    EXPECT_EQ(name, reinterpret_cast<const char*>(data.data()));

    // 40 bytes is the size of a SECURITY_DESCRIPTOR with pointers in a 64-bit process.
    length = 40;
    ASSERT_TRUE(Get(PP_KEYSET_SEC_DESCR, data, length));
    EXPECT_EQ(40u, length);
    auto* descriptor = reinterpret_cast<SECURITY_DESCRIPTOR*>(data.data());
    EXPECT_EQ(1, descriptor->Revision);
    // The descriptor says that an access list is present, while the list itself is null. Windows
    // reads this as access for everyone, which is different from an empty list.
    EXPECT_EQ(SE_DACL_PRESENT, descriptor->Control);
    EXPECT_EQ(nullptr, descriptor->Dacl);
    EXPECT_EQ(nullptr, descriptor->Owner);

    // The context was made by hand and has no container, so the name is written straight into the
    // record. Both parameters then return it, with a length of 4 that counts the null.
    std::strcpy(m_context->container.name, "box");
    for (DWORD param : {DWORD{PP_CONTAINER}, DWORD{PP_UNIQUE_CONTAINER}}) {
        length = 10;
        ASSERT_TRUE(Get(param, data, length));
        EXPECT_EQ(4u, length);
        EXPECT_STREQ("box", reinterpret_cast<const char*>(data.data()));
    }
    // These two parameters succeed without doing anything: the length stays at 7 and the buffer
    // keeps its fill.
    for (DWORD param : {DWORD{38}, DWORD{40}}) {
        length = 7;
        EXPECT_TRUE(Get(param, data, length));
        EXPECT_EQ(7u, length);
        EXPECT_EQ(0xCC, data[0]);
    }
    length = 4;
    EXPECT_FALSE(Get(7, data, length));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_TYPE), GetLastError());
    EXPECT_FALSE(Get(PP_VERSION, data, length, 3));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), GetLastError());
    // With no length pointer the provider could neither learn the buffer size nor report one, so
    // even a known parameter is refused.
    EXPECT_FALSE(CPGetProvParam(Prov(), PP_VERSION, data.data(), nullptr, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    // A context without a key has no containers to list.
    length = 100;
    EXPECT_FALSE(Get(PP_ENUMCONTAINERS, data, length, CRYPT_FIRST));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
}

TEST_F(CspParams, SetParameters)
{
    // 15 is the sum of the owner, group, DACL and SACL bits. 16 is the first value outside that
    // set.
    EXPECT_TRUE(CPSetProvParam(Prov(), PP_KEYSET_SEC_DESCR, nullptr, 15));
    EXPECT_FALSE(CPSetProvParam(Prov(), PP_KEYSET_SEC_DESCR, nullptr, 16));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), GetLastError());
    EXPECT_FALSE(CPSetProvParam(Prov(), PP_VERSION, nullptr, 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_TYPE), GetLastError());

    struct Row {
        DWORD flags;
        // Passed as the parameter's data. A null pointer stands for a count of 0, as the last row
        // shows.
        const DWORD* count;
        DWORD once, counter;
    };
    const DWORD three = 3;
    // The low digit of the flags picks the mode: 1 sets confirmOnce and the highest counter value,
    // 2 clears both, and 3 clears confirmOnce and takes the counter from the data.
    const Row rows[] = {{0x80000001u, nullptr, 1, 0xFFFFFFFFu},
                        {0x80000002u, nullptr, 0, 0},
                        {0x80000003u, &three, 0, 3},
                        {0x80000003u, nullptr, 0, 0}};
    for (const Row& row : rows) {
        // Creation already sets this to 1, so it is cleared before each call. The check below then
        // shows that the call itself set it again.
        m_context->confirmFirst = 0;
        ASSERT_TRUE(CPSetProvParam(Prov(), 0x4253, reinterpret_cast<const BYTE*>(row.count), row.flags));
        EXPECT_EQ(row.once, m_context->confirmOnce) << std::hex << row.flags;
        EXPECT_EQ(row.counter, m_context->confirmCounter);
        EXPECT_EQ(1u, m_context->confirmFirst);
    }
    // Puts a known 3 into the counter, so that the refused call after it can be seen to change
    // nothing.
    ASSERT_TRUE(CPSetProvParam(Prov(), 0x4253, reinterpret_cast<const BYTE*>(&three), 0x80000003u));
    EXPECT_FALSE(CPSetProvParam(Prov(), 0x4253, nullptr, 0x80000004u));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), GetLastError());
    EXPECT_EQ(3u, m_context->confirmCounter);
}

TEST(CspOwnExports, NameAndAuthCode)
{
    // Room for the 43 characters of the name and the terminating null. The export takes no size,
    // so the caller must provide at least this much.
    wchar_t name[44];
    ASSERT_TRUE(CPGetCSPName(name));
    EXPECT_EQ(std::wstring(L"ZEUK for 372 Cryptographic Service Provider"), name);
    EXPECT_FALSE(CPGetCSPName(nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());

    const char kKey[] = "SOFTWARE\\ZE MALVEK IT Co.,Ltd.\\UKey Client";
    HKEY key = nullptr;
    // KEY_WOW64_64KEY selects the 64-bit registry view whatever the bitness of the test. Opening
    // this machine-wide key for full access needs administrator rights.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0,
                                             KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr));
    RegDeleteValueA(key, "AuthCode");
    BYTE first[20] = {}, second[20] = {};
    DWORD length = 0;
    // With no value in the registry the call still succeeds and gives a 20-byte code, kept here
    // for comparison.
    ASSERT_TRUE(CPGetAuthCode(first, &length));
    EXPECT_EQ(20u, length);
    BYTE set[20];
    for (int i = 0; i < 20; ++i)
        set[i] = static_cast<BYTE>(i * 7);
    // A value of another length is not the code.
    RegSetValueExA(key, "AuthCode", 0, REG_BINARY, set, 19);
    // The stored value is 19 bytes long, so it is passed over and the result equals the one
    // obtained with no value at all.
    ASSERT_TRUE(CPGetAuthCode(second, &length));
    EXPECT_EQ(0, std::memcmp(first, second, 20));
    RegSetValueExA(key, "AuthCode", 0, REG_BINARY, set, 20);
    // At exactly 20 bytes the stored value is returned unchanged.
    ASSERT_TRUE(CPGetAuthCode(second, &length));
    EXPECT_EQ(0, std::memcmp(set, second, 20));
    RegDeleteValueA(key, "AuthCode");
    RegCloseKey(key);
    EXPECT_FALSE(CPGetAuthCode(nullptr, &length));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

// Through CryptoAPI, which loads the registered provider.
TEST(CspParamsThroughCryptoApi, NameAndFirstRow)
{
    csptest::RemoveAll();
    HCRYPTPROV provider = 0;
    ASSERT_TRUE(CryptAcquireContextA(&provider, nullptr, csptest::kProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    char name[64] = {};
    DWORD length = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(provider, PP_NAME, reinterpret_cast<BYTE*>(name), &length, 0));
    EXPECT_STREQ(csptest::kProviderName, name);
    PROV_ENUMALGS_EX row = {};
    // The name query overwrote length, so it is set again to the size of the row.
    length = sizeof row;
    ASSERT_TRUE(CryptGetProvParam(provider, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&row), &length, CRYPT_FIRST));
    EXPECT_EQ(static_cast<ALG_ID>(CALG_RC4), row.aiAlgid);
    EXPECT_EQ(40u, row.dwMinLen);
    CryptReleaseContext(provider, 0);
}

}  // namespace
