// The token access layer: every call of the module into the token library goes through
// the CI_I_* functions here. They take a slot's device record and translate what the
// PKCS#11 side knows of an object (its label, naming a container; its ID, choosing the
// key pair; a secret key's slot; a data object's start block) into wnrToken* calls.
// They return 0, the token library's status, or a CKR_* value where stated; the caller
// holds the module's lock.
#pragma once

#include "CI_pin_cache.h"
#include "ci_pkcs11.h"
#include "wnr_token.h"

#include <cstddef>
#include <cstdint>

// ---- Records shared with the object store -----------------------------------------------

enum CI_TOKEN_KIND : std::int32_t {
    CI_KIND_DATA = 0,
    CI_KIND_CERTIFICATE = 1,
    CI_KIND_PUBLIC_KEY = 2,
    CI_KIND_PRIVATE_KEY = 3,
    CI_KIND_SECRET_KEY = 4,
};

// One object found on the token by CI_I_EnumTokenObj.
struct CI_TOKEN_ITEM {
    std::int32_t kind;
    std::uint32_t idLen;          // a data object: its start block
    std::uint8_t id[132];
    std::uint32_t labelLen;
    std::uint8_t label[128];
    std::uint32_t symKeySlot;     // secret keys only
    std::uint32_t symKeyFlag;     // the extractable flag of the slot
    std::int32_t keyType;
    std::uint32_t keyLen;         // bytes
    WNR_CONTAINER_INFO container; // a key's or certificate's container, as listed
};

// A secret key as the object store describes it to the token.
struct CI_SYMKEY_DESC {
    std::uint8_t slot;
    std::uint8_t keyType;         // low byte of CKA_KEY_TYPE
    std::uint8_t extractable;
    const std::uint8_t* label;
    std::uint32_t labelLen;
    const std::uint8_t* id;
    std::uint32_t idLen;
    std::uint32_t keyLen;
};

// A secret key as the key's own record of its slot holds it. Type, length, label and ID
// tell one key from another that later took the same slot; the flag says whether its value
// may leave the key.
struct CI_SYMKEY_RECORD {
    std::uint32_t slot;
    std::uint32_t extractable;
    std::int32_t keyType;
    std::uint32_t keyLen;
    std::uint32_t labelLen;
    std::uint8_t label[127];
    std::uint32_t idLen;
    std::uint8_t id[127];
};

// Enumeration passes.
constexpr std::uint32_t CI_PASS_PRIVATE = 1;
constexpr std::uint32_t CI_PASS_PUBLIC = 2;
// What one pass yields at most: 4 containers of 4 items, 8 secret keys, 63 data objects.
constexpr std::uint32_t CI_MAX_TOKEN_ITEMS = 87;
// A container name a label may give (the token library marks longer names at byte 64).
constexpr std::uint32_t CI_MAX_CONTAINER_LABEL = 124;
// A container ID as stored: a length byte and at most this many bytes.
constexpr std::uint32_t CI_MAX_CONTAINER_ID = 125;
// Content bytes of one data object.
constexpr std::uint32_t CI_MAX_DATA_OBJECT = 4094;

// ---- Helpers -------------------------------------------------------------------------------

// Copies text into a blank-padded field without terminator.
void CI_PadText(CK_UTF8CHAR* field, std::size_t width, const char* text, std::size_t textLen = SIZE_MAX);
// 1 for the exchange pair (and certificate 1), 2 for the signature pair: an ID ending in
// "#3" names pair 2.
std::uint32_t CI_KeyPairOfId(const std::uint8_t* id, std::uint32_t idLen);
// The token status of a failed call as a CK_RV: the two PIN statuses, the factory PIN, and
// CI_DeviceErrorOf for every other (logged; the caller keeps it in the session).
CK_RV CI_MapTokenStatus(std::uint32_t status);
// The answer for a device failure: CKR_DEVICE_MEMORY when the key has no room left (the
// card's 6A84, the token library's 112 for a key without a free container or secret-key
// slot, the data-object file's own CKR_DEVICE_MEMORY), CKR_DEVICE_ERROR for any other
// status. The caller keeps the status as the session's device error.
CK_RV CI_DeviceErrorOf(std::uint32_t status);
// Maker-family keys (HID 20/21, mass storage 35 to 39) have the data-object and
// secret-key files; the display family has neither.
bool CI_IsMakerFamily(const WNR_DEVICE_INFO* device);

