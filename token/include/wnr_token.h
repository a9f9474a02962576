/* The token library's public interface (Kerno_ZEUK_lib): the flat wnrToken* API that the
 * provider, the client, the PKCS#11 module and the browser control call, and the records
 * that cross it. Plain C, so every caller can include it: fixed-width integers, packed
 * records whose layout is pinned below for both widths, the library's own constants, no
 * system headers beyond the C library's.
 *
 * Conventions of every call: the result is a WNR_STATUS (0 for success, a card status word
 * SW1 * 256 + SW2 when the key does not answer 90 00, or one of the codes below); outputs go
 * to caller buffers with an in/out length (capacity on entry, length written on return),
 * and a buffer that is too small gives WNR_ERROR_MORE_DATA with the needed length written
 * back. Callers own every record and buffer; the library allocates nothing a caller frees
 * and keeps no caller pointer after a call. Text is 8-bit text in the system's ANSI code
 * page; numbers inside key records and commands are big-endian. The library takes no
 * locks: a process serialises its own sequences of device calls.
 *
 * Every function of the API is declared here. A function whose operation this build of the
 * library does not carry yet is declared but not exported, so a caller that needs it fails
 * to link instead of meeting a pretend implementation. */
#ifndef WNR_TOKEN_H
#define WNR_TOKEN_H

#include <stddef.h>
#include <stdint.h>

/* The RSA key records (WNR_RSA_PUBLIC_KEY, 516 bytes; WNR_RSA_PRIVATE_KEY, 1412 bytes),
 * which the software RSA operations read too. */
#include "wnr_rsa_key_records.h"

