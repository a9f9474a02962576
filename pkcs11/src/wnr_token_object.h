// Token objects on the key: the public objects a slot's first session loads, the private
// objects a user login loads, and what creating, destroying and changing a token object
// does to the key's containers, secret-key slots and data-object file.
#pragma once

#include "CI_interface.h"
#include "ci_pkcs11.h"
#include "wnr_object.h"

#include <cstdint>

struct CI_SESSION;
struct CI_SLOT;

// Both fail as a whole: what a failed pass loaded leaves the list again. The public pass
// keeps the key's listings and the private data objects it read for the private pass that
// follows, which takes them instead of reading the key again and then drops them.
CK_RV CI_Enum_Pub_Object(CI_SLOT& slot);
CK_RV CI_Enum_Pri_Object(CI_SLOT& slot);
// Wipes and frees what the public pass kept.
void CI_DropSlotSetup(CI_SLOT& slot);
// A token object (session part 0) of the template's class, inserted in the slot's list.
CK_RV CI_CreateObject_Token(CI_SLOT& slot, const CK_ATTRIBUTE* attributes, CK_ULONG count, CI_OBJECT*& node);

// The secret-key descriptor of a template: its label, ID and extractable flag (0 when
// absent), with the key type and length the caller settled.
void CI_GetSymKeyInfo(const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_KEY_TYPE keyType, std::uint32_t keyLen,
                      CI_SYMKEY_DESC& desc);
// Records what the key slot holds now as the storage of a stored secret key.
CK_RV CI_RecordSecretKey(CI_SESSION& session, std::uint32_t place, CI_KEY_STORAGE& storage);
// What a copy of the object records: a copy of a secret key on the key uses that key (and
// stores nothing of its own); a copy of anything else stands for nothing on the key, but a
// copy of a key pair's object keeps naming that pair's public key alone.
CI_KEY_STORAGE CI_StorageOfCopy(const CI_OBJECT& source);
// Before an operation uses the object as a key. A secret key on the key, or a copy of one,
// is used only while its slot holds the key the object was made for (CKR_KEY_HANDLE_INVALID
// otherwise), with the type and length the slot's record gives, and its value may leave the
// key only while that record says so now (CKA_EXTRACTABLE goes FALSE otherwise). Any other object with a place on the key is no
// key (CKR_KEY_HANDLE_INVALID).
CK_RV CI_CheckKeyInUse(CI_SESSION& session, CI_OBJECT& node);
// After a stored secret key is deleted: this process's copies of it go with it.
void CI_DropCopiesOfSecretKey(CI_SLOT& slot, const CI_KEY_STORAGE& storage);
// Writes a created token object to the key by its class and says what it stored.
CK_RV CI_StoreTokenObject(CI_SESSION& session, CI_SLOT& slot, CK_OBJECT_CLASS objectClass,
                          const CK_ATTRIBUTE* attributes, CK_ULONG count, CI_KEY_STORAGE& storage);
// Deletes what the node stands for on the key.
CK_RV CI_DeleteTokenStorage(CI_SESSION& session, CI_OBJECT& node);
// Brings the key in line with merged, the node's template with the changes applied
// (merged's CKA_SEC_KEY_INDEX follows a rewritten data object).
CK_RV CI_ChangeTokenStorage(CI_SESSION& session, CI_SLOT& slot, CI_OBJECT& node, CI_TEMPLATE& merged,
                            const CK_ATTRIBUTE* changes, CK_ULONG count);

// ---- Data-object content: TLV fields of a tag byte, a 16-bit big-endian length and the value.

constexpr std::uint32_t CI_MAX_DATA_FIELDS = 5;

struct CI_DATA_FIELD {
    std::uint8_t tag;
    const std::uint8_t* value;
    std::uint32_t length;
};

// False when a field overruns the content, or there are more than five.
bool CI_ParseDataContent(const std::uint8_t* content, std::uint32_t length,
                         CI_DATA_FIELD (&fields)[CI_MAX_DATA_FIELDS], std::uint32_t& count);
// The content for a template: P (CKA_PRIVATE, 1 when absent), then L, A, O and V where the
// template has them. CKR_ATTRIBUTE_VALUE_INVALID past CI_MAX_DATA_OBJECT bytes.
CK_RV CI_EncodeDataContent(const CK_ATTRIBUTE* attributes, CK_ULONG count, std::uint8_t* out,
                           std::uint32_t& length);
