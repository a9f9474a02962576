// The object store: nodes, handles, the object entry points and the search. What an
// object means on the key (storing, deleting, changing it there) is in wnr_token_object.
#include "wnr_object.h"

#include "wnr_mutex.h"
#include "wnr_session.h"
#include "wnr_token_object.h"

#include "platform/log_folder.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// WNR_MALLOC expands to this name, so it must be in scope wherever this file allocates.
constexpr const char* kSourceName = "wnr_object";

// A handle is made of a session part, a slot part and this sequence part. Zero is not given to any
// object: CI_DeleteObjectHandle reads it as "a whole session or slot", and findNext uses it for
// "no search".
CK_ULONG SequenceOf(CK_OBJECT_HANDLE handle)
{
    return handle & CI_SEQUENCE_PART;
}

// The next sequence number after the last node, or, once that passes 0xFFFF, the lowest
// one no node holds. prev receives the node to link after (null: at the head).
bool NextSequence(CI_OBJECT* list, CK_ULONG& sequence, CI_OBJECT*& prev)
{
    // The list is kept in rising order of sequence number, and both ways of choosing a number
    // preserve that. The gap search below and the resuming in CI_FindObjects depend on it.
    prev = nullptr;
    for (CI_OBJECT* n = list; n != nullptr; n = n->next)
        prev = n;
    // With nodes 1, 2 and 5 the new one gets 6 and goes after 5; the gap at 3 is left until the
    // numbers run out. An empty list starts at 1.
    sequence = prev == nullptr ? 1 : SequenceOf(prev->handle) + 1;
    if (sequence <= CI_SEQUENCE_PART)
        return true;
    sequence = 1;
    prev = nullptr;
    // The walk goes on while the nodes are numbered without a gap. With 1, 2, 4 and so on up to
    // 0xFFFF it stops at node 4 with sequence 3 and prev at node 2. If node 1 is missing it stops
    // at once, and prev stays null for the head.
    for (CI_OBJECT* n = list; n != nullptr && SequenceOf(n->handle) == sequence; n = n->next) {
        prev = n;
        ++sequence;
    }
    // When 1 to 0xFFFF are all taken, the walk ends at 0x10000, which no longer fits the sequence
    // part, and the caller gets false.
    return sequence <= CI_SEQUENCE_PART;
}

// What an object is, where it lives on the key, and the history of a key: set by the
// module only.
bool IsReadOnlyAttribute(CK_ATTRIBUTE_TYPE type)
{
    return type == CKA_CLASS || type == CKA_KEY_TYPE || type == CKA_CERTIFICATE_TYPE || type == CKA_SEC_KEY_INDEX ||
           type == CKA_ALWAYS_SENSITIVE || type == CKA_NEVER_EXTRACTABLE || type == CKA_LOCAL ||
           type == CKA_KEY_GEN_MECHANISM;
}

// CKA_SENSITIVE only goes from FALSE to TRUE and CKA_EXTRACTABLE only from TRUE to FALSE:
// once a key's value is kept inside the module, no later change or copy lets it out. An
// object's CKA_PRIVATE only goes from FALSE to TRUE: an object kept from public sessions
// stays so, on the key too, and leaves the object list at logout (refused with
// privateWeakened). The change is a one-byte CK_BBOOL (CI_CheckBooleanValue).
CK_RV CheckProtectionKept(CI_OBJECT& node, const CK_ATTRIBUTE& change, CK_RV privateWeakened)
{
    // CKA_PRIVATE is singled out because its refusal code depends on the caller, while the other
    // two are refused as read-only in both cases.
    const bool privacy = change.type == CKA_PRIVATE;
    if (change.type != CKA_SENSITIVE && change.type != CKA_EXTRACTABLE && !privacy)
        return CKR_OK;
    const CK_ATTRIBUTE* own = CI_ObjectAttribute(node, change.type);
    if (own == nullptr)
        return CKR_OK;  // not an attribute of this object: the merge ignores it
    const bool wanted = *static_cast<const CK_BBOOL*>(change.pValue) != CK_FALSE;
    // Setting the value an attribute already has is no weakening, so a template that repeats the
    // present state passes. With CKA_EXTRACTABLE FALSE, a wanted TRUE is refused; with
    // CKA_SENSITIVE or CKA_PRIVATE TRUE, a wanted FALSE is refused. The fallbacks TRUE for
    // CKA_EXTRACTABLE and FALSE for the others describe an unprotected object.
    const bool weakens = change.type == CKA_EXTRACTABLE ? !CI_AttributeBool(own, true) && wanted
                                                        : CI_AttributeBool(own, false) && !wanted;
    if (!weakens)
        return CKR_OK;
    const CK_RV refused = privacy ? privateWeakened : CKR_ATTRIBUTE_READ_ONLY;
    return CI_Failed(refused == CKR_ATTRIBUTE_READ_ONLY ? "CKR_ATTRIBUTE_READ_ONLY" : "CKR_TEMPLATE_INCONSISTENT",
                     refused);
}

