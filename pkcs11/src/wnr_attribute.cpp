// Attribute templates and the default templates of the five object classes.
#include "wnr_attribute.h"

#include "wnr_mutex.h"

#include <cstring>

namespace {

constexpr const char* kSourceName = "wnr_attribute";

// Empty marks an attribute that exists in the object but has no value yet: null pointer, length 0.
// The row still matters, because CI_Modify_ATTRIBUTE_Temp fills only types already in the
// template.
enum class Kind { Empty, Bool, Ulong };

struct DefaultRow {
    CK_ATTRIBUTE_TYPE type;
    Kind kind;
    // Holds 0 or 1 for Bool and the number itself for Ulong; not read for Empty.
    CK_ULONG value;
};

constexpr DefaultRow E(CK_ATTRIBUTE_TYPE t) { return {t, Kind::Empty, 0}; }
constexpr DefaultRow B(CK_ATTRIBUTE_TYPE t, bool v) { return {t, Kind::Bool, v ? 1UL : 0UL}; }
constexpr DefaultRow U(CK_ATTRIBUTE_TYPE t, CK_ULONG v) { return {t, Kind::Ulong, v}; }

constexpr DefaultRow kData[] = {
    U(CKA_CLASS, CKO_DATA), B(CKA_TOKEN, false), B(CKA_PRIVATE, false), B(CKA_MODIFIABLE, true), E(CKA_LABEL),
    E(CKA_APPLICATION), E(CKA_OBJECT_ID), E(CKA_VALUE), E(CKA_SEC_KEY_INDEX),
};

constexpr DefaultRow kCertificate[] = {
    U(CKA_CLASS, CKO_CERTIFICATE), U(CKA_CERTIFICATE_TYPE, CKC_X_509), E(CKA_ID), E(CKA_LABEL),
    E(CKA_SERIAL_NUMBER), E(CKA_VALUE), B(CKA_TOKEN, true), B(CKA_PRIVATE, false), B(CKA_MODIFIABLE, false),
    E(CKA_SEC_KEY_INDEX), B(CKA_TRUSTED, true), U(CKA_CERTIFICATE_CATEGORY, 0), E(CKA_CHECK_VALUE),
    E(CKA_START_DATE), E(CKA_END_DATE), E(CKA_SUBJECT), E(CKA_ISSUER), E(CKA_URL),
    E(CKA_HASH_OF_SUBJECT_PUBLIC_KEY), E(CKA_HASH_OF_ISSUER_PUBLIC_KEY), E(CKA_JAVA_MIDP_SECURITY_DOMAIN),
};

constexpr DefaultRow kPublicKey[] = {
    U(CKA_CLASS, CKO_PUBLIC_KEY), U(CKA_KEY_TYPE, CKK_RSA), E(CKA_LABEL), E(CKA_ID), E(CKA_SEC_KEY_INDEX),
    E(CKA_MODULUS), U(CKA_MODULUS_BITS, 1024), E(CKA_PUBLIC_EXPONENT), B(CKA_TOKEN, true), B(CKA_PRIVATE, false),
    B(CKA_MODIFIABLE, false), B(CKA_ENCRYPT, true), B(CKA_VERIFY, true), B(CKA_VERIFY_RECOVER, true),
    B(CKA_WRAP, true), E(CKA_START_DATE), E(CKA_END_DATE), B(CKA_DERIVE, false), B(CKA_LOCAL, true),
    E(CKA_KEY_GEN_MECHANISM), E(CKA_ALLOWED_MECHANISMS), E(CKA_SUBJECT), B(CKA_TRUSTED, false),
    E(CKA_WRAP_TEMPLATE),
};

constexpr DefaultRow kPrivateKey[] = {
    U(CKA_CLASS, CKO_PRIVATE_KEY), U(CKA_KEY_TYPE, CKK_RSA), E(CKA_ID), E(CKA_LABEL), E(CKA_SEC_KEY_INDEX),
    B(CKA_TOKEN, true), B(CKA_PRIVATE, true), B(CKA_MODIFIABLE, false), B(CKA_DECRYPT, true), B(CKA_SIGN, true),
    B(CKA_SIGN_RECOVER, true), B(CKA_UNWRAP, true), B(CKA_EXTRACTABLE, false), E(CKA_START_DATE),
    E(CKA_END_DATE), B(CKA_DERIVE, false), B(CKA_LOCAL, false), E(CKA_KEY_GEN_MECHANISM),
    E(CKA_ALLOWED_MECHANISMS), E(CKA_SUBJECT), B(CKA_SENSITIVE, true), B(CKA_ALWAYS_SENSITIVE, true),
    B(CKA_NEVER_EXTRACTABLE, false), B(CKA_WRAP_WITH_TRUSTED, false), E(CKA_UNWRAP_TEMPLATE),
    B(CKA_ALWAYS_AUTHENTICATE, false), E(CKA_MODULUS), E(CKA_PUBLIC_EXPONENT), E(CKA_PRIVATE_EXPONENT),
    E(CKA_PRIME_1), E(CKA_PRIME_2), E(CKA_EXPONENT_1), E(CKA_EXPONENT_2), E(CKA_COEFFICIENT),
};

// CKA_KEY_TYPE starts empty here, while both RSA key tables preset it, so CI_AttributeUlong
// returns false for it until a value is set.
constexpr DefaultRow kSecretKey[] = {
    U(CKA_CLASS, CKO_SECRET_KEY), E(CKA_KEY_TYPE), E(CKA_ID), E(CKA_LABEL), E(CKA_SEC_KEY_INDEX),
    B(CKA_TOKEN, false), B(CKA_PRIVATE, false), B(CKA_MODIFIABLE, true), E(CKA_VALUE), E(CKA_VALUE_LEN),
    B(CKA_EXTRACTABLE, true), B(CKA_LOCAL, false), B(CKA_ENCRYPT, true), B(CKA_DECRYPT, true),
    B(CKA_SIGN, true), B(CKA_VERIFY, true), B(CKA_WRAP, true), B(CKA_UNWRAP, true), E(CKA_START_DATE),
    E(CKA_END_DATE), B(CKA_DERIVE, false), E(CKA_KEY_GEN_MECHANISM), E(CKA_ALLOWED_MECHANISMS),
    B(CKA_SENSITIVE, false), B(CKA_ALWAYS_SENSITIVE, false), B(CKA_NEVER_EXTRACTABLE, true),
    E(CKA_CHECK_VALUE), B(CKA_WRAP_WITH_TRUSTED, false), B(CKA_TRUSTED, false), E(CKA_WRAP_TEMPLATE),
    E(CKA_UNWRAP_TEMPLATE),
};

struct DefaultTemplate {
    const DefaultRow* rows;
    CK_ULONG count;
};

// Taking the array by reference lets the compiler deduce N, so a table's count follows its rows.
template <std::size_t N>
constexpr DefaultTemplate Of(const DefaultRow (&rows)[N])
{
    return {rows, N};
}

// CI_Add_ObjAttr indexes this array with the object class itself, so the order must stay that of
// the CKO_ values: data 0, certificate 1, public key 2, private key 3, secret key 4.
constexpr DefaultTemplate kDefaults[] = {Of(kData), Of(kCertificate), Of(kPublicKey), Of(kPrivateKey), Of(kSecretKey)};
// The largest count, 34, is also the size of the local arrays in CI_Add_ObjAttr. A table that
// grows past it needs those arrays enlarged along with the number here.
static_assert(sizeof kData / sizeof kData[0] == 9 && sizeof kCertificate / sizeof kCertificate[0] == 21 &&
                  sizeof kPublicKey / sizeof kPublicKey[0] == 24 && sizeof kPrivateKey / sizeof kPrivateKey[0] == 34 &&
                  sizeof kSecretKey / sizeof kSecretKey[0] == 31,
              "the default templates carry 9, 21, 24, 34 and 31 attributes");

// A copy of value in a block of its own; empty for a null value or a length of 0.
CK_RV CopyValue(CK_ATTRIBUTE& target, const void* value, CK_ULONG length)
{
    // Cleared before the allocation, so a failure leaves the target empty. The old pointer is not
    // freed, hence the target must own nothing on entry; its type is left alone.
    target.pValue = nullptr;
    target.ulValueLen = 0;
    if (value == nullptr || length == 0)
        return CKR_OK;
    void* block = WNR_MALLOC(length);
    if (block == nullptr)
        return CKR_HOST_MEMORY;
    std::memcpy(block, value, length);
    target.pValue = block;
    target.ulValueLen = length;
    return CKR_OK;
}

}  // namespace

