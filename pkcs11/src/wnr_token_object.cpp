// Token objects on the key. Every exchange goes through the token access layer
// (CI_interface); every node loaded or stored here records what it stands for on the key,
// and destroying or changing it acts on that record after checking that the key still
// holds it.
#include "wnr_token_object.h"

#include "CI_interface.h"
#include "wnr_der.h"
#include "wnr_mutex.h"
#include "wnr_operation.h"
#include "wnr_session.h"

#include "platform/secure_wipe.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <vector>

namespace {

constexpr const char* kSourceName = "wnr_token_object";

constexpr std::uint32_t kCertificateBuffer = 4096;
constexpr std::uint32_t kDataBuffer = 4096;
// Masks over a container's flags, indexed by the pair number of a storage record, which therefore
// has to be 0, 1 or 2. Entry 0 is an empty mask: a certificate record without a pair fails the
// flag test in CheckContainer instead of matching something by chance.
constexpr std::uint32_t kExchangeFlags[] = {0, 0x01, 0x02};       // by pair
constexpr std::uint32_t kCertificateFlags[] = {0, 0x10, 0x20};    // by pair

// The attributes of an object being built, over values the caller keeps alive.
class CAttributeList {
public:
    // Only the pointer is stored, so the value has to outlive the call that reads the list. An
    // attribute beyond kMax is dropped without an error; the longest fixed list here, in
    // LoadSecretKey, has 11 entries, and a loader that grows past 16 needs a larger kMax.
    void Add(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
    {
        if (m_count < kMax)
            m_items[m_count++] = CK_ATTRIBUTE{type, const_cast<void*>(value), length};
    }
    const CK_ATTRIBUTE* Items() const { return m_items; }
    CK_ULONG Count() const { return m_count; }

private:
    static constexpr CK_ULONG kMax = 16;
    CK_ATTRIBUTE m_items[kMax] = {};
    CK_ULONG m_count = 0;
};

const CK_BBOOL kTrue = CK_TRUE;
const CK_BBOOL kFalse = CK_FALSE;

// Bytes of a big-endian field without its leading zero bytes.
void StripZeros(const std::uint8_t* field, std::size_t width, const std::uint8_t*& value, CK_ULONG& length)
{
    // A field 00 00 00 01 00 01 of width 6 gives skip 3 and the three bytes 01 00 01. A field of
    // zeros only gives length 0 with value just past its end, and width 0 reads nothing, so a null
    // field is accepted with it.
    std::size_t skip = 0;
    while (skip < width && field[skip] == 0)
        ++skip;
    value = field + skip;
    length = static_cast<CK_ULONG>(width - skip);
}

// The key answered, but not with what the object needs (a record gone, another key in its
// place, a malformed key): a device error, with what was found as the device error. No
// token status, so never read as one.
CK_RV NotHeld(CK_ULONG& deviceError, const char* line, std::uint32_t found)
{
    CI_LogText(line);
    CI_LogValue(found);
    deviceError = found;
    return CKR_DEVICE_ERROR;
}

// Loading failures are kept in the slot's first session.
CK_ULONG& LoadErrorField(CI_SLOT& slot)
{
    static CK_ULONG none = 0;
    return slot.sessions != nullptr ? slot.sessions->deviceError : none;
}

// Records an object that lives in a container: the name, cut to the size of the field, and the key
// pair its ID selects. The public key stays zero here; LoadKey and CI_Backup_PriKey fill it
// afterwards.
void RecordContainer(CI_KEY_STORAGE& storage, std::int32_t kind, const std::uint8_t* label, std::uint32_t labelLen,
                     const std::uint8_t* id, std::uint32_t idLen)
{
    // Callers pass uninitialised records, and SameStorage compares the public key of certificates
    // too, so whatever is not set below has to be zero.
    std::memset(&storage, 0, sizeof storage);
    storage.kind = kind;
    storage.containerLen = std::min<std::uint32_t>(labelLen, sizeof storage.container);
    if (storage.containerLen != 0)
        std::memcpy(storage.container, label, storage.containerLen);
    storage.pair = CI_KeyPairOfId(id, idLen);
}

// Records an object found by number: the start block of a data object or the slot of a secret key.
// The rest is cleared, so a secret key's own record has to be set after this call, not before.
void RecordPlace(CI_KEY_STORAGE& storage, std::int32_t kind, std::uint32_t place)
{
    std::memset(&storage, 0, sizeof storage);
    storage.kind = kind;
    storage.place = place;
}

// The handles one pass made, so that a failed pass removes them again.
struct CLoaded {
    CK_OBJECT_HANDLE handles[CI_MAX_TOKEN_ITEMS] = {};
    std::uint32_t count = 0;

