// The mechanism table of the slots and the names of mechanisms for the run log. The table
// announces what the module's applications expect to see, more than the operations carry
// out; the operations refuse the rest with CKR_MECHANISM_INVALID.
#include "wnr_mechanism.h"

#include "wnr_mutex.h"
#include "wnr_session.h"

#include "platform/log_folder.h"

#include <cstdio>
#include <cstring>

namespace {

// Gives a slot its own array of mechanism records, copied from a constant table, and answers the
// list and info queries from that copy. CI_InitMechanismTable has to run for a slot before the
// queries can find anything, and CI_FreeMechanismTable takes the slot back to an empty table. A
// second constant table turns mechanism numbers into text for the run log. The two tables are
// independent: RC2 has names but no row, AES has rows but no name.
constexpr const char* kSourceName = "wnr_mechanism";

// The sum of the eight flags: 0x300 + 0x1800 + 0x6000 + 0x60000 = 0x67B00. The digest flag 0x400
// and the generate flags 0x8000 and 0x10000 stay clear.
constexpr CK_FLAGS kRsaAll = 0x67B00;   // encrypt, decrypt, sign, sign-recover, verify, verify-recover, wrap, unwrap
constexpr CK_FLAGS kSignVerify = CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kCipher = CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;

// The constant part of a CI_MECHANISM; CI_InitMechanismTable supplies the reserved and enabled
// members.
struct Row {
    CK_MECHANISM_TYPE type;
    CK_ULONG minKey;
    CK_ULONG maxKey;
    CK_FLAGS flags;
};

// The row order is the order in which C_GetMechanismList hands the types out. Key sizes have no
// common unit: the RSA rows count bits (1024 to 2048), the DES, DES3 and AES rows bytes (16 to 32
// for AES).
constexpr Row CI_MECHANISM_TABLE[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, CKF_GENERATE_KEY_PAIR},
    {CKM_RSA_PKCS, 1024, 2048, kRsaAll},
    {CKM_RSA_9796, 1024, 2048, CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY | CKF_VERIFY_RECOVER},
    {CKM_RSA_X_509, 1024, 2048, kRsaAll},
    {CKM_MD5_RSA_PKCS, 1024, 2048, kSignVerify},
    {CKM_SHA1_RSA_PKCS, 1024, 2048, kSignVerify},
    {CKM_RC4_KEY_GEN, 16, 1024, CKF_GENERATE},
    {CKM_RC4, 16, 1024, CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_DES_KEY_GEN, 8, 8, CKF_GENERATE},
    {CKM_DES_ECB, 8, 8, kCipher},
    {CKM_DES_CBC, 8, 8, kCipher},
    {CKM_DES_CBC_PAD, 8, 8, kCipher},
    {CKM_DES_MAC_GENERAL, 8, 8, kSignVerify},
    {CKM_DES_MAC, 8, 8, kSignVerify},
    {CKM_DES3_KEY_GEN, 16, 24, CKF_GENERATE},
    {CKM_DES3_ECB, 16, 24, kCipher},
    {CKM_DES3_CBC, 16, 24, kCipher},
    {CKM_DES3_CBC_PAD, 16, 24, kCipher},
    {CKM_DES3_MAC_GENERAL, 16, 24, kSignVerify},
    {CKM_DES3_MAC, 16, 24, kSignVerify},
    {CKM_DES2_KEY_GEN, 16, 16, CKF_GENERATE},
    {CKM_MD5, 512, 1024, CKF_DIGEST},
    {CKM_MD5_HMAC_GENERAL, 512, 1024, kSignVerify},
    {CKM_MD5_HMAC, 512, 1024, kSignVerify},
    {CKM_MD5_KEY_DERIVATION, 512, 1024, kSignVerify},
    {CKM_SHA_1, 0, 0, CKF_DIGEST},
    {CKM_SHA256, 0, 0, CKF_DIGEST},
    {CKM_SHA256_RSA_PKCS, 1024, 2048, kSignVerify},
    {CKM_SHA_1_HMAC_GENERAL, 512, 1024, kSignVerify},
    {CKM_SHA_1_HMAC, 512, 1024, kSignVerify},
    {CKM_SHA1_KEY_DERIVATION, 512, 1024, kSignVerify},
    {CKM_PBE_MD5_DES_CBC, 512, 1024, kSignVerify},
    {CKM_PBE_SHA1_RC4_128, 512, 1024, kSignVerify},
    {CKM_PBE_SHA1_RC4_40, 512, 1024, kSignVerify},
    {CKM_PBE_SHA1_DES3_EDE_CBC, 512, 1024, kSignVerify},
    {CKM_PBE_SHA1_DES2_EDE_CBC, 512, 1024, kSignVerify},
    {CKM_PBE_SHA1_RC2_40_CBC, 512, 1024, kSignVerify},
    {CKM_PBA_SHA1_WITH_SHA1_HMAC, 512, 1024, kSignVerify},
    {CKM_SSL3_PRE_MASTER_KEY_GEN, 48, 48, CKF_GENERATE},
    {CKM_SSL3_MASTER_KEY_DERIVE, 8, 1024, CKF_DERIVE},
    {CKM_SSL3_KEY_AND_MAC_DERIVE, 8, 1024, CKF_DERIVE},
    {CKM_SSL3_MD5_MAC, 0, 0, kSignVerify},
    {CKM_SSL3_SHA1_MAC, 0, 0, kSignVerify},
    {CKM_AES_KEY_GEN, 16, 32, CKF_GENERATE},
    {CKM_AES_ECB, 16, 32, kCipher},
    {CKM_AES_CBC, 16, 32, kCipher},
    {CKM_AES_CBC_PAD, 16, 32, kCipher},
    {CKM_AES_MAC_GENERAL, 16, 32, kSignVerify},
    {CKM_AES_MAC, 16, 32, kSignVerify},
};
constexpr CK_ULONG kRowCount = sizeof CI_MECHANISM_TABLE / sizeof CI_MECHANISM_TABLE[0];
// A row added or dropped stops the build until this number is changed with it.
static_assert(kRowCount == 49, "the table has 49 rows");

