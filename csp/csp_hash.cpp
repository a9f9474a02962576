// The hash entry points. Hashing is done in software; besides it a hash recognises the
// transaction data bank applications pass through it: pre-formatted data, which a hash
// of a key that can show it keeps as it came, and the text a display key (type 39)
// shows, collected beside the digest. Once finished, a hash's context area holds its
// value bytes, so a duplicate copies the value with the area.
#include "csp_checks.h"
#include "csp_display.h"
#include "csp_exports.h"
#include "csp_hash.h"
#include "csp_log.h"
#include "csp_objects.h"

#include "platform/secure_wipe.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// Carries a hash from creation to destruction: each export runs its namesake inside CspGuard,
// which turns handles into records, checks them and reports failures through CspFail. Data given
// to HashData normally goes through CspHashAddData into a running digest, and the first read of
// the value in CspHashGetValue finishes it, after which no more data is taken. Pre-formatted data
// takes another path: the record is retagged and its context area then holds a count and the raw
// bytes. On a display device the text is also gathered in the record, and its length is left in a
// process-wide variable that SetHashParam reads.
constexpr std::uint32_t kSsl3ValueLength = 36;

// The display length of the process's last collection; CPSetHashParam copies that
// many bytes on a display key with a certificate, as callers of that contract expect.
std::atomic<std::uint32_t> g_HashLen{0};

// SSL3 is left out because it has no running digest; callers that can handle it test for it
// separately.
bool IsSoftwareHash(std::uint32_t algId)
{
    return algId == CALG_MD5 || algId == CALG_SHA1 || algId == CALG_SHA_256;
}

// Only the tag tells a kept hash apart: its algId stays what it was at creation, so IsSoftwareHash
// still accepts it.
bool IsKept(const CSP_HASH* hash) { return hash->tag == kTagKeptHash; }

// Meaningful only for a kept hash, whose area begins with a four-byte count in native byte order;
// in any other hash these bytes belong to the digest state or value.
std::uint32_t KeptCount(const CSP_HASH* hash)
{
    std::uint32_t count = 0;
    std::memcpy(&count, hash->ctx, sizeof(count));
    return count;
}

const BYTE* KeptBytes(const CSP_HASH* hash) { return static_cast<const BYTE*>(hash->ctx) + sizeof(std::uint32_t); }

// Replaces the context area by a value: once finished a hash carries only its value.
void StoreValue(CSP_HASH* hash, const BYTE* value)
{
    // The whole allocated area is wiped, not just hashLen bytes, so no digest state stays behind a
    // shorter value. The value must therefore not point into this area, or it would be gone before
    // the copy.
    platform::SecureWipe(hash->ctx, GlobalSize(hash->ctx));
    std::memcpy(hash->ctx, value, hash->hashLen);
    hash->finished = 1;
}

// Must run once at most on a software hash, since afterwards the area holds a value and no digest
// context; callers test finished first or have just started the digest anew.
void Finish(CSP_HASH* hash)
{
    // Room for the longest digest, SHA-256; MD5 fills 16 bytes and SHA-1 20. A separate buffer is
    // needed because StoreValue wipes the context area before it copies.
    BYTE digest[32] = {};
    switch (hash->algId) {
    case CALG_MD5:
        wnrMd5Final(digest, static_cast<WNR_MD5_CTX*>(hash->ctx));
        break;
    case CALG_SHA1:
        wnrSha1Final(digest, static_cast<WNR_SHA1_CTX*>(hash->ctx));
        break;
    case CALG_SHA_256:
        wnrSha256Final(digest, static_cast<WNR_SHA256_CTX*>(hash->ctx));
        break;
    default:  // SSL3: the value area is the value
        hash->finished = 1;
        return;
    }
    StoreValue(hash, digest);
    platform::SecureWipe(digest, sizeof(digest));
}

// Either of the two flag bits is enough.
bool ContainerHasCertificate(const CSP_CONTEXT* context) { return (context->container.flags & 0x30u) != 0; }

// A context without a device counts as no display model, so callers need no null test of their
// own.
bool IsDisplayModel(const CSP_CONTEXT* context)
{
    return context->device != nullptr && context->device->type == kDisplayModelType;
}