    // Removes only what this pass added. Objects that AlreadyListed found were not noted in
    // handles, so they survive a failed pass. Clearing count makes a second call do nothing.
    void Undo(CI_SLOT& slot)
    {
        for (std::uint32_t i = 0; i < count; ++i)
            CI_DeleteObjectHandle(slot, handles[i]);
        count = 0;
    }
};

// Whether two records name the same storage on the key.
bool SameStorage(const CI_KEY_STORAGE& a, const CI_KEY_STORAGE& b)
{
    // A place number alone does not identify a secret key, since a slot can be emptied and filled
    // again, so its record is compared as well. Kinds without a case, such as a copy of a secret
    // key, compare unequal even to themselves.
    if (a.kind != b.kind)
        return false;
    switch (a.kind) {
    case CI_STORED_DATA: return a.place == b.place;
    case CI_STORED_SECRET_KEY: return a.place == b.place && CI_SameSymKey(a.secretKey, b.secretKey);
    case CI_STORED_CERTIFICATE:
    case CI_STORED_KEY_PAIR:
        return a.pair == b.pair && a.containerLen == b.containerLen &&
               std::memcmp(a.container, b.container, a.containerLen) == 0 && CI_SamePublicKey(a.publicKey, b.publicKey);
    default: return false;
    }
}

// Whether the list holds already what a load would make of storage: an object of the class
// standing for it. What a logout leaves listed (a private-key or secret-key object made
// public) is then not listed a second time by the next login.
bool AlreadyListed(CI_SLOT& slot, CK_OBJECT_CLASS objectClass, const CI_KEY_STORAGE& storage)
{
    // The class has to match besides the storage: the public-key and the private-key object of one
    // pair carry the same kind, container and public key. Without the class test, the public key
    // listed by the public pass would make the private pass skip the private key.
    for (CI_OBJECT* n = slot.objects; n != nullptr; n = n->next)
        if (SameStorage(n->storage, storage) && CI_ObjectClass(*n) == objectClass) {
            CI_LogText("------>listed already");
            return true;
        }
    return false;
}

// Lists one object, ties it to its storage on the key and notes its handle for Undo. LoadPass
// handles at most CI_MAX_TOKEN_ITEMS items and each makes at most one object, so the handles array
// has room for them all.
CK_RV MakeToken(CI_SLOT& slot, const CAttributeList& list, const CI_KEY_STORAGE& storage, CLoaded& loaded,
                CI_OBJECT** made = nullptr)
{
    CI_OBJECT* node = nullptr;
    const CK_RV rv = CI_CreateObject_Token(slot, list.Items(), list.Count(), node);
    if (rv != CKR_OK)
        return CI_Failed("CI_CreateObject", rv);
    node->storage = storage;
    if (loaded.count < CI_MAX_TOKEN_ITEMS)
        loaded.handles[loaded.count++] = node->handle;
    if (made != nullptr)
        *made = node;
    return CKR_OK;
}

// Lists a certificate in two steps: first a node with ID and label, then the attributes parsed out
// of the DER. A failed read ends the pass, but a certificate that does not parse stays listed with
// the attributes of the first step alone.
CK_RV LoadCertificate(CI_SLOT& slot, const CI_TOKEN_ITEM& item, CLoaded& loaded)
{
    CWipedBuffer<kCertificateBuffer> der;
    std::uint32_t derLen = kCertificateBuffer;
    const std::uint32_t status = CI_I_ReadCert(slot.device, item, der.bytes, derLen);
    if (status != 0)
        return CI_DeviceFailure(LoadErrorField(slot), "------>CI_I_ReadCert error ", status);
    const CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    CAttributeList list;
    list.Add(CKA_CLASS, &objectClass, sizeof objectClass);
    list.Add(CKA_ID, item.id, item.idLen);
    list.Add(CKA_LABEL, item.label, item.labelLen);
    // Left empty because a certificate has no numbered place. CI_CheckKeyInUse takes only a
    // non-empty value of this attribute as a place on the key.
    list.Add(CKA_SEC_KEY_INDEX, nullptr, 0);
    CI_KEY_STORAGE storage;
    RecordContainer(storage, CI_STORED_CERTIFICATE, item.label, item.labelLen, item.id, item.idLen);
    CI_OBJECT* node = nullptr;
    CK_RV rv = MakeToken(slot, list, storage, loaded, &node);
    if (rv != CKR_OK)
        return rv;
    CI_CERT_FIELDS fields{};
    // The length reported by the read is checked against the buffer before the parser uses it, so
    // parsing cannot run past der.
    if (derLen > kCertificateBuffer || !CI_ParseCertificate(der.bytes, derLen, fields)) {
        CI_LogText("------>the certificate does not parse");
        return CKR_OK;
    }
    const CK_ATTRIBUTE parsed[] = {
        {CKA_SUBJECT, const_cast<std::uint8_t*>(fields.subject.start), static_cast<CK_ULONG>(fields.subject.encodedLen)},
        {CKA_ISSUER, const_cast<std::uint8_t*>(fields.issuer.start), static_cast<CK_ULONG>(fields.issuer.encodedLen)},
        {CKA_SERIAL_NUMBER, const_cast<std::uint8_t*>(fields.serialNumber.start),
         static_cast<CK_ULONG>(fields.serialNumber.encodedLen)},
        {CKA_VALUE, der.bytes, derLen},
        {CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), sizeof kTrue},
    };
    // If this fails the node is already listed; its handle is in loaded, and LoadPass removes it
    // when it sees the error.
    rv = CI_Modify_ATTRIBUTE_Temp(node->templ, parsed, sizeof parsed / sizeof parsed[0]);
    return CI_Failed("CI_Add_CK_I_ATTRIBUTE_PTR", rv);
}

// Lists the public or the private half of a key pair, depending on the item's kind. Both come from
// the same public key read, so the private-key object carries modulus and exponent but no secret
// part.
CK_RV LoadKey(CI_SLOT& slot, const CI_TOKEN_ITEM& item, CLoaded& loaded)
{
    WNR_RSA_PUBLIC_KEY key;
    std::memset(&key, 0, sizeof key);
    const std::uint32_t status = CI_I_GetItemPubKey(slot.device, item, key);
    if (status != 0)
        return CI_DeviceFailure(LoadErrorField(slot), "------>CI_GetPubKey error ", status);
    // The length comes from the key and steers the pointer arithmetic below. A value larger than
    // the field would put the modulus pointer before its start, and one that is not a multiple of
    // 8 would lose bits in the division by 8.
    if (key.bits == 0 || key.bits > 8 * sizeof key.modulus || key.bits % 8 != 0)
        return NotHeld(LoadErrorField(slot), "------>public key length invalid ", key.bits);
    const bool privateKey = item.kind == CI_KIND_PRIVATE_KEY;
    const CK_OBJECT_CLASS objectClass = privateKey ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
    const CK_ULONG bits = key.bits;
    const std::uint8_t* modulus = nullptr;
    CK_ULONG modulusLen = 0;
    // The modulus is right-aligned in its field. For 1024 bits the private-key object takes
    // exactly the last 128 bytes, leading zeros included, while the public-key object drops
    // leading zeros: a modulus whose top byte is 0 has 128 bytes in one and 127 in the other.
    if (privateKey) {
        modulusLen = bits / 8;
        modulus = key.modulus + sizeof key.modulus - modulusLen;
    } else {
        StripZeros(key.modulus, sizeof key.modulus, modulus, modulusLen);
    }
    const std::uint8_t* exponent = nullptr;
    CK_ULONG exponentLen = 0;
    StripZeros(key.exponent, sizeof key.exponent, exponent, exponentLen);
    CAttributeList list;
    list.Add(CKA_CLASS, &objectClass, sizeof objectClass);
    list.Add(CKA_ID, item.id, item.idLen);
    list.Add(CKA_LABEL, item.label, item.labelLen);
    if (!privateKey)
        list.Add(CKA_MODULUS_BITS, &bits, sizeof bits);
    list.Add(CKA_MODULUS, modulus, modulusLen);
    list.Add(CKA_PUBLIC_EXPONENT, exponent, exponentLen);
    CI_KEY_STORAGE storage;
    RecordContainer(storage, CI_STORED_KEY_PAIR, item.label, item.labelLen, item.id, item.idLen);
    // Has to be set before AlreadyListed, which compares the public key. Later it also lets
    // CheckContainer tell this pair from another one made under the same container name.
    storage.publicKey = key;
    if (AlreadyListed(slot, objectClass, storage))
        return CKR_OK;
    return MakeToken(slot, list, storage, loaded);
}

// Lists a secret key by slot. The storage record is complete before the value is read, so a key
// that is already listed costs no read of its value.
CK_RV LoadSecretKey(CI_SLOT& slot, const CI_TOKEN_ITEM& item, CLoaded& loaded)
{
    const std::uint32_t index = item.symKeySlot;
    CI_KEY_STORAGE storage;
    RecordPlace(storage, CI_STORED_SECRET_KEY, index);
    CI_SymKeyRecordOf(item, storage.secretKey);
    if (AlreadyListed(slot, CKO_SECRET_KEY, storage))
        return CKR_OK;
    CWipedBuffer<64> value;
    std::uint32_t valueLen = 0;
    // An item whose flag is 0 is not asked for its value; it is listed with an empty CKA_VALUE and
    // as not extractable.
    if (item.symKeyFlag != 0) {
        CI_SYMKEY_DESC desc{};
        desc.slot = static_cast<std::uint8_t>(item.symKeySlot);
        desc.keyType = static_cast<std::uint8_t>(item.keyType);
        desc.keyLen = item.keyLen;
        // Unlike a failed certificate or public key read, a failed value read does not end the
        // pass. A length beyond the buffer is treated the same way, so the list never takes more
        // bytes than were read.
        if (CI_I_ReadSymkey(slot.device, desc, value.bytes, valueLen) != 0 || valueLen > sizeof value.bytes)
            valueLen = 0;  // listed without its value
    }
    const CK_OBJECT_CLASS objectClass = CKO_SECRET_KEY;
    const CK_ULONG keyType = static_cast<CK_ULONG>(item.keyType);
    const CK_BBOOL extractable = item.symKeyFlag != 0 ? CK_TRUE : CK_FALSE;
    // The length stays known when the value is not: a 32-byte AES key that cannot be read gets
    // CKA_VALUE_LEN 32 from the key's record and a CKA_VALUE of length 0.
    const CK_ULONG valueLength = valueLen != 0 ? valueLen : item.keyLen;
    CAttributeList list;
    list.Add(CKA_CLASS, &objectClass, sizeof objectClass);
    list.Add(CKA_KEY_TYPE, &keyType, sizeof keyType);
    list.Add(CKA_TOKEN, &kTrue, sizeof kTrue);
    list.Add(CKA_EXTRACTABLE, &extractable, sizeof extractable);
    list.Add(CKA_PRIVATE, &kTrue, sizeof kTrue);
    // The key's record keeps no sensitive flag: a key that may have been made sensitive is
    // read as one, so that no later process hands out a value its maker kept inside.
    list.Add(CKA_SENSITIVE, &kTrue, sizeof kTrue);
    list.Add(CKA_ID, item.id, item.idLen);
    list.Add(CKA_LABEL, item.label, item.labelLen);
    list.Add(CKA_VALUE, value.bytes, valueLen);
    list.Add(CKA_SEC_KEY_INDEX, &index, sizeof index);
    list.Add(CKA_VALUE_LEN, &valueLength, sizeof valueLength);
    return MakeToken(slot, list, storage, loaded);
}

// The reverse of the table in CI_EncodeDataContent; the two have to change together. 'V' has no
// case of its own and shares the default with unknown tags.
CK_ATTRIBUTE_TYPE AttributeOfTag(std::uint8_t tag)
{
    switch (tag) {
    case 'P': return CKA_PRIVATE;
    case 'L': return CKA_LABEL;
    case 'A': return CKA_APPLICATION;
    case 'O': return CKA_OBJECT_ID;
    default: return CKA_VALUE;
    }
}

// A data object is public without a 'P' field or with a 'P' value starting with 0.
bool IsPrivateContent(const CI_DATA_FIELD* fields, std::uint32_t count)
{
    // The first 'P' field decides and later ones are not looked at. An empty 'P' counts as public,
    // whereas CI_EncodeDataContent writes 1 for a missing CKA_PRIVATE, so an object stored without
    // that attribute comes back as private.
    for (std::uint32_t i = 0; i < count; ++i)
        if (fields[i].tag == 'P')
            return fields[i].length != 0 && fields[i].value[0] != 0;
    return false;
}

}  // namespace