// ---- Context and slots -----------------------------------------------------------------------

std::uint32_t CI_I_InitDeviceEnv();
std::uint32_t CI_I_ReleaseDeviceEnv();
// Lists, copies and connects the keys present: devices receives up to WNR_MAX_DEVICES records
// from wnr_malloc.
CK_RV CI_I_GetDeviceList(WNR_DEVICE_INFO* devices[WNR_MAX_DEVICES], std::uint32_t& count);
void CI_FreeDeviceRecord(WNR_DEVICE_INFO* device);
void CI_I_SetSlotTokenInfo(std::uint8_t deviceType, CK_SLOT_INFO& slotInfo, CK_TOKEN_INFO& tokenInfo);
std::uint32_t CI_I_GetSlotInfo(WNR_DEVICE_INFO* device, CK_SLOT_INFO& info);
std::uint32_t CI_I_GetTokenInfo(WNR_DEVICE_INFO* device, CK_TOKEN_INFO& info);
std::uint32_t CI_I_ModifyTokenLabel(WNR_DEVICE_INFO* device, const char* label);
CK_RV CI_I_InitToken(WNR_DEVICE_INFO* device, const std::uint8_t* soPin, std::uint32_t soPinLen,
                     const char* label, std::uint32_t labelLen);

// ---- PINs ---------------------------------------------------------------------------------------

CK_RV CI_I_Login(WNR_DEVICE_INFO* device, CK_USER_TYPE userType, const std::uint8_t* pin, std::uint32_t pinLen);
CK_RV CI_I_ModifyPin(WNR_DEVICE_INFO* device, std::uint32_t which, const std::uint8_t* oldPin,
                     std::uint32_t oldPinLen, const std::uint8_t* newPin, std::uint32_t newPinLen);
std::uint32_t CI_I_InitPin(WNR_DEVICE_INFO* device, const std::uint8_t* pin, std::uint32_t pinLen);
std::uint32_t CI_I_ResetUserPinVerifyFlag(WNR_DEVICE_INFO* device);
// Any length: the key answers 8-byte multiples of at most 248 bytes a request.
std::uint32_t CI_I_GenRandom(WNR_DEVICE_INFO* device, std::uint8_t* buffer, std::uint32_t length);

// ---- Enumeration and data objects ------------------------------------------------------------

// The listings both passes of a slot's set-up take from the key: its containers and its
// data objects. The first pass that is given an empty record fills it; a pass given a
// filled one takes its listings from it instead of reading the key again.
struct CI_KEY_LISTING {
    bool filled;
    WNR_CONTAINER_INFO containers[4];
    std::uint32_t containerCount;
    CI_TOKEN_ITEM dataItems[63];
    std::uint32_t dataCount;
};

std::uint32_t CI_I_EnumTokenObj(WNR_DEVICE_INFO* device, std::uint32_t pass, CI_TOKEN_ITEM* items,
                                std::uint32_t& count, CI_KEY_LISTING* listing = nullptr);
std::uint32_t CI_I_ListData(WNR_DEVICE_INFO* device, CI_TOKEN_ITEM* items, std::uint32_t& count);
// content may be null (length only).
std::uint32_t CI_I_ReadData(WNR_DEVICE_INFO* device, std::uint32_t startBlock, std::uint8_t* content,
                            std::uint32_t& length);
std::uint32_t CI_I_WriteData(WNR_DEVICE_INFO* device, const std::uint8_t* content, std::uint32_t length,
                             std::uint32_t& startBlock);
std::uint32_t CI_I_DeleteData(WNR_DEVICE_INFO* device, std::uint32_t startBlock);

// The data-object file's index: block 0 holds a chain byte per block (0 free, 0x7F the
// last block of an object, otherwise the next block; bit 7 marks an object's first block)
// and the marker that says the file is initialised.
constexpr std::uint32_t CI_DATA_BLOCK = 128;
constexpr std::uint32_t CI_DATA_BLOCKS = 64;
// Follows an object's chain from its start block over the blocks that hold byteCount
// bytes. Refuses a start or link outside 1..63, a free block, a block met twice and a chain
// that ends early. blocks receives up to 63 block numbers.
bool CI_DataChain(const std::uint8_t index[CI_DATA_BLOCKS], std::uint32_t startBlock, std::uint32_t byteCount,
                  std::uint8_t blocks[CI_DATA_BLOCKS - 1], std::uint32_t& blockCount);

