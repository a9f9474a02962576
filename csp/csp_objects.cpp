// Allocation, lists and the creation and destruction of the handle records. Memory comes
// zero-filled from the global heap and is wiped over its whole heap size before it goes
// back, so a freed key or PIN area never lingers in the host's heap; the records
// themselves come from their own address space, where no address is given twice.
#include "csp_objects.h"

#include "csp_record_space.h"

#include "platform/secure_wipe.h"

#include <mutex>

CSP_LIST_NODE* g_ContextList = nullptr;

namespace {

constexpr int kHeapAttempts = 3;
constexpr std::uint32_t kDefaultPermissions =
    CRYPT_ENCRYPT | CRYPT_DECRYPT | CRYPT_READ | CRYPT_WRITE | CRYPT_MAC;  // 0x3B

std::recursive_mutex& ListLock()
{
    static std::recursive_mutex lock;
    return lock;
}

// The records the calls of this thread use: an entry point's look-ups add to them, and
// the end of the call gives up what it added (a call nested in another, from a message
// loop the outer one runs, gives up its own).
enum class RecordKind : std::uint8_t { Context, Key, Hash };
struct RecordUse {
    void* record;
    RecordKind kind;
};
constexpr int kUsesPerCall = 16;  // an entry point looks up a few handles at most
thread_local int t_callDepth = 0;
thread_local int t_useCount = 0;
thread_local RecordUse t_uses[kUsesPerCall];

CSP_RECORD_LIFE& LifeOf(const RecordUse& use)
{
    switch (use.kind) {
    case RecordKind::Context: return static_cast<CSP_CONTEXT*>(use.record)->life;
    case RecordKind::Key: return static_cast<CSP_KEY*>(use.record)->life;
    default: return static_cast<CSP_HASH*>(use.record)->life;
    }
}

// Expects the list lock held. False when this call already uses as many records as it
// may: the look-up then finds nothing.
bool Use(void* record, RecordKind kind)
{
    if (t_callDepth == 0)
        return true;
    if (t_useCount == kUsesPerCall)
        return false;
    const RecordUse use = {record, kind};
    ++LifeOf(use).users;
    t_uses[t_useCount++] = use;
    return true;
}

// True when a call still uses the record: it is then marked, and the last of those calls
// frees it.
bool DeferWhileUsed(CSP_RECORD_LIFE& life)
{
    std::lock_guard<std::recursive_mutex> guard(ListLock());
    if (life.users == 0)
        return false;
    life.destroyed = 1;
    return true;
}

// The hash context area: a hash context, or the kept data (a count and its bytes).
std::size_t HashContextSize()
{
    std::size_t size = sizeof(WNR_MD5_CTX);
    if (sizeof(WNR_SHA1_CTX) > size)
        size = sizeof(WNR_SHA1_CTX);
    if (sizeof(WNR_SHA256_CTX) > size)
        size = sizeof(WNR_SHA256_CTX);
    if (sizeof(std::uint32_t) + kHashKeptMax > size)
        size = sizeof(std::uint32_t) + kHashKeptMax;
    return size;
}

}  // namespace

std::size_t CSPKeyDataSize(std::uint32_t algId)
{
    switch (algId) {
    case CALG_RSA_SIGN:
    case CALG_RSA_KEYX:
        return sizeof(CSP_RSA_KEYDATA);
    case CALG_DES:
        return sizeof(CSP_DES_KEYDATA);
    case CALG_3DES:
    case CALG_3DES_112:
        return sizeof(CSP_3DES_KEYDATA);
    case CALG_AES:
    case CALG_AES_128:
    case CALG_AES_192:
    case CALG_AES_256:
        return sizeof(CSP_AES_KEYDATA);
    case CALG_RC4:
        return sizeof(WNR_RC4_KEY);
    default:
        return 0;
    }
}