// HP_HASHVAL shows a display key's collected text in place of the digest.
bool ShowsDisplayText(const CSP_CONTEXT* context, const CSP_HASH* hash)
{
    // A closed collection has displayLen 0, so such a hash falls back to giving its digest.
    return hash->algId == CALG_SHA1 && IsDisplayModel(context) && ContainerHasCertificate(context) &&
           hash->displayLen != 0;
}

// A display key collects the text beside the digest. A chunk that no longer fits ends
// the collection for good and drops what was collected: a text with a gap would be
// shown, and signed, as though it had been passed whole.
void CollectDisplay(CSP_HASH* hash, const BYTE* data, DWORD length)
{
    CspLogText("cbDatalen is ");
    CspLogValue(length);
    if (hash->displayClosed != 0)
        return;
    // The sum is made in 64 bits because in 32 bits 100 + 0xFFFFFFF0 would wrap to 84 and pass.
    // With 8000 bytes collected, 181 more fit and give 8181, while 182 reach the limit and close
    // the collection.
    if (static_cast<std::uint64_t>(hash->displayLen) + length >= kDisplayTextMax) {
        platform::SecureWipe(hash->display, kDisplayBuffer);
        hash->displayLen = 0;
        hash->displayClosed = 1;
        g_HashLen = 0;
        return;
    }
    std::memcpy(hash->display + hash->displayLen, data, length);
    hash->displayLen += length;
    // The running total of this hash, not the chunk's size: chunks of 100 and 50 bytes leave 150.
    // A collection in any other context of the process overwrites it.
    g_HashLen = hash->displayLen;
    CspLogText("g_HashLen is in  CPHashData");
    CspLogValue(hash->displayLen);
}

// Lays the area out as KeptCount and KeptBytes read it: a frame of 8 bytes becomes the count 8
// followed by those 8 bytes. Digest state from earlier calls is discarded, and CspHashAddData
// refuses the hash from then on. The second byte of a frame equals its length less 2, so a frame
// has at most 257 bytes and the area needs at most 261.
void KeepPreformatted(CSP_HASH* hash, const BYTE* data, DWORD length)
{
    platform::SecureWipe(hash->ctx, GlobalSize(hash->ctx));
    const std::uint32_t count = length;
    std::memcpy(hash->ctx, &count, sizeof(count));
    std::memcpy(static_cast<BYTE*>(hash->ctx) + sizeof(count), data, length);
    hash->hashLen = length;
    hash->tag = kTagKeptHash;
}

// The new hash's handle. None names a hash made in a context that another thread released
// meanwhile: it goes with that context.
bool HandOut(const CSP_HASH* hash, HCRYPTHASH* phHash)
{
    *phHash = CspHandleOf(hash);
    return *phHash != 0;
}

// Builds the record, puts it on the context's list and only then asks for its handle, since a
// handle names a record only once it is listed.
BOOL CreateHash(HCRYPTPROV hProv, ALG_ID algId, DWORD dwFlags, HCRYPTHASH* phHash)
{
    CspLogText("CPCreateHash Start......");
    if (hProv == 0 || phHash == nullptr)
        return CspFail(ERROR_INVALID_PARAMETER);
    CSP_CONTEXT* context = CspContextFromHandle(hProv);
    if (context == nullptr)
        return FALSE;
    if (!IsSoftwareHash(algId) && algId != CALG_SSL3_SHAMD5)
        return CspFail(static_cast<DWORD>(NTE_BAD_ALGID));
    if (dwFlags != 0)
        return CspFail(static_cast<DWORD>(NTE_BAD_FLAGS));
    CSP_HASH* hash = nullptr;
    // The object function builds the software hashes; an SSL3 hash is one whose area
    // holds nothing but the 36-byte value an application sets.
    DWORD status = CSPCreateHashObject(algId == CALG_SSL3_SHAMD5 ? CALG_MD5 : algId, &hash);
    if (status != 0)
        return CspFail(status);
    // The MD5 start state is wiped and the record relabelled. The 36 bytes are the room for an MD5
    // value of 16 and a SHA-1 value of 20. With this algId CspHashAddData refuses data, so the
    // value can come only from SetHashParam.
    if (algId == CALG_SSL3_SHAMD5) {
        platform::SecureWipe(hash->ctx, GlobalSize(hash->ctx));
        hash->algId = CALG_SSL3_SHAMD5;
        hash->hashLen = kSsl3ValueLength;
    }
    status = CSPAddHashToList(&context->hashes, hash);
    // Until the list has taken the record it belongs to this function, which must destroy it on
    // failure; afterwards the context owns it.
    if (status != 0) {
        CSPDestroyHashObject(&hash);
        return CspFail(status);
    }
    if (!HandOut(hash, phHash))
        return CspFail(static_cast<DWORD>(NTE_BAD_UID));
    CspLogText("CPCreateHash End......");
    return TRUE;
}

