// The module's software cryptography over crypto/: the digest, block-cipher, RC4 and RSA
// public-key calls that the digest, sign, verify, encrypt and key-management families
// make. Every context is a block of the tracked allocator and is wiped when freed.
#include "CI_dispatch.h"

#include "wnr_mutex.h"

#include "crypto/aes.h"
#include "crypto/des.h"
#include "crypto/md5.h"
#include "crypto/rsa.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"

#include <cstring>

namespace {

constexpr const char* kSourceName = "CI_dispatch";

enum class CipherGroup { none, des, des3, aes };

// A context travels as a void pointer, so the group found here picks both the structure
// CI_SYM_SetKey allocates and the cast that CI_SYM_Enc and CI_SYM_Dec make. All three calls
// therefore need a mechanism of the same group.
CipherGroup GroupOf(CK_MECHANISM_TYPE mechanism)
{
    switch (mechanism) {
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD: return CipherGroup::des;
    case CKM_DES3_ECB:
    case CKM_DES3_CBC:
    case CKM_DES3_CBC_PAD: return CipherGroup::des3;
    case CKM_AES_ECB:
    case CKM_AES_CBC:
    case CKM_AES_CBC_PAD: return CipherGroup::aes;
    default: return CipherGroup::none;
    }
}

// Size 0 doubles as the test for an unknown digest. The digest calls make that test first, which
// lets their last else stand for SHA-256; a new digest needs a branch of its own in each of them.
std::size_t DigestContextSize(CK_MECHANISM_TYPE mechanism)
{
    switch (mechanism) {
    case CKM_MD5: return sizeof(WNR_MD5_CTX);
    case CKM_SHA_1: return sizeof(WNR_SHA1_CTX);
    case CKM_SHA256: return sizeof(WNR_SHA256_CTX);
    default: return 0;
    }
}

CK_RV NotSupported()
{
    CI_LogText("------>Mechanism is not supported");
    return CKR_MECHANISM_INVALID;
}

}  // namespace

// ---- Digests ------------------------------------------------------------------------------

std::uint32_t CI_DigestLength(CK_MECHANISM_TYPE mechanism)
{
    switch (mechanism) {
    case CKM_MD5: return 16;
    case CKM_SHA_1: return 20;
    case CKM_SHA256: return 32;
    default: return 0;
    }
}

CK_RV CI_DIG_Init(void** holder, CK_MECHANISM_TYPE mechanism)
{
    const std::size_t size = DigestContextSize(mechanism);
    // Tested before the old context goes, so a refused mechanism leaves the holder as it was.
    if (size == 0)
        return NotSupported();
    // The holder is cleared before the allocation: if that fails, null stays behind and not the
    // address of freed memory.
    CI_FreeContext(*holder);
    *holder = nullptr;
    void* context = WNR_MALLOC(size);
    if (context == nullptr) {
        CI_LogText("------>malloc");
        return CKR_HOST_MEMORY;
    }
    std::memset(context, 0, size);
    if (mechanism == CKM_MD5)
        wnrMd5Init(static_cast<WNR_MD5_CTX*>(context));
    else if (mechanism == CKM_SHA_1)
        wnrSha1Init(static_cast<WNR_SHA1_CTX*>(context));
    else
        wnrSha256Init(static_cast<WNR_SHA256_CTX*>(context));
    *holder = context;
    return CKR_OK;
}

CK_RV CI_DIG_Update(void* context, CK_MECHANISM_TYPE mechanism, const std::uint8_t* data, std::uint32_t length)
{
    if (DigestContextSize(mechanism) == 0)
        return NotSupported();
    // Null data passes with length 0 as an empty part, but a null context is refused whatever the
    // length.
    if (context == nullptr || (data == nullptr && length != 0))
        return CKR_ARGUMENTS_BAD;
    if (length == 0)
        return CKR_OK;
    // The cast needs the mechanism the context was started with, since the pointer itself does not
    // tell which structure it leads to.
    if (mechanism == CKM_MD5)
        wnrMd5Update(static_cast<WNR_MD5_CTX*>(context), data, length);
    else if (mechanism == CKM_SHA_1)
        wnrSha1Update(static_cast<WNR_SHA1_CTX*>(context), data, length);
    else
        wnrSha256Update(static_cast<WNR_SHA256_CTX*>(context), data, length);
    return CKR_OK;
}