// ---- Containers, key pairs and certificates ----------------------------------------------------

std::uint32_t CI_I_WriteRSAKey(WNR_DEVICE_INFO* device, const std::uint8_t* label, std::uint32_t labelLen,
                               const std::uint8_t* id, std::uint32_t idLen, const WNR_RSA_PRIVATE_KEY& privateKey,
                               const WNR_RSA_PUBLIC_KEY& publicKey);
std::uint32_t CI_I_GenRSAKeyPair(WNR_DEVICE_INFO* device, std::uint32_t modulusBits, const std::uint8_t* label,
                                 std::uint32_t labelLen, const std::uint8_t* id, std::uint32_t idLen);
std::uint32_t CI_I_GetPubKey(WNR_DEVICE_INFO* device, const std::uint8_t* label, std::uint32_t labelLen,
                             const std::uint8_t* id, std::uint32_t idLen, WNR_RSA_PUBLIC_KEY& publicKey);
// A listed key's public half and a listed certificate, read through the container record
// of the listing rather than a new search by name.
std::uint32_t CI_I_GetItemPubKey(WNR_DEVICE_INFO* device, const CI_TOKEN_ITEM& item, WNR_RSA_PUBLIC_KEY& publicKey);
std::uint32_t CI_I_ReadCert(WNR_DEVICE_INFO* device, const CI_TOKEN_ITEM& item, std::uint8_t* der,
                                std::uint32_t& derLen);
std::uint32_t CI_I_WriteCert(WNR_DEVICE_INFO* device, const std::uint8_t* label, std::uint32_t labelLen,
                             const std::uint8_t* id, std::uint32_t idLen, const std::uint8_t* der, std::uint32_t derLen);
std::uint32_t CI_I_DeleteCert(WNR_DEVICE_INFO* device, const std::uint8_t* label, std::uint32_t labelLen,
                              const std::uint8_t* id, std::uint32_t idLen);
std::uint32_t CI_I_DeleteKeyPair(WNR_DEVICE_INFO* device, const std::uint8_t* label, std::uint32_t labelLen,
                                 const std::uint8_t* id, std::uint32_t idLen);
std::uint32_t CI_I_ModifyLabel(WNR_DEVICE_INFO* device, const std::uint8_t* oldLabel, std::uint32_t oldLabelLen,
                               const std::uint8_t* newLabel, std::uint32_t newLabelLen);
std::uint32_t CI_I_ModifyID(WNR_DEVICE_INFO* device, const std::uint8_t* label, std::uint32_t labelLen,
                            const std::uint8_t* id, std::uint32_t idLen);
// The flags of the container a label names (0x01, 0x02 key pairs, 0x10, 0x20 certificates):
// 0, or the status of a failed search (the container is not there).
std::uint32_t CI_I_ContainerFlags(WNR_DEVICE_INFO* device, const std::uint8_t* label, std::uint32_t labelLen,
                                  std::uint8_t& flags);

// A key pair on the key as an object records it: the container and pair it was listed
// from or made in, and the pair's public key as read then (right-aligned), which tells it
// from a pair another program made later in the same container under the same name.
struct CI_RSA_KEY_REF {
    std::uint8_t container[128];
    std::uint32_t containerLen;
    std::uint32_t pair;  // 1 exchange, 2 signature
    WNR_RSA_PUBLIC_KEY publicKey;
};
// The same public key: bit length, modulus and exponent alike.
bool CI_SamePublicKey(const WNR_RSA_PUBLIC_KEY& a, const WNR_RSA_PUBLIC_KEY& b);
// The container of the key pair the reference names, looked up by name in the caller's
// sequence: 0 with record filled, the token status, or CKR_KEY_HANDLE_INVALID when the
// container no longer holds that pair (another program destroyed it) or holds one of
// another size. With readKey the pair's public key is read and compared too, which tells
// a pair made again in its place apart (one command more).
std::uint32_t CI_I_KeyPairContainer(WNR_DEVICE_INFO* device, const CI_RSA_KEY_REF& key, bool readKey,
                                    WNR_CONTAINER_INFO& record);