// Chooses between keeping the data as it came and digesting it, with the display text gathered on
// the way.
BOOL HashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen, DWORD dwFlags)
{
    CspLogText("CPHashData Start......");
    if (hProv == 0 || hHash == 0)
        return CspFail(ERROR_INVALID_PARAMETER);
    CSP_CONTEXT* context = CspContextFromHandle(hProv);
    if (context == nullptr)
        return FALSE;
    CSP_HASH* hash = CspHashFromHandle(hHash);
    if (hash == nullptr)
        return CspFail(static_cast<DWORD>(NTE_BAD_HASH));
    if (dwFlags != 0 && dwFlags != CRYPT_USERDATA)
        return CspFail(static_cast<DWORD>(NTE_BAD_FLAGS));
    // Comes before the null and finished tests, so an empty call succeeds even with a null pointer
    // or on a finished hash.
    if (cbDataLen == 0)
        return TRUE;
    if (pbData == nullptr)
        return CspFail(static_cast<DWORD>(NTE_BAD_DATA));
    // CspHashAddData makes this test too, but KeepPreformatted and CollectDisplay change the
    // record before it is reached, so a finished hash has to be turned away here.
    if (hash->finished != 0)
        return CspFail(static_cast<DWORD>(NTE_BAD_HASH_STATE));
    // The frame is recognised only when one call passes it whole; split over two calls, its parts
    // are digested as ordinary data. Without a device, or on a maker signing type, it is digested
    // as well.
    if (context->device != nullptr && !IsMakerSigningType(context->device->type) &&
        IsPreformattedData(pbData, cbDataLen)) {
        KeepPreformatted(hash, pbData, cbDataLen);
        CspLogText("CPHashData End......");
        return TRUE;
    }
    if (IsDisplayModel(context))
        CollectDisplay(hash, pbData, cbDataLen);
    // The digest covers each chunk in full even after the display collection has closed.
    const DWORD status = CspHashAddData(hash, pbData, cbDataLen);
    if (status != 0)
        return CspFail(status);
    CspLogText("CPHashData End......");
    return TRUE;
}

// The key bytes a session key contributes, in the order the key holds them.
DWORD SessionKeyBytes(const CSP_KEY* key, const BYTE*& bytes, DWORD& length)
{
    // The pointer given out leads into the key's own data, so it is good only as long as the key
    // is. For an unsupported algorithm both outputs stay untouched.
    switch (key->algId) {
    case CALG_DES:
        bytes = static_cast<const CSP_DES_KEYDATA*>(key->data)->key;
        length = 8;
        return 0;
    case CALG_3DES:
    // Both variants contribute 24 bytes, the two-key one included.
    case CALG_3DES_112:
        bytes = static_cast<const CSP_3DES_KEYDATA*>(key->data)->key;
        length = 24;
        return 0;
    case CALG_AES:
    case CALG_AES_128:
    case CALG_AES_192:
    case CALG_AES_256:
        bytes = static_cast<const CSP_AES_KEYDATA*>(key->data)->key;
        // Plain CALG_AES counts as AES-128 and gives 16 bytes.
        length = key->algId == CALG_AES_192 ? 24 : key->algId == CALG_AES_256 ? 32 : 16;
        return 0;
    case CALG_RC4:
        bytes = static_cast<const WNR_RC4_KEY*>(key->data)->key;
        length = 16;
        return 0;
    default:
        return static_cast<DWORD>(NTE_BAD_KEY);
    }
}

