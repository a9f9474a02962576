// Slots and tokens against the virtual key: one slot per key with the model table's texts,
// token information from the key, the slot table across listings, the mechanism table,
// and formatting and relabelling a token.
#include "p11_fixture.h"

#include "CI_interface.h"
#include "wnr_session.h"

#include "common/device_wait_fixture.h"

#include <algorithm>
#include <cstdlib>

namespace p11test {
namespace {

// One row per key type. The test compares both texts only after padding them to the field width,
// and gtest needs each name to be unique and made of letters, digits and underscores, because it
// becomes part of the test's name.
struct ModelCase {
    const char* name;
    std::uint8_t type;
    const char* description;   // the slot's, before padding
    const char* label;         // the formatted key's own
};

// The parameter interface is added to the module fixture, so every row runs as a test of its own
// with a fresh fixture object, and a failure in one key type does not stop the others.
class ModelTest : public CModuleTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(ModelTest, SlotAndTokenInformation)
{
    const ModelCase& c = GetParam();
    // The key goes in before C_Initialize, and the serial that Insert returns is later expected
    // back in the token information.
    const std::string serial = Insert(c.type);
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
    const std::vector<CK_SLOT_ID> slots = Slots();
    ASSERT_EQ(1u, slots.size());
    // The first key's slot ID is 1 in the top byte with the lower 24 bits zero; a second key gets
    // 0x02000000, as the two-key listing test shows.
    EXPECT_EQ(0x01000000u, slots[0]);

    CK_SLOT_INFO slot;
    ASSERT_EQ(CKR_OK, m_p11->C_GetSlotInfo(slots[0], &slot));
    // PKCS#11 text fields have a fixed width, are padded with blanks and carry no terminator, so
    // the comparison covers all 64 bytes and would catch a stray zero or a short fill.
    EXPECT_EQ(Padded(c.description, 64), Text(slot.slotDescription, 64));
    EXPECT_EQ(Padded("ZEMV UK ", 32), Text(slot.manufacturerID, 32));
    EXPECT_EQ(CKF_TOKEN_PRESENT, slot.flags);
    EXPECT_EQ(1, slot.hardwareVersion.major);
    EXPECT_EQ(2, slot.hardwareVersion.minor);
    EXPECT_EQ(3, slot.firmwareVersion.minor);

    CK_TOKEN_INFO token;
    ASSERT_EQ(CKR_OK, m_p11->C_GetTokenInfo(slots[0], &token));
    EXPECT_EQ(Padded(c.label, 32), Text(token.label, 32));
    EXPECT_EQ(Padded(serial, 16), Text(token.serialNumber, 16));
    EXPECT_EQ(Padded("model ", 16), Text(token.model, 16));
    // By the PKCS#11 values this is CKF_TOKEN_INITIALIZED 0x400 + CKF_USER_PIN_INITIALIZED 0x8 +
    // CKF_LOGIN_REQUIRED 0x4 + CKF_RNG 0x1 = 0x40D. The key must therefore have been inserted
    // formatted, with a user PIN.
    EXPECT_EQ(0x40Du, token.flags);
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, token.ulMaxSessionCount);
    EXPECT_EQ(0u, token.ulSessionCount);
    EXPECT_EQ(8u, token.ulMaxPinLen);
    EXPECT_EQ(4u, token.ulMinPinLen);
    // The flags claim no clock on the token, so the time field is expected as zeros. The string is
    // built from a count and a character because a literal would end at its first zero.
    EXPECT_EQ(std::string(16, '\0'), Text(token.utcTime, 16));