// Refuses a template that would change what an object is or weaken what protects it: a
// change (C_SetAttributeValue, forChange) or a copy's template (C_CopyObject).
CK_RV CheckWritable(CI_OBJECT& node, const CK_ATTRIBUTE* attributes, CK_ULONG count, bool forChange)
{
    for (CK_ULONG i = 0; i < count; ++i) {
        // CKA_TOKEN is barred for a change, since the handle already fixes whether the object
        // belongs to the token. A copy gets a new handle, so its template may choose either.
        if (IsReadOnlyAttribute(attributes[i].type) || (forChange && attributes[i].type == CKA_TOKEN)) {
            CI_LogText("------>CKR_ATTRIBUTE_READ_ONLY");
            return CKR_ATTRIBUTE_READ_ONLY;
        }
        // This has to come before CheckProtectionKept, which reads the value through its pointer
        // as one CK_BBOOL.
        CK_RV rv = CI_CheckBooleanValue(attributes[i]);
        if (rv == CKR_OK)
            rv = CheckProtectionKept(node, attributes[i], forChange ? CKR_ATTRIBUTE_READ_ONLY : CKR_TEMPLATE_INCONSISTENT);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

CK_RV CheckTemplateArgs(const CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    if (!CI_IsTemplateArgument(attributes, count)) {
        // The check gives one answer for two faults, so the count is tested again just to choose
        // the log line.
        CI_LogText(count > CI_MAX_TEMPLATE_COUNT ? "------>ulCount too large" : "------>pTemplate is NULL ");
        return CKR_ARGUMENTS_BAD;
    }
    return CKR_OK;
}

bool IsPrivateObject(CI_OBJECT& node)
{
    // An object without CKA_PRIVATE counts as public.
    return CI_AttributeBool(CI_ObjectAttribute(node, CKA_PRIVATE), false);
}

CK_RV CheckPrivateAccess(const CI_SESSION& session, CI_OBJECT& node)
{
    if (IsPrivateObject(node) && !CI_IsUserSession(session)) {
        CI_LogText("------>user not login....");
        return CKR_USER_NOT_LOGGED_IN;
    }
    return CKR_OK;
}

// Sets an attribute the node has to the value given.
CK_RV SetNodeValue(CI_OBJECT& node, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
{
    // The const_cast is needed because CK_ATTRIBUTE has a non-const pointer; the merge receives
    // the change as its source. A null value with length 0 empties the attribute, as
    // CI_CreateObject does with CKA_VALUE.
    CK_ATTRIBUTE change{type, const_cast<void*>(value), length};
    return CI_Modify_ATTRIBUTE_Temp(node.templ, &change, 1);
}

// A named constant, because SetNodeValue needs an address to read the value from.
const CK_BBOOL kPrivate = CK_TRUE;

// CKA_TOKEN reads what the object is, whatever its template said.
CK_RV MarkTokenness(CI_OBJECT& node, bool token)
{
    const CK_BBOOL value = token ? CK_TRUE : CK_FALSE;
    return SetNodeValue(node, CKA_TOKEN, &value, sizeof value);
}

// The changes a session may make to an object: token objects need a read-write session.
CK_RV CheckSessionMayChange(const CI_SESSION& session, bool tokenObject)
{
    // Session objects pass in a read-only session too; the limit concerns what belongs to the
    // token.
    if (tokenObject && CI_IsReadOnlySession(session)) {
        CI_LogText("------>CKR_SESSION_READ_ONLY...");
        return CKR_SESSION_READ_ONLY;
    }
    return CKR_OK;
}

CK_RV CheckUserSession(const CI_SESSION& session)
{
    if (!CI_IsUserSession(session)) {
        CI_LogText("------>User not login...");
        return CKR_USER_NOT_LOGGED_IN;
    }
    return CKR_OK;
}

// The object a call on attributes works on, with its arguments and access checked.
CK_RV OpenForAttributes(const CI_SESSION& session, CK_OBJECT_HANDLE hObject, const CK_ATTRIBUTE* attributes,
                        CK_ULONG count, CI_OBJECT*& node)
{
    // The order matters: the template is checked before the list is searched, and the private
    // check needs the node the search found. When the search fails, node is not set and must not
    // be used.
    CK_RV rv = CheckTemplateArgs(attributes, count);
    if (rv == CKR_OK)
        rv = CI_SearchObjectTable(session, hObject, node);
    return rv == CKR_OK ? CheckPrivateAccess(session, *node) : rv;
}

bool IsSensitive(CI_OBJECT& node)
{
    // Either flag alone is enough: CKA_SENSITIVE TRUE, or CKA_EXTRACTABLE FALSE. An object with
    // neither attribute, such as one that holds no key, comes out as not sensitive.
    return CI_AttributeBool(CI_ObjectAttribute(node, CKA_SENSITIVE), false) ||
           !CI_AttributeBool(CI_ObjectAttribute(node, CKA_EXTRACTABLE), true);
}

void LogValue(const CK_ATTRIBUTE& attribute)
{
    // A label carries a length and no ending zero, so at most 255 bytes are copied into a string
    // that supplies one. The label then goes on to the hex line below as well.
    if (attribute.type == CKA_LABEL && attribute.pValue != nullptr) {
        const std::size_t n = attribute.ulValueLen < 255 ? attribute.ulValueLen : 255;
        CI_LogText(std::string(static_cast<const char*>(attribute.pValue), n).c_str());
    }
    // Just the length of key material reaches the log. This goes by attribute type, so the
    // CKA_VALUE of a certificate or data object is left out as well.
    if (CI_IsKeyMaterial(attribute.type)) {
        CI_LogValue(static_cast<std::uint32_t>(attribute.ulValueLen));
        return;
    }
    // A length of -1 is the Cryptoki mark for "unavailable", not a size; taken as one, it would
    // make the hex dump run far past the value.
    if (attribute.pValue != nullptr && attribute.ulValueLen != static_cast<CK_ULONG>(-1))
        CI_LogHex(attribute.pValue, attribute.ulValueLen);
}

// One row of the table that turns an attribute type into its name for the log.
struct NamedType {
    CK_ATTRIBUTE_TYPE type;
    const char* name;
};

// The # operator makes the text from the constant's own spelling, so number and name cannot drift
// apart.
#define CI_NAMED(t) {t, #t}
constexpr NamedType kNames[] = {
    CI_NAMED(CKA_CLASS), CI_NAMED(CKA_TOKEN), CI_NAMED(CKA_PRIVATE), CI_NAMED(CKA_LABEL),
    CI_NAMED(CKA_APPLICATION), CI_NAMED(CKA_VALUE), CI_NAMED(CKA_CERTIFICATE_TYPE), CI_NAMED(CKA_ISSUER),
    CI_NAMED(CKA_SERIAL_NUMBER), CI_NAMED(CKA_TRUSTED), CI_NAMED(CKA_KEY_TYPE), CI_NAMED(CKA_SUBJECT),
    CI_NAMED(CKA_ID), CI_NAMED(CKA_SENSITIVE), CI_NAMED(CKA_ENCRYPT), CI_NAMED(CKA_DECRYPT), CI_NAMED(CKA_WRAP),
    CI_NAMED(CKA_UNWRAP), CI_NAMED(CKA_SIGN), CI_NAMED(CKA_SIGN_RECOVER), CI_NAMED(CKA_VERIFY),
    CI_NAMED(CKA_VERIFY_RECOVER), CI_NAMED(CKA_DERIVE), CI_NAMED(CKA_START_DATE), CI_NAMED(CKA_END_DATE),
    CI_NAMED(CKA_MODULUS), CI_NAMED(CKA_MODULUS_BITS), CI_NAMED(CKA_PUBLIC_EXPONENT),
    CI_NAMED(CKA_PRIVATE_EXPONENT), CI_NAMED(CKA_PRIME_1), CI_NAMED(CKA_PRIME_2), CI_NAMED(CKA_EXPONENT_1),
    CI_NAMED(CKA_EXPONENT_2), CI_NAMED(CKA_COEFFICIENT), CI_NAMED(CKA_PRIME), CI_NAMED(CKA_SUBPRIME),
    CI_NAMED(CKA_BASE), CI_NAMED(CKA_VALUE_BITS), CI_NAMED(CKA_VALUE_LEN), CI_NAMED(CKA_EXTRACTABLE),
    CI_NAMED(CKA_LOCAL), CI_NAMED(CKA_NEVER_EXTRACTABLE), CI_NAMED(CKA_ALWAYS_SENSITIVE), CI_NAMED(CKA_MODIFIABLE),
    CI_NAMED(CKA_ECDSA_PARAMS), CI_NAMED(CKA_EC_POINT),
};
#undef CI_NAMED
// Adding or removing a row stops the build until this number is changed with it.
static_assert(sizeof kNames / sizeof kNames[0] == 46, "the 46 named attribute types");

}  // namespace

// ---- List operations ---------------------------------------------------------------------------

CK_RV CI_NewObjectTable(CI_OBJECT*& node)
{
    CI_LogText("===>New object table......");
    node = static_cast<CI_OBJECT*>(WNR_MALLOC(sizeof(CI_OBJECT)));
    if (node == nullptr) {
        CI_LogText("------>new object malloc");
        return CKR_HOST_MEMORY;
    }
    // The zeroed node has no attributes, no storage and no successor, so CI_FreeObjectNode can be
    // called on it at any later stage of building. The caller owns it until CI_InsertObjectHandle
    // links it.
    std::memset(node, 0, sizeof *node);
    return CKR_OK;
}

// Frees memory alone: the node must already be out of the slot's list, and nothing on the key is
// touched. The template goes first because it is reached through the node.
void CI_FreeObjectNode(CI_OBJECT* node)
{
    if (node == nullptr)
        return;
    CI_FreeTemplate(node->templ);
    wnr_free(node);
}

// On success the slot's list owns the node. On failure the node is neither linked nor freed, and
// the caller still has to free it.
CK_RV CI_InsertObjectHandle(CI_SLOT& slot, CK_ULONG sessionPart, CI_OBJECT* node)
{
    CI_LogText("===>Insert object handle......");
    CK_ULONG sequence = 0;
    CI_OBJECT* prev = nullptr;
    if (!NextSequence(slot.objects, sequence, prev)) {
        CI_LogText("------>no object handle left");
        return CKR_HOST_MEMORY;
    }
    // A token object is inserted with session part 0, which later marks its handle as a token
    // handle. The masks keep the three parts from overlapping, since a session handle carries slot
    // bits too.
    node->handle = (sessionPart & CI_SESSION_PART) | (slot.slotID & CI_SLOT_PART) | sequence;
    // The reference stands for either the list head or the next field of prev, so one pair of
    // assignments serves both places. The old successor must be saved in node->next before the
    // link is overwritten.
    CI_OBJECT*& link = prev == nullptr ? slot.objects : prev->next;
    node->next = link;
    link = node;
    return CKR_OK;
}

// Finds a node by its whole handle among the objects of the session's slot. A handle of another
// slot and a slot that cannot be resolved both give CKR_OBJECT_HANDLE_INVALID. The node stays
// owned by the list, and the pointer is good until the node is deleted.
CK_RV CI_SearchObjectTable(const CI_SESSION& session, CK_OBJECT_HANDLE handle, CI_OBJECT*& node)
{
    CI_LogHandleBytes("------>the search object handle is ", static_cast<std::uint32_t>(handle));
    CI_SLOT* slot = nullptr;
    if ((handle & CI_SLOT_PART) == (session.slotID & CI_SLOT_PART) && CI_SlotOfSession(session, slot) == CKR_OK)
        for (CI_OBJECT* n = slot->objects; n != nullptr; n = n->next)
            if (n->handle == handle) {
                node = n;
                return CKR_OK;
            }
    CI_LogText("------>CKR_OBJECT_HANDLE_INVALID");
    return CKR_OBJECT_HANDLE_INVALID;
}

void CI_DeleteObjectHandle(CI_SLOT& slot, CK_ULONG handle)
{
    CI_LogText("===>Delete object handle......");
    // The form of the handle decides how much goes. With a sequence number, the full comparison
    // hits one object; with a session part and sequence 0, that session's objects; with a slot
    // part alone, everything in the slot, session objects included.
    const CK_ULONG mask = SequenceOf(handle) != 0          ? ~0UL
                          : (handle & CI_SESSION_PART) != 0 ? (CI_SLOT_PART | CI_SESSION_PART)
                                                            : CI_SLOT_PART;
    // The walk holds the address of the link rather than the node, so the head needs no special
    // case. After a removal the link already points to the next node and must not be advanced, or
    // that node would be skipped.
    for (CI_OBJECT** link = &slot.objects; *link != nullptr;) {
        CI_OBJECT* n = *link;
        if ((n->handle & mask) == (handle & mask)) {
            *link = n->next;
            CI_FreeObjectNode(n);
        } else {
            link = &n->next;
        }
    }
}

// Takes private objects off the list, token and session objects alike. It works on the list alone:
// what is stored on the key stays there.
void CI_RemovePrivateObjects(CI_SLOT& slot)
{
    for (CI_OBJECT** link = &slot.objects; *link != nullptr;) {
        CI_OBJECT* n = *link;
        if (IsPrivateObject(*n)) {
            *link = n->next;
            CI_FreeObjectNode(n);
        } else {
            link = &n->next;
        }
    }
}

// The result points into the node's own template and is null when the object lacks the attribute.
// It goes stale once the template is replaced, as CI_SetAttributeValue does.
CK_ATTRIBUTE* CI_ObjectAttribute(CI_OBJECT& node, CK_ATTRIBUTE_TYPE type)
{
    return CI_LookupAttribute(node.templ.attributes, node.templ.count, type);
}

CK_OBJECT_CLASS CI_ObjectClass(CI_OBJECT& node)
{
    CK_ULONG objectClass = CKO_DATA;
    CI_AttributeUlong(CI_ObjectAttribute(node, CKA_CLASS), objectClass);
    return objectClass;
}

// Builds a node in two layers: first the set of attributes that belongs to the class, then the
// caller's values merged over it. The result has no handle and is in no list; the caller must
// insert or free it. On failure node is null and nothing is left allocated.
CK_RV CI_MakeObjectNode(CK_OBJECT_CLASS objectClass, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                        CI_OBJECT*& node)
{
    node = nullptr;
    CI_OBJECT* made = nullptr;
    if (CI_NewObjectTable(made) != CKR_OK)
        return CI_Failed("CI_NewObjectTable", CKR_GENERAL_ERROR);
    CK_RV rv = CI_Add_ObjAttr(made->templ, objectClass);
    if (rv != CKR_OK) {
        CI_FreeObjectNode(made);
        return CI_Failed("CI_Add_ObjAttr", rv);
    }
    if (CI_Modify_ATTRIBUTE_Temp(made->templ, attributes, count) != CKR_OK) {
        CI_FreeObjectNode(made);
        return CI_Failed("CI_Modify_ATTRIBUTE_Temp", CKR_GENERAL_ERROR);
    }
    node = made;
    return CKR_OK;
}

// ---- Entry points -----------------------------------------------------------------------------

CK_RV CI_CreateObject(CI_SESSION& session, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject)
{
    // Arguments, session rights and class are all checked before the key is written. The node is
    // built after that and inserted last, and *phObject is set only once the object is in the
    // list.
    CK_RV rv = CheckTemplateArgs(pTemplate, ulCount);
    if (rv != CKR_OK)
        return rv;
    if (phObject == nullptr)
        return CI_Failed("phObject is NULL ", CKR_ARGUMENTS_BAD);
    // Must come before CKA_TOKEN and CKA_PRIVATE are read below, so that a malformed boolean is
    // refused instead of being read as a default.
    if ((rv = CI_CheckBooleanValues(pTemplate, ulCount)) != CKR_OK)
        return rv;
    const bool token = CI_AttributeBool(CI_LookupAttribute(pTemplate, ulCount, CKA_TOKEN), false);
    if ((rv = CheckSessionMayChange(session, token)) != CKR_OK)
        return rv;
    // A template without CKA_CLASS makes a data object; one whose CKA_CLASS cannot be read as a
    // number is refused.
    CK_ULONG objectClass = CKO_DATA;
    const CK_ATTRIBUTE* classAttribute = CI_LookupAttribute(pTemplate, ulCount, CKA_CLASS);
    if (classAttribute != nullptr && !CI_AttributeUlong(classAttribute, objectClass))
        return CI_Failed("CKA_CLASS", CKR_ATTRIBUTE_VALUE_INVALID);
    // A token data object without CKA_PRIVATE is stored private (its 'P' field 1), and is
    // private here too: shown public, it stayed listed after logout, and its next rewrite
    // stored it public.
    const CK_ATTRIBUTE* privacy = CI_LookupAttribute(pTemplate, ulCount, CKA_PRIVATE);
    // For example, CKA_TOKEN TRUE with neither class nor CKA_PRIVATE gives a private data object
    // and so needs a login. The same template with CKA_TOKEN FALSE gives a public one.
    const bool storedPrivate = privacy == nullptr && token && objectClass == CKO_DATA;
    if ((storedPrivate || CI_AttributeBool(privacy, false)) && !CI_IsUserSession(session)) {
        CI_LogText("------>user not login....");
        return CKR_USER_NOT_LOGGED_IN;
    }
    // The classes from CKO_DATA (0) to CKO_SECRET_KEY (4) are supported. Refusing the rest here
    // keeps CI_StoreTokenObject from being called for them.
    if (objectClass > CKO_SECRET_KEY)
        return CI_Failed("CI_Add_ObjAttr", CKR_ATTRIBUTE_VALUE_INVALID);
    CI_SLOT* slot = nullptr;
    if ((rv = CI_SlotOfSession(session, slot)) != CKR_OK)
        return CI_Failed("CI_GetSlotData....", rv);

    // A session object keeps this empty record, since CI_StoreTokenObject is called for token
    // objects alone.
    CI_KEY_STORAGE storage{};
    if (token && (rv = CI_StoreTokenObject(session, *slot, objectClass, pTemplate, ulCount, storage)) != CKR_OK)
        return rv;
    // The handle is logged as 0 because none has been given out yet.
    CI_LogTemplate(0, pTemplate, ulCount);

    CI_OBJECT* node = nullptr;
    if ((rv = CI_MakeObjectNode(objectClass, pTemplate, ulCount, node)) != CKR_OK)
        return rv;
    node->storage = storage;
    // Just these two kinds of storage report their place through CKA_SEC_KEY_INDEX; for other
    // objects the attribute is emptied. It is set after the merge, so a value in the caller's
    // template does not survive.
    const bool placed = storage.kind == CI_STORED_DATA || storage.kind == CI_STORED_SECRET_KEY;
    const std::uint32_t place = storage.place;
    rv = SetNodeValue(*node, CKA_SEC_KEY_INDEX, placed ? &place : nullptr, placed ? sizeof place : 0);
    if (rv == CKR_OK)
        rv = MarkTokenness(*node, token);
    if (rv == CKR_OK && storedPrivate)
        rv = SetNodeValue(*node, CKA_PRIVATE, &kPrivate, sizeof kPrivate);
    // A stored key's value stays on the key only, unless it may leave it.
    if (rv == CKR_OK && token && objectClass == CKO_SECRET_KEY &&
        !CI_AttributeBool(CI_ObjectAttribute(*node, CKA_EXTRACTABLE), true))
        rv = SetNodeValue(*node, CKA_VALUE, nullptr, 0);
    // Session part 0 makes a token object outlast its session: removing objects by a session
    // handle does not match it.
    if (rv == CKR_OK)
        rv = CI_InsertObjectHandle(*slot, token ? 0 : session.handle, node);
    // Insertion is the last step and links nothing when it fails, so the node is still in no list
    // here and can be freed directly.
    if (rv != CKR_OK) {
        CI_FreeObjectNode(node);
        return CI_Failed("CI_Modify_ATTRIBUTE_Temp (index)", rv == CKR_HOST_MEMORY ? rv : CKR_GENERAL_ERROR);
    }
    *phObject = node->handle;
    return CKR_OK;
}

CK_RV CI_CopyObject(CI_SESSION& session, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                    CK_OBJECT_HANDLE_PTR phNewObject)
{
    // Builds the copy as a separate node from the source's attributes with the template merged
    // over them. The source is only read, and a failure at any step frees the copy and leaves the
    // list as it was.
    CK_RV rv = CheckTemplateArgs(pTemplate, ulCount);
    if (rv != CKR_OK)
        return rv;
    if (phNewObject == nullptr)
        return CI_Failed("phNewObject is NULL ", CKR_ARGUMENTS_BAD);
    CI_OBJECT* source = nullptr;
    if ((rv = CI_SearchObjectTable(session, hObject, source)) != CKR_OK)
        return rv;
    // A copy keeps the source's place on the key, so it may be no easier to read out.
    if ((rv = CheckWritable(*source, pTemplate, ulCount, false)) != CKR_OK)
        return rv;
    // Asked for every copy, public sources included, which is why no separate private check on the
    // source is needed.
    if ((rv = CheckUserSession(session)) != CKR_OK)
        return rv;
    CI_SLOT* slot = nullptr;
    if ((rv = CI_SlotOfSession(session, slot)) != CKR_OK)
        return CI_Failed("CI_GetSlotData....", rv);

    CI_OBJECT* node = nullptr;
    if (CI_NewObjectTable(node) != CKR_OK)
        return CI_Failed("CI_NewObjectTable", CKR_GENERAL_ERROR);
    rv = CI_Copy_ATTRIBUTE_Temp(source->templ.attributes, source->templ.count, node->templ);
    if (rv != CKR_OK) {
        CI_FreeObjectNode(node);
        return CI_Failed("CI_Copy_ATTRIBUTE_Temp", rv);
    }
    if ((rv = CI_Modify_ATTRIBUTE_Temp(node->templ, pTemplate, ulCount)) != CKR_OK) {
        CI_FreeObjectNode(node);
        return CI_Failed("CI_Modify_ATTRIBUTE_Temp", rv);
    }
    // A copy stores nothing on the key: destroying it must not take the original's storage
    // with it. A copy of a secret key on the key still uses that key, and goes with it.
    node->storage = CI_StorageOfCopy(*source);
    // Read from the merged attributes: the template's CKA_TOKEN counts if given, otherwise the
    // source's. The check for a read-only session therefore has to wait until here.
    const bool token = CI_AttributeBool(CI_ObjectAttribute(*node, CKA_TOKEN), false);
    if ((rv = CheckSessionMayChange(session, token)) != CKR_OK ||
        (rv = CI_InsertObjectHandle(*slot, token ? 0 : session.handle, node)) != CKR_OK) {
        CI_FreeObjectNode(node);
        return rv;
    }
    *phNewObject = node->handle;
    return CKR_OK;
}

CK_RV CI_DestroyObject(CI_SESSION& session, CK_OBJECT_HANDLE hObject)
{
    CI_LogText("------>the handle is ");
    CI_LogValue(static_cast<std::uint32_t>(hObject));
    // Taken from the handle, not from CKA_TOKEN, so the session's rights can be checked before the
    // object is looked up.
    const bool token = CI_IsTokenHandle(hObject);
    CK_RV rv = CheckSessionMayChange(session, token);
    if (rv != CKR_OK || (rv = CheckUserSession(session)) != CKR_OK)
        return rv;
    if ((hObject & CI_SLOT_PART) != (session.slotID & CI_SLOT_PART))
        return CI_Failed("CKR_OBJECT_HANDLE_INVALID", CKR_OBJECT_HANDLE_INVALID);
    CI_SLOT* slot = nullptr;
    if ((rv = CI_SlotOfSession(session, slot)) != CKR_OK)
        return CI_Failed("CI_GetSlotData", rv);
    CI_OBJECT* node = nullptr;
    if ((rv = CI_SearchObjectTable(session, hObject, node)) != CKR_OK)
        return rv;
    // The key comes first: if deleting there fails, the node stays listed and the object can still
    // be used or destroyed again.
    if (token && (rv = CI_DeleteTokenStorage(session, *node)) != CKR_OK)
        return rv;
    // Copied out because the next call frees the node, while the storage record is still needed to
    // find the copies that use the same key.
    const CI_KEY_STORAGE storage = node->storage;
    CI_DeleteObjectHandle(*slot, hObject);
    // Copies of a secret key refer to the same storage, which has just been deleted, so they must
    // leave the list too.
    if (token && storage.kind == CI_STORED_SECRET_KEY)
        CI_DropCopiesOfSecretKey(*slot, storage);
    return CKR_OK;
}

CK_RV CI_GetObjectSize(CI_SESSION& session, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize)
{
    if (pulSize == nullptr)
        return CI_Failed("pulSize is NULL ", CKR_ARGUMENTS_BAD);
    // The handle without its sequence number is either a session handle, for that session's own
    // objects, or the bare slot ID, for token objects. Another session's object is refused here,
    // although CI_SearchObjectTable would find it.
    const CK_ULONG owner = hObject & ~CI_SEQUENCE_PART;
    if (owner != session.handle && owner != session.slotID)
        return CI_Failed("CKR_OBJECT_HANDLE_INVALID", CKR_OBJECT_HANDLE_INVALID);
    CI_OBJECT* node = nullptr;
    const CK_RV rv = CI_SearchObjectTable(session, hObject, node);
    if (rv != CKR_OK)
        return rv;
    *pulSize = 16;
    return CKR_OK;
}

CK_RV CI_GetAttributeValue(CI_SESSION& session, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                           CK_ULONG ulCount)
{
    CI_OBJECT* node = nullptr;
    CK_RV rv = OpenForAttributes(session, hObject, pTemplate, ulCount, node);
    if (rv != CKR_OK)
        return rv;
    CI_LogHandleBytes("------>the object handle is ", static_cast<std::uint32_t>(hObject));
    // Worked out once, since it depends on the object and not on the attribute asked for.
    const bool sensitive = IsSensitive(*node);
    // Every attribute is answered; the first failure is the result, as Cryptoki 2.20 has it.
    CK_RV result = CKR_OK;
    // Marks one attribute as unavailable and keeps the first reason. If a template asks for an
    // unknown attribute and then gives too small a buffer, both lengths are marked and the result
    // is CKR_ATTRIBUTE_TYPE_INVALID.
    auto fail = [&result](CK_ATTRIBUTE& asked, CK_RV why, const char* line) {
        CI_LogText(line);
        asked.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        if (result == CKR_OK)
            result = why;
    };
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        CK_ATTRIBUTE& asked = pTemplate[i];
        CI_LogText("========>The Attribute to be find Type is");
        CI_LogAttributeName(asked.type);
        const CK_ATTRIBUTE* own = CI_ObjectAttribute(*node, asked.type);
        if (own == nullptr) {
            fail(asked, CKR_ATTRIBUTE_TYPE_INVALID, "------>CKR_ATTRIBUTE_TYPE_INVALID");
            continue;
        }
        CI_LogText("=========>The Attribute has been found");
        // Stands before the length query, so that a protected value does not give away even its
        // size.
        if (sensitive && CI_IsKeyMaterial(asked.type)) {
            fail(asked, CKR_ATTRIBUTE_SENSITIVE, "------>CKR_ATTRIBUTE_SENSITIVE");
            continue;
        }
        // A null pointer asks for the length: the caller allocates that much and calls again.
        if (asked.pValue == nullptr) {
            CI_LogText("=========>pTemplate[i].pValue==NULL_PTR");
            asked.ulValueLen = own->ulValueLen;
            continue;
        }
        // An empty attribute is a success of length 0. It has to be caught before the copy, as
        // there may be no value to copy from.
        if (own->ulValueLen == 0 || own->pValue == nullptr) {
            CI_LogText("=========>p->pValue==NULL_PTR");
            asked.ulValueLen = 0;
            continue;
        }
        // A value of 128 bytes asked for with room for 64 is not cut short: nothing is copied, and
        // the length is marked unavailable rather than set to 128.
        if (asked.ulValueLen < own->ulValueLen) {
            fail(asked, CKR_BUFFER_TOO_SMALL, "------>CKR_BUFFER_TOO_SMALL");
            continue;
        }
        std::memcpy(asked.pValue, own->pValue, own->ulValueLen);
        asked.ulValueLen = own->ulValueLen;
        CI_LogText("========>The Attribute to be find Value is ");
        LogValue(*own);
    }
    return result;
}

CK_RV CI_SetAttributeValue(CI_SESSION& session, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                           CK_ULONG ulCount)
{
    CI_OBJECT* node = nullptr;
    CK_RV rv = OpenForAttributes(session, hObject, pTemplate, ulCount, node);
    if (rv != CKR_OK)
        return rv;
    // Runs over the whole template before anything is changed, so one refused attribute refuses
    // the entire call.
    if ((rv = CheckWritable(*node, pTemplate, ulCount, true)) != CKR_OK)
        return rv;
    CI_LogTemplate(hObject, pTemplate, ulCount);
    if (CI_ObjectClass(*node) > CKO_SECRET_KEY)
        return CKR_OK;
    const bool token = CI_IsTokenHandle(node->handle);
    if ((rv = CheckSessionMayChange(session, token)) != CKR_OK)
        return rv;
    // The key is changed first, on a merged copy, so that a failure leaves the node as it was.
    CI_TEMPLATE merged{};
    if ((rv = CI_Copy_ATTRIBUTE_Temp(node->templ.attributes, node->templ.count, merged)) != CKR_OK)
        return CI_Failed("CI_Copy_ATTRIBUTE_Temp", rv);
    if ((rv = CI_Modify_ATTRIBUTE_Temp(merged, pTemplate, ulCount)) != CKR_OK) {
        CI_FreeTemplate(merged);
        return CI_Failed("CI_Modify_ATTRIBUTE_Temp", rv);
    }
    // A session object exists in memory alone and skips this step. For a token object the node's
    // old template is still in place here, beside the merged one.
    if (token) {
        CI_SLOT* slot = nullptr;
        if ((rv = CI_SlotOfSession(session, slot)) == CKR_OK)
            rv = CI_ChangeTokenStorage(session, *slot, *node, merged, pTemplate, ulCount);
        if (rv != CKR_OK) {
            CI_FreeTemplate(merged);
            return rv;
        }
    }
    // The old attributes are freed before the node takes over the merged ones. From then on the
    // node owns them, so merged must not be freed on this path.
    CI_FreeTemplate(node->templ);
    node->templ = merged;
    return CKR_OK;
}

CK_RV CI_FindObjectsInit(CI_SESSION& session, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    CK_RV rv = CheckTemplateArgs(pTemplate, ulCount);
    if (rv != CKR_OK)
        return rv;
    // A new search silently replaces one still open, and its old template is freed before the
    // field is filled again. It also sets findNext to 0, so a failure below leaves no search
    // running.
    CI_FindObjectsFinal(session);
    if (ulCount != 0) {
        if (CI_Copy_ATTRIBUTE_Temp(pTemplate, ulCount, session.findTemplate) != CKR_OK)
            return CI_Failed("CI_Copy_CK_ATTRIBUTE_PTR", CKR_GENERAL_ERROR);
        CI_LogText("======>Search the objects:");
        CI_LogTemplate(2000, pTemplate, ulCount);
    } else {
        CI_LogText("======>Search all objects");
    }
    // The slot is not used here; looking it up makes a bad session fail now rather than at the
    // first CI_FindObjects.
    CI_SLOT* slot = nullptr;
    if ((rv = CI_SlotOfSession(session, slot)) != CKR_OK) {
        CI_FindObjectsFinal(session);
        return CI_Failed("CI_GetSlotData error", rv);
    }
    // 1 is the lowest sequence number, so the search starts at the head of the list and now counts
    // as open.
    session.findNext = 1;
    return CKR_OK;
}

CK_RV CI_FindObjects(CI_SESSION& session, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                     CK_ULONG_PTR pulObjectCount)
{
    // A null phObject is accepted when no handles are asked for.
    if (pulObjectCount == nullptr || (phObject == nullptr && ulMaxObjectCount != 0))
        return CI_Failed("phObject is NULL ", CKR_ARGUMENTS_BAD);
    CI_SLOT* slot = nullptr;
    const CK_RV rv = CI_SlotOfSession(session, slot);
    if (rv != CKR_OK)
        return CI_Failed("CI_GetSlotData ", rv);
    *pulObjectCount = 0;
    // Reached when no search is open or the last one ran to the end of the list: the answer is
    // CKR_OK with a count of 0, which tells the caller to stop.
    if (session.findNext == 0) {
        CI_LogText("======>finish null");
        return CKR_OK;
    }
    if (ulMaxObjectCount == 0)
        return CKR_OK;
    if (session.findTemplate.attributes == nullptr)
        CI_LogText("======>all objects");
    CK_ULONG found = 0;
    CK_ULONG next = 0;  // the end of the list ends the search
    for (CI_OBJECT* n = slot->objects; n != nullptr; n = n->next) {
        // The search resumes by number and keeps no pointer to a node, so objects may be destroyed
        // between two calls without breaking it.
        if (SequenceOf(n->handle) < session.findNext)
            continue;
        // With objects 1 to 5 all matching and room for 2, the first call returns 1 and 2 and
        // notes 3, the second returns 3 and 4 and notes 5, and the third returns 5 and ends the
        // search. The noted node has not been compared yet, so a later call may still find
        // nothing.
        if (found == ulMaxObjectCount) {
            next = SequenceOf(n->handle);
            break;
        }
        if (CI_MatchTemplate(session.findTemplate.attributes, session.findTemplate.count, n->templ.attributes,
                             n->templ.count)) {
            CI_LogText("======>ok found one");
            phObject[found++] = n->handle;
        }
    }
    if (session.findTemplate.attributes == nullptr) {
        CI_LogText("======>count all Object :");
        CI_LogValue(static_cast<std::uint32_t>(found));
    }
    session.findNext = next;
    *pulObjectCount = found;
    return CKR_OK;
}

// CI_FindObjectsInit calls this at its start, so it has to work on a session with no search open.
CK_RV CI_FindObjectsFinal(CI_SESSION& session)
{
    CI_FreeTemplate(session.findTemplate);
    session.findNext = 0;
    return CKR_OK;
}

// ---- Log ------------------------------------------------------------------------------------------

bool CI_IsKeyMaterial(CK_ATTRIBUTE_TYPE type)
{
    // CI_GetAttributeValue refuses these types for a sensitive object, and LogValue keeps their
    // bytes out of the log. A new type that holds secret parts must be added here for both to
    // cover it. Modulus and public exponent are absent because they are public.
    return type == CKA_VALUE || type == CKA_PRIVATE_EXPONENT || type == CKA_PRIME_1 || type == CKA_PRIME_2 ||
           type == CKA_EXPONENT_1 || type == CKA_EXPONENT_2 || type == CKA_COEFFICIENT;
}

void CI_LogAttributeName(CK_ATTRIBUTE_TYPE type)
{
    for (const NamedType& named : kNames)
        if (named.type == type) {
            CI_LogText((std::string("======>The attribute is ") + named.name).c_str());
            return;
        }
    // Types outside the table, CKA_SEC_KEY_INDEX among them, end here.
    CI_LogText("======>The attribute is not known");
}

void CI_LogTemplate(CK_ULONG handle, const CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    // Without the folder no line would be written, so the formatting is skipped as well.
    if (!platform::LogFolderExists())
        return;
    // 48 bytes hold the longer of the two lines: 23 characters of text, up to 20 for a 64-bit
    // signed number and the ending zero make 44.
    char line[48];
    std::snprintf(line, sizeof line, "======>Object handle: %08lx", static_cast<unsigned long>(handle));
    CI_LogText(line);
    if (attributes == nullptr)
        return;
    for (CK_ULONG i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "======>Attribute type: %ld", static_cast<long>(attributes[i].type));
        CI_LogText(line);
        CI_LogAttributeName(attributes[i].type);
        LogValue(attributes[i]);
    }
}
