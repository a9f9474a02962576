// CPEncrypt and CPDecrypt: DES, triple DES and AES in software with a message carried
// across non-final calls in the key's chaining value and PKCS#5 padding at Final, RC4 as
// one stream per message, and RSA (an imported public key in software, a container's
// pair on the key) with the blob's little-endian byte order. An optional hash takes the
// plaintext. A failed call changes neither the caller's data nor the key's state.
#include "csp_blob_format.h"
#include "csp_exports.h"
#include "csp_hash.h"
#include "csp_keys.h"
#include "csp_log.h"
#include "csp_rsa.h"

#include "crypto/aes.h"
#include "crypto/cipher_data.h"
#include "crypto/des.h"
#include "platform/secure_wipe.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr std::uint32_t kDesBlock = 8;
constexpr std::uint32_t kAesBlock = 16;
constexpr std::uint32_t kHashValueMax = 64;

// One call's data, zeroed at first and wiped at the end: on the stack up to a few
// kilobytes (the calls of applications that encrypt in pieces), on the heap beyond. Sizes
// are counted in 64 bits, so a length near 4 GB plus its padding cannot wrap to a small
// buffer; what the process cannot address gives no buffer.
class CWorkBuffer {
public:
    explicit CWorkBuffer(std::uint64_t size) : m_size(size <= SIZE_MAX ? static_cast<std::size_t>(size) : 0)
    {
        if (size > SIZE_MAX)
            return;
        if (size > sizeof m_inline)
            m_heap.reset(new (std::nothrow) std::uint8_t[m_size]);
        m_bytes = size > sizeof m_inline ? m_heap.get() : m_inline;
        if (m_bytes != nullptr)
            std::memset(m_bytes, 0, m_size);
    }
    ~CWorkBuffer()
    {
        if (m_bytes != nullptr)
            platform::SecureWipe(m_bytes, m_size);
    }
    CWorkBuffer(const CWorkBuffer&) = delete;
    CWorkBuffer& operator=(const CWorkBuffer&) = delete;
    std::uint8_t* data() { return m_bytes; }

private:
    std::uint8_t m_inline[4096 + 32];
    std::unique_ptr<std::uint8_t[]> m_heap;
    std::uint8_t* m_bytes = nullptr;
    std::size_t m_size;
};

bool IsDesFamily(std::uint32_t algId) { return algId == CALG_DES || algId == CALG_3DES || algId == CALG_3DES_112; }

std::uint32_t BlockOf(std::uint32_t algId)
{
    if (IsDesFamily(algId))
        return kDesBlock;
    return CspIsAesAlgorithm(algId) ? kAesBlock : 0;
}

DWORD ModeStatus(WNR_CIPHER_STATUS status)
{
    switch (status) {
    case WNR_MODE_OK: return 0;
    case WNR_MODE_ERR_MODE:
    case WNR_MODE_ERR_FEEDBACK_WIDTH: return static_cast<DWORD>(NTE_BAD_KEY_STATE);
    case WNR_MODE_ERR_LENGTH:
    case WNR_MODE_ERR_PADDING: return static_cast<DWORD>(NTE_BAD_DATA);
    default: return static_cast<DWORD>(NTE_FAIL);
    }
}

// The chaining value after a non-final call: the register a continued message starts
// from. CBC and CFB continue from the last ciphertext; OFB from its last keystream
// block, which is the last ciphertext XOR the last plaintext.
void NextChain(std::uint8_t* chain, std::uint32_t block, std::uint32_t mode, const std::uint8_t* plain,
               const std::uint8_t* cipher, std::uint32_t length)
{
    const std::uint8_t* lastCipher = cipher + length - block;
    const std::uint8_t* lastPlain = plain + length - block;
    for (std::uint32_t i = 0; i < block; ++i)
        chain[i] = mode == CRYPT_MODE_OFB ? static_cast<std::uint8_t>(lastCipher[i] ^ lastPlain[i]) : lastCipher[i];
}