    // The slot ID is valid in both calls, so only the null output pointer can cause the refusal.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, m_p11->C_GetSlotInfo(slots[0], nullptr));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, m_p11->C_GetTokenInfo(slots[0], nullptr));
}

// Under Wine the library reaches mass-storage keys through the device service only.
const ModelCase kModels[] = {
    {"hid", 20, "ZEMV opTiva518", "ZE UKey"},
    {"hid_button", 21, "ZEMV opTiva518", "ZE UKey"},
#ifndef _WIN32
    {"display", 34, "ZEMV MASS PRX733 ", "opTiva 370"},
    {"mass_519_button", 35, "ZEMV Mass opTiva519", "ZE UKey"},
    {"mass_519", 36, "ZEMV smart card device ", "ZE UKey"},
    {"mass_520_button", 37, "ZEMV MASS opTiva520 ", "ZE UKey"},
    {"mass_520", 38, "ZEMV MASS opTiva520 ", "ZE UKey"},
    {"mass_372_display", 39, "ZEMV smart card device ", "ZE UKey"},
#endif
};
// The lambda replaces gtest's numeric suffix with the row's name, so the first row runs as
// Types/ModelTest.SlotAndTokenInformation/hid and can be picked by a filter.
INSTANTIATE_TEST_SUITE_P(Types, ModelTest, ::testing::ValuesIn(kModels),
                         [](const ::testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

using SlotTest = CModuleTest;

// The same key type as the "hid" row, but inserted unformatted: a formatted key reports "ZE UKey",
// while this one falls back to the text that row expects as the slot description.
TEST_F(SlotTest, BlankKeyKeepsTheModelLabel)
{
    const std::string serial = Insert(20, false);
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
    const std::vector<CK_SLOT_ID> slots = Slots();
    ASSERT_EQ(1u, slots.size());
    CK_TOKEN_INFO token;
    ASSERT_EQ(CKR_OK, m_p11->C_GetTokenInfo(slots[0], &token));
    EXPECT_EQ(Padded("ZEMV opTiva518 ", 32), Text(token.label, 32)) << "no label file: the model's label stays";
}

// Follows the slot table through two keys, a replacement and full removal. A slot ID must go on
// naming the same key while that key stays present, since an application may hold the ID across
// listings.
TEST_F(SlotTest, ListingKeepsTheSlotsOfKeysStillPresent)
{
    const std::string a = Insert(20);
    const std::string b = Insert(21);
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
    CK_ULONG count = 0;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, m_p11->C_GetSlotList(CK_FALSE, nullptr, nullptr));
    ASSERT_EQ(CKR_OK, m_p11->C_GetSlotList(CK_FALSE, nullptr, &count));
    ASSERT_EQ(2u, count);
    CK_SLOT_ID ids[2] = {};
    // Room for one of two slots: the call must fail and still write the needed count, 2, which the
    // next call then passes back as its capacity without setting it again.
    count = 1;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, m_p11->C_GetSlotList(CK_FALSE, ids, &count));
    EXPECT_EQ(2u, count);
    ASSERT_EQ(CKR_OK, m_p11->C_GetSlotList(CK_FALSE, ids, &count));
    EXPECT_EQ(0x01000000u, ids[0]);
    EXPECT_EQ(0x02000000u, ids[1]);
    // Taken before any key changes, to be compared with b's slot after the later listing.
    const CK_SLOT_ID slotOfB = SlotOf(b);

    CK_SLOT_INFO info;
    // Three ways to miss: zero, the ID a third key would have, and the first slot's ID with its
    // lowest bit set. The last shows that the whole value must match, not just the top byte.
    EXPECT_EQ(CKR_SLOT_ID_INVALID, m_p11->C_GetSlotInfo(0, &info));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, m_p11->C_GetSlotInfo(0x03000000, &info));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, m_p11->C_GetSlotInfo(0x01000001, &info));

    // (c comes before a goes: the virtual key gives a removed key's path to the next one,
    // and a key at the same path is the same key to a listing.)
    const std::string c = Insert(20);
    Remove(a);
    const std::vector<CK_SLOT_ID> after = Slots();
    ASSERT_EQ(2u, after.size());
    EXPECT_EQ(slotOfB, SlotOf(b)) << "a key still present keeps its slot";
    // Only a clash with b is ruled out; whether c takes over the slot that a left is deliberately
    // not fixed by the test.
    EXPECT_NE(slotOfB, SlotOf(c));
    EXPECT_TRUE(std::find(after.begin(), after.end(), SlotOf(c)) != after.end());

    Remove(b);
    Remove(c);
    // This listing is also what drops the removed keys from the table, so it has to come before
    // the check that b's old ID is no longer valid.
    EXPECT_TRUE(Slots().empty());
    EXPECT_EQ(CKR_SLOT_ID_INVALID, m_p11->C_GetSlotInfo(slotOfB, &info));
}