namespace {

void InitialiseKeyData(std::uint32_t algId, void* data)
{
    switch (algId) {
    case CALG_DES: {
        auto* des = static_cast<CSP_DES_KEYDATA*>(data);
        des->padding = PKCS5_PADDING;
        des->mode = CRYPT_MODE_CBC;
        break;
    }
    case CALG_3DES:
    case CALG_3DES_112: {
        auto* des3 = static_cast<CSP_3DES_KEYDATA*>(data);
        des3->padding = PKCS5_PADDING;
        des3->mode = CRYPT_MODE_CBC;
        break;
    }
    case CALG_AES:
    case CALG_AES_128:
    case CALG_AES_192:
    case CALG_AES_256: {
        auto* aes = static_cast<CSP_AES_KEYDATA*>(data);
        aes->padding = PKCS5_PADDING;
        aes->mode = CRYPT_MODE_CBC;
        break;
    }
    default:
        break;
    }
}

DWORD Push(CSP_LIST_NODE** head, void* object)
{
    if (object == nullptr)
        return 0;
    CSP_LIST_NODE* node = nullptr;
    const DWORD status = CSPMemAlloc(sizeof(CSP_LIST_NODE), reinterpret_cast<void**>(&node));
    if (status != 0)
        return status;
    std::lock_guard<std::recursive_mutex> guard(ListLock());
    node->object = object;
    node->next = *head;
    *head = node;
    return 0;
}

// Searches from the second node on, then the head, as the lists have always been
// searched: an object listed twice loses its later node first.
DWORD Unlink(CSP_LIST_NODE** head, void* object)
{
    if (object == nullptr)
        return 0;
    CSP_LIST_NODE* found = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(ListLock());
        if (*head == nullptr)
            return kCspNotOnList;
        for (CSP_LIST_NODE* previous = *head; previous->next != nullptr; previous = previous->next) {
            if (previous->next->object == object) {
                found = previous->next;
                previous->next = found->next;
                break;
            }
        }
        if (found == nullptr && (*head)->object == object) {
            found = *head;
            *head = found->next;
        }
    }
    if (found == nullptr)
        return kCspNotOnList;
    return CSPMemFree(reinterpret_cast<void**>(&found));
}

bool Holds(const CSP_LIST_NODE* list, const void* object)
{
    for (; list != nullptr; list = list->next)
        if (list->object == object)
            return true;
    return false;
}

// The open context whose key or hash list holds the object, or null.
CSP_CONTEXT* OwnerOf(ULONG_PTR handle, CSP_LIST_NODE* CSP_CONTEXT::*list)
{
    if (handle == 0)
        return nullptr;
    const void* object = reinterpret_cast<const void*>(handle);
    std::lock_guard<std::recursive_mutex> guard(ListLock());
    for (const CSP_LIST_NODE* node = g_ContextList; node != nullptr; node = node->next) {
        auto* context = static_cast<CSP_CONTEXT*>(node->object);
        if (Holds(context->*list, object))
            return context;
    }
    return nullptr;
}

// Takes the whole list off its head under the lock, then frees it outside.
CSP_LIST_NODE* Detach(CSP_LIST_NODE** head)
{
    std::lock_guard<std::recursive_mutex> guard(ListLock());
    CSP_LIST_NODE* list = *head;
    *head = nullptr;
    return list;
}

}  // namespace

DWORD CSPMemAlloc(std::size_t size, void** out)
{
    if (out == nullptr)
        return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    DWORD status = ERROR_NOT_ENOUGH_MEMORY;
    for (int attempt = 0; attempt < kHeapAttempts; ++attempt) {
        HGLOBAL block = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, size);
        if (block != nullptr) {
            *out = block;
            return 0;
        }
        status = GetLastError();
    }
    return status != 0 ? status : static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY);
}

DWORD CSPMemFree(void** pointer)
{
    if (pointer == nullptr || *pointer == nullptr)
        return 0;
    const SIZE_T size = GlobalSize(*pointer);
    if (size == 0) {
        const DWORD error = GetLastError();
        return error != 0 ? error : static_cast<DWORD>(ERROR_INVALID_HANDLE);
    }
    platform::SecureWipe(*pointer, size);
    DWORD status = 0;
    for (int attempt = 0; attempt < kHeapAttempts; ++attempt) {
        if (GlobalFree(*pointer) == nullptr) {
            *pointer = nullptr;
            return 0;
        }
        status = GetLastError();
    }
    return status;
}

