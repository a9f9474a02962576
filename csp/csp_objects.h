// The provider's handle records (context, key, hash), the key data each kind of key
// carries, the lists that hold them and their allocation. Every handle CryptoAPI hands
// back to us names one of these records with a generation beside it (csp_handle_table.h),
// so a handle of a record that is gone never names a record made later while the provider
// is loaded. A record's first 32 bits are a tag, so an entry point can refuse a record of
// the wrong kind before it reads anything else. A record in use by a call outlives its
// destruction by another thread until that call returns.
#pragma once

#include "wnr_token.h"

#include "crypto/aes.h"
#include "crypto/des.h"
#include "crypto/md5.h"
#include "crypto/rc4.h"
#include "wnr_rsa_key_records.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>

constexpr std::uint32_t kTagContext = 0xABABABABu;
constexpr std::uint32_t kTagKey = 0x12345678u;
constexpr std::uint32_t kTagHash = 0x99999999u;
constexpr std::uint32_t kTagKeptHash = 0x88888888u;  // a hash that keeps pre-formatted data as it came

// The provider's own status codes.
constexpr DWORD kCspNoTokenContext = 0x9000000Eu;   // the token library's context could not be set up
constexpr DWORD kCspNoDevice = 0x9000000Du;         // no key chosen: none present, or the choice cancelled
constexpr DWORD kCspNoContainerName = 0x90003000u;  // no container name and no logon name
constexpr DWORD kCspNotOnList = 0x90003001u;        // an object looked for on a list that does not hold it
constexpr DWORD kCspPinCancelled = 0x90001001u;     // the user cancelled the PIN dialog

// A list is linked both ways, and each record knows the node that lists it, so taking a
// record off costs the same however long its list is.
struct CSP_LIST_NODE {
    void* object;
    CSP_LIST_NODE* next;
    CSP_LIST_NODE* previous;
    CSP_LIST_NODE** list;  // the head of the list the node is on
};

struct CSP_CONTEXT {
    std::uint32_t tag;
    WNR_CONTAINER_INFO container;
    WNR_DEVICE_INFO* device;
    std::uint32_t verifyOnly;
    std::uint32_t algIndex;
    std::uint32_t algExIndex;
    std::uint32_t containerIndex;
    std::uint32_t confirmOnce;
    std::uint32_t confirmCounter;
    std::uint32_t confirmFirst;
    CSP_LIST_NODE* hashes;
    CSP_LIST_NODE* keys;
    std::uint32_t silent;  // opened with CRYPT_SILENT: no dialog may be shown for it
    CSP_LIST_NODE* node;   // on the process's context list; null when on none
};

struct CSP_KEY {
    std::uint32_t tag;
    std::uint32_t algId;
    std::uint32_t permissions;
    std::uint32_t softwarePublic;
    void* data;
    CSP_LIST_NODE* node;  // on a context's key list; null when on none
};

struct CSP_RSA_KEYDATA {
    char containerName[128];
    std::uint16_t pubFileId;
    std::uint16_t priFileId;
    WNR_RSA_PUBLIC_KEY publicKey;
};

struct CSP_DES_KEYDATA {
    std::uint8_t key[8];
    std::uint8_t iv[8];
    std::uint8_t chain[8];
    std::uint32_t padding;
    std::uint32_t mode;
    std::uint32_t modeBits;
    // The key's schedules, kept as the AES key keeps its own (ECB and CBC run on them).
    WNR_DES_CTX encrypting;
    WNR_DES_CTX decrypting;
};

struct CSP_3DES_KEYDATA {
    std::uint8_t key[24];  // a two-key key is held as K1, K2, K1
    std::uint8_t iv[8];
    std::uint8_t chain[8];
    std::uint32_t padding;
    std::uint32_t mode;
    std::uint32_t modeBits;
    WNR_3DES_CTX encrypting;
    WNR_3DES_CTX decrypting;
};

struct CSP_AES_KEYDATA {
    std::uint8_t key[32];
    std::uint8_t iv[16];
    std::uint8_t chain[16];
    std::uint32_t padding;
    std::uint32_t mode;
    // The key's schedules, built with the key and wiped with it, so a call does not
    // expand the key again; each call sets their mode and chaining value.
    WNR_AES_CTX encrypting;
    WNR_AES_CTX decrypting;
};

constexpr std::uint32_t kHashKeptMax = 257;     // bytes of pre-formatted data a hash keeps
constexpr std::uint32_t kDisplayBuffer = 8184;  // a display key's transaction text

