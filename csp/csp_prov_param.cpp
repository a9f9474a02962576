// Provider parameters: what the provider tells about itself (CPGetProvParam with its
// algorithm table and its three enumerations, CPGetCSPName, CPGetAuthCode) and what an
// application may set (CPSetProvParam: the PINs, the confirmation counter, the keyset
// security descriptor, which the provider does not keep).
#include "csp_checks.h"
#include "csp_device.h"
#include "csp_dialogs.h"
#include "csp_exports.h"
#include "csp_log.h"
#include "csp_objects.h"
#include "csp_pin.h"
#include "csp_prov_param.h"
#include "csp_sign.h"
#include "csp_token_layer.h"

#include "platform/settings.h"

#include <cstring>

namespace {

constexpr std::size_t kPinMax = 8;
constexpr char kProviderName[] = "ZEUK for 372 Cryptographic Service Provider";
constexpr wchar_t kProviderNameW[] = L"ZEUK for 372 Cryptographic Service Provider";
constexpr DWORD kProviderNameSize = sizeof kProviderName;  // 44 with the NUL
constexpr DWORD kVersion = 0x200;
constexpr DWORD kImplementation = CRYPT_IMPL_MIXED;
constexpr DWORD kKeyStorage = CRYPT_SEC_DESCR;
// The two values are separate bits, 1 and 2, so a context reports 3: both kinds of key are
// supported.
constexpr DWORD kKeySpecs = AT_KEYEXCHANGE | AT_SIGNATURE;
// The RSA rows of the table run from 1024 to 2048 bits, so this step leaves exactly two sizes,
// 1024 and 2048. Change the rows and the step together.
constexpr DWORD kKeySizeStep = 1024;
constexpr DWORD kSecurityDescriptorSize = 40;
constexpr DWORD kProtocols = 0x3F;
constexpr DWORD kAuthCodeLength = 20;
// Used where the machine holds no AuthCode setting of 20 bytes.
constexpr BYTE kDefaultAuthCode[kAuthCodeLength] = {0x5A, 0x45, 0x55, 0x4B, 0x33, 0x37, 0x32, 0x2D, 0x43, 0x53,
                                                    0x50, 0x2D, 0x41, 0x55, 0x54, 0x48, 0x2D, 0x30, 0x30, 0x31};

// One algorithm as both enumerations see it. GetAlgInfo reports bitLen, while GetAlgInfoEx reports
// defaultLen, minLen and maxLen, so a changed key size has to be entered in both places.
// longNameLen is stored rather than computed because some rows report a length that differs from
// their string's.
struct AlgRow {
    ALG_ID algId;
    DWORD bitLen;
    DWORD defaultLen, minLen, maxLen;
    const char* name;
    const char* longName;
    DWORD longNameLen;
};

// The order is the enumerations' order. The AES rows carry their short names as long
// names too, with the long-name lengths applications have always been given.
const AlgRow kAlgorithms[kAlgorithmCount] = {
    {CALG_RC4, 128, 128, 40, 128, "RC4", "RC4", 4},
    {CALG_DES, 56, 56, 56, 56, "DES", "DES", 4},
    {CALG_3DES, 168, 168, 168, 168, "3DES", "3DES", 5},
    {CALG_3DES_112, 168, 168, 168, 168, "3DES_112", "3DES_112", 9},
    {CALG_MD5, 128, 128, 128, 128, "MD5", "MD5", 4},
    {CALG_SHA1, 160, 160, 160, 160, "SHA1", "SHA1", 5},
    {CALG_SHA_256, 256, 256, 256, 256, "SHA256", "SHA-256", 8},
    {CALG_SSL3_SHAMD5, 288, 288, 288, 288, "SSL3 SHAMD5", "SSL3 SHAMD5", 12},
    {CALG_RSA_KEYX, 1024, 1024, 1024, 2048, "RSA_KEYX", "RSA_KEYX", 9},
    {CALG_RSA_SIGN, 1024, 1024, 1024, 2048, "RSA_SIGN", "RSA_SIGN", 9},
    {CALG_AES, 128, 128, 128, 128, "AES", "AES", 9},
    {CALG_AES_128, 128, 128, 128, 128, "AES_128", "AES_128", 8},
    {CALG_AES_192, 192, 192, 192, 192, "AES_192", "AES_192", 8},
    {CALG_AES_256, 256, 256, 256, 256, "AES_256", "AES_256", 8},
};

// PP_KEYEXCHANGE_PIN and PP_SIGNATURE_PIN. Unlike the older design these take the device
// mutex: the token library takes no lock, so a PIN verification from one thread would
// otherwise interleave its commands with another thread's signature.
BOOL SetPin(CSP_CONTEXT* context, const BYTE* pbData)
{
    WNR_DEVICE_INFO* device = context->device;
    // A null PIN means forgetting the cached one. A context without a device has no cache to
    // clear, so that case succeeds without taking the device mutex.
    if (pbData == nullptr) {
        const DWORD status = device == nullptr ? 0 : CspWithDevice([&] {
            CspClearPinCache(device);
            return 0;
        });
        return status == 0 ? TRUE : CspFail(status);
    }
    const char* pin = reinterpret_cast<const char*>(pbData);
    // The scan stops after nine bytes, which is enough to tell a PIN of eight characters from a
    // longer one without running on through the caller's memory. "12345678" gives 8 and passes;
    // ten digits give 9 and end in NTE_BAD_DATA before the token is asked. An empty string has
    // length 0 and goes on to the token.
    const std::size_t length = strnlen(pin, kPinMax + 1);
    if (length > kPinMax)
        return CspFail(static_cast<DWORD>(NTE_BAD_DATA));
    // A context opened without a key has no key to verify on.
    if (device == nullptr)
        return CspFail(static_cast<DWORD>(SCARD_E_INVALID_CHV));
    // The scope has to outlive the token call below, so it stays open until the function returns.
    CSilentScope silent(context->silent != 0);
    const DWORD status =
        CspWithDevice([&] { return wnrCspSetProvPin(device, pin, static_cast<std::uint32_t>(length)); });
    // A busy device keeps its own code, so the application can tell that the PIN was not judged.
    // Every other failure, whatever the token library returned, becomes SCARD_E_INVALID_CHV.
    if (status != 0)
        return CspFail(status == kCspDeviceBusy ? status : static_cast<DWORD>(SCARD_E_INVALID_CHV));
    return TRUE;
}

BOOL SetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)
{
    CspLogText("CPSetProvParam Start......");
    CSP_CONTEXT* context = CspContextFromHandle(hProv);
    if (context == nullptr)
        return FALSE;
    BOOL result = FALSE;
    switch (dwParam) {
    // dwParam is not handed on, so both parameters set the same PIN on the same device. dwFlags is
    // not looked at here.
    case PP_KEYEXCHANGE_PIN:
    case PP_SIGNATURE_PIN:
        result = SetPin(context, pbData);
        break;
    // Flag values 0 to 15 are accepted and 16 upwards fail. pbData is never read, so a null
    // descriptor succeeds as well.
    case PP_KEYSET_SEC_DESCR:
        // Keys live on the key, not in a keyset file: there is nothing to protect.
        if (dwFlags >= 16)
            return CspFail(static_cast<DWORD>(NTE_BAD_FLAGS));
        result = TRUE;
        break;
    // dwFlags carries the confirmation mode here instead of ordinary flags, and pbData matters
    // only to the mode that takes a count.
    case PP_CONFIRM_COUNTER: {
        const DWORD status = CspSetConfirmCounter(context, pbData, dwFlags);
        if (status != 0)
            return CspFail(status);
        result = TRUE;
        break;
    }
    default:
        return CspFail(static_cast<DWORD>(NTE_BAD_TYPE));
    }
    // Only SetPin can leave result false at this point, and it has already reported its error
    // through CspFail.
    if (result)
        CspLogText("CPSetProvParam End......");
    return result;
}