// Linear search in which the first of several equal types wins. The result points into the
// caller's array and lasts only as long as that array does.
CK_ATTRIBUTE* CI_LookupAttribute(CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type)
{
    if (attributes == nullptr)
        return nullptr;
    for (CK_ULONG i = 0; i < count; ++i)
        if (attributes[i].type == type)
            return &attributes[i];
    return nullptr;
}

bool CI_CompareAttribute(const CK_ATTRIBUTE& a, const CK_ATTRIBUTE& b)
{
    if (a.type != b.type || a.ulValueLen != b.ulValueLen)
        return false;
    // Two zero-length values are equal even if just one of the pointers is null.
    if (a.ulValueLen == 0)
        return true;
    // A null pointer with a non-zero length equals only another null one, which also keeps null
    // away from memcmp.
    if (a.pValue == nullptr || b.pValue == nullptr)
        return a.pValue == b.pValue;
    return std::memcmp(a.pValue, b.pValue, a.ulValueLen) == 0;
}

// The object must hold each searched attribute with an equal value; its further attributes don't
// matter. A null search or a count of 0 matches every object. Searching for CKA_LABEL with length
// 0 finds only objects whose label is empty.
bool CI_MatchTemplate(const CK_ATTRIBUTE* search, CK_ULONG searchCount, CK_ATTRIBUTE* object, CK_ULONG objectCount)
{
    if (search == nullptr)
        return true;
    for (CK_ULONG i = 0; i < searchCount; ++i) {
        const CK_ATTRIBUTE* own = CI_LookupAttribute(object, objectCount, search[i].type);
        if (own == nullptr || !CI_CompareAttribute(search[i], *own))
            return false;
    }
    return true;
}