TEST_F(SlotTest, ListingWithRoomDoesNotRefresh)
{
    const std::string a = Insert(20);
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
    CK_SLOT_ID ids[4];
    CK_ULONG count = 4;
    ASSERT_EQ(CKR_OK, m_p11->C_GetSlotList(CK_FALSE, ids, &count)) << "an empty table is built";
    EXPECT_EQ(1u, count);
    // Plugged in after the table was built, so the table now lags behind the keys that are
    // present.
    Insert(21);
    // The previous call left 1 here. Room for four makes sure that a count of 1 below comes from
    // the old table and not from a lack of space.
    count = 4;
    ASSERT_EQ(CKR_OK, m_p11->C_GetSlotList(CK_FALSE, ids, &count));
    EXPECT_EQ(1u, count) << "only a listing without a list looks again";
    // Slots() does find the second key, which proves that the key was there all along and the
    // listing above simply did not look.
    EXPECT_EQ(2u, Slots().size());
}

TEST_F(SlotTest, MechanismTable)
{
    Insert(20);
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
    const CK_SLOT_ID slot = Slots().at(0);
    CK_ULONG count = 0;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, m_p11->C_GetMechanismList(slot, nullptr, nullptr));
    ASSERT_EQ(CKR_OK, m_p11->C_GetMechanismList(slot, nullptr, &count));
    EXPECT_EQ(49u, count);
    // Larger than the 49 mechanisms, so the list can be read with room to spare and indexing by
    // row below stays within the vector.
    std::vector<CK_MECHANISM_TYPE> types(60);
    // One entry short, the tightest failing size: the call must refuse and report 49, not hand
    // over a cut list.
    count = 48;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, m_p11->C_GetMechanismList(slot, types.data(), &count));
    EXPECT_EQ(49u, count);
    count = 60;
    ASSERT_EQ(CKR_OK, m_p11->C_GetMechanismList(slot, types.data(), &count));
    EXPECT_EQ(49u, count);
    // Every row, in the order of the list: type, key sizes and flags.
    struct Row {
        CK_MECHANISM_TYPE type;
        CK_ULONG min, max;
        CK_FLAGS flags;
    };
    // Sums of PKCS#11 flag bits: signVerify is CKF_SIGN 0x800 + CKF_VERIFY 0x2000 = 0x2800, and
    // cipher is CKF_ENCRYPT 0x100 + CKF_DECRYPT 0x200 + CKF_WRAP 0x20000 + CKF_UNWRAP 0x40000 =
    // 0x60300.
    const CK_FLAGS rsa = 0x67B00, signVerify = 0x2800, cipher = 0x60300;
    const Row rows[] = {
        {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, CKF_GENERATE_KEY_PAIR}, {CKM_RSA_PKCS, 1024, 2048, rsa},
        {CKM_RSA_9796, 1024, 2048, 0x7800}, {CKM_RSA_X_509, 1024, 2048, rsa},
        {CKM_MD5_RSA_PKCS, 1024, 2048, signVerify}, {CKM_SHA1_RSA_PKCS, 1024, 2048, signVerify},
        {CKM_RC4_KEY_GEN, 16, 1024, 0x8000}, {CKM_RC4, 16, 1024, 0x300},
        {CKM_DES_KEY_GEN, 8, 8, 0x8000}, {CKM_DES_ECB, 8, 8, cipher}, {CKM_DES_CBC, 8, 8, cipher},
        {CKM_DES_CBC_PAD, 8, 8, cipher}, {CKM_DES_MAC_GENERAL, 8, 8, signVerify}, {CKM_DES_MAC, 8, 8, signVerify},
        {CKM_DES3_KEY_GEN, 16, 24, 0x8000}, {CKM_DES3_ECB, 16, 24, cipher}, {CKM_DES3_CBC, 16, 24, cipher},
        {CKM_DES3_CBC_PAD, 16, 24, cipher}, {CKM_DES3_MAC_GENERAL, 16, 24, signVerify},
        {CKM_DES3_MAC, 16, 24, signVerify}, {CKM_DES2_KEY_GEN, 16, 16, 0x8000}, {CKM_MD5, 512, 1024, 0x400},
        {CKM_MD5_HMAC_GENERAL, 512, 1024, signVerify}, {CKM_MD5_HMAC, 512, 1024, signVerify},
        {CKM_MD5_KEY_DERIVATION, 512, 1024, signVerify}, {CKM_SHA_1, 0, 0, 0x400}, {CKM_SHA256, 0, 0, 0x400},
        {CKM_SHA256_RSA_PKCS, 1024, 2048, signVerify}, {CKM_SHA_1_HMAC_GENERAL, 512, 1024, signVerify},
        {CKM_SHA_1_HMAC, 512, 1024, signVerify}, {CKM_SHA1_KEY_DERIVATION, 512, 1024, signVerify},
        {CKM_PBE_MD5_DES_CBC, 512, 1024, signVerify}, {CKM_PBE_SHA1_RC4_128, 512, 1024, signVerify},
        {CKM_PBE_SHA1_RC4_40, 512, 1024, signVerify}, {CKM_PBE_SHA1_DES3_EDE_CBC, 512, 1024, signVerify},
        {CKM_PBE_SHA1_DES2_EDE_CBC, 512, 1024, signVerify}, {CKM_PBE_SHA1_RC2_40_CBC, 512, 1024, signVerify},
        {CKM_PBA_SHA1_WITH_SHA1_HMAC, 512, 1024, signVerify}, {CKM_SSL3_PRE_MASTER_KEY_GEN, 48, 48, 0x8000},
        {CKM_SSL3_MASTER_KEY_DERIVE, 8, 1024, 0x80000}, {CKM_SSL3_KEY_AND_MAC_DERIVE, 8, 1024, 0x80000},
        {CKM_SSL3_MD5_MAC, 0, 0, signVerify}, {CKM_SSL3_SHA1_MAC, 0, 0, signVerify},
        {CKM_AES_KEY_GEN, 16, 32, 0x8000}, {CKM_AES_ECB, 16, 32, cipher}, {CKM_AES_CBC, 16, 32, cipher},
        {CKM_AES_CBC_PAD, 16, 32, cipher}, {CKM_AES_MAC_GENERAL, 16, 32, signVerify},
        {CKM_AES_MAC, 16, 32, signVerify},
    };
    // Ties the table to the literal 49 used in the loop and in the count checks: a row added or
    // dropped here alone stops the build instead of leaving a row unchecked.
    static_assert(sizeof rows / sizeof rows[0] == 49, "49 rows");
    // Created before the lookups, because the lines searched for at the end are written by the
    // C_GetMechanismInfo calls that follow.
    CModuleLog log;
    for (std::size_t i = 0; i < 49; ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(row.type, types[i]) << "row " << i + 1;
        CK_MECHANISM_INFO info{};
        // Asks for the expected type, not for types[i], so a row out of order in the list is
        // reported once and its sizes and flags are still checked against the right mechanism.
        ASSERT_EQ(CKR_OK, m_p11->C_GetMechanismInfo(slot, row.type, &info)) << "row " << i + 1;
        EXPECT_EQ(row.min, info.ulMinKeySize) << "row " << i + 1;
        EXPECT_EQ(row.max, info.ulMaxKeySize) << "row " << i + 1;
        EXPECT_EQ(row.flags, info.flags) << "row " << i + 1;
    }
    CK_MECHANISM_INFO info{};
    for (CK_MECHANISM_TYPE absent : {CKM_MD2, CKM_VENDOR_DEFINED})
        EXPECT_EQ(CKR_MECHANISM_INVALID, m_p11->C_GetMechanismInfo(slot, absent, &info)) << absent;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, m_p11->C_GetMechanismInfo(slot, CKM_SHA_1, nullptr));
    const std::string text = log.Text();
    EXPECT_NE(std::string::npos, text.find("======>The mechanism is CKM_SHA256_RSA_PKCS\n"));
    // 0x1082 is CKM_AES_CBC, which is in the list and is looked up successfully, while CKM_MD2 is
    // refused yet logged by name. The names in the log are thus independent of the mechanism
    // table, and neither may be deduced from the other.
    EXPECT_NE(std::string::npos, text.find("======>The mechanism is not known 00001082\n"));
    EXPECT_NE(std::string::npos, text.find("======>The mechanism is CKM_MD2\n"));
}