// A value of a fixed size: a null buffer asks for the size.
BOOL GiveValue(const void* value, DWORD size, BYTE* pbData, DWORD* pdwDataLen, const char* shortLine)
{
    if (pbData == nullptr) {
        *pdwDataLen = size;
        return TRUE;
    }
    // The caller learns the needed size and nothing is written to its buffer. PP_NAME with room
    // for 20 bytes sets *pdwDataLen to 44 and fails with ERROR_MORE_DATA.
    if (*pdwDataLen < size) {
        *pdwDataLen = size;
        CspLogText(shortLine);
        return CspFail(ERROR_MORE_DATA);
    }
    // A larger buffer is filled only up to size, and the length then shrinks to what was written:
    // 260 offered for PP_NAME comes back as 44.
    std::memcpy(pbData, value, size);
    *pdwDataLen = size;
    CspLogText("CPGetProvParam End......");
    return TRUE;
}

// The address of the by-value parameter is enough, because GiveValue copies the four bytes before
// it returns.
BOOL GiveWord(DWORD value, BYTE* pbData, DWORD* pdwDataLen, const char* shortLine)
{
    return GiveValue(&value, sizeof value, pbData, pdwDataLen, shortLine);
}

// One step of an enumeration: the row at the position, which moves on only when the
// row was written.
template <typename Row, typename Fill>
BOOL GiveRow(std::uint32_t& position, BYTE* pbData, DWORD* pdwDataLen, const char* shortLine, Fill fill)
{
    // The row starts uninitialised and is later copied out whole, padding of the name arrays
    // included. The fill function must therefore clear it before setting fields.
    Row row;
    // The end is tested before the buffer, so even a size query fails with ERROR_NO_MORE_ITEMS
    // once the position reaches 14. The position stays there until CRYPT_FIRST resets it.
    if (fill(position, &row) != 0)
        return CspFail(ERROR_NO_MORE_ITEMS);
    if (!GiveValue(&row, sizeof row, pbData, pdwDataLen, shortLine))
        return FALSE;
    // A size query also returns TRUE from GiveValue but must not consume the row. The usual pair
    // of calls, one with null and one with a buffer, thus sees the same row twice and advances
    // once.
    if (pbData != nullptr)
        ++position;
    return TRUE;
}