// Feeds the key straight to CspHashAddData, so key bytes are neither tested for pre-formatted data
// nor collected as display text.
BOOL HashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags)
{
    CspLogText("CPHashSessionKey Start......");
    if (hProv == 0 || hHash == 0 || hKey == 0)
        return CspFail(ERROR_INVALID_PARAMETER);
    if (CspContextFromHandle(hProv) == nullptr)
        return FALSE;
    CSP_HASH* hash = CspHashFromHandle(hHash);
    if (hash == nullptr)
        return CspFail(static_cast<DWORD>(NTE_BAD_HASH));
    const CSP_KEY* key = CspFindKey(hKey);
    const BYTE* bytes = nullptr;
    DWORD length = 0;
    // The tag is tested before SessionKeyBytes casts the key's data by algorithm; the order of the
    // conditions matters.
    if (key == nullptr || key->tag != kTagKey || SessionKeyBytes(key, bytes, length) != 0)
        return CspFail(static_cast<DWORD>(NTE_BAD_KEY));
    if (dwFlags != 0 && dwFlags != CRYPT_LITTLE_ENDIAN)
        return CspFail(static_cast<DWORD>(NTE_BAD_FLAGS));
    if (hash->finished != 0)
        return CspFail(static_cast<DWORD>(NTE_BAD_HASH_STATE));
    // 32 bytes hold the longest key, that of AES-256.
    BYTE copy[32] = {};
    // Without the flag the bytes are reversed: for a DES key copy[0] is bytes[7] and copy[7] is
    // bytes[0]. With CRYPT_LITTLE_ENDIAN they go in as the key holds them.
    for (DWORD i = 0; i < length; ++i)
        copy[i] = (dwFlags & CRYPT_LITTLE_ENDIAN) != 0 ? bytes[i] : bytes[length - 1 - i];
    const DWORD status = CspHashAddData(hash, copy, length);
    // Wiped before the status is looked at, so the key copy is cleared on failure too.
    platform::SecureWipe(copy, sizeof(copy));
    if (status != 0)
        return CspFail(status);
    CspLogText("CPHashSessionKey End......");
    return TRUE;
}

// A u32 parameter: a null buffer asks for the size.
BOOL GiveWord(std::uint32_t value, BYTE* pbData, DWORD* pdwDataLen)
{
    if (pbData == nullptr) {
        *pdwDataLen = sizeof(value);
        return TRUE;
    }
    // With room for 2 bytes the caller gets ERROR_MORE_DATA and the length 4, and nothing is
    // written to the buffer.
    if (*pdwDataLen < sizeof(value)) {
        *pdwDataLen = sizeof(value);
        return CspFail(ERROR_MORE_DATA);
    }
    std::memcpy(pbData, &value, sizeof(value));
    *pdwDataLen = sizeof(value);
    return TRUE;
}

// Reading the algorithm, the size or the display text leaves the hash open for more data; only
// fetching the digest itself finishes it.
BOOL GetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags)
{
    CspLogText("CPGetHashParam Start......");
    if (hProv == 0 || hHash == 0 || pdwDataLen == nullptr)
        return CspFail(ERROR_INVALID_PARAMETER);
    CSP_CONTEXT* context = CspContextFromHandle(hProv);
    if (context == nullptr)
        return FALSE;
    CSP_HASH* hash = CspHashFromHandle(hHash, kHashAcceptKept | kHashAcceptSsl3);
    if (hash == nullptr)
        return CspFail(static_cast<DWORD>(NTE_BAD_HASH));
    if (dwParam != HP_ALGID && dwParam != HP_HASHVAL && dwParam != HP_HASHSIZE)
        return CspFail(static_cast<DWORD>(NTE_BAD_TYPE));
    if (dwFlags != 0)
        return CspFail(static_cast<DWORD>(NTE_BAD_FLAGS));
    // For a kept hash the size is that of the data, because KeepPreformatted stored it in hashLen.
    if (dwParam != HP_HASHVAL) {
        if (!GiveWord(dwParam == HP_ALGID ? hash->algId : hash->hashLen, pbData, pdwDataLen))
            return FALSE;
        CspLogText("CPGetHashParam End......");
        return TRUE;
    }
    if (ShowsDisplayText(context, hash)) {
        // The caller's room is saved first, since the same variable is overwritten with the needed
        // length before the comparison.
        const DWORD room = *pdwDataLen;
        *pdwDataLen = hash->displayLen;
        if (pbData != nullptr) {
            if (room < hash->displayLen)
                return CspFail(ERROR_MORE_DATA);
            std::memcpy(pbData, hash->display, hash->displayLen);
        }
        CspLogValue(hash->displayLen);
        CspLogText("CPGetHashParam for 372 End......");
        return TRUE;
    }
    const DWORD status = CspHashGetValue(hash, pbData, pdwDataLen);
    if (status != 0)
        return CspFail(status);
    CspLogText("CPGetHashParam End......");
    return TRUE;
}