// ---- Formatting and labels -------------------------------------------------------------------

bool OnlySelectsAndVerifies(const std::vector<std::string>& trace)
{
    // An empty trace also passes, so this proves that no other command was sent, not that a
    // verification took place.
    for (const std::string& apdu : trace) {
        // Each trace entry is an APDU in lower-case hex, two characters a byte, so the instruction
        // byte sits at offset 2: "00a4..." gives "a4". The codes let through are SELECT (a4),
        // VERIFY (20) and READ BINARY (b0); a write or an erase fails the check.
        const std::string ins = apdu.substr(2, 2);
        if (ins != "a4" && ins != "20" && ins != "b0")
            return false;
    }
    return true;
}

TEST_F(SlotTest, InitTokenChecksItsArgumentsAndTheCurrentSoPin)
{
    const std::string serial = Insert(20);
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
    const CK_SLOT_ID slot = Slots().at(0);
    // The PKCS#11 call takes a non-const pointer, hence the casts. The pointer borrows the
    // string's storage: a temporary such as the one made from "123" lasts until the end of the
    // full call expression, which is just long enough.
    auto pin = [](const std::string& text) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data())); };
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, m_p11->C_InitToken(slot, nullptr, 8, label));
    // Three and nine characters lie just outside the limits of 4 and 8 that the token information
    // reports.
    EXPECT_EQ(CKR_PIN_LEN_RANGE, m_p11->C_InitToken(slot, pin("123"), 3, label));
    EXPECT_EQ(CKR_PIN_LEN_RANGE, m_p11->C_InitToken(slot, pin("123456789"), 9, label));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, m_p11->C_InitToken(0x05000000, pin(kSoPin), 8, label));
    // Read and thrown away, so that the trace examined below starts with the wrong-PIN attempt.
    Trace(serial);

    CModuleLog log;
    const std::string wrong = "87654321";
    EXPECT_EQ(CKR_PIN_INCORRECT, m_p11->C_InitToken(slot, pin(wrong), 8, label));
    const std::vector<std::string> trace = Trace(serial);
    EXPECT_TRUE(OnlySelectsAndVerifies(trace)) << "nothing erased after a wrong SO PIN: " << ::testing::PrintToString(trace);
    CK_TOKEN_INFO token;
    ASSERT_EQ(CKR_OK, m_p11->C_GetTokenInfo(slot, &token));
    // The blank label passed with the wrong PIN has not replaced the old one, a second sign that
    // formatting never began.
    EXPECT_EQ(Padded("ZE UKey", 32), Text(token.label, 32));

    // Overwrites the first 7 of 32 blanks and copies no terminator, which leaves the label padded
    // as C_InitToken expects it.
    std::memcpy(label, "Renamed", 7);
    ASSERT_EQ(CKR_OK, m_p11->C_InitToken(slot, pin(kSoPin), 8, label));
    ASSERT_EQ(CKR_OK, m_p11->C_GetTokenInfo(slot, &token));
    EXPECT_EQ(Padded("Renamed", 32), Text(token.label, 32));
    // Collected after both the refused and the accepted format, so the search covers the wrong PIN
    // as well as the right one.
    const std::string all = log.All();
    EXPECT_EQ(std::string::npos, all.find(wrong)) << "no PIN in any log";
    EXPECT_EQ(std::string::npos, all.find(kSoPin));
    // A hex dump would slip past the text searches above, so the bytes are looked for in that form
    // too.
    EXPECT_EQ(std::string::npos, all.find("35 30 39 33")) << "nor its bytes in a dump";
}