DWORD CSPAddKeyToList(CSP_LIST_NODE** head, CSP_KEY* key) { return Push(head, key); }
DWORD CSPAddHashToList(CSP_LIST_NODE** head, CSP_HASH* hash) { return Push(head, hash); }
DWORD CSPAddContextToList(CSP_CONTEXT* context) { return Push(&g_ContextList, context); }
DWORD CSPRemoveKeyFromList(CSP_LIST_NODE** head, CSP_KEY* key) { return Unlink(head, key); }
DWORD CSPRemoveHashFromList(CSP_LIST_NODE** head, CSP_HASH* hash) { return Unlink(head, hash); }
DWORD CSPRemoveContextFromList(CSP_LIST_NODE** head, CSP_CONTEXT* context) { return Unlink(head, context); }

void CSPFreeKeyList(CSP_LIST_NODE** head)
{
    CSP_LIST_NODE* node = Detach(head);
    while (node != nullptr) {
        CSP_LIST_NODE* next = node->next;
        CSP_KEY* key = static_cast<CSP_KEY*>(node->object);
        CSPDestroyKeyObject(&key);
        CSPMemFree(reinterpret_cast<void**>(&node));
        node = next;
    }
}

void CSPFreeHashList(CSP_LIST_NODE** head)
{
    CSP_LIST_NODE* node = Detach(head);
    while (node != nullptr) {
        CSP_LIST_NODE* next = node->next;
        CSP_HASH* hash = static_cast<CSP_HASH*>(node->object);
        CSPDestroyHashObject(&hash);
        CSPMemFree(reinterpret_cast<void**>(&node));
        node = next;
    }
}

namespace {

void FreeKey(CSP_KEY* key)
{
    CSPMemFree(&key->data);
    CspRecordFree(key, sizeof(CSP_KEY));
}

void FreeHash(CSP_HASH* hash)
{
    CSPMemFree(&hash->ctx);
    CSPMemFree(reinterpret_cast<void**>(&hash->display));
    CspRecordFree(hash, sizeof(CSP_HASH));
}

void FreeContext(CSP_CONTEXT* context)
{
    CSPFreeHashList(&context->hashes);
    CSPFreeKeyList(&context->keys);
    CspRecordFree(context, sizeof(CSP_CONTEXT));
}

void FreeRecord(const RecordUse& use)
{
    switch (use.kind) {
    case RecordKind::Context: FreeContext(static_cast<CSP_CONTEXT*>(use.record)); break;
    case RecordKind::Key: FreeKey(static_cast<CSP_KEY*>(use.record)); break;
    case RecordKind::Hash: FreeHash(static_cast<CSP_HASH*>(use.record)); break;
    }
}

}  // namespace

DWORD CSPCreateContextObject(CSP_CONTEXT** out)
{
    CSP_CONTEXT* context = nullptr;
    const DWORD status = CspRecordAlloc(sizeof(CSP_CONTEXT), reinterpret_cast<void**>(&context));
    if (status != 0)
        return status;
    context->tag = kTagContext;
    context->confirmFirst = 1;
    *out = context;
    return 0;
}

DWORD CSPCreateKeyObject(std::uint32_t algId, CSP_KEY** out)
{
    const std::size_t dataSize = CSPKeyDataSize(algId);
    if (dataSize == 0)
        return static_cast<DWORD>(NTE_BAD_ALGID);
    CSP_KEY* key = nullptr;
    DWORD status = CspRecordAlloc(sizeof(CSP_KEY), reinterpret_cast<void**>(&key));
    if (status != 0)
        return status;
    status = CSPMemAlloc(dataSize, &key->data);
    if (status != 0) {
        FreeKey(key);
        return status;
    }
    key->tag = kTagKey;
    key->algId = algId;
    key->permissions = kDefaultPermissions;
    InitialiseKeyData(algId, key->data);
    *out = key;
    return 0;
}

DWORD CSPCreateHashObject(std::uint32_t algId, CSP_HASH** out)
{
    std::uint32_t length = 0;
    switch (algId) {
    case CALG_MD5: length = 16; break;
    case CALG_SHA1: length = 20; break;
    case CALG_SHA_256: length = 32; break;
    default: return static_cast<DWORD>(NTE_BAD_ALGID);
    }
    CSP_HASH* hash = nullptr;
    DWORD status = CspRecordAlloc(sizeof(CSP_HASH), reinterpret_cast<void**>(&hash));
    if (status != 0)
        return status;
    status = CSPMemAlloc(HashContextSize(), &hash->ctx);
    if (status == 0)
        status = CSPMemAlloc(kDisplayBuffer, reinterpret_cast<void**>(&hash->display));
    if (status != 0) {
        FreeHash(hash);
        return status;
    }
    hash->tag = kTagHash;
    hash->algId = algId;
    hash->hashLen = length;
    if (algId == CALG_MD5)
        wnrMd5Init(static_cast<WNR_MD5_CTX*>(hash->ctx));
    else if (algId == CALG_SHA1)
        wnrSha1Init(static_cast<WNR_SHA1_CTX*>(hash->ctx));
    else
        wnrSha256Init(static_cast<WNR_SHA256_CTX*>(hash->ctx));
    *out = hash;
    return 0;
}