// The public pass's listings, and the content of each data object it read by start block:
// empty for a public one (the private pass skips it), the content of a private one.
struct CI_SLOT_SETUP {
    CI_KEY_LISTING listing = {};
    std::map<std::uint32_t, std::vector<std::uint8_t>> dataObjects;

    // Copying is ruled out so that the listing and the private contents exist in one place, which
    // the destructor wipes.
    CI_SLOT_SETUP() = default;
    CI_SLOT_SETUP(const CI_SLOT_SETUP&) = delete;
    CI_SLOT_SETUP& operator=(const CI_SLOT_SETUP&) = delete;
    ~CI_SLOT_SETUP()
    {
        platform::SecureWipe(&listing, sizeof listing);
        for (auto& object : dataObjects)
            platform::SecureWipe(object.second.data(), object.second.size());
    }
};

// Ends the life of what the public pass kept, wiping it on the way. It may be called with no
// setup, and the pointer is cleared because KeptContent and KeepContent test it.
void CI_DropSlotSetup(CI_SLOT& slot)
{
    delete slot.setup;
    slot.setup = nullptr;
}

namespace {

// A data object's content as the public pass kept it for the private pass; false when it
// was not kept (the key is read then).
bool KeptContent(const CI_SLOT& slot, std::uint32_t startBlock, std::uint8_t* content, std::uint32_t& length)
{
    // There are three outcomes: false means read the key, true with length 0 means a public object
    // to skip, true with a length means private content now in the buffer. The copy fits because
    // LoadData keeps nothing longer than kDataBuffer.
    if (slot.setup == nullptr)
        return false;
    const auto found = slot.setup->dataObjects.find(startBlock);
    if (found == slot.setup->dataObjects.end())
        return false;
    length = static_cast<std::uint32_t>(found->second.size());
    if (length != 0)
        std::memcpy(content, found->second.data(), length);
    return true;
}

void KeepContent(CI_SLOT& slot, std::uint32_t startBlock, const std::uint8_t* content, std::uint32_t length)
{
    if (slot.setup == nullptr)
        return;
    try {
        slot.setup->dataObjects[startBlock].assign(content, content + length);
    } catch (const std::bad_alloc&) {
        // The subscript may already have created an empty entry before the allocation failed. Left
        // in place it would read as a public object, and the private pass would skip a private
        // one.
        slot.setup->dataObjects.erase(startBlock);  // the private pass reads it from the key
    }
}

// Both passes see the data objects and each lists only its own kind. The public pass has to read
// an object to learn which kind it is, so it keeps private content for the private pass and spares
// a second read.
CK_RV LoadData(CI_SLOT& slot, const CI_TOKEN_ITEM& item, bool privatePass, CLoaded& loaded)
{
    // For a data object the item's idLen is not the length of an ID: it carries the start block,
    // which is what reads and deletes go by.
    const std::uint32_t startBlock = item.idLen;
    CI_KEY_STORAGE storage;
    RecordPlace(storage, CI_STORED_DATA, startBlock);
    if (AlreadyListed(slot, CKO_DATA, storage))
        return CKR_OK;
    CWipedBuffer<kDataBuffer> content;
    std::uint32_t length = 0;
    const bool kept = privatePass && KeptContent(slot, startBlock, content.bytes, length);
    if (kept && length == 0)
        return CKR_OK;  // a public object, which the public pass made
    if (!kept) {
        const std::uint32_t status = CI_I_ReadData(slot.device, startBlock, content.bytes, length);
        if (status != 0)
            return CI_DeviceFailure(LoadErrorField(slot), "------>CI_I_ReadData", status);
    }
    CI_DATA_FIELD fields[CI_MAX_DATA_FIELDS];
    std::uint32_t fieldCount = 0;
    // A malformed object is passed over without failing the load, so one bad object does not hide
    // the others. It is not kept either, so the private pass reads it again and skips it again.
    if (length > kDataBuffer || !CI_ParseDataContent(content.bytes, length, fields, fieldCount)) {
        CI_LogText("------>data object skipped: its fields do not fit it");
        CI_LogValue(startBlock);
        return CKR_OK;
    }
    const bool isPrivate = IsPrivateContent(fields, fieldCount);
    // Has to come before the return below, because private content is exactly what the public pass
    // keeps and then does not list. Length 0 marks a public object.
    if (!privatePass)
        KeepContent(slot, startBlock, content.bytes, isPrivate ? length : 0);
    if (isPrivate != privatePass)
        return CKR_OK;
    const CK_OBJECT_CLASS objectClass = CKO_DATA;
    CAttributeList list;
    list.Add(CKA_CLASS, &objectClass, sizeof objectClass);
    list.Add(CKA_TOKEN, &kTrue, sizeof kTrue);
    list.Add(CKA_SEC_KEY_INDEX, &startBlock, sizeof startBlock);
    // The values point into content, which lives until this function returns, so the object has to
    // be made from the list before then.
    for (std::uint32_t i = 0; i < fieldCount; ++i)
        list.Add(AttributeOfTag(fields[i].tag), fields[i].value, fields[i].length);
    return MakeToken(slot, list, storage, loaded);
}

// Runs one pass as a whole: it enumerates the items, hands each to the loader of its kind and
// stops at the first error, in which case the objects it added are taken out again. Kinds without
// a loader are ignored.
CK_RV LoadPass(CI_SLOT& slot, std::uint32_t pass)
{
    const bool privatePass = pass == CI_PASS_PRIVATE;
    CI_LogText(privatePass ? "CI_Enum_Pri_Object Starting......." : "CI_Enum_Pub_Object Starting.......");
    auto* items = static_cast<CI_TOKEN_ITEM*>(WNR_MALLOC(sizeof(CI_TOKEN_ITEM) * CI_MAX_TOKEN_ITEMS));
    if (items == nullptr)
        return CI_Failed("CKR_HOST_MEMORY", CKR_HOST_MEMORY);
    // A public pass starts afresh and discards what an earlier one kept. If the allocation fails,
    // setup stays null and loading still works: nothing is kept, and the private pass reads the
    // data objects from the key.
    if (!privatePass) {
        CI_DropSlotSetup(slot);
        slot.setup = new (std::nothrow) CI_SLOT_SETUP;
    }
    std::uint32_t count = 0;
    const std::uint32_t status =
        CI_I_EnumTokenObj(slot.device, pass, items, count, slot.setup != nullptr ? &slot.setup->listing : nullptr);
    CK_RV rv = CKR_OK;
    if (status != 0)
        rv = CI_DeviceFailure(LoadErrorField(slot),
                              privatePass ? "------>CI_I_EnumTokenObj error " : "------>CI_I_EnumRSA_KEY error ",
                              status);
    CLoaded loaded;
    for (std::uint32_t i = 0; rv == CKR_OK && i < count && i < CI_MAX_TOKEN_ITEMS; ++i) {
        const CI_TOKEN_ITEM& item = items[i];
        switch (item.kind) {
        case CI_KIND_CERTIFICATE: rv = LoadCertificate(slot, item, loaded); break;
        case CI_KIND_PUBLIC_KEY:
        case CI_KIND_PRIVATE_KEY: rv = LoadKey(slot, item, loaded); break;
        case CI_KIND_SECRET_KEY: rv = LoadSecretKey(slot, item, loaded); break;
        case CI_KIND_DATA: rv = LoadData(slot, item, privatePass, loaded); break;
        default: break;
        }
    }
    wnr_free(items);
    // After a successful public pass the setup stays for the private pass to use; a finished
    // private pass or any failure ends it. This has to follow the loop, since LoadData takes kept
    // content from it.
    if (privatePass || rv != CKR_OK)
        CI_DropSlotSetup(slot);
    if (rv != CKR_OK) {
        loaded.Undo(slot);
        return rv;
    }
    CI_LogText(privatePass ? "CI_Restore_Object Final........" : "CI_Enum_Pub_Object Final........");
    return CKR_OK;
}

// ---- Storing -------------------------------------------------------------------------------------

const CK_ATTRIBUTE* Find(const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type)
{
    return CI_LookupAttribute(const_cast<CK_ATTRIBUTE*>(attributes), count, type);
}

// Tells a usable value from an attribute that is missing, has a null pointer or has length 0; the
// three are treated alike.
bool HasValue(const CK_ATTRIBUTE* attribute)
{
    return attribute != nullptr && attribute->pValue != nullptr && attribute->ulValueLen != 0;
}

const std::uint8_t* BytesOf(const CK_ATTRIBUTE* attribute)
{
    return attribute != nullptr ? static_cast<const std::uint8_t*>(attribute->pValue) : nullptr;
}

// A null value pointer gives length 0 whatever ulValueLen says. Callers rely on this when they
// pair the result with BytesOf: a null pointer then goes with a zero length.
std::uint32_t LengthOf(const CK_ATTRIBUTE* attribute)
{
    return attribute != nullptr && attribute->pValue != nullptr ? static_cast<std::uint32_t>(attribute->ulValueLen) : 0;
}

// An empty label is refused because it names the container. ChangeContainer copies an accepted
// label straight into the container field of the records, so CI_MAX_CONTAINER_LABEL must not
// exceed that field.
bool LabelFits(const CK_ATTRIBUTE* label)
{
    return HasValue(label) && label->ulValueLen <= CI_MAX_CONTAINER_LABEL;
}

// Writes a new data object and records the start block the write reports. The storage record is
// touched only after the write succeeded.
CK_RV CI_Backup_Data(CI_SESSION& session, const CK_ATTRIBUTE* attributes, CK_ULONG count, CI_KEY_STORAGE& storage)
{
    // CI_EncodeDataContent bounds itself by CI_MAX_DATA_OBJECT and does not know the buffer's
    // size, so kDataBuffer must not be smaller than that limit.
    CWipedBuffer<kDataBuffer> content;
    std::uint32_t length = 0;
    const CK_RV rv = CI_EncodeDataContent(attributes, count, content.bytes, length);
    if (rv != CKR_OK)
        return rv;
    std::uint32_t startBlock = 0;
    const std::uint32_t status = CI_I_WriteData(session.device, content.bytes, length, startBlock);
    if (status != 0)
        return CI_DeviceFailure(session.deviceError, "------>CI_I_WriteData error ", status);
    RecordPlace(storage, CI_STORED_DATA, startBlock);
    return CKR_OK;
}

// The private-key object a certificate goes with: by label first, then by ID.
CI_OBJECT* KeyOfCertificate(CI_SLOT& slot, const CK_ATTRIBUTE* label, const CK_ATTRIBUTE* id)
{
    const CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    const CK_ATTRIBUTE byClass{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&privateKey), sizeof privateKey};
    // The list is searched once per attribute, so a label match anywhere in it wins over an ID
    // match nearer the front. The kind test leaves out private-key objects that have no pair on
    // the key, as their record names no container to write to.
    for (const CK_ATTRIBUTE* key : {label, id}) {
        if (key == nullptr)
            continue;
        const CK_ATTRIBUTE search[] = {byClass, *key};
        for (CI_OBJECT* n = slot.objects; n != nullptr; n = n->next)
            if (n->storage.kind == CI_STORED_KEY_PAIR &&
                CI_MatchTemplate(search, 2, n->templ.attributes, n->templ.count))
                return n;
    }
    return nullptr;
}