struct Name {
    CK_MECHANISM_TYPE type;
    const char* text;
};

// The # operator takes the argument as it is spelled, before macro expansion, so the text is
// "CKM_RC4" while the type member gets the number.
#define CI_NAME(m) {m, #m}
// Used for the log alone; a mechanism without an entry is logged by its number.
constexpr Name kNames[] = {
    CI_NAME(CKM_RSA_PKCS_KEY_PAIR_GEN), CI_NAME(CKM_RSA_PKCS), CI_NAME(CKM_RSA_9796), CI_NAME(CKM_RSA_X_509),
    CI_NAME(CKM_MD2_RSA_PKCS), CI_NAME(CKM_MD5_RSA_PKCS), CI_NAME(CKM_SHA1_RSA_PKCS), CI_NAME(CKM_SHA256_RSA_PKCS),
    CI_NAME(CKM_RC2_KEY_GEN), CI_NAME(CKM_RC2_ECB), CI_NAME(CKM_RC2_CBC), CI_NAME(CKM_RC2_MAC),
    CI_NAME(CKM_RC2_MAC_GENERAL), CI_NAME(CKM_RC2_CBC_PAD), CI_NAME(CKM_RC4_KEY_GEN), CI_NAME(CKM_RC4),
    CI_NAME(CKM_DES_KEY_GEN), CI_NAME(CKM_DES_ECB), CI_NAME(CKM_DES_CBC), CI_NAME(CKM_DES_MAC),
    CI_NAME(CKM_DES_MAC_GENERAL), CI_NAME(CKM_DES_CBC_PAD), CI_NAME(CKM_DES2_KEY_GEN), CI_NAME(CKM_DES3_KEY_GEN),
    CI_NAME(CKM_DES3_ECB), CI_NAME(CKM_DES3_CBC), CI_NAME(CKM_DES3_MAC), CI_NAME(CKM_DES3_MAC_GENERAL),
    CI_NAME(CKM_DES3_CBC_PAD), CI_NAME(CKM_MD2), CI_NAME(CKM_MD2_HMAC), CI_NAME(CKM_MD2_HMAC_GENERAL),
    CI_NAME(CKM_MD5), CI_NAME(CKM_MD5_HMAC), CI_NAME(CKM_MD5_HMAC_GENERAL), CI_NAME(CKM_SHA_1),
    CI_NAME(CKM_SHA256), CI_NAME(CKM_SHA_1_HMAC), CI_NAME(CKM_SHA_1_HMAC_GENERAL), CI_NAME(CKM_RC5_KEY_GEN),
    CI_NAME(CKM_RC5_ECB), CI_NAME(CKM_RC5_CBC), CI_NAME(CKM_RC5_MAC), CI_NAME(CKM_RC5_MAC_GENERAL),
    CI_NAME(CKM_RC5_CBC_PAD), CI_NAME(CKM_IDEA_KEY_GEN), CI_NAME(CKM_IDEA_ECB), CI_NAME(CKM_IDEA_CBC),
    CI_NAME(CKM_IDEA_MAC), CI_NAME(CKM_IDEA_MAC_GENERAL), CI_NAME(CKM_IDEA_CBC_PAD),
    CI_NAME(CKM_SSL3_PRE_MASTER_KEY_GEN), CI_NAME(CKM_SSL3_MASTER_KEY_DERIVE), CI_NAME(CKM_SSL3_KEY_AND_MAC_DERIVE),
    CI_NAME(CKM_SSL3_MD5_MAC), CI_NAME(CKM_SSL3_SHA1_MAC), CI_NAME(CKM_MD5_KEY_DERIVATION),
    CI_NAME(CKM_MD2_KEY_DERIVATION), CI_NAME(CKM_SHA1_KEY_DERIVATION),
};
#undef CI_NAME
static_assert(sizeof kNames / sizeof kNames[0] == 59, "59 named mechanisms");

}  // namespace