// Gives one container name per call, by the same rules as GiveRow. The list is read anew each time
// and containerIndex is only a position in it, so containers added or removed between calls can
// shift what the next call returns.
BOOL EnumContainers(CSP_CONTEXT* context, BYTE* pbData, DWORD* pdwDataLen)
{
    if (context->device == nullptr)
        return CspFail(ERROR_NO_MORE_ITEMS);
    WNR_CONTAINER_INFO containers[kContainersPerKey];
    std::uint32_t count = 0;
    const DWORD status = CspListContainers(context->device, context->silent != 0, containers, count);
    if (status != 0) {
        CspLogText("PP_ENUMCONTAINERS(wnrCspListContainers) , Code is ");
        CspLogValue(status);
        return CspFail(status);
    }
    if (context->containerIndex >= count) {
        CspLogText("PP_ENUMCONTAINERS(ERROR_NO_MORE_ITEMS) ......");
        return CspFail(ERROR_NO_MORE_ITEMS);
    }
    const char* name = containers[context->containerIndex].name;
    // Names differ in length, so the size holds for this step only and a caller should ask again
    // for the next name. "abc" needs 4 bytes with its NUL. The bound of one less than the array
    // keeps the copy inside the name field even when the name fills it.
    const DWORD size = static_cast<DWORD>(strnlen(name, sizeof containers[0].name - 1) + 1);
    if (!GiveValue(name, size, pbData, pdwDataLen, "PP_ENUMCONTAINERS(*pcbDataLen) ......"))
        return FALSE;
    if (pbData != nullptr)
        ++context->containerIndex;
    return TRUE;
}

// The gate in front of the switch in GetProvParam; the two lists must be kept in step. A value
// added here without a case there falls to the default and returns TRUE with nothing written,
// while a case added only there is never reached.
bool KnownParameter(DWORD dwParam)
{
    switch (dwParam) {
    case PP_ENUMALGS:
    case PP_ENUMCONTAINERS:
    case PP_IMPTYPE:
    case PP_NAME:
    case PP_VERSION:
    case PP_CONTAINER:
    case PP_KEYSET_SEC_DESCR:
    case PP_PROVTYPE:
    case PP_KEYSTORAGE:
    case PP_ENUMALGS_EX:
    case PP_SIG_KEYSIZE_INC:
    case PP_KEYX_KEYSIZE_INC:
    case PP_UNIQUE_CONTAINER:
    case 38:
    case PP_KEYSPEC:
    case 40:
        return true;
    default:
        return false;
    }
}