// Sets the value from outside and leaves the hash finished, so HashData takes no more data for it
// afterwards.
BOOL SetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)
{
    CspLogText("CPSetHashParam Start......");
    if (hProv == 0 || hHash == 0 || pbData == nullptr)
        return CspFail(ERROR_INVALID_PARAMETER);
    CSP_CONTEXT* context = CspContextFromHandle(hProv);
    if (context == nullptr)
        return FALSE;
    CSP_HASH* hash = CspHashFromHandle(hHash, kHashAcceptSsl3);
    if (hash == nullptr)
        return CspFail(static_cast<DWORD>(NTE_BAD_HASH));
    if (dwParam != HP_HASHVAL || dwFlags != 0)
        return CspFail(static_cast<DWORD>(NTE_BAD_FLAGS));
    // Read once into a local, so the test and the later copies use the same count even if another
    // thread collects text in between.
    const std::uint32_t collected = g_HashLen;
    if (hash->algId == CALG_SHA1 && IsDisplayModel(context) && ContainerHasCertificate(context) && collected != 0) {
        // The caller passes the text of the last collection; it becomes this hash's
        // display, and the value that of the text, so value and display agree.
        std::memcpy(hash->display, pbData, collected);
        hash->displayLen = collected;
        hash->displayClosed = 0;
        // The digest starts from nothing, so data hashed earlier, or a value already stored, has
        // no part in the result.
        platform::SecureWipe(hash->ctx, GlobalSize(hash->ctx));
        wnrSha1Init(static_cast<WNR_SHA1_CTX*>(hash->ctx));
        wnrSha1Update(static_cast<WNR_SHA1_CTX*>(hash->ctx), pbData, collected);
        Finish(hash);
    } else {
        // Takes hashLen bytes from the caller, for example 36 for an SSL3 hash.
        StoreValue(hash, pbData);
    }
    CspLogText("CPSetHashParam End......");
    return TRUE;
}

// Copies a running or finished hash into a new record on the list of the context given by hProv.
// After that the two are independent: data added to one does not change the other.
BOOL DuplicateHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags, HCRYPTHASH* phHash)
{
    CspLogText("CPDuplicateHash Start......");
    if (hProv == 0 || hHash == 0 || phHash == nullptr)
        return CspFail(ERROR_INVALID_PARAMETER);
    CSP_CONTEXT* context = CspContextFromHandle(hProv);
    if (context == nullptr)
        return FALSE;
    const CSP_HASH* source = CspFindHash(hHash);
    // A kept hash has another tag and is refused here.
    if (source == nullptr || source->tag != kTagHash)
        return CspFail(static_cast<DWORD>(NTE_BAD_HASH));
    if (!IsSoftwareHash(source->algId) && source->algId != CALG_SSL3_SHAMD5)
        return CspFail(static_cast<DWORD>(NTE_BAD_ALGID));
    if (pdwReserved != nullptr || dwFlags != 0)
        return CspFail(static_cast<DWORD>(NTE_BAD_FLAGS));
    CSP_HASH* copy = nullptr;
    // An SSL3 source is built as MD5, as in CreateHash, and gets its real algId and length from
    // the assignments below.
    DWORD status = CSPCreateHashObject(source->algId == CALG_SSL3_SHAMD5 ? CALG_MD5 : source->algId, &copy);
    if (status != 0)
        return CspFail(status);
    copy->tag = source->tag;
    copy->algId = source->algId;
    copy->hashLen = source->hashLen;
    // Has to match the copied area: it tells whether those bytes are a value or a digest still
    // running.
    copy->finished = source->finished;
    // Both areas come from the same object function, so they are of one size.
    std::memcpy(copy->ctx, source->ctx, std::min(GlobalSize(source->ctx), GlobalSize(copy->ctx)));
    status = CSPAddHashToList(&context->hashes, copy);
    // As in CreateHash, a copy that did not get onto the list is still owned here.
    if (status != 0) {
        CSPDestroyHashObject(&copy);
        return CspFail(status);
    }
    if (!HandOut(copy, phHash))
        return CspFail(static_cast<DWORD>(NTE_BAD_UID));
    CspLogText("CPDuplicateHash End......");
    return TRUE;
}

