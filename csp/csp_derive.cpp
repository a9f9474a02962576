// CPDeriveKey: a session key from a hash's value, by the provider's own table (the value
// cut to the key's length, a short value continued from its start).
#include "csp_exports.h"
#include "csp_hash.h"
#include "csp_keys.h"
#include "csp_log.h"

#include "platform/secure_wipe.h"

#include <cstring>

namespace {

constexpr DWORD kDeriveRefusedFlags = 0xFBE0u;
constexpr std::uint32_t kRc4DerivedLength = 16;

struct HashValue {
    std::uint8_t bytes[64] = {};
    std::uint8_t key[32] = {};
    ~HashValue()
    {
        platform::SecureWipe(bytes, sizeof bytes);
        platform::SecureWipe(key, sizeof key);
    }
};

// The key bytes from a hash value of length bytes: DES the first 8; triple DES the
// first 24 of the value followed by its start again (a two-key key takes K1 K2 and is
// held K1 K2 K1); AES its length; RC4 the first 16.
DWORD FillKey(CSP_KEY* key, HashValue& value, std::uint32_t length)
{
    switch (key->algId) {
    case CALG_RC4:
        return CspSetSessionKey(key, value.bytes, kRc4DerivedLength, false);
    case CALG_3DES: {
        const std::uint32_t head = length >= 20 ? 20 : 16;
        std::memcpy(value.key, value.bytes, head);
        std::memcpy(value.key + head, value.bytes, 24 - head);
        return CspSetSessionKey(key, value.key, 24, false);
    }
    case CALG_3DES_112:
        return CspSetSessionKey(key, value.bytes, 16, false);
    default:
        return CspSetSessionKey(key, value.bytes, CspBlockKeyLength(key->algId), false);
    }
}

BOOL DeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey)
{
    CspLogText("CPDeriveKey......");
    if (hBaseData == 0 || phKey == nullptr)
        return CspFail(ERROR_INVALID_PARAMETER);
    CSP_CONTEXT* context = CspContextFromHandle(hProv);
    if (context == nullptr)
        return FALSE;
    if (!CspIsSessionAlgorithm(Algid))
        return CspFail(static_cast<DWORD>(NTE_BAD_ALGID));
    CSP_HASH* hash = CspHashFromHandle(hBaseData);
    if (hash == nullptr)
        return CspFail(static_cast<DWORD>(NTE_BAD_HASH));
    if ((dwFlags & kDeriveRefusedFlags) != 0)
        return CspFail(static_cast<DWORD>(NTE_BAD_FLAGS));
    if ((Algid == CALG_AES_192 || Algid == CALG_AES_256) && hash->algId != CALG_SHA_256)
        return CspFail(static_cast<DWORD>(NTE_BAD_HASH));

    CSP_KEY* key = nullptr;
    DWORD status = CSPCreateKeyObject(Algid, &key);
    if (status != 0)
        return CspFail(status);
    HashValue value;
    DWORD length = sizeof value.bytes;
    status = CspHashGetValue(hash, value.bytes, &length);
    if (status == 0)
        status = FillKey(key, value, length);
    return CspHandOutKey(context, key, status, phKey);
}

}  // namespace

extern "C" BOOL WINAPI CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags,
                                   HCRYPTKEY* phKey)
{
    return CspGuard([&] { return DeriveKey(hProv, Algid, hBaseData, dwFlags, phKey); });
}