// ECB and CBC on the key's own schedules, with the steps and statuses of the data
// operations (copy, pad, encipher; or copy, decipher, strip the padding). The key's
// chaining value is read, not written: the caller moves it on.
WNR_CIPHER_STATUS DesOnSchedules(const CSP_KEY* key, bool encrypt, std::uint32_t padKind, const std::uint8_t* in,
                                 std::uint32_t length, std::uint8_t* out, std::uint32_t* outLen)
{
    if (in != out && length != 0)
        std::memmove(out, in, length);
    std::uint32_t total = length;
    if (encrypt && padKind == WNR_PAD_PKCS5) {
        const WNR_CIPHER_STATUS padded = wnrPadPkcs5(out, length, &total);
        if (padded != WNR_MODE_OK)
            return padded;
    }
    WNR_CIPHER_STATUS status = WNR_DES_OK;
    if (key->algId == CALG_DES) {
        CSP_DES_KEYDATA* des = DesData(key);
        WNR_DES_CTX& ctx = encrypt ? des->encrypting : des->decrypting;
        ctx.mode = des->mode == CRYPT_MODE_ECB ? WNR_DES_MODE_ECB : WNR_DES_MODE_CBC;
        wnrDesLoadBlock(ctx.chain, des->chain);
        status = encrypt ? wnrDesEncrypt(&ctx, out, total, out) : wnrDesDecrypt(&ctx, out, total, out);
    } else {
        CSP_3DES_KEYDATA* des3 = Des3Data(key);
        WNR_3DES_CTX& ctx = encrypt ? des3->encrypting : des3->decrypting;
        ctx.mode = des3->mode == CRYPT_MODE_ECB ? WNR_DES_MODE_ECB : WNR_DES_MODE_CBC;
        wnrDesLoadBlock(ctx.chain, des3->chain);
        status = encrypt ? wnr3DesEncrypt(&ctx, out, total, out) : wnr3DesDecrypt(&ctx, out, total, out);
    }
    if (status != WNR_DES_OK)
        return WNR_MODE_ERR_ARGUMENT;
    if (!encrypt && padKind == WNR_PAD_PKCS5)
        return wnrUnpadPkcs5(out, total, outLen);
    *outLen = total;
    return WNR_MODE_OK;
}

// DES and triple DES: in (length bytes) to out; *outLen the result's length.
DWORD DesCrypt(const CSP_KEY* key, bool encrypt, bool final, const std::uint8_t* in, std::uint32_t length,
               std::uint8_t* out, std::uint32_t* outLen)
{
    const bool single = key->algId == CALG_DES;
    const std::uint8_t* keyBytes = single ? DesData(key)->key : Des3Data(key)->key;
    std::uint8_t* chain = single ? DesData(key)->chain : Des3Data(key)->chain;
    const std::uint8_t* iv = single ? DesData(key)->iv : Des3Data(key)->iv;
    const std::uint32_t mode = single ? DesData(key)->mode : Des3Data(key)->mode;
    const std::uint32_t bits = single ? DesData(key)->modeBits : Des3Data(key)->modeBits;
    const std::uint32_t padKind = final ? WNR_PAD_PKCS5 : WNR_PAD_NONE;
    if (length % kDesBlock != 0 && (!final || !encrypt))
        return static_cast<DWORD>(NTE_BAD_DATA);
    WNR_CIPHER_STATUS status = 0;
    if (mode == CRYPT_MODE_CBC || mode == CRYPT_MODE_ECB)
        status = DesOnSchedules(key, encrypt, padKind, in, length, out, outLen);
    else if (single)
        status = encrypt ? wnrDesEncryptData(in, length, keyBytes, chain, padKind, mode, bits, out, outLen)
                         : wnrDesDecryptData(in, length, keyBytes, chain, padKind, mode, bits, out, outLen);
    else
        status = encrypt ? wnr3DesEncryptData(in, length, keyBytes, 24, chain, padKind, mode, bits, out, outLen)
                         : wnr3DesDecryptData(in, length, keyBytes, 24, chain, padKind, mode, bits, out, outLen);
    const DWORD result = ModeStatus(status);
    if (result != 0)
        return result;
    if (final)
        std::memcpy(chain, iv, kDesBlock);
    else if (length != 0)
        NextChain(chain, kDesBlock, mode, encrypt ? in : out, encrypt ? out : in, length);
    return 0;
}