// A key without a format has no SO PIN to compare with, so whatever PIN comes first is accepted
// and becomes the one that later formats must present.
TEST_F(SlotTest, InitTokenOnABlankKeyTakesTheFirstSoPin)
{
    const std::string serial = Insert(21, false);
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
    const CK_SLOT_ID slot = Slots().at(0);
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "Fresh token", 11);
    const std::string so = "13572468";
    ASSERT_EQ(CKR_OK, m_p11->C_InitToken(slot, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(so.data())), 8, label));
    CK_TOKEN_INFO token;
    ASSERT_EQ(CKR_OK, m_p11->C_GetTokenInfo(slot, &token));
    EXPECT_EQ(Padded("Fresh token", 32), Text(token.label, 32));
    // The new SO PIN is the one a second format asks for.
    const std::string wrong = "24681357";
    EXPECT_EQ(CKR_PIN_INCORRECT,
              m_p11->C_InitToken(slot, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(wrong.data())), 8, label));
    // The right PIN still formats the key after one refusal, which shows that the failed attempt
    // neither replaced the PIN nor blocked it.
    EXPECT_EQ(CKR_OK, m_p11->C_InitToken(slot, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(so.data())), 8, label));
}

TEST_F(SlotTest, ModifyTokenLabelWritesTheLabelFile)
{
    const std::string serial = Insert(20);
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
    const CK_SLOT_ID slot = Slots().at(0);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_ModifyTokenLabel(slot, nullptr));
    // Passed without a length, so here the label ends at its terminator, unlike the 32
    // blank-padded characters that C_InitToken takes.
    char text[] = "Bank key";
    EXPECT_EQ(CKR_SLOT_ID_INVALID, C_ModifyTokenLabel(0x07000000, reinterpret_cast<CK_UTF8CHAR_PTR>(text)));
    // Empties the trace of the commands sent so far, so that what is read next belongs to the
    // relabelling.
    Trace(serial);
    ASSERT_EQ(CKR_OK, C_ModifyTokenLabel(slot, reinterpret_cast<CK_UTF8CHAR_PTR>(text)));
    const std::vector<std::string> trace = Trace(serial);
    ASSERT_FALSE(trace.empty());
    // The write must be the last command the call sends; anything sent after it would fail the
    // next check.
    const std::string update = trace.back();
    EXPECT_EQ("00d6", update.substr(0, 4)) << "the label goes in one UPDATE BINARY";
    // The 8 characters are followed by at least two zero bytes in the file, whereas the token
    // information below shows the same label padded with blanks. The padding is thus converted
    // when the label is read.
    EXPECT_NE(std::string::npos, update.find(testdata::ToHex(reinterpret_cast<const std::uint8_t*>(text), 8) + "0000"));
    CK_TOKEN_INFO token;
    ASSERT_EQ(CKR_OK, m_p11->C_GetTokenInfo(slot, &token));
    EXPECT_EQ(Padded("Bank key", 32), Text(token.label, 32));
}