BOOL DestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash)
{
    CspLogText("CPDestroyHash Start......");
    if (hProv == 0 || hHash == 0)
        return CspFail(ERROR_INVALID_PARAMETER);
    CSP_CONTEXT* context = CspContextFromHandle(hProv);
    if (context == nullptr)
        return FALSE;
    // As a key, a hash leaves the list that holds it.
    CSP_HASH* hash = nullptr;
    {
        // Finding the hash and taking it off its list happen within one hold, so that the list
        // cannot change between the two steps. The hold ends with this block, before the record is
        // destroyed.
        CCspListsHeld held;
        CSP_CONTEXT* owner = nullptr;
        hash = CspFindHash(hHash, &owner);
        if (hash == nullptr || (hash->tag != kTagHash && hash->tag != kTagKeptHash))
            return CspFail(static_cast<DWORD>(NTE_BAD_HASH));
        if (!IsSoftwareHash(hash->algId) && hash->algId != CALG_SSL3_SHAMD5)
            return CspFail(static_cast<DWORD>(NTE_BAD_ALGID));
        // The list is that of the context the look-up returned, which need not be the one hProv
        // names.
        CSPRemoveHashFromList(&owner->hashes, hash);
    }
    const DWORD status = CSPDestroyHashObject(&hash);
    if (status != 0)
        return CspFail(status);
    CspLogText("CPDestroyHash End......");
    return TRUE;
}

}  // namespace

// On these types HashData digests pre-formatted data like any other. The display type 39 lies just
// outside the range 35 to 38, so it keeps such data as it came.
bool IsMakerSigningType(std::uint8_t type)
{
    return type == 20 || type == 21 || (type >= 35 && type <= 38);
}

// The accept bits widen what a caller gets: with neither, only a software hash that is not kept
// passes. An unknown handle and a refused hash both give null, so callers cannot tell them apart.
CSP_HASH* CspHashFromHandle(HCRYPTHASH handle, unsigned accept)
{
    CSP_HASH* hash = CspFindHash(handle);
    if (hash == nullptr)
        return nullptr;
    const bool tagOk = hash->tag == kTagHash || (hash->tag == kTagKeptHash && (accept & kHashAcceptKept) != 0);
    const bool algOk = IsSoftwareHash(hash->algId) ||
                       (hash->algId == CALG_SSL3_SHAMD5 && (accept & kHashAcceptSsl3) != 0);
    return tagOk && algOk ? hash : nullptr;
}

// Repeats the checks of the entry points because it can be called with a record directly; a
// refused call leaves the digest unchanged.
DWORD CspHashAddData(CSP_HASH* hash, const BYTE* data, DWORD length)
{
    if (hash == nullptr || IsKept(hash) || !IsSoftwareHash(hash->algId))
        return static_cast<DWORD>(NTE_BAD_HASH);
    if (length == 0)
        return 0;
    if (data == nullptr)
        return static_cast<DWORD>(NTE_BAD_DATA);
    if (hash->finished != 0)
        return static_cast<DWORD>(NTE_BAD_HASH_STATE);
    switch (hash->algId) {
    case CALG_MD5:
        wnrMd5Update(static_cast<WNR_MD5_CTX*>(hash->ctx), data, length);
        break;
    case CALG_SHA1:
        wnrSha1Update(static_cast<WNR_SHA1_CTX*>(hash->ctx), data, length);
        break;
    // Only SHA-256 can arrive here, since IsSoftwareHash has ruled out all but three algorithms.
    // An algorithm added there needs its own case here and in Finish.
    default:
        wnrSha256Update(static_cast<WNR_SHA256_CTX*>(hash->ctx), data, length);
        break;
    }
    return 0;
}

