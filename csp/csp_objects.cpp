// Allocation, lists and the creation and destruction of the handle records. Memory comes
// zero-filled from the global heap and is wiped over its whole heap size before it goes
// back, so a freed key or PIN area never lingers in the host's heap. The records themselves
// live in cells of their own (csp_handle_table.h); a record is named by a handle while it
// is on the list of an open context.
#include "csp_objects.h"

#include "csp_handle_table.h"

#include "platform/secure_wipe.h"

#include <winternl.h>

#include <mutex>

CSP_LIST_NODE* g_ContextList = nullptr;

namespace {

constexpr int kHeapAttempts = 3;
constexpr std::uint32_t kDefaultPermissions =
    CRYPT_ENCRYPT | CRYPT_DECRYPT | CRYPT_READ | CRYPT_WRITE | CRYPT_MAC;  // 0x3B

// The lists' lock: a critical section, which costs no system call while it is free.
class CListLock {
public:
    CListLock() { InitializeCriticalSection(&m_section); }
    ~CListLock() { DeleteCriticalSection(&m_section); }
    CListLock(const CListLock&) = delete;
    CListLock& operator=(const CListLock&) = delete;
    void lock() { EnterCriticalSection(&m_section); }
    void unlock() { LeaveCriticalSection(&m_section); }

private:
    CRITICAL_SECTION m_section;
};

CListLock& ListLock()
{
    static CListLock lock;
    return lock;
}

// The innermost call of each thread, in a thread-local slot of the system's (the
// compiler's thread_local costs a function call per access in this build). The first 64
// slots sit in the thread's environment block, where they are read without a call and
// without clearing the last error as TlsGetValue does. Without a slot no look-up finds
// anything: a call then fails rather than use a record that another thread may free.
class CCallSlot {
public:
    CCallSlot() : m_index(TlsAlloc()) {}
    ~CCallSlot()
    {
        if (m_index != TLS_OUT_OF_INDEXES)
            TlsFree(m_index);
    }
    CCallSlot(const CCallSlot&) = delete;
    CCallSlot& operator=(const CCallSlot&) = delete;