TEST_F(SlotTest, TokenFailuresAreDeviceErrors)
{
    const std::string serial = Insert(20);
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
    const CK_SLOT_ID slot = Slots().at(0);
    CK_TOKEN_INFO token;
    // A status word that would read as another CKR_* value if passed on, for the first
    // command after the selection of the PKI directory.
    ASSERT_EQ(0u, m_control.Script(serial, vkey::protocol::ScriptKind::StatusWord, 3, 0x00A0));
    EXPECT_EQ(CKR_DEVICE_ERROR, m_p11->C_GetTokenInfo(slot, &token));
    // The scripted status is used up by the first call, and the second succeeds at once: a failed
    // read leaves nothing behind that spoils the next.
    EXPECT_EQ(CKR_OK, m_p11->C_GetTokenInfo(slot, &token));
}

// Another program holds the device past the device wait: the listing of C_Initialize, then
// that of C_GetSlotList, fail with CKR_DEVICE_ERROR after the wait, and the run log says
// the device was busy. Under Wine the wait is a setting of the prefix that other programs
// read too: only the run that ctest keeps apart from them sets ZEUK_DEVICE_WAIT_CASES.
TEST_F(SlotTest, ABusyDeviceFailsAfterTheWait)
{
#ifdef _WIN32
    if (std::getenv("ZEUK_DEVICE_WAIT_CASES") == nullptr)
        GTEST_SKIP() << "run by pkcs11_tests_device_wait";
#endif
    Insert(20);
    CModuleLog log;
    // WhileBusy hands back the result of the call it is given, so the test sees the code that
    // C_Initialize itself returned.
    EXPECT_EQ(CKR_DEVICE_ERROR, devicewait::WhileBusy([this] { return m_p11->C_Initialize(nullptr); }));
    EXPECT_NE(std::string::npos, log.Text().find("device busy")) << log.Text();
    // Returning CKR_OK and not CKR_CRYPTOKI_ALREADY_INITIALIZED shows that the failed attempt left
    // the module uninitialized, so an application can simply try again.
    ASSERT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
    CK_ULONG count = 0;
    EXPECT_EQ(CKR_DEVICE_ERROR,
              devicewait::WhileBusy([&] { return m_p11->C_GetSlotList(CK_FALSE, nullptr, &count); }));
    EXPECT_EQ(CKR_OK, m_p11->C_GetSlotList(CK_FALSE, nullptr, &count));
    EXPECT_EQ(1u, count) << "listed once the device is free";
}

}  // namespace
}  // namespace p11test

// ---- PINs from a session --------------------------------------------------------------------