// Returns the kept bytes or the digest. A second read gives the same value, because the first one
// stored it in the context area.
DWORD CspHashGetValue(CSP_HASH* hash, BYTE* value, DWORD* length)
{
    if (hash == nullptr || length == nullptr)
        return ERROR_INVALID_PARAMETER;
    const bool kept = IsKept(hash);
    const DWORD needed = kept ? KeptCount(hash) : hash->hashLen;
    if (value == nullptr) {
        *length = needed;
        return 0;
    }
    // For a SHA-1 hash and room for 16 bytes the length becomes 20 and the hash stays open.
    if (*length < needed) {
        *length = needed;
        return ERROR_MORE_DATA;
    }
    // Done only once the buffer is known to be large enough, so asking for the length does not end
    // the hash. A kept hash must not come here: its area is no digest context, though its algId
    // still names one.
    if (!kept && hash->finished == 0)
        Finish(hash);
    std::memcpy(value, kept ? KeptBytes(hash) : static_cast<const BYTE*>(hash->ctx), needed);
    *length = needed;
    return 0;
}

// 0x6F, the length of what follows, then items: optional padding (0x00, 0xFF), a tag of
// one byte or two (when the first byte's low five bits are all set), a length below 0x80
// and the value. Nothing past length is read.
CspDigestInfoHead CspDigestInfoOf(ALG_ID algId)
{
    // The tables are static because the result points to them after the function has returned.
    static const BYTE md5[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                               0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    static const BYTE sha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    static const BYTE sha256[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    if (algId == CALG_MD5)
        return {md5, sizeof md5};
    if (algId == CALG_SHA1)
        return {sha1, sizeof sha1};
    // Any algId other than MD5 and SHA-1 ends here, so the caller must have checked the algorithm
    // beforehand.
    return {sha256, sizeof sha256};
}

// Accepts a frame only if its items end exactly at its length. Take 6F 06 9F 03 03 31 32 33: 06 is
// 8 less 2, 9F has its low five bits set and so forms the tag 9F03 with the next byte, the length
// 03 moves the position from 4 to 8, and the frame is accepted. A frame of just 6F 00 passes too.
bool IsPreformattedData(const BYTE* data, DWORD length)
{
    // The length test must stand before the rest: it keeps data[1] within the buffer and length -
    // 2 from wrapping.
    if (data == nullptr || length < 2 || data[0] != 0x6F || data[1] != length - 2)
        return false;
    DWORD position = 2;
    while (position < length) {
        // Padding may also follow the last item, in which case the loop ends at the frame's end.
        while (position < length && (data[position] == 0x00 || data[position] == 0xFF))
            ++position;
        if (position == length)
            break;
        std::uint32_t tag = data[position++];
        if ((tag & 0x1Fu) == 0x1Fu) {
            if (position == length)
                return false;
            tag = (tag << 8) | data[position++];
        }
        if (tag != 0x9F03 && tag != 0xDF04 && tag != 0x5F20 && tag != 0xDF24 && tag != 0xE1)
            return false;
        if (position == length || data[position] >= 0x80)
            return false;
        // Steps over the length byte and the value without reading the value. A value longer than
        // the frame takes the position past length, and the final comparison then fails.
        position += 1u + data[position];
    }
    return position == length;
}

extern "C" {

// The key handle has no name because it is not used: none of the algorithms CreateHash accepts
// takes a key.
BOOL WINAPI CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY, DWORD dwFlags, HCRYPTHASH* phHash)
{
    return CspGuard([&] { return CreateHash(hProv, Algid, dwFlags, phHash); });
}

BOOL WINAPI CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags)
{
    return CspGuard([&] { return HashData(hProv, hHash, pbData, dwDataLen, dwFlags); });
}

BOOL WINAPI CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags)
{
    return CspGuard([&] { return HashSessionKey(hProv, hHash, hKey, dwFlags); });
}

BOOL WINAPI CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                           DWORD dwFlags)
{
    return CspGuard([&] { return GetHashParam(hProv, hHash, dwParam, pbData, pdwDataLen, dwFlags); });
}

BOOL WINAPI CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)
{
    return CspGuard([&] { return SetHashParam(hProv, hHash, dwParam, pbData, dwFlags); });
}

BOOL WINAPI CPDuplicateHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags,
                            HCRYPTHASH* phHash)
{
    return CspGuard([&] { return DuplicateHash(hProv, hHash, pdwReserved, dwFlags, phHash); });
}

// A failure in the checks leaves the hash on its list with its handle still good.
BOOL WINAPI CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash)
{
    return CspGuard([&] { return DestroyHash(hProv, hHash); });
}

}  // extern "C"