    bool Usable() const { return m_index != TLS_OUT_OF_INDEXES; }
    CspCallScope* Current() const
    {
        if (m_index < kBlockSlots)
            return static_cast<CspCallScope*>(reinterpret_cast<_TEB*>(NtCurrentTeb())->TlsSlots[m_index]);
        const DWORD lastError = GetLastError();
        void* value = TlsGetValue(m_index);
        SetLastError(lastError);
        return static_cast<CspCallScope*>(value);
    }
    void Set(CspCallScope* scope) const { TlsSetValue(m_index, scope); }

private:
    static constexpr DWORD kBlockSlots = 64;
    DWORD m_index;
};

const CCallSlot g_callSlot;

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

// The open context whose key or hash list starts at head, or null (expects the list lock
// held).
CSP_CONTEXT* ListedOwnerOf(CSP_LIST_NODE* const* head)
{
    for (CSP_LIST_NODE* node = g_ContextList; node != nullptr; node = node->next) {
        auto* context = static_cast<CSP_CONTEXT*>(node->object);
        if (&context->keys == head || &context->hashes == head)
            return context;
    }
    return nullptr;
}

// A record pushed on the process's context list, or on a list of an open context, is
// named by a handle from then on. listedBy is the record's own note of its node.
DWORD Push(CSP_LIST_NODE** head, void* object, CSP_LIST_NODE*& listedBy)
{
    CSP_LIST_NODE* node = nullptr;
    const DWORD status = CSPMemAlloc(sizeof(CSP_LIST_NODE), reinterpret_cast<void**>(&node));
    if (status != 0)
        return status;
    {
        std::lock_guard<CListLock> guard(ListLock());
        if (listedBy == nullptr) {
            node->object = object;
            node->list = head;
            node->next = *head;
            if (*head != nullptr)
                (*head)->previous = node;
            *head = node;
            listedBy = node;
            if (head == &g_ContextList)
                CspHandlePublish(object, nullptr);
            else if (CSP_CONTEXT* owner = ListedOwnerOf(head))
                CspHandlePublish(object, owner);
            return 0;
        }
    }
    // Listed already: a record has one node, which its destroy takes off without a search.
    CSPMemFree(reinterpret_cast<void**>(&node));
    return ERROR_INVALID_PARAMETER;
}

// Takes the record's node off, wherever it is in the list, without a search. A record
// taken off its list is named by no handle any more.
DWORD Unlink(CSP_LIST_NODE** head, void* object, CSP_LIST_NODE*& listedBy)
{
    CSP_LIST_NODE* node = nullptr;
    {
        std::lock_guard<CListLock> guard(ListLock());
        node = listedBy;
        if (node == nullptr || node->list != head)
            return kCspNotOnList;
        if (node->previous != nullptr)
            node->previous->next = node->next;
        else
            *head = node->next;
        if (node->next != nullptr)
            node->next->previous = node->previous;
        listedBy = nullptr;
        CspHandleUnpublish(object);
    }
    return CSPMemFree(reinterpret_cast<void**>(&node));
}

template <typename Record>
DWORD Add(CSP_LIST_NODE** head, Record* record)
{
    return record != nullptr ? Push(head, record, record->node) : 0;
}

template <typename Record>
DWORD Remove(CSP_LIST_NODE** head, Record* record)
{
    return record != nullptr ? Unlink(head, record, record->node) : 0;
}

// The records of a list that its context's release leaves without a handle.
void UnpublishAll(const CSP_LIST_NODE* list)
{
    for (; list != nullptr; list = list->next)
        CspHandleUnpublish(list->object);
}

// Takes the whole list off its head, and its records off their nodes, under the lock;
// then destroys the records and frees the nodes outside it.
template <typename Record>
void FreeList(CSP_LIST_NODE** head, DWORD (*destroy)(Record**))
{
    CSP_LIST_NODE* node = nullptr;
    {
        std::lock_guard<CListLock> guard(ListLock());
        node = *head;
        *head = nullptr;
        for (CSP_LIST_NODE* listed = node; listed != nullptr; listed = listed->next)
            static_cast<Record*>(listed->object)->node = nullptr;
    }
    while (node != nullptr) {
        CSP_LIST_NODE* next = node->next;
        auto* record = static_cast<Record*>(node->object);
        destroy(&record);
        CSPMemFree(reinterpret_cast<void**>(&node));
        node = next;
    }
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

DWORD CSPAddKeyToList(CSP_LIST_NODE** head, CSP_KEY* key) { return Add(head, key); }
DWORD CSPAddHashToList(CSP_LIST_NODE** head, CSP_HASH* hash) { return Add(head, hash); }
DWORD CSPAddContextToList(CSP_CONTEXT* context) { return Add(&g_ContextList, context); }
DWORD CSPRemoveKeyFromList(CSP_LIST_NODE** head, CSP_KEY* key) { return Remove(head, key); }
DWORD CSPRemoveHashFromList(CSP_LIST_NODE** head, CSP_HASH* hash) { return Remove(head, hash); }

// A released context's keys and hashes lose their handles with it, in the same step.
DWORD CSPRemoveContextFromList(CSP_LIST_NODE** head, CSP_CONTEXT* context)
{
    std::lock_guard<CListLock> guard(ListLock());
    const DWORD status = Remove(head, context);
    if (status == 0 && context != nullptr) {
        UnpublishAll(context->keys);
        UnpublishAll(context->hashes);
    }
    return status;
}

void CSPFreeKeyList(CSP_LIST_NODE** head) { FreeList(head, CSPDestroyKeyObject); }
void CSPFreeHashList(CSP_LIST_NODE** head) { FreeList(head, CSPDestroyHashObject); }

namespace {

void FreeKey(CSP_KEY* key)
{
    CSPMemFree(&key->data);
    CspHandleRelease(key);
}

void FreeHash(CSP_HASH* hash)
{
    CSPMemFree(&hash->ctx);
    CSPMemFree(reinterpret_cast<void**>(&hash->display));
    CspHandleRelease(hash);
}

void FreeContext(CSP_CONTEXT* context)
{
    CSPFreeHashList(&context->hashes);
    CSPFreeKeyList(&context->keys);
    CspHandleRelease(context);
}

void FreeRecord(CspRecordKind kind, void* record)
{
    switch (kind) {
    case CspRecordKind::Context: FreeContext(static_cast<CSP_CONTEXT*>(record)); break;
    case CspRecordKind::Key: FreeKey(static_cast<CSP_KEY*>(record)); break;
    case CspRecordKind::Hash: FreeHash(static_cast<CSP_HASH*>(record)); break;
    }
}

template <typename Record>
DWORD NewRecord(CspRecordKind kind, Record** out)
{
    return CspHandleTake(kind, sizeof(Record), reinterpret_cast<void**>(out));
}

// Frees the record now, or leaves it to the last call that uses it.
template <typename Record>
void Destroy(CspRecordKind kind, Record* record)
{
    if (CspHandleDestroy(record))
        FreeRecord(kind, record);
}

template <typename Record>
Record* Find(ULONG_PTR handle, CspRecordKind kind, CSP_CONTEXT** owner)
{
    if (owner != nullptr)
        *owner = nullptr;
    if (handle == 0 || !g_callSlot.Usable())
        return nullptr;
    CspCallScope* call = g_callSlot.Current();
    CspFoundRecord found;
    if (!CspHandleFind(handle, kind, call != nullptr, found))
        return nullptr;
    if (call != nullptr && !call->Hold(found.record)) {
        if (CspHandleDrop(found.record, kind))
            FreeRecord(kind, found.record);
        return nullptr;
    }
    if (owner != nullptr)
        *owner = static_cast<CSP_CONTEXT*>(found.owner);
    return static_cast<Record*>(found.record);
}

}  // namespace

DWORD CSPCreateContextObject(CSP_CONTEXT** out)
{
    CSP_CONTEXT* context = nullptr;
    const DWORD status = NewRecord(CspRecordKind::Context, &context);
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
    DWORD status = NewRecord(CspRecordKind::Key, &key);
    if (status != 0)
        return status;
    status = CSPMemAlloc(dataSize, &key->data);
    if (status != 0) {
        Destroy(CspRecordKind::Key, key);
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
    DWORD status = NewRecord(CspRecordKind::Hash, &hash);
    if (status != 0)
        return status;
    status = CSPMemAlloc(HashContextSize(), &hash->ctx);
    if (status == 0)
        status = CSPMemAlloc(kDisplayBuffer, reinterpret_cast<void**>(&hash->display));
    if (status != 0) {
        Destroy(CspRecordKind::Hash, hash);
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
    Destroy(CspRecordKind::Key, *key);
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
    Destroy(CspRecordKind::Hash, *hash);
    *hash = nullptr;
    return 0;
}

DWORD CSPDestroyContextObject(CSP_CONTEXT** context)
{
    if (context == nullptr || *context == nullptr)
        return 0;
    Destroy(CspRecordKind::Context, *context);
    *context = nullptr;
    return 0;
}

CspCallScope::CspCallScope() : m_outer(nullptr)
{
    if (!g_callSlot.Usable())
        return;
    m_outer = g_callSlot.Current();
    g_callSlot.Set(this);
}

CspCallScope::~CspCallScope()
{
    if (!g_callSlot.Usable())
        return;
    g_callSlot.Set(m_outer);
    if (m_count == 0)
        return;
    // The call's answer is in the last error already; freeing must not change it.
    const DWORD lastError = GetLastError();
    while (m_count > 0) {
        void* record = m_records[--m_count];
        CspRecordKind kind = CspRecordKind::Context;
        if (CspHandleDrop(record, kind))
            FreeRecord(kind, record);
    }
    SetLastError(lastError);
}

bool CspCallScope::Hold(void* record)
{
    if (m_count == kUsesPerCall)
        return false;
    m_records[m_count++] = record;
    return true;
}

void CspLockLists() { ListLock().lock(); }
void CspUnlockLists() { ListLock().unlock(); }

bool CspContextListEmpty()
{
    std::lock_guard<CListLock> guard(ListLock());
    return g_ContextList == nullptr;
}

CSP_CONTEXT* CspFindContext(ULONG_PTR handle)
{
    return Find<CSP_CONTEXT>(handle, CspRecordKind::Context, nullptr);
}

CSP_KEY* CspFindKey(ULONG_PTR handle, CSP_CONTEXT** owner) { return Find<CSP_KEY>(handle, CspRecordKind::Key, owner); }

CSP_HASH* CspFindHash(ULONG_PTR handle, CSP_CONTEXT** owner)
{
    return Find<CSP_HASH>(handle, CspRecordKind::Hash, owner);
}

ULONG_PTR CspHandleOf(const CSP_CONTEXT* context) { return context != nullptr ? CspHandleValue(context) : 0; }
ULONG_PTR CspHandleOf(const CSP_KEY* key) { return key != nullptr ? CspHandleValue(key) : 0; }
ULONG_PTR CspHandleOf(const CSP_HASH* hash) { return hash != nullptr ? CspHandleValue(hash) : 0; }