#ifdef __cplusplus
#define WNR_NOEXCEPT noexcept
#define WNR_STATIC_ASSERT(condition, text) static_assert(condition, text)
extern "C" {
#else
#define WNR_NOEXCEPT
#define WNR_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

typedef uint32_t WNR_STATUS;

/* ---- Status codes ---------------------------------------------------------------------
 * Besides 0 and the card's status words. Names follow the Windows and smart-card codes
 * they equal, prefixed so that they never clash with the system's own headers. */
#define WNR_OK                              0x00000000u
#define WNR_SW_FACTORY_PIN                  0x000069FAu /* the user PIN still has its factory value */
#define WNR_ERROR_INVALID_HANDLE            6u          /* a device-interface enumeration could not be started */
#define WNR_ERROR_NOT_ENOUGH_MEMORY         8u          /* no free block for a data object */
#define WNR_ERROR_BAD_KEY_LENGTH            10u         /* triple-DES key length other than 16 or 24 (cipher wrappers) */
#define WNR_ERROR_INVALID_DATA              13u         /* an enciphered frame of bad length, or an answer that does not unseal */
#define WNR_ERROR_NOT_READY                 21u         /* the key waits for the user; poll the finishing call */
#define WNR_ERROR_DISK_FULL                 112u        /* no free slot or container record */
#define WNR_ERROR_BAD_ARGUMENTS             160u        /* symmetric-key slot above 7 or unknown area number */
#define WNR_ERROR_MORE_DATA                 234u        /* a buffer or array is too small; the needed size is written back */
#define WNR_STATUS_SESSION_UNKNOWN_ITEM     2012u       /* unknown item in the display key's set-up answer */
#define WNR_STATUS_SESSION_KEY_LENGTH       6000u       /* a wrapped session key of other than 128 bytes */
#define WNR_STATUS_FRAME_LENGTH             0x00006700u /* a command too short to frame, or a bad answer-frame length */
#define WNR_STATUS_ANSWER_TOO_LONG          0x00006701u /* an answer that does not fit the caller's buffer (10X path) */
#define WNR_STATUS_APDU_LENGTH              0xC0000048u /* a command APDU whose length does not match its Lc */
#define WNR_STATUS_APDU_SIZE                0xC0000084u /* a command APDU of bad size, or whose Lc or Le do not match */
#define WNR_STATUS_SYMKEY_ALGORITHM         0x88000001u /* a symmetric-key algorithm outside DES and AES */
#define WNR_NTE_BAD_KEY                     0x80090003u
#define WNR_NTE_BAD_LEN                     0x80090004u
#define WNR_NTE_BAD_DATA                    0x80090005u
#define WNR_NTE_BAD_SIGNATURE               0x80090006u
#define WNR_CRYPT_E_ASN1_LARGE              0x80093104u /* a certificate longer than 4096 bytes */
#define WNR_NTE_EXISTS                      0x8009000Fu
#define WNR_NTE_NOT_FOUND                   0x80090011u
#define WNR_SCARD_E_INVALID_HANDLE          0x80100003u
#define WNR_SCARD_E_INVALID_PARAMETER       0x80100004u
#define WNR_SCARD_E_UNKNOWN_READER          0x80100009u /* a device type without a transport, or a path not listed */
#define WNR_SCARD_E_TIMEOUT                 0x8010000Au
#define WNR_SCARD_F_UNKNOWN_ERROR           0x80100014u
#define WNR_SCARD_E_UNEXPECTED              0x8010001Fu
#define WNR_SCARD_E_UNSUPPORTED_FEATURE     0x80100022u
#define WNR_SCARD_E_WRITE_TOO_MANY          0x80100028u
#define WNR_SCARD_W_WRONG_CHV               0x8010006Bu
#define WNR_SCARD_W_CHV_BLOCKED             0x8010006Cu
#define WNR_SCARD_W_CANCELLED_BY_USER       0x8010006Eu
#define WNR_SCARD_W_CARD_NOT_AUTHENTICATED  0x8010006Fu
#define WNR_STATUS_BRIDGE_FAILED            0xFFFFFFFFu /* an exchange with the device service failed */

/* ---- Device types ---------------------------------------------------------------------
 * The type byte of a device record chooses transport, command set and signing flow. The
 * maker's family is 20, 21 and 35 to 39; the display family 1, 33 and 34. */
typedef uint8_t WNR_DEVICE_TYPE;
#define WNR_DEVICE_TYPE_READER_DISPLAY      1u  /* display-family key behind a reader; no transport here */
#define WNR_DEVICE_TYPE_HID_OTHER_17        17u /* other HID models, known to callers only */
#define WNR_DEVICE_TYPE_HID_OTHER_18        18u
#define WNR_DEVICE_TYPE_HID                 20u /* HID, signs at once */
#define WNR_DEVICE_TYPE_HID_BUTTON          21u /* HID, confirm button */
#define WNR_DEVICE_TYPE_MASS_DISPLAY_OTHER  33u /* display family, listed by the device service only */
#define WNR_DEVICE_TYPE_MASS_DISPLAY        34u /* display family, session-encrypted frames */
#define WNR_DEVICE_TYPE_MASS_519_BUTTON     35u
#define WNR_DEVICE_TYPE_MASS_519            36u
#define WNR_DEVICE_TYPE_MASS_520_BUTTON     37u
#define WNR_DEVICE_TYPE_MASS_520            38u
#define WNR_DEVICE_TYPE_MASS_372_DISPLAY    39u /* transaction shown on the key, confirm button */

/* The line-encryption flag byte of wnrTokenTransmit: 0x80 to 0x8F ask for line encryption,
 * any other value sends in clear. */
#define WNR_LINE_ENCRYPT                    0x80u

/* The model filter every caller passes to wnrTokenListDevices. */
#define WNR_MODEL_FILTER                    "KDM372"

/* Caller arrays of device records hold at most this many (a listing never returns more). */
#define WNR_MAX_DEVICES                     16u

#pragma pack(push, 1)

/* One key, filled by wnrTokenListDevices and carried from call to call. The caller area
 * (pinCached to keyAreaLen) is the caller's: the library never reads or interprets it and
 * carries it over, by path, from the caller's previous array to a new listing. */
typedef struct WNR_DEVICE_INFO {
    uint32_t connected;      /* 1 once opened by wnrTokenConnect (or already open when listed) */
    uint8_t type;            /* WNR_DEVICE_TYPE */
    char name[260];          /* display name and running number, NUL-terminated */
    char path[260];          /* device-interface path, NUL-terminated: the key's identity */
    void* handle;            /* connection handle: HID, disk, or the device service's own */
    uint32_t reserved;       /* never written by the library */
    uint32_t pinCached;      /* caller area */
    uint8_t pin[8];
    uint8_t pinLen;
    uint8_t keyArea[24];
    uint8_t keyAreaLen;
} WNR_DEVICE_INFO;

/* One container slot of a key: which key pairs and certificates it holds, their file
 * identifiers (the two bytes sent in a SELECT, high byte first), its name and identifier
 * and the key-size codes (1: 1024 bits, 2: 2048 bits, 0: not recorded) of its two pairs,
 * as stored and as in effect. Callers keep arrays of four. */
typedef struct WNR_CONTAINER_INFO {
    uint8_t index;           /* slot 0 to 3 */
    uint8_t flags;           /* 0x01 pair 1, 0x02 pair 2, 0x10 certificate 1, 0x20 certificate 2 */
    uint8_t pubFid1[2];
    uint8_t priFid1[2];
    uint8_t certFid1[2];
    uint8_t pubFid2[2];
    uint8_t priFid2[2];
    uint8_t certFid2[2];
    char name[128];          /* NUL-ended */
    uint8_t id[126];
    uint8_t storedKeySize1;
    uint8_t storedKeySize2;
    uint8_t keySize1;        /* effective codes, read by the RSA operations */
    uint8_t keySize2;
} WNR_CONTAINER_INFO;

/* One symmetric-key slot (0 to 7) of a maker-family key. */
typedef struct WNR_SYMKEY_INFO {
    uint8_t slot;
    uint8_t algorithm;       /* 3 DES, 4 two-key 3DES, 5 three-key 3DES, 20/21/22 AES-128/192/256 */
    uint8_t flag;            /* stored as 0 or 1 */
    char name[128];
    uint8_t value[128];      /* the caller's own data */
} WNR_SYMKEY_INFO;

/* One data object of a maker-family key. */
typedef struct WNR_DATA_OBJECT {
    uint8_t startBlock;      /* first block, 1 to 63 */
    char label[128];
    uint8_t objectId[128];
    uint8_t isPrivate;       /* 1 when private */
} WNR_DATA_OBJECT;

#pragma pack(pop)

/* The layouts as they cross the library boundary, in both widths. */
#define WNR_DEVICE_INFO_TAIL (sizeof(void*) - 4u) /* the handle's width beyond 4 bytes */
WNR_STATIC_ASSERT(offsetof(WNR_DEVICE_INFO, connected) == 0, "WNR_DEVICE_INFO.connected");
WNR_STATIC_ASSERT(offsetof(WNR_DEVICE_INFO, type) == 4, "WNR_DEVICE_INFO.type");
WNR_STATIC_ASSERT(offsetof(WNR_DEVICE_INFO, name) == 5, "WNR_DEVICE_INFO.name");
WNR_STATIC_ASSERT(offsetof(WNR_DEVICE_INFO, path) == 265, "WNR_DEVICE_INFO.path");
WNR_STATIC_ASSERT(offsetof(WNR_DEVICE_INFO, handle) == 525, "WNR_DEVICE_INFO.handle");
WNR_STATIC_ASSERT(sizeof(void*) == 4 || sizeof(void*) == 8, "32-bit and 64-bit builds only");
WNR_STATIC_ASSERT(offsetof(WNR_DEVICE_INFO, reserved) == 529 + WNR_DEVICE_INFO_TAIL, "WNR_DEVICE_INFO.reserved");
WNR_STATIC_ASSERT(offsetof(WNR_DEVICE_INFO, pinCached) == 533 + WNR_DEVICE_INFO_TAIL, "WNR_DEVICE_INFO.pinCached");
WNR_STATIC_ASSERT(offsetof(WNR_DEVICE_INFO, pin) == 537 + WNR_DEVICE_INFO_TAIL, "WNR_DEVICE_INFO.pin");
WNR_STATIC_ASSERT(offsetof(WNR_DEVICE_INFO, pinLen) == 545 + WNR_DEVICE_INFO_TAIL, "WNR_DEVICE_INFO.pinLen");
WNR_STATIC_ASSERT(offsetof(WNR_DEVICE_INFO, keyArea) == 546 + WNR_DEVICE_INFO_TAIL, "WNR_DEVICE_INFO.keyArea");
WNR_STATIC_ASSERT(offsetof(WNR_DEVICE_INFO, keyAreaLen) == 570 + WNR_DEVICE_INFO_TAIL, "WNR_DEVICE_INFO.keyAreaLen");
WNR_STATIC_ASSERT(sizeof(WNR_DEVICE_INFO) == (sizeof(void*) == 4 ? 571 : 575), "WNR_DEVICE_INFO is 571 / 575 bytes");

WNR_STATIC_ASSERT(offsetof(WNR_CONTAINER_INFO, flags) == 1, "WNR_CONTAINER_INFO.flags");
WNR_STATIC_ASSERT(offsetof(WNR_CONTAINER_INFO, pubFid1) == 2, "WNR_CONTAINER_INFO.pubFid1");
WNR_STATIC_ASSERT(offsetof(WNR_CONTAINER_INFO, certFid2) == 12, "WNR_CONTAINER_INFO.certFid2");
WNR_STATIC_ASSERT(offsetof(WNR_CONTAINER_INFO, name) == 14, "WNR_CONTAINER_INFO.name");
WNR_STATIC_ASSERT(offsetof(WNR_CONTAINER_INFO, id) == 142, "WNR_CONTAINER_INFO.id");
WNR_STATIC_ASSERT(offsetof(WNR_CONTAINER_INFO, storedKeySize1) == 268, "WNR_CONTAINER_INFO.storedKeySize1");
WNR_STATIC_ASSERT(offsetof(WNR_CONTAINER_INFO, keySize1) == 270, "WNR_CONTAINER_INFO.keySize1");
WNR_STATIC_ASSERT(sizeof(WNR_CONTAINER_INFO) == 272, "WNR_CONTAINER_INFO is 272 bytes");
WNR_STATIC_ASSERT(offsetof(WNR_SYMKEY_INFO, name) == 3, "WNR_SYMKEY_INFO.name");
WNR_STATIC_ASSERT(offsetof(WNR_SYMKEY_INFO, value) == 131, "WNR_SYMKEY_INFO.value");
WNR_STATIC_ASSERT(sizeof(WNR_SYMKEY_INFO) == 259, "WNR_SYMKEY_INFO is 259 bytes");
WNR_STATIC_ASSERT(offsetof(WNR_DATA_OBJECT, objectId) == 129, "WNR_DATA_OBJECT.objectId");
WNR_STATIC_ASSERT(offsetof(WNR_DATA_OBJECT, isPrivate) == 257, "WNR_DATA_OBJECT.isPrivate");
WNR_STATIC_ASSERT(sizeof(WNR_DATA_OBJECT) == 258, "WNR_DATA_OBJECT is 258 bytes");

/* ---- Context, listing and connection ---------------------------------------------- */

/* Prepares the HID and mass-storage sides of the calling process; 0 when either is ready.
 * Call before the first listing. A second call drops (and closes) the open HID handles:
 * records connected before must be listed and connected again. */
WNR_STATUS wnrTokenEstablishContext(void) WNR_NOEXCEPT;
/* Closes what the process holds open. */
WNR_STATUS wnrTokenReleaseContext(void) WNR_NOEXCEPT;

/* Lists the keys present into devices (HID keys first), at most WNR_MAX_DEVICES. count: in,
 * the records the array holds; out, the keys listed, or the number needed with
 * WNR_ERROR_MORE_DATA (the array is then untouched). The caller area of a record whose path
 * is listed again is carried over. modelFilter ("KDM372") or NULL selects mass-storage
 * keys by their model text; HID keys are recognised by their USB identifiers. */
WNR_STATUS wnrTokenListDevices(const char* modelFilter, WNR_DEVICE_INFO* devices, uint32_t* count) WNR_NOEXCEPT;
/* Opens a listed key; 0 at once for a record already connected. openSession: set up the
 * display key's secure session (type 34). */
WNR_STATUS wnrTokenConnect(WNR_DEVICE_INFO* device, uint32_t openSession) WNR_NOEXCEPT;
/* wnrTokenDisconnect, then wnrTokenConnect. */
WNR_STATUS wnrTokenReconnect(WNR_DEVICE_INFO* device, uint32_t openSession) WNR_NOEXCEPT;
/* Does nothing: the key stays open until the context is released. */
WNR_STATUS wnrTokenDisconnect(WNR_DEVICE_INFO* device) WNR_NOEXCEPT;

/* Sends one ISO 7816 command APDU (at most 1024 bytes) to a connected key. On success the
 * answer buffer holds the answer data followed by the status word, and answerLen counts
 * both; the result is 0 for 90 00, else the status word or a transport error. With
 * autoGetResponse non-zero a 61xx answer is completed by GET RESPONSE; a 6Cxx answer is
 * sent again with the length the key asks for. lineFlag: see WNR_LINE_ENCRYPT. A command
 * sent with line encryption is treated as carrying a secret (it is never written to the
 * run log). Line encryption hides the line from casual view only: its key is shared by
 * every key of the family. */
WNR_STATUS wnrTokenTransmit(WNR_DEVICE_INFO* device, const uint8_t* apdu, uint32_t apduLen, uint8_t* answer,
                            uint32_t* answerLen, uint32_t timeout, uint32_t autoGetResponse,
                            uint8_t lineFlag) WNR_NOEXCEPT;

/* ---- Card file system and containers ------------------------------------------------- */

WNR_STATUS wnrTokenSelectMF(WNR_DEVICE_INFO* device) WNR_NOEXCEPT;
WNR_STATUS wnrTokenSelectDF(WNR_DEVICE_INFO* device, const uint8_t fileId[2]) WNR_NOEXCEPT;
WNR_STATUS wnrTokenSelectEF(WNR_DEVICE_INFO* device, const uint8_t fileId[2]) WNR_NOEXCEPT;
WNR_STATUS wnrTokenSelectPkiWorkDF(WNR_DEVICE_INFO* device, uint32_t force) WNR_NOEXCEPT;
WNR_STATUS wnrTokenSelectContainerInfoEF(WNR_DEVICE_INFO* device) WNR_NOEXCEPT;
WNR_STATUS wnrTokenSelectObjectEF(WNR_DEVICE_INFO* device) WNR_NOEXCEPT;
/* length at most 198 */
WNR_STATUS wnrTokenReadBinary(WNR_DEVICE_INFO* device, uint32_t offset, uint32_t length, uint8_t* buffer) WNR_NOEXCEPT;
/* length at most 195 */
WNR_STATUS wnrTokenUpdateBinary(WNR_DEVICE_INFO* device, uint32_t offset, uint32_t length,
                                const uint8_t* data) WNR_NOEXCEPT;
WNR_STATUS wnrTokenCreateEF(WNR_DEVICE_INFO* device, const uint8_t fileId[2], uint32_t kind) WNR_NOEXCEPT;
WNR_STATUS wnrTokenDeleteEF(WNR_DEVICE_INFO* device, const uint8_t fileId[2]) WNR_NOEXCEPT;

/* count: in, the records the array holds; out, the containers found. */
WNR_STATUS wnrTokenListContainers(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* containers, uint32_t* count) WNR_NOEXCEPT;
/* in: name and identifier; out: the record taken */
WNR_STATUS wnrTokenNewContainer(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container) WNR_NOEXCEPT;
WNR_STATUS wnrTokenGetContainerByName(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container,
                                      const char* name) WNR_NOEXCEPT;
WNR_STATUS wnrTokenModifyContainerName(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container,
                                       const char* newName) WNR_NOEXCEPT;
WNR_STATUS wnrTokenModifyContainerID(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const uint8_t* id,
                                     uint32_t idLen) WNR_NOEXCEPT;
WNR_STATUS wnrTokenDeleteContainer(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container) WNR_NOEXCEPT;
WNR_STATUS wnrTokenDeleteContainerKeyPair(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container,
                                          uint32_t keyPair) WNR_NOEXCEPT;
WNR_STATUS wnrTokenDeleteContainerCert(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container,
                                       uint32_t certNumber) WNR_NOEXCEPT;

/* ---- PINs --------------------------------------------------------------------------- */

WNR_STATUS wnrTokenVerifyUserPin(WNR_DEVICE_INFO* device, const uint8_t* pin, uint32_t pinLen,
                                 uint8_t* triesLeft) WNR_NOEXCEPT;
WNR_STATUS wnrTokenVerifySoPin(WNR_DEVICE_INFO* device, const uint8_t* pin, uint32_t pinLen,
                               uint8_t* triesLeft) WNR_NOEXCEPT;
WNR_STATUS wnrTokenModifyUserPin(WNR_DEVICE_INFO* device, const uint8_t* oldPin, uint32_t oldPinLen,
                                 const uint8_t* newPin, uint32_t newPinLen, uint8_t* triesLeft) WNR_NOEXCEPT;
WNR_STATUS wnrTokenModifySoPin(WNR_DEVICE_INFO* device, const uint8_t* oldPin, uint32_t oldPinLen,
                               const uint8_t* newPin, uint32_t newPinLen, uint8_t* triesLeft) WNR_NOEXCEPT;
WNR_STATUS wnrTokenUnlockUserPin(WNR_DEVICE_INFO* device, const uint8_t* soPin, uint32_t soPinLen,
                                 const uint8_t* newUserPin, uint32_t newUserPinLen) WNR_NOEXCEPT;
/* unused: not read */
WNR_STATUS wnrTokenSetUserPin(WNR_DEVICE_INFO* device, const uint8_t* pin, uint32_t pinLen,
                              uint32_t unused) WNR_NOEXCEPT;
WNR_STATUS wnrTokenResetUserPinVerifyFlag(WNR_DEVICE_INFO* device) WNR_NOEXCEPT;

/* ---- Signing ------------------------------------------------------------------------ */

/* keyPair 1 exchange, 2 signature; confirmMode 0 signs at once, other values ask the user
 * first (21 while the key waits: poll wnrTokenRsaPriEncryptFinal). signatureLen: capacity in
 * (the modulus length), length out; every answer is checked against it before it is copied,
 * and a smaller buffer gives WNR_ERROR_MORE_DATA with the needed length. Data longer than
 * the modulus length less 11 give 4; a type-39 key with a mode takes a 3-byte head before
 * its text (shorter data: WNR_NTE_BAD_LEN). */
WNR_STATUS wnrTokenRsaPriEncrypt(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const uint8_t* data,
                                 uint32_t dataLen, uint8_t* signature, uint32_t* signatureLen, uint32_t keyPair,
                                 uint8_t confirmMode) WNR_NOEXCEPT;
WNR_STATUS wnrTokenRsaPriEncryptFinal(WNR_DEVICE_INFO* device, uint8_t* signature, uint32_t* signatureLen,
                                      uint32_t flag) WNR_NOEXCEPT;
WNR_STATUS wnrTokenRsaPriEncryptCancel(WNR_DEVICE_INFO* device) WNR_NOEXCEPT;
/* outputLen: capacity in (128 bytes are needed), length out */
WNR_STATUS wnrTokenRsaPriEncrypt4LZB(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const uint8_t* data,
                                     uint32_t dataLen, uint8_t* output, uint32_t* outputLen, uint32_t keyPair,
                                     uint8_t p2, uint8_t p1) WNR_NOEXCEPT;
WNR_STATUS wnrTokenGetUserInputData4LZB(WNR_DEVICE_INFO* device, uint32_t mode, const uint8_t* data,
                                        uint32_t dataLen, uint8_t* output, uint32_t* outputLen) WNR_NOEXCEPT;

/* ---- RSA keys, certificates, encryption and decryption ------------------------------- */

WNR_STATUS wnrTokenGenRsaKeyPair(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, uint32_t keyPair) WNR_NOEXCEPT;
WNR_STATUS wnrTokenWriteRsaKeyPair(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container,
                                   const WNR_RSA_PUBLIC_KEY* publicKey, const WNR_RSA_PRIVATE_KEY* privateKey,
                                   uint32_t keyPair) WNR_NOEXCEPT;
WNR_STATUS wnrTokenReadRsaPubKey(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container,
                                 WNR_RSA_PUBLIC_KEY* publicKey, uint32_t keyPair) WNR_NOEXCEPT;
/* certificate NULL: the stored certificate's length is returned in certificateLen */
WNR_STATUS wnrTokenReadCert(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, uint8_t* certificate,
                            uint32_t* certificateLen, uint32_t certNumber) WNR_NOEXCEPT;
WNR_STATUS wnrTokenWriteCert(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const uint8_t* certificate,
                             uint32_t certificateLen, uint32_t certNumber) WNR_NOEXCEPT;
WNR_STATUS wnrTokenRsaPriDecrypt(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const uint8_t* input,
                                 uint32_t inputLen, uint8_t* output, uint32_t* outputLen, uint32_t keyPair) WNR_NOEXCEPT;
WNR_STATUS wnrTokenRsaPubDecrypt(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const uint8_t* input,
                                 uint32_t inputLen, uint8_t* output, uint32_t* outputLen, uint32_t keyPair) WNR_NOEXCEPT;
/* outputLen: capacity in (k bytes are needed), length out */
WNR_STATUS wnrTokenRsaPubEncrypt(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const uint8_t* input,
                                 uint32_t inputLen, uint8_t* output, uint32_t* outputLen, uint32_t keyPair) WNR_NOEXCEPT;

/* ---- Symmetric keys and on-card hash and cipher --------------------------------------- */

/* symKeys: room for 8 */
WNR_STATUS wnrTokenListSymKey(WNR_DEVICE_INFO* device, WNR_SYMKEY_INFO* symKeys, uint32_t* count) WNR_NOEXCEPT;
WNR_STATUS wnrTokenGenSymKey(WNR_DEVICE_INFO* device, WNR_SYMKEY_INFO* symKey) WNR_NOEXCEPT;
WNR_STATUS wnrTokenWriteSymKey(WNR_DEVICE_INFO* device, WNR_SYMKEY_INFO* symKey, const uint8_t* value,
                               uint8_t valueLen) WNR_NOEXCEPT;
WNR_STATUS wnrTokenDeleteSymKey(WNR_DEVICE_INFO* device, WNR_SYMKEY_INFO* symKey) WNR_NOEXCEPT;
/* area 1 name, 2 value */
WNR_STATUS wnrTokenModifySymKey(WNR_DEVICE_INFO* device, WNR_SYMKEY_INFO* symKey, const uint8_t* data,
                                uint8_t dataLen, uint8_t area) WNR_NOEXCEPT;
WNR_STATUS wnrTokenReadSymKey(WNR_DEVICE_INFO* device, WNR_SYMKEY_INFO* symKey, uint8_t* value,
                              uint8_t* valueLen) WNR_NOEXCEPT;
/* p1 0x81 enciphers, 0x41 deciphers (ISO 7816-8); iv may be NULL */
WNR_STATUS wnrTokenSymInit(WNR_DEVICE_INFO* device, WNR_SYMKEY_INFO* symKey, uint8_t p1, uint8_t mode,
                           const uint8_t* iv, uint8_t ivLen) WNR_NOEXCEPT;
WNR_STATUS wnrTokenSymUpdate(WNR_DEVICE_INFO* device, const uint8_t* input, uint32_t inputLen, uint8_t* output,
                             uint32_t* outputLen) WNR_NOEXCEPT;
/* algorithm 0, 1 or 2 */
WNR_STATUS wnrTokenHashInit(WNR_DEVICE_INFO* device, uint32_t algorithm) WNR_NOEXCEPT;
/* dataLen at most 512 */
WNR_STATUS wnrTokenUpdate(WNR_DEVICE_INFO* device, const uint8_t* data, uint32_t dataLen) WNR_NOEXCEPT;
WNR_STATUS wnrTokenHashFinal(WNR_DEVICE_INFO* device, uint8_t* digest, uint32_t* digestLen) WNR_NOEXCEPT;

/* ---- Data objects ------------------------------------------------------------------- */

/* objects: room for 63; only startBlock of each record is written */
WNR_STATUS wnrTokenListDataObject(WNR_DEVICE_INFO* device, WNR_DATA_OBJECT* objects, uint32_t* count) WNR_NOEXCEPT;
/* object: in, startBlock; out, label, identifier and private flag. content may be NULL. */
WNR_STATUS wnrTokenReadDataObject(WNR_DEVICE_INFO* device, WNR_DATA_OBJECT* object, uint8_t* content,
                                  uint32_t* contentLen) WNR_NOEXCEPT;
WNR_STATUS wnrTokenWriteDataObject(WNR_DEVICE_INFO* device, uint8_t* startBlock, const uint8_t* content,
                                   uint8_t contentLen) WNR_NOEXCEPT;
WNR_STATUS wnrTokenDeleteDataObject(WNR_DEVICE_INFO* device, const uint8_t* startBlock) WNR_NOEXCEPT;

/* ---- Device information, label and configuration ------------------------------------- */

WNR_STATUS wnrTokenGetSn(WNR_DEVICE_INFO* device, char* serial, uint32_t* serialLen) WNR_NOEXCEPT;
WNR_STATUS wnrTokenGetCosVersion(WNR_DEVICE_INFO* device, char* version, uint32_t* versionLen) WNR_NOEXCEPT;
/* each output may be NULL */
WNR_STATUS wnrTokenGetDeviceInfo(WNR_DEVICE_INFO* device, uint32_t* value1, uint8_t* value2, uint8_t* value3,
                                 uint32_t* value4) WNR_NOEXCEPT;
WNR_STATUS wnrTokenGetDeviceLabel(WNR_DEVICE_INFO* device, char* label, uint32_t* labelLen) WNR_NOEXCEPT;
WNR_STATUS wnrTokenModifyDeviceLabel(WNR_DEVICE_INFO* device, const char* label, uint32_t labelLen) WNR_NOEXCEPT;
WNR_STATUS wnrTokenGetDeviceConfigInfo(WNR_DEVICE_INFO* device, char* text1, uint32_t* text1Len, char* text2,
                                       uint32_t* text2Len, uint32_t* value) WNR_NOEXCEPT;
WNR_STATUS wnrTokenModifyDeviceConfigInfo(WNR_DEVICE_INFO* device, const char* text1, uint32_t text1Len,
                                          const char* text2, uint32_t text2Len, uint32_t value) WNR_NOEXCEPT;
/* languageId: a Windows language identifier */
WNR_STATUS wnrTokenSetLanguage(WNR_DEVICE_INFO* device, uint32_t languageId) WNR_NOEXCEPT;
/* length: a multiple of 8 */
WNR_STATUS wnrTokenGenRandom(WNR_DEVICE_INFO* device, uint8_t* buffer, uint32_t length) WNR_NOEXCEPT;
WNR_STATUS wnrTokenSetString(WNR_DEVICE_INFO* device, const char* text) WNR_NOEXCEPT;

/* ---- Personalisation ------------------------------------------------------------------ */

/* progressWindow: the caller's progress-bar window, or NULL; failedStep receives the
 * number of the step that failed. */
WNR_STATUS wnrTokenFormatDevice(WNR_DEVICE_INFO* device, void* progressWindow, const uint8_t* soPin,
                                uint32_t soPinLen, uint32_t soPinTries, const uint8_t* userPin, uint32_t userPinLen,
                                uint32_t userPinTries, uint32_t containerCount, const char* label, uint32_t labelLen,
                                uint8_t* failedStep) WNR_NOEXCEPT;

/* ---- Calls that do nothing -------------------------------------------------------------
 * Kept for callers built against earlier versions of the API: they ignore their
 * arguments, write nothing and return 0. */
WNR_STATUS wnrTokenSM2Decrypt(void* a1, void* a2, void* a3, void* a4, void* a5, void* a6, void* a7) WNR_NOEXCEPT;
WNR_STATUS wnrTokenSM2PubDecrypt(void* a1, void* a2, void* a3, void* a4, void* a5, void* a6, void* a7) WNR_NOEXCEPT;
WNR_STATUS wnrTokenSM2Encrypt(void* a1, void* a2, void* a3, void* a4, void* a5, void* a6, void* a7) WNR_NOEXCEPT;
WNR_STATUS wnrTokenWriteSM2KeyPair(void* a1, void* a2, void* a3, void* a4) WNR_NOEXCEPT;
WNR_STATUS wnrTokenWriteRsa2048KeyPair(void* a1, void* a2, void* a3, void* a4, void* a5) WNR_NOEXCEPT;
WNR_STATUS wnrTokenReadSM2RsaPubKey(void* a1, void* a2, void* a3, void* a4) WNR_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* WNR_TOKEN_H */