// The padding of a decrypted AES message, checked without a data-dependent branch.
bool AesPaddingFits(const std::uint8_t* plain, std::uint32_t length, std::uint32_t* unpadded)
{
    const std::uint8_t pad = plain[length - 1];
    unsigned bad = static_cast<unsigned>(pad == 0) | static_cast<unsigned>(pad > kAesBlock);
    for (std::uint32_t i = 1; i <= kAesBlock; ++i) {
        const unsigned inPad = static_cast<unsigned>(i <= pad);
        bad |= inPad & static_cast<unsigned>(plain[length - i] != pad);
    }
    *unpadded = length - pad;
    return bad == 0;
}

DWORD AesCrypt(const CSP_KEY* key, bool encrypt, bool final, const std::uint8_t* in, std::uint32_t length,
               std::uint8_t* out, std::uint32_t* outLen)
{
    CSP_AES_KEYDATA* aes = AesData(key);
    std::uint32_t total = length;
    if (final && encrypt) {
        const std::uint32_t pad = kAesBlock - length % kAesBlock;
        std::memset(out + length, static_cast<int>(pad), pad);
        total = length + pad;
    } else if (length % kAesBlock != 0 || (final && length == 0)) {
        return static_cast<DWORD>(NTE_BAD_DATA);
    }
    std::memcpy(out, in, length);
    WNR_AES_CTX& ctx = encrypt ? aes->encrypting : aes->decrypting;
    ctx.mode = aes->mode == CRYPT_MODE_ECB ? WNR_AES_MODE_ECB : WNR_AES_MODE_CBC;
    std::memcpy(ctx.chain, aes->chain, kAesBlock);
    const WNR_CIPHER_STATUS status =
        encrypt ? wnrAesEncrypt(&ctx, out, total, out) : wnrAesDecrypt(&ctx, out, total, out);
    if (status != WNR_AES_OK)
        return static_cast<DWORD>(NTE_FAIL);
    if (final && !encrypt && !AesPaddingFits(out, total, &total))
        return static_cast<DWORD>(NTE_BAD_DATA);
    *outLen = total;
    if (final)
        std::memcpy(aes->chain, aes->iv, kAesBlock);
    else if (length != 0)
        std::memcpy(aes->chain, encrypt ? out + length - kAesBlock : in + length - kAesBlock, kAesBlock);
    return 0;
}

void Rc4Crypt(const CSP_KEY* key, bool final, std::uint8_t* data, std::uint32_t length)
{
    WNR_RC4_KEY* rc4 = Rc4Data(key);
    wnrRc4Crypt(data, length, rc4);
    // Final ends the message: the next one starts a fresh stream from the key.
    if (final)
        wnrRc4SetKey(rc4);
}

DWORD HashPlaintext(CSP_HASH* hash, BOOL final, const std::uint8_t* plain, std::uint32_t length)
{
    if (hash == nullptr)
        return 0;
    DWORD status = CspHashAddData(hash, plain, length);
    if (status == 0 && final) {
        std::uint8_t value[kHashValueMax];
        DWORD valueLength = sizeof value;
        status = CspHashGetValue(hash, value, &valueLength);
    }
    return status;
}