BOOL GetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags)
{
    CspLogText("CPGetProvParam Start......");
    // pdwDataLen is checked once here because GiveValue reads and writes through it without a test
    // of its own.
    if (hProv == 0 || pdwDataLen == nullptr)
        return CspFail(ERROR_INVALID_PARAMETER);
    CSP_CONTEXT* context = CspContextFromHandle(hProv);
    if (context == nullptr)
        return FALSE;
    if (!KnownParameter(dwParam)) {
        CspLogText("dwParam is  ");
        CspLogValue(dwParam);
        return CspFail(static_cast<DWORD>(NTE_BAD_TYPE));
    }
    // Of the accepted values only CRYPT_FIRST changes anything. 0, CRYPT_NEXT and 4 all continue
    // an enumeration from its current position, and the parameters that are not enumerations
    // ignore the flag.
    if (dwFlags != 0 && dwFlags != CRYPT_FIRST && dwFlags != CRYPT_NEXT && dwFlags != 4)
        return CspFail(static_cast<DWORD>(NTE_BAD_FLAGS));
    // The three enumerations keep separate positions in the context, so an application can
    // interleave them. The reset happens before the buffer is examined, so CRYPT_FIRST in a size
    // query also rewinds, and the following CRYPT_NEXT with a buffer gets row 0.
    const bool first = dwFlags == CRYPT_FIRST;
    switch (dwParam) {
    case PP_ENUMALGS:
        if (first)
            context->algIndex = 0;
        return GiveRow<PROV_ENUMALGS>(context->algIndex, pbData, pdwDataLen, "PP_ENUMALGS ......", GetAlgInfo);
    case PP_ENUMALGS_EX:
        if (first)
            context->algExIndex = 0;
        return GiveRow<PROV_ENUMALGS_EX>(context->algExIndex, pbData, pdwDataLen, "PP_ENUMALGS_EX ......",
                                         GetAlgInfoEx);
    case PP_ENUMCONTAINERS:
        if (first)
            context->containerIndex = 0;
        return EnumContainers(context, pbData, pdwDataLen);
    case PP_IMPTYPE:
        return GiveWord(kImplementation, pbData, pdwDataLen, "PP_IMPTYPE ......");
    case PP_NAME: {
        char name[kProviderNameSize];
        GetProviderName(name);
        return GiveValue(name, kProviderNameSize, pbData, pdwDataLen, "PP_NAME ......");
    }
    case PP_VERSION:
        return GiveWord(kVersion, pbData, pdwDataLen, "PP_VERSION ......");
    // Both parameters give the name in the context's own container record, without asking the
    // device. An empty name is a valid answer of one byte, the NUL.
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER: {
        const char* name = context->container.name;
        const DWORD size = static_cast<DWORD>(strnlen(name, sizeof context->container.name - 1) + 1);
        return GiveValue(name, size, pbData, pdwDataLen, "PP_UNIQUE_CONTAINER ......");
    }
    case PP_KEYSET_SEC_DESCR: {
        // Absolute form, revision 1, a present but null DACL (everyone may use the
        // keys), no owner, group or SACL.
        BYTE descriptor[kSecurityDescriptorSize] = {};
        // The structure holds pointers, so it takes 20 bytes in a 32-bit build and 40 in a 64-bit
        // one. Callers get 40 in both, with zeros after the shorter form.
        static_assert(sizeof(SECURITY_DESCRIPTOR) <= kSecurityDescriptorSize, "descriptor fits");
        InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorDacl(descriptor, TRUE, nullptr, FALSE);
        return GiveValue(descriptor, kSecurityDescriptorSize, pbData, pdwDataLen, "PP_KEYSET_SEC_DESCR ......");
    }
    case PP_PROVTYPE:
        return GiveWord(PROV_RSA_FULL, pbData, pdwDataLen, "PP_PROVTYPE ......");
    case PP_KEYSTORAGE:
        return GiveWord(kKeyStorage, pbData, pdwDataLen, "PP_KEYSTORAGE ......");
    case PP_SIG_KEYSIZE_INC:
    case PP_KEYX_KEYSIZE_INC:
        return GiveWord(kKeySizeStep, pbData, pdwDataLen, "PP_SIG_KEYSIZE_INC ......");
    case PP_KEYSPEC:
        return GiveWord(kKeySpecs, pbData, pdwDataLen, "PP_KEYSPEC ......");
    default:  // 38 and 40: answered, nothing given
        return TRUE;
    }
}

}  // namespace

