// The object store: every object of a slot, loaded from the key or made by the
// application, is a node of the slot's object list owning its attribute template. A
// handle names the slot (top byte), the creating session (second byte, 0 for a token
// object) and a sequence number within the slot (low 16 bits); the list stays ordered
// by sequence number.
#pragma once

#include "CI_interface.h"
#include "ci_pkcs11.h"
#include "wnr_attribute.h"

#include <cstdint>

struct CI_SESSION;
struct CI_SLOT;

// What a token object stands for on the key, recorded when it was loaded or stored, so
// that a later destroy or change acts on that storage rather than on whatever its
// current attributes name.
enum CI_STORAGE_KIND : std::int32_t {
    CI_STORED_NOTHING = 0,     // session objects, copies, public keys
    CI_STORED_DATA = 1,        // place: the start block
    CI_STORED_CERTIFICATE = 2, // container and pair
    CI_STORED_KEY_PAIR = 3,    // container and pair
    CI_STORED_SECRET_KEY = 4,  // place: the key slot
    CI_COPY_OF_SECRET_KEY = 5, // a copy of a stored secret key: uses it, stores nothing
};

struct CI_KEY_STORAGE {
    std::int32_t kind;
    std::uint32_t containerLen;
    std::uint8_t container[128];  // the container's name
    std::uint32_t pair;           // 1 exchange, 2 signature
    std::uint32_t place;
    CI_SYMKEY_RECORD secretKey;   // what the key slot held when the object was made or loaded
    // A key pair's public key as read when the object was made or loaded (bits 0: none),
    // kept by copies too: the one pair the object names, whatever another program makes
    // later in its place.
    WNR_RSA_PUBLIC_KEY publicKey;
};

struct CI_OBJECT {
    CK_OBJECT_HANDLE handle;
    CI_TEMPLATE templ;
    CI_OBJECT* next;
    CI_KEY_STORAGE storage;
};

constexpr CK_ULONG CI_SLOT_PART = 0xFF000000UL;
constexpr CK_ULONG CI_SESSION_PART = 0x00FF0000UL;
constexpr CK_ULONG CI_SEQUENCE_PART = 0x0000FFFFUL;

inline bool CI_IsTokenHandle(CK_OBJECT_HANDLE handle)
{
    return (handle & CI_SESSION_PART) == 0;
}

// ---- List operations ---------------------------------------------------------------------

CK_RV CI_NewObjectTable(CI_OBJECT*& node);
void CI_FreeObjectNode(CI_OBJECT* node);
// Gives the node its handle (sessionPart: the creating session's handle, or 0 for a token
// object) and links it in. CKR_HOST_MEMORY when the slot has no sequence number left.
CK_RV CI_InsertObjectHandle(CI_SLOT& slot, CK_ULONG sessionPart, CI_OBJECT* node);
// A node of the session's own slot: a handle of another slot is CKR_OBJECT_HANDLE_INVALID.
CK_RV CI_SearchObjectTable(const CI_SESSION& session, CK_OBJECT_HANDLE handle, CI_OBJECT*& node);
// Removes the nodes a handle selects: one object (sequence part set), every object of a
// session (session part set), or every object of a slot.
void CI_DeleteObjectHandle(CI_SLOT& slot, CK_ULONG handle);
void CI_RemovePrivateObjects(CI_SLOT& slot);
// The node's attribute of the type, or null.
CK_ATTRIBUTE* CI_ObjectAttribute(CI_OBJECT& node, CK_ATTRIBUTE_TYPE type);
// The object's class (CKO_DATA when it carries none).
CK_OBJECT_CLASS CI_ObjectClass(CI_OBJECT& node);
// A new node of the class's default template with the given attributes merged in; freed on
// failure.
CK_RV CI_MakeObjectNode(CK_OBJECT_CLASS objectClass, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                        CI_OBJECT*& node);

// ---- Entry points -----------------------------------------------------------------------

CK_RV CI_CreateObject(CI_SESSION& session, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject);
CK_RV CI_CopyObject(CI_SESSION& session, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                    CK_OBJECT_HANDLE_PTR phNewObject);
CK_RV CI_DestroyObject(CI_SESSION& session, CK_OBJECT_HANDLE hObject);
CK_RV CI_GetObjectSize(CI_SESSION& session, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize);
CK_RV CI_GetAttributeValue(CI_SESSION& session, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                           CK_ULONG ulCount);
CK_RV CI_SetAttributeValue(CI_SESSION& session, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                           CK_ULONG ulCount);
CK_RV CI_FindObjectsInit(CI_SESSION& session, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
CK_RV CI_FindObjects(CI_SESSION& session, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                     CK_ULONG_PTR pulObjectCount);
CK_RV CI_FindObjectsFinal(CI_SESSION& session);

// ---- Log ---------------------------------------------------------------------------------

// Key material (CKA_VALUE and the private RSA components) is logged by its length alone.
void CI_LogTemplate(CK_ULONG handle, const CK_ATTRIBUTE* attributes, CK_ULONG count);
void CI_LogAttributeName(CK_ATTRIBUTE_TYPE type);
bool CI_IsKeyMaterial(CK_ATTRIBUTE_TYPE type);