// The checks both directions share, in their order; 0 lets the call go on. Decryption
// logs which check refused.
DWORD CheckCall(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, DWORD dwFlags, bool decrypting,
                CSP_CONTEXT*& context, CSP_KEY*& key, CSP_HASH*& hash)
{
    auto refuse = [decrypting](const char* line, HRESULT status) {
        if (decrypting)
            CspLogText(line);
        return static_cast<DWORD>(status);
    };
    context = CspContextFromHandle(hProv);
    if (context == nullptr) {
        const DWORD status = GetLastError();
        return status == static_cast<DWORD>(NTE_BAD_UID) ? refuse("---->NTE_BAD_UID......", NTE_BAD_UID) : status;
    }
    key = CspFindKey(hKey);
    if (key == nullptr || key->tag != kTagKey)
        return refuse("---->NTE_BAD_KEY(no)......", NTE_BAD_KEY);
    if (CSPKeyDataSize(key->algId) == 0)
        return refuse("---->NTE_BAD_KEY(error)......", NTE_BAD_KEY);
    hash = nullptr;
    if (hHash != 0) {
        const CSP_HASH* named = CspFindHash(hHash);
        if (named == nullptr || named->tag != kTagHash)
            return refuse("---->NTE_BAD_KEY(no)......", NTE_BAD_HASH);
        hash = CspHashFromHandle(hHash);
        if (hash == nullptr)
            return refuse("---->NTE_BAD_KEY(error)......", NTE_BAD_HASH);
        if (hash->finished != 0)
            return refuse("---->NTE_BAD_KEY(finish)......", decrypting ? NTE_BAD_HASH : NTE_BAD_HASH_STATE);
    }
    if (dwFlags != 0)
        return refuse("---->NTE_BAD_KEY(flags)......", NTE_BAD_FLAGS);
    return 0;
}

BOOL Encrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
             DWORD* pdwDataLen, DWORD dwBufLen)
{
    CspLogText("CPEncrypt Start......");
    if (hKey == 0 || pbData == nullptr || pdwDataLen == nullptr)
        return CspFail(ERROR_INVALID_PARAMETER);
    CSP_CONTEXT* context = nullptr;
    CSP_KEY* key = nullptr;
    CSP_HASH* hash = nullptr;
    DWORD status = CheckCall(hProv, hKey, hHash, dwFlags, false, context, key, hash);
    if (status != 0)
        return CspFail(status);
    const std::uint32_t length = *pdwDataLen;
    if (length == 0)
        return TRUE;
    // The room the output takes: the data with its padding, or an RSA block, and never
    // less than the data, which the caller's buffer holds first. Too little room answers
    // the room needed.
    const std::uint32_t block = BlockOf(key->algId);
    std::uint64_t needed = length;
    if (CspIsRsaAlgorithm(key->algId))
        needed = std::max<std::uint64_t>(length, CspRsaModulusBytes(key));
    else if (block != 0 && Final)
        needed = std::uint64_t{length} + block - length % block;
    if (needed > MAXDWORD)
        return CspFail(static_cast<DWORD>(NTE_BAD_LEN));
    if (dwBufLen < needed) {
        *pdwDataLen = static_cast<DWORD>(needed);
        return CspFail(ERROR_MORE_DATA);
    }
    CWorkBuffer plain(length);
    CWorkBuffer out(needed + kAesBlock);
    if (plain.data() == nullptr || out.data() == nullptr)
        return CspFail(static_cast<DWORD>(NTE_NO_MEMORY));
    std::memcpy(plain.data(), pbData, length);

    std::uint32_t outLength = length;
    if (CspIsRsaAlgorithm(key->algId)) {
        outLength = static_cast<std::uint32_t>(needed);
        status = CspRsaEncrypt(context, key, plain.data(), length, out.data(), &outLength);
        if (status == ERROR_MORE_DATA)
            *pdwDataLen = outLength;
        if (status != 0) {
            CspLogText("---->wnrCspRSAEncrypt Error. Code is ");
            CspLogValue(status);
            return CspFail(status);
        }
        CspReverseInPlace(out.data(), outLength);
    } else if (key->algId == CALG_RC4) {
        std::memcpy(out.data(), plain.data(), length);
        Rc4Crypt(key, Final != 0, out.data(), length);
    } else if (block == kDesBlock) {
        status = DesCrypt(key, true, Final != 0, plain.data(), length, out.data(), &outLength);
    } else {
        status = AesCrypt(key, true, Final != 0, plain.data(), length, out.data(), &outLength);
    }
    if (status != 0)
        return CspFail(status);
    std::memcpy(pbData, out.data(), outLength);
    *pdwDataLen = outLength;
    status = HashPlaintext(hash, Final, plain.data(), length);
    if (status != 0)
        return CspFail(status);
    CspLogText("CPEncrypt End......");
    return TRUE;
}