namespace p11test {
namespace {

// C_InitPIN and C_SetPIN take the session record the frame finds; until sessions open
// through C_OpenSession, the tests make the record themselves.
class PinTest : public CModuleTest {
protected:
    // Inserts a key, initializes the module and builds a session record on the first slot. Call it
    // once per test, since a second C_Initialize would not return CKR_OK. The state is only
    // written into the record and nothing logs in to the key, so tests that need a login do it
    // themselves. Failures use EXPECT because gtest's ASSERT macros need a void function.
    CI_SESSION Session(CK_STATE state, CK_FLAGS flags)
    {
        m_serial = Insert(20);
        EXPECT_EQ(CKR_OK, m_p11->C_Initialize(nullptr));
        CI_SLOT* slot = nullptr;
        EXPECT_EQ(CKR_OK, CI_GetSlotData(Slots().at(0), slot));
        CI_SESSION session{};
        session.slotID = slot->slotID;
        session.state = state;
        session.flags = flags;
        // The pointer is shared with the slot, not a copy of the device record, so a PIN cached
        // through the session is visible through the slot as well.
        session.device = slot->device;
        return session;
    }
    // Gets the clear PIN back through CI_CachedPin, because the bytes kept in the device record
    // are not the PIN itself. "(none)" cannot be mistaken for one of the 8-digit PINs used here.
    static std::string CachedPin(const WNR_DEVICE_INFO* device)
    {
        std::uint8_t pin[8] = {};
        std::uint32_t pinLen = 0;
        if (!CI_CachedPin(device, pin, pinLen))
            return "(none)";
        return std::string(reinterpret_cast<const char*>(pin), pinLen);
    }
    // Borrows the string's storage without copying. A literal passed in becomes a temporary that
    // lives until the end of the calling expression, so the result must not be kept in a variable.
    static CK_UTF8CHAR_PTR Pin(const std::string& text)
    {
        return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
    }
    std::string m_serial;
};

// Checks that the session state is judged before the PIN arguments, and which state error wins.
// Each probe is chosen to fail without a PIN change, so one key serves all the rows.
TEST_F(PinTest, StateRules)
{
    struct Row {
        const char* name;
        CK_STATE state;
        CK_FLAGS flags;
        CK_RV initPin;   // with a valid PIN, before any exchange with the key
        CK_RV setPin;    // with a bad length, after the state checks
    };
    const CK_FLAGS rw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    const Row rows[] = {
        {"ro public", CKS_RO_PUBLIC_SESSION, CKF_SERIAL_SESSION, CKR_SESSION_READ_ONLY, CKR_USER_NOT_LOGGED_IN},
        {"ro user", CKS_RO_USER_FUNCTIONS, CKF_SERIAL_SESSION, CKR_SESSION_READ_ONLY, CKR_SESSION_READ_ONLY},
        {"rw public", CKS_RW_PUBLIC_SESSION, rw, CKR_USER_NOT_LOGGED_IN, CKR_PIN_LEN_RANGE},
        {"rw user", CKS_RW_USER_FUNCTIONS, rw, CKR_USER_NOT_LOGGED_IN, CKR_PIN_LEN_RANGE},
    };
    // One record serves all rows: only its state and flags are rewritten, which is enough because
    // the rules are read from the record.
    CI_SESSION session = Session(CKS_RO_PUBLIC_SESSION, CKF_SERIAL_SESSION);
    for (const Row& row : rows) {
        session.state = row.state;
        session.flags = row.flags;
        EXPECT_EQ(row.initPin, CI_InitPIN(&session, Pin("11112222"), 8)) << row.name;
        // The 3-character old PIN tells the checks apart: CKR_PIN_LEN_RANGE means the state was
        // accepted and the length was reached, as in "rw public", while the read-only rows stop
        // earlier with a state error.
        EXPECT_EQ(row.setPin, CI_SetPIN(&session, Pin("123"), 3, Pin("11112222"), 8)) << row.name;
    }
    // The SO state is the one in which CI_InitPIN gets past the state check, so its argument
    // errors can only be seen from here on.
    session.state = CKS_RW_SO_FUNCTIONS;
    session.flags = rw;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CI_InitPIN(&session, nullptr, 8));
    EXPECT_EQ(CKR_PIN_LEN_RANGE, CI_InitPIN(&session, Pin("123456789"), 9));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CI_SetPIN(&session, nullptr, 8, Pin("11112222"), 8));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, m_p11->C_SetPIN(0x01010000, Pin(kUserPin), 8, Pin("11112222"), 8))
        << "no session is open";
}