// Stores a certificate in the container of its private key, which therefore has to be on the key
// and listed already; without one the certificate is refused before anything is written.
CK_RV CI_Backup_Cert(CI_SESSION& session, CI_SLOT& slot, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                 CI_KEY_STORAGE& storage)
{
    const CK_ATTRIBUTE* value = Find(attributes, count, CKA_VALUE);
    CI_OBJECT* key = KeyOfCertificate(slot, Find(attributes, count, CKA_LABEL), Find(attributes, count, CKA_ID));
    if (key == nullptr)
        return CI_Failed("no private key for the certificate", CKR_ATTRIBUTE_VALUE_INVALID);
    if (!HasValue(value))
        return CI_Failed("ContainName is not exist... ", CKR_ATTRIBUTE_VALUE_INVALID);
    const CI_KEY_STORAGE& container = key->storage;
    // The suffix tells the key which pair of the container is meant. PairSuffix makes the same
    // choice when the certificate is deleted, so the two have to agree.
    const char* suffix = container.pair == 2 ? "#3" : "#6";
    const std::uint32_t status =
        CI_I_WriteCert(session.device, container.container, container.containerLen,
                       reinterpret_cast<const std::uint8_t*>(suffix), 2, BytesOf(value), LengthOf(value));
    if (status != 0)
        return CI_DeviceFailure(session.deviceError, "------>CI_I_WriteCert error ", status);
    // The certificate shares container name and pair with its key and differs in the kind. This is
    // how ChangeContainer finds both when the container is renamed.
    storage = container;
    storage.kind = CI_STORED_CERTIFICATE;
    return CKR_OK;
}

// value right-aligned in the width bytes at field, after its leading zero bytes go; false
// when it is longer.
bool PlaceRight(const CK_ATTRIBUTE* attribute, std::uint8_t* field, std::size_t width)
{
    // The value 01 00 01 in a field of width 128 lands in bytes 125 to 127. The bytes before it
    // are not written, so the field has to be zeroed beforehand. A missing attribute has length 0,
    // leaves the field as it is and counts as placed.
    const std::uint8_t* value = nullptr;
    CK_ULONG length = 0;
    StripZeros(BytesOf(attribute), LengthOf(attribute), value, length);
    if (length > width)
        return false;
    std::memcpy(field + width - length, value, length);
    return true;
}