BOOL Decrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
             DWORD* pdwDataLen)
{
    CspLogText("CPDecrypt Start......");
    if (hKey == 0 || pbData == nullptr || pdwDataLen == nullptr) {
        CspLogText("---->ERROR_INVALID_PARAMETER......");
        return CspFail(ERROR_INVALID_PARAMETER);
    }
    CSP_CONTEXT* context = nullptr;
    CSP_KEY* key = nullptr;
    CSP_HASH* hash = nullptr;
    DWORD status = CheckCall(hProv, hKey, hHash, dwFlags, true, context, key, hash);
    if (status != 0)
        return CspFail(status);
    const std::uint32_t length = *pdwDataLen;
    const std::uint32_t block = BlockOf(key->algId);
    // The last message of a block cipher ends in its padding block: nothing at all is no
    // such message.
    if (length == 0 && Final && block != 0)
        return CspFail(static_cast<DWORD>(NTE_BAD_DATA));
    if (length == 0)
        return TRUE;
    CWorkBuffer cipher(length);
    CWorkBuffer out(std::uint64_t{length} + kAesBlock);
    if (cipher.data() == nullptr || out.data() == nullptr)
        return CspFail(static_cast<DWORD>(NTE_NO_MEMORY));
    std::memcpy(cipher.data(), pbData, length);

    std::uint32_t outLength = length;
    if (CspIsRsaAlgorithm(key->algId)) {
        CspReverseInPlace(cipher.data(), length);
        status = CspRsaDecrypt(context, key, cipher.data(), length, out.data(), &outLength);
        if (status == ERROR_MORE_DATA)
            *pdwDataLen = outLength;
        if (status != 0) {
            CspLogText("---->wnrCspRSADecrypt Error. Code is ");
            CspLogValue(status);
        }
    } else if (key->algId == CALG_RC4) {
        std::memcpy(out.data(), cipher.data(), length);
        Rc4Crypt(key, Final != 0, out.data(), length);
    } else if (block == kDesBlock) {
        status = DesCrypt(key, false, Final != 0, cipher.data(), length, out.data(), &outLength);
    } else {
        status = AesCrypt(key, false, Final != 0, cipher.data(), length, out.data(), &outLength);
    }
    if (status != 0)
        return CspFail(status);
    std::memcpy(pbData, out.data(), outLength);
    *pdwDataLen = outLength;
    status = HashPlaintext(hash, Final, pbData, outLength);
    if (status != 0)
        return CspFail(status);
    CspLogText("CPDecrypt End......");
    return TRUE;
}

}  // namespace

extern "C" {

BOOL WINAPI CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                      DWORD* pdwDataLen, DWORD dwBufLen)
{
    return CspGuard([&] { return Encrypt(hProv, hKey, hHash, Final, dwFlags, pbData, pdwDataLen, dwBufLen); });
}

BOOL WINAPI CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                      DWORD* pdwDataLen)
{
    return CspGuard([&] { return Decrypt(hProv, hKey, hHash, Final, dwFlags, pbData, pdwDataLen); });
}

}  // extern "C"