// Fills a block of 49 records and hangs it on the slot. On CKR_HOST_MEMORY the slot is left as it
// was. A table already on the slot is not released here, so CI_FreeMechanismTable comes first when
// a slot is set up again.
CK_RV CI_InitMechanismTable(CI_SLOT& slot)
{
    CI_LogText("===>Init mechanism table......");
    auto* rows = static_cast<CI_MECHANISM*>(WNR_MALLOC(sizeof(CI_MECHANISM) * kRowCount));
    if (rows == nullptr) {
        CI_LogText("--->wnr_malloc pMechanism Data error");
        return CKR_HOST_MEMORY;
    }
    for (CK_ULONG i = 0; i < kRowCount; ++i) {
        const Row& row = CI_MECHANISM_TABLE[i];
        // The two reserved words are zeroed and enabled is set to 1 for each row.
        rows[i] = CI_MECHANISM{row.type, {0, 0}, row.minKey, row.maxKey, row.flags, 1};
    }
    // Pointer and count change together, after the rows are complete; the queries trust the count
    // when they index the block.
    slot.mechanisms = rows;
    slot.mechanismCount = kRowCount;
    return CKR_OK;
}

// With the pointer null and the count 0 a second call does no harm, since wnr_free ignores null,
// and CI_GetMechanismInfo then answers CKR_MECHANISM_INVALID.
void CI_FreeMechanismTable(CI_SLOT& slot)
{
    wnr_free(slot.mechanisms);
    slot.mechanisms = nullptr;
    slot.mechanismCount = 0;
}

// Follows the two-call pattern of PKCS#11: a null list asks for the count, a second call brings a
// buffer of that many entries.
CK_RV CI_GetMechanismList(CI_SLOT* slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count)
{
    if (count == nullptr) {
        CI_LogText("------>pulCount is NULL ");
        return CKR_ARGUMENTS_BAD;
    }
    const CK_ULONG rows = slot->mechanismCount;
    if (list == nullptr) {
        *count = rows;
        return CKR_OK;
    }
    // With room for 10 entries and 49 rows, the count becomes 49, the list stays untouched and the
    // caller can retry.
    if (*count < rows) {
        *count = rows;
        CI_LogText("------>CKR_BUFFER_TOO_SMALL");
        return CKR_BUFFER_TOO_SMALL;
    }
    for (CK_ULONG i = 0; i < rows; ++i)
        list[i] = slot->mechanisms[i].type;
    *count = rows;
    return CKR_OK;
}

// Searches the slot's rows in order and writes to info only on a match.
CK_RV CI_GetMechanismInfo(CI_SLOT* slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info)
{
    // Logged before the argument check, so that a call refused for a null info still shows which
    // mechanism was asked for.
    CI_LogMechanismName(type);
    if (info == nullptr) {
        CI_LogText("------>pInfo is NULL");
        return CKR_ARGUMENTS_BAD;
    }
    for (CK_ULONG i = 0; i < slot->mechanismCount; ++i) {
        const CI_MECHANISM& row = slot->mechanisms[i];
        if (row.type == type) {
            info->ulMinKeySize = row.minKeySize;
            info->ulMaxKeySize = row.maxKeySize;
            info->flags = row.flags;
            return CKR_OK;
        }
    }
    CI_LogText("------>CKR_MECHANISM_INVALID");
    return CKR_MECHANISM_INVALID;
}

CK_RV CI_LogMechanismName(CK_MECHANISM_TYPE type)
{
    // Without a log folder the search and the string building are spared.
    if (!platform::LogFolderExists())
        return 0;
    for (const Name& name : kNames) {
        if (name.type == type) {
            CI_LogText((std::string("======>The mechanism is ") + name.text).c_str());
            return 0;
        }
    }
    char line[64];
    // The fixed text has 34 characters; with 16 hex digits and the ending NUL that makes 51,
    // within the 64 of the buffer. CKM_AES_CBC, which has no name entry, shows as 00001082.
    std::snprintf(line, sizeof line, "======>The mechanism is not known %08lx", static_cast<unsigned long>(type));
    CI_LogText(line);
    return 0;
}