// The records of an import as the key's family takes them: the maker family right-aligned
// in each field, the display family at the field starts, every value at its full length
// (modulus 128 bytes, primes and CRT values 64).
CK_RV FillImportRecords(const CK_ATTRIBUTE* attributes, CK_ULONG count, bool makerFamily,
                        WNR_RSA_PRIVATE_KEY& privateKey, WNR_RSA_PUBLIC_KEY& publicKey)
{
    static const std::uint8_t kF4[] = {0x01, 0x00, 0x01};
    const CK_ATTRIBUTE* modulus = Find(attributes, count, CKA_MODULUS);
    const CK_ATTRIBUTE* exponent = Find(attributes, count, CKA_PUBLIC_EXPONENT);
    // Exactly 128 bytes with a non-zero first byte are accepted, which is what the fixed 1024 bits
    // below stand on. The length test comes before the byte is read, so a null value is not
    // dereferenced.
    if (modulus == nullptr || LengthOf(modulus) != 128 || BytesOf(modulus)[0] == 0)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // Compared after leading zeros are gone: 00 01 00 01 passes as 65537, while 03 becomes 00 00
    // 03 and is refused. A missing exponent leaves e at zero and is refused too.
    std::uint8_t e[sizeof kF4] = {};
    if (!PlaceRight(exponent, e, sizeof e) || std::memcmp(e, kF4, sizeof e) != 0)
        return CKR_ATTRIBUTE_VALUE_INVALID;  // the key keeps no exponent of its own
    std::memset(&privateKey, 0, sizeof privateKey);
    std::memset(&publicKey, 0, sizeof publicKey);
    privateKey.bits = publicKey.bits = 1024;
    const std::size_t modulusAt = makerFamily ? sizeof privateKey.modulus - 128 : 0;
    std::memcpy(privateKey.modulus + modulusAt, BytesOf(modulus), 128);
    std::memcpy(publicKey.modulus + modulusAt, BytesOf(modulus), 128);
    std::memcpy(privateKey.publicExponent + sizeof privateKey.publicExponent - sizeof kF4, kF4, sizeof kF4);
    std::memcpy(publicKey.exponent + sizeof publicKey.exponent - sizeof kF4, kF4, sizeof kF4);
    // Right-aligned for both families, as are the public exponents above; only the modulus and the
    // five values below move with the family. A missing private exponent passes and leaves the
    // field zero, whereas those five have to be present.
    if (!PlaceRight(Find(attributes, count, CKA_PRIVATE_EXPONENT), privateKey.privateExponent + 128, 128))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    struct Half {
        CK_ATTRIBUTE_TYPE type;
        std::uint8_t* field;
    };
    const Half halves[] = {
        {CKA_PRIME_1, privateKey.prime1}, {CKA_PRIME_2, privateKey.prime2}, {CKA_EXPONENT_1, privateKey.exponent1},
        {CKA_EXPONENT_2, privateKey.exponent2}, {CKA_COEFFICIENT, privateKey.coefficient},
    };
    // A value occupies bytes 64 to 127 of its field for the maker family and bytes 0 to 63 for the
    // display family. One that is 63 bytes long gets a single zero in front within those 64 bytes.
    for (const Half& half : halves) {
        const CK_ATTRIBUTE* attribute = Find(attributes, count, half.type);
        if (!HasValue(attribute) || !PlaceRight(attribute, half.field + (makerFamily ? 64 : 0), 64))
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

// Imports an RSA key pair under the label as container name. The template is checked and laid out
// completely before the first write, so a bad attribute changes nothing on the key.
CK_RV CI_Backup_PriKey(CI_SESSION& session, const CK_ATTRIBUTE* attributes, CK_ULONG count, CI_KEY_STORAGE& storage)
{
    const CK_ATTRIBUTE* label = Find(attributes, count, CKA_LABEL);
    if (!LabelFits(label))
        return CI_Failed("CKA_LABEL is not exist... ", CKR_ATTRIBUTE_VALUE_INVALID);
    const CK_ATTRIBUTE* id = Find(attributes, count, CKA_ID);
    // Holds the private key in the clear on the stack; the destructor wipes it on each way out of
    // the function, error returns included.
    struct Records {
        WNR_RSA_PRIVATE_KEY privateKey;
        WNR_RSA_PUBLIC_KEY publicKey;
        ~Records() { platform::SecureWipe(this, sizeof *this); }
    } records;
    const CK_RV rv = FillImportRecords(attributes, count, CI_IsMakerFamily(session.device), records.privateKey,
                                       records.publicKey);
    if (rv != CKR_OK)
        return CI_Failed("CI_Backup_PriKey", rv);
    std::uint32_t status = CI_I_WriteRSAKey(session.device, BytesOf(label), LengthOf(label), BytesOf(id),
                                            LengthOf(id), records.privateKey, records.publicKey);
    if (status != 0)
        return CI_DeviceFailure(session.deviceError, "------>CI_I_WriteRSAKey error ", status);
    RecordContainer(storage, CI_STORED_KEY_PAIR, BytesOf(label), LengthOf(label), BytesOf(id), LengthOf(id));
    // The public key as the key gives it back, as every later read will.
    status = CI_I_GetPubKey(session.device, BytesOf(label), LengthOf(label), BytesOf(id), LengthOf(id),
                            storage.publicKey);
    if (status != 0)
        return CI_DeviceFailure(session.deviceError, "------>CI_I_GetPubKey error ", status);
    return CKR_OK;
}

// The length a secret key of the type has on the key; 0 for a type the key does not hold.
bool SecretKeyLengthFits(CK_ULONG keyType, CK_ULONG length, bool& known)
{
    // The result says whether the length suits the type, and known separates the two reasons for
    // false: CI_Backup_SymKey reports an unknown type as CKR_TEMPLATE_INCONSISTENT and a wrong
    // length, such as AES with 20 bytes, as CKR_ATTRIBUTE_VALUE_INVALID.
    known = true;
    switch (keyType) {
    case CKK_DES: return length == 8;
    case CKK_DES2: return length == 16;
    case CKK_DES3: return length == 24;
    case CKK_AES: return length == 16 || length == 24 || length == 32;
    default: known = false; return false;
    }
}

CK_RV CI_Backup_SymKey(CI_SESSION& session, const CK_ATTRIBUTE* attributes, CK_ULONG count, CI_KEY_STORAGE& storage)
{
    // A template without CKA_KEY_TYPE is taken as DES, so its value then has to be 8 bytes long.
    CK_ULONG keyType = CKK_DES;
    const CK_ATTRIBUTE* type = Find(attributes, count, CKA_KEY_TYPE);
    if (type != nullptr && !CI_AttributeUlong(type, keyType))
        return CI_Failed("CKA_KEY_TYPE", CKR_ATTRIBUTE_VALUE_INVALID);
    const CK_ATTRIBUTE* value = Find(attributes, count, CKA_VALUE);
    if (!HasValue(value))
        return CI_Failed("CKA_VALUE is not exist... ", CKR_TEMPLATE_INCOMPLETE);
    bool known = false;
    const bool fits = SecretKeyLengthFits(keyType, value->ulValueLen, known);
    if (!known)
        return CI_Failed("key type the token does not hold", CKR_TEMPLATE_INCONSISTENT);
    if (!fits)
        return CI_Failed("CKA_VALUE length", CKR_ATTRIBUTE_VALUE_INVALID);
    CI_SYMKEY_DESC desc{};
    CI_GetSymKeyInfo(attributes, count, keyType, LengthOf(value), desc);
    const std::uint32_t status = CI_I_WriteSymkey(session.device, desc, BytesOf(value), LengthOf(value));
    if (status != 0)
        return CI_DeviceFailure(session.deviceError, "------>CI_I_WriteSymkey error ", status);
    // The record is read back from the slot, so it holds the key as the device describes it. If
    // that fails, the key just written is deleted again, since no object would stand for it; the
    // error returned is that of the read.
    const CK_RV rv = CI_RecordSecretKey(session, desc.slot, storage);
    if (rv != CKR_OK)
        CI_I_Delete_SymKey(session.device, desc.slot);
    return rv;
}

// ---- Deleting and changing ------------------------------------------------------------------------

// Whether the key still holds what the container record names: for a key pair the very
// pair the object was made for (its public key read and compared), so that a pair another
// program made in its place is neither deleted nor renamed through this object.
CK_RV CheckContainer(CI_SESSION& session, const CI_KEY_STORAGE& storage, std::uint32_t flag)
{
    // For a key pair the flag argument is not used: the lookup by key reference decides, and its
    // CKR_KEY_HANDLE_INVALID is turned into a device error through NotHeld. Certificates are
    // checked by the container's flags alone.
    if (storage.kind == CI_STORED_KEY_PAIR) {
        CI_RSA_KEY_REF ref;
        const CK_RV rv = CI_FillKeyRef(storage, ref);
        if (rv != CKR_OK)
            return rv;
        WNR_CONTAINER_INFO record;
        const std::uint32_t status = CI_I_KeyPairContainer(session.device, ref, true, record);
        if (status == CKR_KEY_HANDLE_INVALID)
            return NotHeld(session.deviceError, "------>the key no longer holds the key pair ", storage.pair);
        if (status != 0)
            return CI_DeviceFailure(session.deviceError, "------>the container is gone ", status);
        return CKR_OK;
    }
    std::uint8_t flags = 0;
    const std::uint32_t status = CI_I_ContainerFlags(session.device, storage.container, storage.containerLen, flags);
    if (status != 0)
        return CI_DeviceFailure(session.deviceError, "------>the container is gone ", status);
    // For a certificate of pair 1 the mask is 0x10: flags 0x11 pass, while flags 0x01 mean that
    // the container exists but the certificate is no longer in it.
    if ((flags & flag) == 0)
        return NotHeld(session.deviceError, "------>the container no longer holds it ", flags);
    return CKR_OK;
}

CK_RV CheckDataObject(CI_SESSION& session, std::uint32_t startBlock)
{
    std::uint32_t length = 0;
    // Read without a buffer, because only the status matters here; the length is discarded.
    const std::uint32_t status = CI_I_ReadData(session.device, startBlock, nullptr, length);
    if (status != 0)
        return CI_DeviceFailure(session.deviceError, "------>the data object is gone ", status);
    return CKR_OK;
}

// Whether the key slot still holds the secret key the storage records (another program may
// have deleted it and made another in its place): CKR_OK with what it holds, stale when it
// holds none or another key, or a device error.
CK_RV SlotStillHolds(CI_SESSION& session, const CI_KEY_STORAGE& storage, CK_RV stale, CI_SYMKEY_RECORD& held)
{
    bool present = false;
    const std::uint32_t status =
        CI_I_ReadSymKeyRecord(session.device, static_cast<std::uint8_t>(storage.place), held, present);
    if (status != 0)
        return CI_DeviceFailure(session.deviceError, "------>CI_I_ReadSymKeyRecord ", status);
    if (present && CI_SameSymKey(held, storage.secretKey))
        return CKR_OK;
    // The status asked for also decides what the session keeps: a device error goes through
    // NotHeld and sets deviceError, whereas the CKR_KEY_HANDLE_INVALID of CI_CheckKeyInUse is only
    // logged and leaves deviceError as it was.
    if (stale == CKR_DEVICE_ERROR)
        return NotHeld(session.deviceError, "------>the key slot no longer holds the secret key ", storage.place);
    CI_LogText("------>the key slot no longer holds the secret key ");
    CI_LogValue(storage.place);
    return stale;
}

// Deleting or changing a stored key: a slot that no longer holds it is a device error, as
// for every record the key no longer holds.
CK_RV CheckSecretKey(CI_SESSION& session, const CI_KEY_STORAGE& storage)
{
    CI_SYMKEY_RECORD held;
    return SlotStillHolds(session, storage, CKR_DEVICE_ERROR, held);
}

const std::uint8_t* PairSuffix(const CI_KEY_STORAGE& storage)
{
    // Callers pass the length 2 themselves, so both strings have to stay two characters long.
    return reinterpret_cast<const std::uint8_t*>(storage.pair == 2 ? "#3" : "#6");
}

// A data object rewritten: the new one first, then the old one goes; only a full file
// deletes first, and then a failed write puts the old content back.
CK_RV RewriteData(CI_SESSION& session, CI_OBJECT& node, CI_TEMPLATE& merged)
{
    const std::uint32_t oldBlock = node.storage.place;
    CWipedBuffer<kDataBuffer> old;
    std::uint32_t oldLength = 0;
    // Serves as the check that the object is still there and as the backup for the restore below,
    // so it has to come before any write or delete.
    std::uint32_t status = CI_I_ReadData(session.device, oldBlock, old.bytes, oldLength);
    if (status != 0)
        return CI_DeviceFailure(session.deviceError, "------>the data object is gone ", status);
    CWipedBuffer<kDataBuffer> content;
    std::uint32_t length = 0;
    CK_RV rv = CI_EncodeDataContent(merged.attributes, merged.count, content.bytes, length);
    if (rv != CKR_OK)
        return rv;
    std::uint32_t newBlock = 0;
    status = CI_I_WriteData(session.device, content.bytes, length, newBlock);
    // Only this status permits deleting first, as it frees the room the new content needs. Any
    // other write error returns with the old object untouched.
    if (status == CKR_DEVICE_MEMORY) {
        if ((status = CI_I_DeleteData(session.device, oldBlock)) != 0)
            return CI_DeviceFailure(session.deviceError, "------>CI_I_DeleteData error ", status);
        status = CI_I_WriteData(session.device, content.bytes, length, newBlock);
        if (status != 0) {
            std::uint32_t restored = 0;
            const bool back = CI_I_WriteData(session.device, old.bytes, oldLength, restored) == 0;
            // The restored content may land in another block, so the record and the index
            // attribute both follow it. If the restore fails too, the node is marked as stored
            // nowhere, and a later delete or change does not act on a block that may belong to
            // something else.
            node.storage.place = restored;
            if (!back)
                node.storage.kind = CI_STORED_NOTHING;
            // The index goes into the node's own template here because the change has failed; on
            // success it goes into merged instead. The error returned is that of the failed write,
            // even when the restore worked.
            const CK_ATTRIBUTE index{CKA_SEC_KEY_INDEX, back ? &restored : nullptr, static_cast<CK_ULONG>(back ? sizeof restored : 0)};
            CI_Modify_ATTRIBUTE_Temp(node.templ, &index, 1);
            return CI_DeviceFailure(session.deviceError, "------>CI_Backup_Data...", status);
        }
    } else if (status != 0) {
        return CI_DeviceFailure(session.deviceError, "------>CI_Backup_Data...", status);
    } else if ((status = CI_I_DeleteData(session.device, oldBlock)) != 0) {
        // The old object could not be removed, so the new one is taken away again to avoid having
        // two. The node still records the old block, which remains correct.
        CI_I_DeleteData(session.device, newBlock);
        return CI_DeviceFailure(session.deviceError, "------>CI_I_DeleteData error ", status);
    }
    node.storage.place = newBlock;
    const CK_ATTRIBUTE index{CKA_SEC_KEY_INDEX, &newBlock, sizeof newBlock};
    rv = CI_Modify_ATTRIBUTE_Temp(merged, &index, 1);
    return CI_Failed("CI_Modify_ATTRIBUTE_Temp", rv);
}

// A new label or ID on the key; the node and this process's copies of the key then record
// the key as it is named now.
CK_RV ChangeSecretKey(CI_SESSION& session, CI_SLOT& slot, CI_OBJECT& node, const CK_ATTRIBUTE* changes,
                      CK_ULONG count)
{
    CK_RV rv = CheckSecretKey(session, node.storage);
    if (rv != CKR_OK)
        return rv;
    bool changed = false;
    // The label goes first, and an error stops the ID from being tried. The label may then already
    // be changed on the key, so changed is kept apart from rv and the record is refreshed in that
    // case too.
    for (CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_ID}) {
        const CK_ATTRIBUTE* change = Find(changes, count, type);
        if (rv != CKR_OK || change == nullptr)
            continue;
        const std::uint32_t status = CI_I_ModifySymKeyPro(session.device, static_cast<std::uint8_t>(node.storage.place),
                                                          BytesOf(change), LengthOf(change), type);
        if (status != 0)
            rv = CI_DeviceFailure(session.deviceError, "------>CI_I_ModifySymKeyPro", status);
        else
            changed = true;
    }
    if (!changed)
        return rv;
    // Copies of the key are found by the old record, so it has to be saved before
    // CI_RecordSecretKey overwrites it. Without the update below, copies would no longer match the
    // slot, and CI_CheckKeyInUse would refuse them.
    const CI_SYMKEY_RECORD before = node.storage.secretKey;
    const CK_RV recorded = CI_RecordSecretKey(session, node.storage.place, node.storage);
    for (CI_OBJECT* n = slot.objects; recorded == CKR_OK && n != nullptr; n = n->next)
        if (n->storage.kind == CI_COPY_OF_SECRET_KEY && CI_SameSymKey(n->storage.secretKey, before))
            n->storage.secretKey = node.storage.secretKey;
    // The error of the change comes before that of the record: if the label was written and the ID
    // failed, the caller gets the ID's error although the node already records the new label.
    return rv != CKR_OK ? rv : recorded;
}

// A container's ID, then its name. A rename reaches every object of the container, as a
// reload would show it.
CK_RV ChangeContainer(CI_SESSION& session, CI_SLOT& slot, CI_OBJECT& node, const CK_ATTRIBUTE* changes,
                      CK_ULONG count)
{
    const CK_ATTRIBUTE* id = Find(changes, count, CKA_ID);
    const CK_ATTRIBUTE* label = Find(changes, count, CKA_LABEL);
    // Checked before the key is touched, so that an unusable label does not leave the ID changed
    // and the name not.
    if (label != nullptr && !LabelFits(label))
        return CI_Failed("CKA_LABEL", CKR_ATTRIBUTE_VALUE_INVALID);
    // A copy, not a reference: the loop below overwrites the container name in node itself, and a
    // reference would stop matching the objects that come after it in the list.
    const CI_KEY_STORAGE storage = node.storage;
    const std::uint32_t held = storage.kind == CI_STORED_CERTIFICATE ? kCertificateFlags[storage.pair]
                                                                     : kExchangeFlags[storage.pair];
    CK_RV rv = CheckContainer(session, storage, held);
    if (rv != CKR_OK)
        return rv;
    std::uint32_t status = 0;
    // The ID has to be changed before the name, because the container is addressed by its old
    // name, which the rename replaces.
    if (id != nullptr &&
        (status = CI_I_ModifyID(session.device, storage.container, storage.containerLen, BytesOf(id), LengthOf(id))) != 0)
        return CI_DeviceFailure(session.deviceError, "------>CI_I_ModifyID", status);
    if (label == nullptr)
        return CKR_OK;
    status = CI_I_ModifyLabel(session.device, storage.container, storage.containerLen, BytesOf(label), LengthOf(label));
    if (status != 0)
        return CI_DeviceFailure(session.deviceError, "------>CI_I_ModifyLabel", status);
    for (CI_OBJECT* n = slot.objects; n != nullptr; n = n->next) {
        CI_KEY_STORAGE& other = n->storage;
        if ((other.kind != CI_STORED_CERTIFICATE && other.kind != CI_STORED_KEY_PAIR) ||
            other.containerLen != storage.containerLen ||
            std::memcmp(other.container, storage.container, storage.containerLen) != 0)
            continue;
        other.containerLen = LengthOf(label);
        std::memcpy(other.container, BytesOf(label), other.containerLen);
        // For the other objects of the container the label attribute is changed along with the
        // record. For node only the record is updated here; its template is left alone.
        if (n != &node && (rv = CI_Modify_ATTRIBUTE_Temp(n->templ, label, 1)) != CKR_OK)
            return CI_Failed("CI_Modify_ATTRIBUTE_Temp", rv);
    }
    return CKR_OK;
}

}  // namespace