// Values go first, since the array holds the only pointers to them. Empty attributes hand wnr_free
// a null pointer, so it has to accept one. The reset at the end makes a second call harmless.
void CI_FreeTemplate(CI_TEMPLATE& templ)
{
    if (templ.attributes != nullptr) {
        for (CK_ULONG i = 0; i < templ.count; ++i)
            wnr_free(templ.attributes[i].pValue);
        wnr_free(templ.attributes);
    }
    templ = CI_TEMPLATE{nullptr, 0};
}

CK_RV CI_Copy_ATTRIBUTE_Temp(const CK_ATTRIBUTE* source, CK_ULONG count, CI_TEMPLATE& copy)
{
    // Whatever the template held before is overwritten, not freed, so the caller must release it
    // first.
    copy = CI_TEMPLATE{nullptr, 0};
    if (source == nullptr || count == 0)
        return CKR_OK;
    auto* array = static_cast<CK_ATTRIBUTE*>(WNR_MALLOC(sizeof(CK_ATTRIBUTE) * count));
    if (array == nullptr) {
        CI_LogText("------>wnr_malloc error ");
        return CKR_HOST_MEMORY;
    }
    // Zeroing lets CI_FreeTemplate run on a half-filled array: if the copy fails at index 2,
    // entries 0 and 1 are freed and the later ones are still null.
    std::memset(array, 0, sizeof(CK_ATTRIBUTE) * count);
    CI_TEMPLATE made{array, count};
    for (CK_ULONG i = 0; i < count; ++i) {
        array[i].type = source[i].type;
        if (CopyValue(array[i], source[i].pValue, source[i].ulValueLen) != CKR_OK) {
            CI_LogText("------>wnr_malloc error ");
            CI_FreeTemplate(made);
            return CKR_HOST_MEMORY;
        }
    }
    // The caller's template receives the array only once every value is copied; until then it
    // stays empty.
    copy = made;
    return CKR_OK;
}

// Types the target lacks are skipped without an error, and a null or zero-length change empties
// the attribute. If a type occurs twice in the changes, the later one stays. On CKR_HOST_MEMORY
// the changes already made remain.
CK_RV CI_Modify_ATTRIBUTE_Temp(CI_TEMPLATE& target, const CK_ATTRIBUTE* changes, CK_ULONG count)
{
    if (changes == nullptr)
        return CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE* own = CI_LookupAttribute(target.attributes, target.count, changes[i].type);
        if (own == nullptr)
            continue;
        // The new value is copied before the old one is freed, so a failed allocation keeps the
        // old value, and a change may even point at the attribute's own current value.
        CK_ATTRIBUTE fresh{own->type, nullptr, 0};
        if (CopyValue(fresh, changes[i].pValue, changes[i].ulValueLen) != CKR_OK) {
            CI_LogText("------>wnr_malloc error");
            return CKR_HOST_MEMORY;
        }
        wnr_free(own->pValue);
        *own = fresh;
    }
    return CKR_OK;
}