DWORD CSPDestroyKeyObject(CSP_KEY** key)
{
    if (key == nullptr || *key == nullptr)
        return 0;
    if (CSPKeyDataSize((*key)->algId) == 0)
        return static_cast<DWORD>(NTE_BAD_ALGID);
    if (!DeferWhileUsed((*key)->life))
        FreeKey(*key);
    *key = nullptr;
    return 0;
}

DWORD CSPDestroyHashObject(CSP_HASH** hash)
{
    if (hash == nullptr || *hash == nullptr)
        return 0;
    switch ((*hash)->algId) {
    case CALG_MD5:
    case CALG_SHA1:
    case CALG_SSL3_SHAMD5:
    case CALG_SHA_256:
        break;
    default:
        return static_cast<DWORD>(NTE_BAD_ALGID);
    }
    if (!DeferWhileUsed((*hash)->life))
        FreeHash(*hash);
    *hash = nullptr;
    return 0;
}

DWORD CSPDestroyContextObject(CSP_CONTEXT** context)
{
    if (context == nullptr || *context == nullptr)
        return 0;
    if (!DeferWhileUsed((*context)->life))
        FreeContext(*context);
    *context = nullptr;
    return 0;
}

CspCallScope::CspCallScope() : m_firstUse(t_useCount) { ++t_callDepth; }

CspCallScope::~CspCallScope()
{
    --t_callDepth;
    // The call's answer is in the last error already; freeing must not change it.
    const DWORD lastError = GetLastError();
    while (t_useCount > m_firstUse) {
        const RecordUse use = t_uses[--t_useCount];
        bool last = false;
        {
            std::lock_guard<std::recursive_mutex> guard(ListLock());
            CSP_RECORD_LIFE& life = LifeOf(use);
            last = --life.users == 0 && life.destroyed != 0;
        }
        if (last)
            FreeRecord(use);
    }
    SetLastError(lastError);
}

void CspLockLists() { ListLock().lock(); }
void CspUnlockLists() { ListLock().unlock(); }

bool CspContextListEmpty()
{
    std::lock_guard<std::recursive_mutex> guard(ListLock());
    return g_ContextList == nullptr;
}

CSP_CONTEXT* CspFindContext(ULONG_PTR handle)
{
    auto* context = reinterpret_cast<CSP_CONTEXT*>(handle);
    std::lock_guard<std::recursive_mutex> guard(ListLock());
    if (handle == 0 || !Holds(g_ContextList, context) || !Use(context, RecordKind::Context))
        return nullptr;
    return context;
}

CSP_KEY* CspFindKey(ULONG_PTR handle, CSP_CONTEXT** owner)
{
    auto* key = reinterpret_cast<CSP_KEY*>(handle);
    std::lock_guard<std::recursive_mutex> guard(ListLock());
    CSP_CONTEXT* holder = OwnerOf(handle, &CSP_CONTEXT::keys);
    if (holder != nullptr && !Use(key, RecordKind::Key))
        holder = nullptr;
    if (owner != nullptr)
        *owner = holder;
    return holder != nullptr ? key : nullptr;
}

CSP_HASH* CspFindHash(ULONG_PTR handle, CSP_CONTEXT** owner)
{
    auto* hash = reinterpret_cast<CSP_HASH*>(handle);
    std::lock_guard<std::recursive_mutex> guard(ListLock());
    CSP_CONTEXT* holder = OwnerOf(handle, &CSP_CONTEXT::hashes);
    if (holder != nullptr && !Use(hash, RecordKind::Hash))
        holder = nullptr;
    if (owner != nullptr)
        *owner = holder;
    return holder != nullptr ? hash : nullptr;
}