CK_RV CI_Enum_Pub_Object(CI_SLOT& slot)
{
    return LoadPass(slot, CI_PASS_PUBLIC);
}

// Works without a public pass before it: with no setup kept, the data objects are read from the
// key.
CK_RV CI_Enum_Pri_Object(CI_SLOT& slot)
{
    return LoadPass(slot, CI_PASS_PRIVATE);
}

// Makes a node and puts it into the slot's list; nothing is written to the key. The result is null
// on each failure, and a node that could not be inserted is freed here, while an inserted one
// belongs to the list.
CK_RV CI_CreateObject_Token(CI_SLOT& slot, const CK_ATTRIBUTE* attributes, CK_ULONG count, CI_OBJECT*& node)
{
    node = nullptr;
    CK_ULONG objectClass = 0;
    if (!CI_AttributeUlong(Find(attributes, count, CKA_CLASS), objectClass))
        return CKR_ARGUMENTS_BAD;
    CI_OBJECT* made = nullptr;
    CK_RV rv = CI_MakeObjectNode(objectClass, attributes, count, made);
    if (rv != CKR_OK)
        return rv;
    if ((rv = CI_InsertObjectHandle(slot, 0, made)) != CKR_OK) {
        CI_FreeObjectNode(made);
        return rv;
    }
    node = made;
    return CKR_OK;
}