// Decrypts with the referenced key pair, after CI_VerifyCachedPin; CKR_KEY_HANDLE_INVALID
// when the key holds another pair in its place (CI_I_KeyPairContainer with readKey): a
// plaintext of another key would be no answer.
std::uint32_t CI_RSA_PriKeyDec(WNR_DEVICE_INFO* device, const CI_RSA_KEY_REF& key, const std::uint8_t* input,
                               std::uint32_t inputLen, std::uint8_t* output, std::uint32_t& outputLen);

// ---- Secret keys on the token -------------------------------------------------------------------

std::uint32_t CI_I_GenSymKey(WNR_DEVICE_INFO* device, CI_SYMKEY_DESC& key);
std::uint32_t CI_I_WriteSymkey(WNR_DEVICE_INFO* device, CI_SYMKEY_DESC& key, const std::uint8_t* value,
                               std::uint32_t valueLen);
std::uint32_t CI_I_ReadSymkey(WNR_DEVICE_INFO* device, const CI_SYMKEY_DESC& key, std::uint8_t* value,
                              std::uint32_t& valueLen);
std::uint32_t CI_I_ModifySymKeyPro(WNR_DEVICE_INFO* device, std::uint8_t slot, const std::uint8_t* value,
                                   std::uint32_t valueLen, CK_ATTRIBUTE_TYPE type);
std::uint32_t CI_I_Delete_SymKey(WNR_DEVICE_INFO* device, std::uint8_t slot);
// What the key slot holds now: 0 with present set and record filled when it holds a secret
// key, or the listing's status.
std::uint32_t CI_I_ReadSymKeyRecord(WNR_DEVICE_INFO* device, std::uint8_t slot, CI_SYMKEY_RECORD& record,
                                    bool& present);
// The record of a listed secret key.
void CI_SymKeyRecordOf(const CI_TOKEN_ITEM& item, CI_SYMKEY_RECORD& record);
// The same key: slot, type, length, label and ID alike (the flag is not compared).
bool CI_SameSymKey(const CI_SYMKEY_RECORD& a, const CI_SYMKEY_RECORD& b);
std::uint32_t CI_I_SymInit(WNR_DEVICE_INFO* device, std::uint8_t slot, CK_MECHANISM_TYPE mechanism,
                           CK_FLAGS operation, const std::uint8_t* iv, std::uint32_t ivLen);
// output receives as many bytes as input (the on-token cipher keeps the length).
std::uint32_t CI_I_SymUpdate(WNR_DEVICE_INFO* device, const std::uint8_t* input, std::uint32_t inputLen,
                             std::uint8_t* output, std::uint32_t& outputLen);
// An operation of a secret key's cipher on the token. The key's cipher keeps nothing of it
// from one export to the next (another session or program may set it up for its own in
// between), so the operation keeps what the next run must load again.
struct CI_TOKEN_CIPHER {
    std::uint8_t slot;
    CK_MECHANISM_TYPE mechanism;
    CK_FLAGS operation;           // CKF_ENCRYPT or CKF_DECRYPT
    std::uint8_t chain[16];       // CBC: the IV, then the last ciphertext block run
};
// One run of whole blocks (length may be 0: the set-up alone) through the key's cipher,
// set up afresh for it in the caller's device sequence: slot, direction, mode and the
// chaining value reached. The cached PIN of a login is verified first, as for every
// command that needs it (the key's cipher does), so that the run does not depend on a
// verification another program may have ended. On success chain holds what the next run
// chains on; on failure chain is unchanged and output holds nothing. 0, the token status,
// or CI_VerifyCachedPin's status.
std::uint32_t CI_I_SymRun(WNR_DEVICE_INFO* device, CI_TOKEN_CIPHER& cipher, const std::uint8_t* input,
                          std::uint32_t length, std::uint8_t* output);
// Token algorithm code of a secret key and back.
std::uint8_t CI_SymAlgorithmOf(std::uint8_t keyType, std::uint32_t keyLen);
void CI_KeyTypeOfSymAlgorithm(std::uint8_t algorithm, std::int32_t& keyType, std::uint32_t& keyLen);