CK_RV CI_Add_ObjAttr(CI_TEMPLATE& templ, CK_OBJECT_CLASS objectClass)
{
    // CKO_SECRET_KEY is 4, the last index of kDefaults; the type is unsigned, so no lower bound is
    // needed.
    if (objectClass > CKO_SECRET_KEY)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    const DefaultTemplate& defaults = kDefaults[objectClass];
    // The attributes point into bools and numbers, which live only during this call; that is
    // enough because CI_Copy_ATTRIBUTE_Temp gives each value its own block. For a public key, row
    // 6 puts 1024 into numbers[6], and attributes[6] points there with the length of a CK_ULONG.
    CK_ATTRIBUTE attributes[34];
    CK_BBOOL bools[34];
    CK_ULONG numbers[34];
    for (CK_ULONG i = 0; i < defaults.count; ++i) {
        const DefaultRow& row = defaults.rows[i];
        attributes[i] = CK_ATTRIBUTE{row.type, nullptr, 0};
        if (row.kind == Kind::Bool) {
            bools[i] = static_cast<CK_BBOOL>(row.value);
            attributes[i].pValue = &bools[i];
            attributes[i].ulValueLen = sizeof(CK_BBOOL);
        } else if (row.kind == Kind::Ulong) {
            numbers[i] = row.value;
            attributes[i].pValue = &numbers[i];
            attributes[i].ulValueLen = sizeof(CK_ULONG);
        }
    }
    const CK_RV rv = CI_Copy_ATTRIBUTE_Temp(attributes, defaults.count, templ);
    if (rv != CKR_OK)
        CI_LogText("------>CI_Copy_ATTRIBUTE_Temp error ");
    return rv;
}

// A null pointer is accepted only together with a count of 0.
bool CI_IsTemplateArgument(const CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    return count <= CI_MAX_TEMPLATE_COUNT && (attributes != nullptr || count == 0);
}

// The first table listing the type decides, so a type must be boolean in all tables or in none.
// Types found in no table count as not boolean.
bool CI_IsBooleanAttribute(CK_ATTRIBUTE_TYPE type)
{
    for (const DefaultTemplate& defaults : kDefaults)
        for (CK_ULONG i = 0; i < defaults.count; ++i)
            if (defaults.rows[i].type == type)
                return defaults.rows[i].kind == Kind::Bool;
    return false;
}

// Checks only the pointer and the length, not the byte, so 255 passes as well as 1. Attributes of
// other kinds pass unchecked.
CK_RV CI_CheckBooleanValue(const CK_ATTRIBUTE& attribute)
{
    if (CI_IsBooleanAttribute(attribute.type) && (attribute.pValue == nullptr || attribute.ulValueLen != sizeof(CK_BBOOL)))
        return CI_Failed("a boolean attribute not of one byte", CKR_ATTRIBUTE_VALUE_INVALID);
    return CKR_OK;
}

CK_RV CI_CheckBooleanValues(const CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    CK_RV rv = CKR_OK;
    // The test of rv ends the loop at the first bad attribute and keeps its error; a null array
    // passes whatever the count.
    for (CK_ULONG i = 0; attributes != nullptr && i < count && rv == CKR_OK; ++i)
        rv = CI_CheckBooleanValue(attributes[i]);
    return rv;
}

// The caller chooses the result for a missing or empty attribute through absent. Otherwise the
// first byte decides, and any non-zero byte is true.
bool CI_AttributeBool(const CK_ATTRIBUTE* attribute, bool absent)
{
    if (attribute == nullptr || attribute->pValue == nullptr || attribute->ulValueLen == 0)
        return absent;
    return *static_cast<const CK_BBOOL*>(attribute->pValue) != 0;
}

// On false, value is left untouched, so a default set beforehand survives.
bool CI_AttributeUlong(const CK_ATTRIBUTE* attribute, CK_ULONG& value)
{
    if (attribute == nullptr || attribute->pValue == nullptr || attribute->ulValueLen != sizeof(CK_ULONG))
        return false;
    // Copied bytewise because pValue need not be aligned for a CK_ULONG.
    std::memcpy(&value, attribute->pValue, sizeof value);
    return true;
}