// Fills the description a secret key is written with. Label and ID are pointers into the
// attributes, which have to stay alive as long as desc is used. A missing CKA_EXTRACTABLE counts
// as not extractable, and the slot is left at its initial value.
void CI_GetSymKeyInfo(const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_KEY_TYPE keyType, std::uint32_t keyLen,
                      CI_SYMKEY_DESC& desc)
{
    const CK_ATTRIBUTE* label = Find(attributes, count, CKA_LABEL);
    const CK_ATTRIBUTE* id = Find(attributes, count, CKA_ID);
    desc = CI_SYMKEY_DESC{};
    desc.keyType = static_cast<std::uint8_t>(keyType);
    desc.extractable = CI_AttributeBool(Find(attributes, count, CKA_EXTRACTABLE), false) ? 1 : 0;
    desc.label = BytesOf(label);
    desc.labelLen = LengthOf(label);
    desc.id = BytesOf(id);
    desc.idLen = LengthOf(id);
    desc.keyLen = keyLen;
}

// Writes an object to the key by class and leaves in storage what it stands for there. Classes
// without a case, public keys among them, succeed without a write and with a record of zeros.
CK_RV CI_StoreTokenObject(CI_SESSION& session, CI_SLOT& slot, CK_OBJECT_CLASS objectClass,
                          const CK_ATTRIBUTE* attributes, CK_ULONG count, CI_KEY_STORAGE& storage)
{
    std::memset(&storage, 0, sizeof storage);
    switch (objectClass) {
    case CKO_DATA: return CI_Failed("CI_Backup_Data", CI_Backup_Data(session, attributes, count, storage));
    case CKO_CERTIFICATE: return CI_Failed("CI_Backup_Cert", CI_Backup_Cert(session, slot, attributes, count, storage));
    case CKO_PRIVATE_KEY: return CI_Failed("CI_Backup_PriKey", CI_Backup_PriKey(session, attributes, count, storage));
    case CKO_SECRET_KEY: return CI_Failed("CI_Backup_SymKey", CI_Backup_SymKey(session, attributes, count, storage));
    default: return CKR_OK;
    }
}

// Class and kind both have to match before anything is deleted. A public-key object shares the
// kind of its pair but has no branch, so destroying it leaves the pair on the key, and copies of
// secret keys likewise leave the slot alone. Each branch checks the record first, so a failed
// check deletes nothing.
CK_RV CI_DeleteTokenStorage(CI_SESSION& session, CI_OBJECT& node)
{
    const CI_KEY_STORAGE& storage = node.storage;
    const CK_OBJECT_CLASS objectClass = CI_ObjectClass(node);
    std::uint32_t status = 0;
    CK_RV rv = CKR_OK;
    if (objectClass == CKO_DATA && storage.kind == CI_STORED_DATA) {
        if ((rv = CheckDataObject(session, storage.place)) != CKR_OK)
            return rv;
        if ((status = CI_I_DeleteData(session.device, storage.place)) != 0)
            return CI_DeviceFailure(session.deviceError, "------>CI_I_DeleteData error ", status);
    } else if (objectClass == CKO_CERTIFICATE && storage.kind == CI_STORED_CERTIFICATE) {
        if ((rv = CheckContainer(session, storage, kCertificateFlags[storage.pair])) != CKR_OK)
            return rv;
        status = CI_I_DeleteCert(session.device, storage.container, storage.containerLen, PairSuffix(storage), 2);
        if (status != 0)
            return CI_DeviceFailure(session.deviceError, "------>CI_Delete_Data....", status);
    } else if (objectClass == CKO_PRIVATE_KEY && storage.kind == CI_STORED_KEY_PAIR) {
        if ((rv = CheckContainer(session, storage, kExchangeFlags[storage.pair])) != CKR_OK)
            return rv;
        status = CI_I_DeleteKeyPair(session.device, storage.container, storage.containerLen, PairSuffix(storage), 2);
        if (status != 0)
            return CI_DeviceFailure(session.deviceError, "------>CI_Delete_Data....", status);
    } else if (objectClass == CKO_SECRET_KEY && storage.kind == CI_STORED_SECRET_KEY) {
        if ((rv = CheckSecretKey(session, storage)) != CKR_OK)
            return rv;
        if ((status = CI_I_Delete_SymKey(session.device, static_cast<std::uint8_t>(storage.place))) != 0)
            return CI_DeviceFailure(session.deviceError, "------>CI_I_Delete_SymKey....", status);
    }
    return CKR_OK;
}

// A data object is rewritten as a whole and needs the merged template; keys and certificates are
// changed attribute by attribute and need only the changes. Of the latter, just label and ID reach
// the key.
CK_RV CI_ChangeTokenStorage(CI_SESSION& session, CI_SLOT& slot, CI_OBJECT& node, CI_TEMPLATE& merged,
                            const CK_ATTRIBUTE* changes, CK_ULONG count)
{
    switch (node.storage.kind) {
    case CI_STORED_DATA: return RewriteData(session, node, merged);
    case CI_STORED_SECRET_KEY: return ChangeSecretKey(session, slot, node, changes, count);
    case CI_STORED_CERTIFICATE:
    case CI_STORED_KEY_PAIR: return ChangeContainer(session, slot, node, changes, count);
    default: return CKR_OK;  // stands for nothing on the key
    }
}