struct CSP_HASH {
    std::uint32_t tag;
    std::uint32_t algId;
    std::uint32_t hashLen;
    std::uint32_t finished;
    void* ctx;
    char* display;  // kDisplayBuffer bytes, apart so that a hash record stays small
    std::uint32_t displayLen;
    std::uint32_t displayClosed;  // 1 once a chunk did not fit: nothing more is collected
    CSP_LIST_NODE* node;          // on a context's hash list; null when on none
};

// Memory: zero-filled when handed out, wiped before it goes back to the heap. Both
// answer 0 or the system's error.
DWORD CSPMemAlloc(std::size_t size, void** out);
DWORD CSPMemFree(void** pointer);

// Lists: nodes pushed at the front; a null object is not pushed and succeeds. A record is
// on one list at most: pushing one that is listed already answers ERROR_INVALID_PARAMETER.
// Removing a record from a list that does not hold it answers kCspNotOnList.
DWORD CSPAddKeyToList(CSP_LIST_NODE** head, CSP_KEY* key);
DWORD CSPAddHashToList(CSP_LIST_NODE** head, CSP_HASH* hash);
DWORD CSPAddContextToList(CSP_CONTEXT* context);
DWORD CSPRemoveKeyFromList(CSP_LIST_NODE** head, CSP_KEY* key);
DWORD CSPRemoveHashFromList(CSP_LIST_NODE** head, CSP_HASH* hash);
DWORD CSPRemoveContextFromList(CSP_LIST_NODE** head, CSP_CONTEXT* context);
void CSPFreeKeyList(CSP_LIST_NODE** head);
void CSPFreeHashList(CSP_LIST_NODE** head);

// Objects.
DWORD CSPCreateContextObject(CSP_CONTEXT** out);
DWORD CSPCreateKeyObject(std::uint32_t algId, CSP_KEY** out);
DWORD CSPCreateHashObject(std::uint32_t algId, CSP_HASH** out);
DWORD CSPDestroyKeyObject(CSP_KEY** key);
DWORD CSPDestroyHashObject(CSP_HASH** hash);
DWORD CSPDestroyContextObject(CSP_CONTEXT** context);
// The key data's size for an algorithm, 0 for one outside the provider's ten.
std::size_t CSPKeyDataSize(std::uint32_t algId);

// The process's open contexts, and the process lock that guards the bookkeeping of the
// context, key and hash lists (hosts call us from several threads at once). The lock
// is never held across a device call or a dialog.
extern CSP_LIST_NODE* g_ContextList;
void CspLockLists();
void CspUnlockLists();

// Holds the list lock for its life: a look-up and the list change that depends on it
// in one step, so two threads that destroy one handle cannot both take it off.
class CCspListsHeld {
public:
    CCspListsHeld() { CspLockLists(); }
    ~CCspListsHeld() { CspUnlockLists(); }
    CCspListsHeld(const CCspListsHeld&) = delete;
    CCspListsHeld& operator=(const CCspListsHeld&) = delete;
};
bool CspContextListEmpty();

// An entry point's call on this thread, from its start to its return: the records its
// look-ups find (and the contexts that hold them) stay allocated until it returns, even
// when another thread destroys them meanwhile. Look-ups outside any call (the provider's
// own tests) hold nothing.
class CspCallScope {
public:
    CspCallScope();
    ~CspCallScope();
    CspCallScope(const CspCallScope&) = delete;
    CspCallScope& operator=(const CspCallScope&) = delete;

    // Keeps a use of the record for this call; false when the call already uses as many
    // records as it may.
    bool Hold(void* record);

private:
    static constexpr int kUsesPerCall = 16;  // an entry point looks up a few handles at most
    CspCallScope* m_outer;  // the call this one was made from, on this thread, if any
    int m_count = 0;
    void* m_records[kUsesPerCall];
};

// The record a handle names when it is one of ours and alive: a context on the process's
// list, a key or hash on the list of an open context; null otherwise. The value is checked
// against the records' cells and their generations before any record is read, so another
// provider's handle or a destroyed record is never read. owner, when given, receives the
// context whose list holds the key or hash. Within a call, what is found stays allocated
// until the call returns.
CSP_CONTEXT* CspFindContext(ULONG_PTR handle);
CSP_KEY* CspFindKey(ULONG_PTR handle, CSP_CONTEXT** owner = nullptr);
CSP_HASH* CspFindHash(ULONG_PTR handle, CSP_CONTEXT** owner = nullptr);

// The handle that names a record while it is on the list of an open context (a context:
// on the process's list); 0 before and after.
ULONG_PTR CspHandleOf(const CSP_CONTEXT* context);
ULONG_PTR CspHandleOf(const CSP_KEY* key);
ULONG_PTR CspHandleOf(const CSP_HASH* hash);