TEST_F(PinTest, UserPinChangeReplacesTheCachedPin)
{
    CI_SESSION session = Session(CKS_RW_USER_FUNCTIONS, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    // A real login, needed because Session() sets only the state; it is this call that fills the
    // PIN cache the rest of the test follows.
    ASSERT_EQ(CKR_OK, CI_I_Login(session.device, CKU_USER, Bytes(kUserPin.begin(), kUserPin.end()).data(), 8));
    EXPECT_EQ(1u, tokentest::Field(session.device->pinCached));
    const std::string fresh = "24682468";
    // The old PIN is wrong, so the key must refuse, and the cache may be replaced only after the
    // key has accepted a change. Otherwise later operations would present a PIN the key does not
    // know.
    EXPECT_EQ(CKR_PIN_INCORRECT, CI_SetPIN(&session, Pin("11111111"), 8, Pin(fresh), 8));
    EXPECT_EQ(kUserPin, CachedPin(session.device)) << "a failed change keeps the cache";
    ASSERT_EQ(CKR_OK, CI_SetPIN(&session, Pin(kUserPin), 8, Pin(fresh), 8));
    EXPECT_EQ(fresh, CachedPin(session.device));
    EXPECT_NE(0, std::memcmp(session.device->pin, fresh.data(), 8)) << "the record never holds the PIN in clear";
    std::uint8_t tries = 0;
    // Asks the key itself, since a matching cache alone would not prove that the PIN on the key
    // had changed.
    EXPECT_EQ(0u, wnrTokenVerifyUserPin(session.device, Bytes(fresh.begin(), fresh.end()).data(), 8, &tries));

    // A listing keeps the key's entry, and with it the cache.
    const CK_SLOT_ID slotID = session.slotID;
    // Runs the listing; the slot must be fetched again after it, so that the checks below see the
    // table as the listing left it.
    ASSERT_EQ(1u, Slots().size());
    CI_SLOT* slot = nullptr;
    ASSERT_EQ(CKR_OK, CI_GetSlotData(slotID, slot));
    // The address must be the same, not just the contents: an open session keeps this raw pointer,
    // and an entry rebuilt elsewhere would leave it dangling.
    EXPECT_EQ(session.device, slot->device);
    EXPECT_EQ(1u, tokentest::Field(slot->device->pinCached));
    EXPECT_EQ(fresh, CachedPin(slot->device));

    // A read-write public session changes the user PIN too.
    session.state = CKS_RW_PUBLIC_SESSION;
    // Only the state in the record changes; the old PIN passed in is what authorizes the change.
    // It also puts the fixture's user PIN back.
    ASSERT_EQ(CKR_OK, CI_SetPIN(&session, Pin(fresh), 8, Pin(kUserPin), 8));
    EXPECT_EQ(0u, wnrTokenVerifyUserPin(session.device, Bytes(kUserPin.begin(), kUserPin.end()).data(), 8, &tries));
}

// The same CI_SetPIN call changes a different PIN depending on the session state: in an SO session
// it is the SO PIN, which the last check verifies on the key with the SO function.
TEST_F(PinTest, SoSessionSetsTheUserPinAndChangesItsOwn)
{
    CI_SESSION session = Session(CKS_RW_SO_FUNCTIONS, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    ASSERT_EQ(CKR_OK, CI_I_Login(session.device, CKU_SO, Bytes(kSoPin.begin(), kSoPin.end()).data(), 8));
    EXPECT_EQ(0u, tokentest::Field(session.device->pinCached)) << "an SO login caches nothing";
    const std::string user = "13571357";
    // No old user PIN is given: the SO login made above stands in for it.
    ASSERT_EQ(CKR_OK, CI_InitPIN(&session, Pin(user), 8));
    std::uint8_t tries = 0;
    EXPECT_EQ(0u, wnrTokenVerifyUserPin(session.device, Bytes(user.begin(), user.end()).data(), 8, &tries));

    const std::string so = "97531864";
    // Even when logged in as SO, the change needs the current SO PIN, and a refused attempt leaves
    // it valid for the next call.
    EXPECT_EQ(CKR_PIN_INCORRECT, CI_SetPIN(&session, Pin("11111111"), 8, Pin(so), 8));
    ASSERT_EQ(CKR_OK, CI_SetPIN(&session, Pin(kSoPin), 8, Pin(so), 8));
    EXPECT_EQ(0u, wnrTokenVerifySoPin(session.device, Bytes(so.begin(), so.end()).data(), 8, &tries));
}

}  // namespace
}  // namespace p11test