// Row source for GiveRow. The nonzero return is what ends the enumeration, so the index check must
// come before the table is touched.
DWORD GetAlgInfo(std::uint32_t index, PROV_ENUMALGS* row)
{
    if (index >= kAlgorithmCount || row == nullptr)
        return 1;
    const AlgRow& alg = kAlgorithms[index];
    // Clearing the whole row keeps stack bytes behind the name from reaching the application.
    std::memset(row, 0, sizeof *row);
    row->aiAlgid = alg.algId;
    row->dwBitLen = alg.bitLen;
    // The length counts the NUL: "RC4" gives 4. The longest name, "SSL3 SHAMD5", takes 12 of the
    // 20 bytes in szName; a new row's name has to fit there too.
    row->dwNameLen = static_cast<DWORD>(std::strlen(alg.name) + 1);
    std::memcpy(row->szName, alg.name, row->dwNameLen);
    return 0;
}

DWORD GetAlgInfoEx(std::uint32_t index, PROV_ENUMALGS_EX* row)
{
    if (index >= kAlgorithmCount || row == nullptr)
        return 1;
    const AlgRow& alg = kAlgorithms[index];
    std::memset(row, 0, sizeof *row);
    row->aiAlgid = alg.algId;
    row->dwDefaultLen = alg.defaultLen;
    row->dwMinLen = alg.minLen;
    row->dwMaxLen = alg.maxLen;
    row->dwProtocols = kProtocols;
    row->dwNameLen = static_cast<DWORD>(std::strlen(alg.name) + 1);
    std::memcpy(row->szName, alg.name, row->dwNameLen);
    // The reported length comes from the table, but the copy measures the string itself. For the
    // CALG_AES row 9 is reported while 4 bytes are copied; copying 9 would read past the literal.
    // The cleared row supplies zeros for the rest.
    row->dwLongNameLen = alg.longNameLen;
    std::memcpy(row->szLongName, alg.longName, std::strlen(alg.longName) + 1);
    return 0;
}

// No length is passed, so the caller's buffer must hold at least kProviderNameSize bytes.
void GetProviderName(char* name) { std::memcpy(name, kProviderName, kProviderNameSize); }

extern "C" {

BOOL WINAPI CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)
{
    return CspGuard([&] { return SetProvParam(hProv, dwParam, pbData, dwFlags); });
}

BOOL WINAPI CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags)
{
    return CspGuard([&] { return GetProvParam(hProv, dwParam, pbData, pdwDataLen, dwFlags); });
}

BOOL WINAPI CPGetCSPName(LPWSTR szName)
{
    CspLogText("CPGetCSPName...");
    if (szName == nullptr)
        return CspFail(ERROR_INVALID_PARAMETER);
    // sizeof counts bytes, not characters: 44 wide characters with the NUL make 88 bytes. The
    // interface has no length argument, so szName must have room for all of them.
    std::memcpy(szName, kProviderNameW, sizeof kProviderNameW);
    return TRUE;
}

// pdwCodeLen is output only: its incoming value is not read, and pbCode must have room for 20
// bytes.
BOOL WINAPI CPGetAuthCode(BYTE* pbCode, DWORD* pdwCodeLen)
{
    CspLogText("CPGetAuthCode...");
    if (pbCode == nullptr || pdwCodeLen == nullptr)
        return CspFail(ERROR_INVALID_PARAMETER);
    std::uint8_t code[kAuthCodeLength] = {};
    std::size_t length = 0;
    // A setting that cannot be read or has another length, say 16 bytes, is not used in part: the
    // default overwrites the whole local buffer.
    if (!platform::ReadMachineSetting("AuthCode", "ZEUK_AUTH_CODE", code, sizeof code, length) ||
        length != kAuthCodeLength)
        std::memcpy(code, kDefaultAuthCode, kAuthCodeLength);
    std::memcpy(pbCode, code, kAuthCodeLength);
    *pdwCodeLen = kAuthCodeLength;
    return TRUE;
}

}  // extern "C"