CK_RV CI_RecordSecretKey(CI_SESSION& session, std::uint32_t place, CI_KEY_STORAGE& storage)
{
    CI_SYMKEY_RECORD held;
    bool present = false;
    const std::uint32_t status = CI_I_ReadSymKeyRecord(session.device, static_cast<std::uint8_t>(place), held, present);
    if (status != 0)
        return CI_DeviceFailure(session.deviceError, "------>CI_I_ReadSymKeyRecord ", status);
    if (!present)
        return NotHeld(session.deviceError, "------>the secret key is gone ", place);
    // Written only once the slot has been read, so that a failure leaves the caller's record as it
    // was. The place arrives by value, which lets ChangeSecretKey pass the place of the very
    // record being cleared here.
    RecordPlace(storage, CI_STORED_SECRET_KEY, place);
    storage.secretKey = held;
    return CKR_OK;
}

CI_KEY_STORAGE CI_StorageOfCopy(const CI_OBJECT& source)
{
    CI_KEY_STORAGE storage{};
    // A copy refers to the same slot but under a kind that CI_DeleteTokenStorage and
    // CI_ChangeTokenStorage do not act on, so destroying or changing it leaves the stored key
    // alone. A copy of a copy is again a copy; other objects pass on only the public key.
    if (source.storage.kind == CI_STORED_SECRET_KEY || source.storage.kind == CI_COPY_OF_SECRET_KEY) {
        storage = source.storage;
        storage.kind = CI_COPY_OF_SECRET_KEY;
    }
    storage.publicKey = source.storage.publicKey;
    return storage;
}

// Has to run before a key object is used. It confirms that the slot still holds the recorded key
// and then brings the object's type, length and extractability into line with the slot.
CK_RV CI_CheckKeyInUse(CI_SESSION& session, CI_OBJECT& node)
{
    const CI_KEY_STORAGE& storage = node.storage;
    if (storage.kind != CI_STORED_SECRET_KEY && storage.kind != CI_COPY_OF_SECRET_KEY) {
        // An object with no secret key slot behind it passes only if it claims no place either. A
        // template that carries a slot number of its own would otherwise point a key operation at
        // a slot that was not checked.
        if (HasValue(Find(node.templ.attributes, node.templ.count, CKA_SEC_KEY_INDEX)))
            return CI_Failed("------>a place on the key that holds no secret key of the object", CKR_KEY_HANDLE_INVALID);
        return CKR_OK;
    }
    CI_SYMKEY_RECORD held;
    CK_RV rv = SlotStillHolds(session, storage, CKR_KEY_HANDLE_INVALID, held);
    if (rv != CKR_OK)
        return rv;
    // Type and length as the slot holds them, whatever a change of the object said: they
    // choose how much of the slot a wrap reads.
    const CK_ULONG keyType = static_cast<CK_ULONG>(held.keyType);
    const CK_ULONG keyLen = held.keyLen;
    const CK_ATTRIBUTE asHeld[] = {
        {CKA_KEY_TYPE, const_cast<CK_ULONG*>(&keyType), sizeof keyType},
        {CKA_VALUE_LEN, const_cast<CK_ULONG*>(&keyLen), sizeof keyLen},
    };
    if ((rv = CI_Modify_ATTRIBUTE_Temp(node.templ, asHeld, 2)) != CKR_OK)
        return CI_Failed("CI_Modify_ATTRIBUTE_Temp", rv);
    // This goes one way only: a slot marked not extractable forces the object to CK_FALSE, also
    // when the attribute is missing, while an extractable slot does not loosen an object already
    // set to CK_FALSE.
    if (held.extractable == 0 && CI_AttributeBool(CI_ObjectAttribute(node, CKA_EXTRACTABLE), true)) {
        const CK_ATTRIBUTE kept{CKA_EXTRACTABLE, const_cast<CK_BBOOL*>(&kFalse), sizeof kFalse};
        return CI_Failed("CI_Modify_ATTRIBUTE_Temp", CI_Modify_ATTRIBUTE_Temp(node.templ, &kept, 1));
    }
    return CKR_OK;
}

void CI_DropCopiesOfSecretKey(CI_SLOT& slot, const CI_KEY_STORAGE& storage)
{
    // The walk holds the address of the link, so the first node is removed like any other. After a
    // removal link stays put, as it already leads to the next node. The storage passed in must not
    // belong to a copy, because it is compared again after matching copies are freed.
    for (CI_OBJECT** link = &slot.objects; *link != nullptr;) {
        CI_OBJECT* n = *link;
        if (n->storage.kind == CI_COPY_OF_SECRET_KEY && CI_SameSymKey(n->storage.secretKey, storage.secretKey)) {
            *link = n->next;
            CI_FreeObjectNode(n);
        } else {
            link = &n->next;
        }
    }
}

bool CI_ParseDataContent(const std::uint8_t* content, std::uint32_t length,
                         CI_DATA_FIELD (&fields)[CI_MAX_DATA_FIELDS], std::uint32_t& count)
{
    count = 0;
    std::uint32_t at = 0;
    while (at < length) {
        // Each field is a tag byte, a two-byte big-endian length and the value. The bytes 4C 00 02
        // 68 69 are tag 'L' with the two bytes "hi", and at moves on by 5. Empty content is valid
        // and gives no fields.
        if (count == CI_MAX_DATA_FIELDS || length - at < 3)
            return false;
        const std::uint32_t fieldLen = (std::uint32_t{content[at + 1]} << 8) | content[at + 2];
        // Written as a subtraction so that nothing can overflow; the test above guarantees that at
        // least 3 bytes are left. A field that ends exactly at the end of the content is accepted.
        if (fieldLen > length - at - 3)
            return false;
        // The fields point into content and are valid only as long as it is.
        fields[count++] = CI_DATA_FIELD{content[at], content + at + 3, fieldLen};
        at += 3 + fieldLen;
    }
    return true;
}

// Writes the fields in a fixed order, whatever the order of the template. A missing CKA_PRIVATE is
// written as 1, other missing attributes are left out, and one that is present but empty takes
// three bytes with length 0.
CK_RV CI_EncodeDataContent(const CK_ATTRIBUTE* attributes, CK_ULONG count, std::uint8_t* out, std::uint32_t& length)
{
    length = 0;
    static const std::uint8_t kPrivateByDefault = 1;
    const CK_ATTRIBUTE defaultPrivate{CKA_PRIVATE, const_cast<std::uint8_t*>(&kPrivateByDefault), 1};
    struct Field {
        std::uint8_t tag;
        CK_ATTRIBUTE_TYPE type;
    };
    const Field order[] = {{'P', CKA_PRIVATE}, {'L', CKA_LABEL}, {'A', CKA_APPLICATION}, {'O', CKA_OBJECT_ID},
                           {'V', CKA_VALUE}};
    std::uint32_t at = 0;
    for (const Field& field : order) {
        const CK_ATTRIBUTE* attribute = Find(attributes, count, field.type);
        if (attribute == nullptr && field.tag == 'P')
            attribute = &defaultPrivate;
        if (attribute == nullptr)
            continue;
        const CK_ULONG n = LengthOf(attribute);
        // The first test keeps the sum in the second from wrapping when the template gives a huge
        // length. The length field has two bytes, so CI_MAX_DATA_OBJECT has to stay below 65536.
        if (n > CI_MAX_DATA_OBJECT || at + 3 + n > CI_MAX_DATA_OBJECT) {
            // Fields already written may hold private data, so they are wiped before the error
            // returns; length is still 0 at that point.
            platform::SecureWipe(out, at);
            return CI_Failed("data object too long", CKR_ATTRIBUTE_VALUE_INVALID);
        }
        out[at] = field.tag;
        out[at + 1] = static_cast<std::uint8_t>(n >> 8);
        out[at + 2] = static_cast<std::uint8_t>(n);
        if (n != 0)
            std::memcpy(out + at + 3, attribute->pValue, n);
        at += 3 + static_cast<std::uint32_t>(n);
    }
    length = at;
    return CKR_OK;
}