CK_RV CI_DIG_Final(void** holder, CK_MECHANISM_TYPE mechanism, std::uint8_t* out, std::uint32_t& outLen)
{
    if (DigestContextSize(mechanism) == 0)
        return NotSupported();
    void* context = *holder;
    // A digest is finished once: success clears the holder, so a second call ends here until
    // CI_DIG_Init has run again.
    if (context == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (mechanism == CKM_MD5)
        wnrMd5Final(out, static_cast<WNR_MD5_CTX*>(context));
    else if (mechanism == CKM_SHA_1)
        wnrSha1Final(out, static_cast<WNR_SHA1_CTX*>(context));
    else
        wnrSha256Final(out, static_cast<WNR_SHA256_CTX*>(context));
    outLen = CI_DigestLength(mechanism);
    CI_FreeContext(context);
    *holder = nullptr;
    return CKR_OK;
}

void CI_FreeContext(void* context)
{
    wnr_free(context);
}

// ---- Block ciphers --------------------------------------------------------------------------

std::uint32_t CI_SYM_BlockSize(CK_MECHANISM_TYPE mechanism)
{
    switch (GroupOf(mechanism)) {
    case CipherGroup::des:
    case CipherGroup::des3: return 8;
    case CipherGroup::aes: return 16;
    default: return 0;
    }
}

bool CI_SYM_TakesKeyType(CK_MECHANISM_TYPE mechanism, CK_KEY_TYPE keyType)
{
    switch (GroupOf(mechanism)) {
    case CipherGroup::des: return keyType == CKK_DES;
    case CipherGroup::des3: return keyType == CKK_DES2 || keyType == CKK_DES3;
    case CipherGroup::aes: return keyType == CKK_AES;
    default: return false;
    }
}

bool CI_SYM_IsCbc(CK_MECHANISM_TYPE mechanism)
{
    // The padded mechanisms are CBC too, so they get an iv and chaining like the plain ones.
    return mechanism == CKM_DES_CBC || mechanism == CKM_DES3_CBC || mechanism == CKM_AES_CBC ||
           CI_SYM_IsPadded(mechanism);
}

bool CI_SYM_IsPadded(CK_MECHANISM_TYPE mechanism)
{
    return mechanism == CKM_DES_CBC_PAD || mechanism == CKM_DES3_CBC_PAD || mechanism == CKM_AES_CBC_PAD;
}

CK_RV CI_SYM_SetKey(void** context, CK_FLAGS operation, CK_MECHANISM_TYPE mechanism, const std::uint8_t* key,
                    std::uint32_t keyLen, const std::uint8_t* iv)
{
    const CipherGroup group = GroupOf(mechanism);
    if (group == CipherGroup::none)
        return CKR_MECHANISM_INVALID;
    // The length also picks the triple-DES set-up below: 16 bytes go to the two-key call, 24 to
    // the three-key one.
    const bool sizeOk = (group == CipherGroup::des && keyLen == 8) ||
                        (group == CipherGroup::des3 && (keyLen == 16 || keyLen == 24)) ||
                        (group == CipherGroup::aes && (keyLen == 16 || keyLen == 24 || keyLen == 32));
    if (!sizeOk || key == nullptr)
        return CI_Failed("deskey error ... key length", CKR_KEY_SIZE_RANGE);
    const bool cbc = CI_SYM_IsCbc(mechanism);
    // The iv comes without a length, so past this null test the caller answers for its 8 or 16
    // bytes.
    if (cbc && iv == nullptr)
        return CI_Failed("mechanism parameters", CKR_MECHANISM_PARAM_INVALID);

    // Whatever is not CKF_ENCRYPT sets the context up for deciphering.
    const std::uint32_t direction = operation == CKF_ENCRYPT ? 0 : 1;
    // Mode 1 is ECB and 2 is CBC, the same numbers CI_I_SymInit gives the token.
    const std::uint32_t mode = cbc ? 2 : 1;
    const std::size_t size = group == CipherGroup::des    ? sizeof(WNR_DES_CTX)
                             : group == CipherGroup::des3 ? sizeof(WNR_3DES_CTX)
                                                          : sizeof(WNR_AES_CTX);
    void* block = WNR_MALLOC(size);
    if (block == nullptr) {
        CI_LogText("------>malloc");
        return CKR_HOST_MEMORY;
    }
    std::memset(block, 0, size);
    WNR_CIPHER_STATUS status = 0;
    if (group == CipherGroup::des)
        status = wnrDesInit(static_cast<WNR_DES_CTX*>(block), direction, key, mode, iv);
    else if (group == CipherGroup::des3 && keyLen == 24)
        status = wnr3DesInit(static_cast<WNR_3DES_CTX*>(block), direction, key, mode, iv);
    else if (group == CipherGroup::des3)
        status = wnr3DesInit2Key(static_cast<WNR_3DES_CTX*>(block), direction, key, mode, iv);
    else
        status = wnrAesInit(static_cast<WNR_AES_CTX*>(block), direction, key, keyLen, mode, iv);
    // The caller's pointer is set on success alone. It is then overwritten without freeing what it
    // held, unlike in CI_DIG_Init, so an earlier context has to be released by the caller first.
    if (status != 0) {
        CI_LogText("------>deskey error ...");
        CI_FreeContext(block);
        return CKR_MECHANISM_PARAM_INVALID;
    }
    *context = block;
    return CKR_OK;
}

std::uint32_t CI_SYM_Enc(void* context, CK_MECHANISM_TYPE mechanism, const std::uint8_t* in, std::uint32_t length,
                         std::uint8_t* out)
{
    // Padding is not handled here: CKM_AES_CBC_PAD runs just as CKM_AES_CBC does. The caller adds
    // the padding bytes, and CI_PaddingLength counts them after deciphering.
    switch (GroupOf(mechanism)) {
    case CipherGroup::des: return wnrDesEncrypt(static_cast<WNR_DES_CTX*>(context), in, length, out);
    case CipherGroup::des3: return wnr3DesEncrypt(static_cast<WNR_3DES_CTX*>(context), in, length, out);
    case CipherGroup::aes: return wnrAesEncrypt(static_cast<WNR_AES_CTX*>(context), in, length, out);
    default: return CKR_MECHANISM_INVALID;
    }
}

std::uint32_t CI_SYM_Dec(void* context, CK_MECHANISM_TYPE mechanism, const std::uint8_t* in, std::uint32_t length,
                         std::uint8_t* out)
{
    switch (GroupOf(mechanism)) {
    case CipherGroup::des: return wnrDesDecrypt(static_cast<WNR_DES_CTX*>(context), in, length, out);
    case CipherGroup::des3: return wnr3DesDecrypt(static_cast<WNR_3DES_CTX*>(context), in, length, out);
    case CipherGroup::aes: return wnrAesDecrypt(static_cast<WNR_AES_CTX*>(context), in, length, out);
    default: return CKR_MECHANISM_INVALID;
    }
}

std::uint32_t CI_PaddingLength(const std::uint8_t* block, std::uint32_t blockSize)
{
    // The last byte gives the count. With blockSize 8 and a block ending 05 03 03 03, n is 3 and
    // the bytes at 5, 6 and 7 must all be 3, so the result is 3.
    const std::uint32_t n = block[blockSize - 1];
    // Bitwise operators are used throughout instead of && and ||, which would skip work depending
    // on the secret bytes.
    std::uint32_t bad = (n == 0) | (n > blockSize);
    for (std::uint32_t i = 0; i < blockSize; ++i) {
        // Byte i lies in the padding when no more than n bytes remain from it to the end: with
        // blockSize 8 and n 3, i = 5 gives 3 <= 3, while i = 4 gives 4.
        const std::uint32_t inPad = (blockSize - i) <= n;
        bad |= inPad & (block[i] != n);
    }
    // Proper padding is 1 to blockSize bytes long, which leaves 0 free to mean malformed.
    return bad ? 0 : n;
}

// ---- RC4 -------------------------------------------------------------------------------------

CK_RV CI_RC4_GenKey(CI_RC4_STATE* state, const std::uint8_t* key, std::uint32_t keyLen)
{
    // A length of 0 would make the modulo below divide by zero, and bytes past the 256th would
    // never enter the schedule.
    if (keyLen == 0 || keyLen > 256 || key == nullptr)
        return CKR_KEY_SIZE_RANGE;
    // The table starts as the numbers 0 to 255 in order. From here on entries are only swapped, so
    // each value stays in it exactly once.
    for (std::uint32_t i = 0; i < 256; ++i)
        state->S[i] = i;
    state->x = 0;
    state->y = 0;
    std::uint32_t j = 0;
    for (std::uint32_t i = 0; i < 256; ++i) {
        // A short key is repeated: with 5 bytes, step 7 takes key[2].
        j = (j + state->S[i] + key[i % keyLen]) & 0xFF;
        const std::uint32_t t = state->S[i];
        state->S[i] = state->S[j];
        state->S[j] = t;
    }
    return CKR_OK;
}

CK_RV CI_RC4_Crypt(CI_RC4_STATE* state, const std::uint8_t* in, std::uint32_t length, std::uint8_t* out,
                   std::uint32_t& outLen)
{
    // Enciphering and deciphering are the same operation. The state carries on from call to call,
    // so a message may come in pieces, but a new message needs CI_RC4_GenKey again.
    std::uint32_t x = state->x;
    std::uint32_t y = state->y;
    std::uint32_t* S = state->S;
    for (std::uint32_t i = 0; i < length; ++i) {
        x = (x + 1) & 0xFF;
        y = (y + S[x]) & 0xFF;
        const std::uint32_t t = S[x];
        S[x] = S[y];
        S[y] = t;
        // Both entries are read after the swap. Byte i of the input is read before byte i of the
        // output is written, so the two may be the same buffer.
        out[i] = static_cast<std::uint8_t>(in[i] ^ S[(S[x] + S[y]) & 0xFF]);
    }
    state->x = x;
    state->y = y;
    outLen = length;
    return CKR_OK;
}

// ---- RSA public key -------------------------------------------------------------------------

std::uint32_t CI_RSA_PubKeyEnc(const std::uint8_t* data, std::uint32_t length, const WNR_RSA_PUBLIC_KEY* key,
                               std::uint8_t* out, std::uint32_t& outLen)
{
    // The RSA calls hand back the status of crypto/ unmapped. Mind the parameter order: the key
    // comes before out here and last in CI_RSA_PubKeyDec.
    return RSA_PublicEncrypt(data, length, out, &outLen, key);
}

std::uint32_t CI_RSA_PubKeyDec(const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
                               std::uint32_t& outLen, const WNR_RSA_PUBLIC_KEY* key)
{
    return RSA_PublicDecrypt(data, length, out, &outLen, key);
}

bool CI_EqualConstantTime(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t length)
{
    // Differences are gathered over the full length with no early exit, and volatile keeps the
    // compiler from adding one. Two buffers of length 0 count as equal.
    volatile std::uint8_t difference = 0;
    for (std::uint32_t i = 0; i < length; ++i)
        difference = difference | (a[i] ^ b[i]);
    return difference == 0;
}
