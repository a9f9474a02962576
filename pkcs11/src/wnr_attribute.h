// Attribute templates: the arrays of CK_ATTRIBUTE every object owns and every search or
// creation passes, and the five default templates that list what an object of each class
// can carry. A kept template owns its array and each non-empty value, all from
// wnr_malloc. CK_ULONG values (classes, types, bit and byte counts) are sizeof(CK_ULONG)
// bytes, as applications pass them; CKA_SEC_KEY_INDEX is 4 bytes.
#pragma once

#include "ci_pkcs11.h"

struct CI_TEMPLATE {
    CK_ATTRIBUTE* attributes;
    CK_ULONG count;
};

// The most attributes a template passed to the module may hold: far above any real one,
// and low enough that no size computed from a count below it can overflow. A larger
// count is refused before the template is read.
constexpr CK_ULONG CI_MAX_TEMPLATE_COUNT = 4096;
// A caller's template as an argument: null only when empty, and within the bound.
bool CI_IsTemplateArgument(const CK_ATTRIBUTE* attributes, CK_ULONG count);

// The first attribute of the type, or null.
CK_ATTRIBUTE* CI_LookupAttribute(CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type);
bool CI_CompareAttribute(const CK_ATTRIBUTE& a, const CK_ATTRIBUTE& b);
// Every attribute of the search has an equal attribute in the object; an empty search matches.
bool CI_MatchTemplate(const CK_ATTRIBUTE* search, CK_ULONG searchCount, CK_ATTRIBUTE* object, CK_ULONG objectCount);
CK_RV CI_Copy_ATTRIBUTE_Temp(const CK_ATTRIBUTE* source, CK_ULONG count, CI_TEMPLATE& copy);
// Replaces the values of the attributes the target has; never adds one.
CK_RV CI_Modify_ATTRIBUTE_Temp(CI_TEMPLATE& target, const CK_ATTRIBUTE* changes, CK_ULONG count);
void CI_FreeTemplate(CI_TEMPLATE& templ);
// A fresh copy of the class's default template; CKR_ATTRIBUTE_VALUE_INVALID above CKO_SECRET_KEY.
CK_RV CI_Add_ObjAttr(CI_TEMPLATE& templ, CK_OBJECT_CLASS objectClass);

// The boolean attributes: those the default templates hold as CK_BBOOL.
bool CI_IsBooleanAttribute(CK_ATTRIBUTE_TYPE type);
// A boolean attribute must be one byte: CKR_ATTRIBUTE_VALUE_INVALID otherwise, since an
// empty value would read as absent and a wider one by its first byte alone. Any other
// attribute passes.
CK_RV CI_CheckBooleanValue(const CK_ATTRIBUTE& attribute);
// The same for every attribute of a template.
CK_RV CI_CheckBooleanValues(const CK_ATTRIBUTE* attributes, CK_ULONG count);

// Readers of kept values: a boolean by its first byte, a CK_ULONG at its full width.
bool CI_AttributeBool(const CK_ATTRIBUTE* attribute, bool absent);
bool CI_AttributeUlong(const CK_ATTRIBUTE* attribute, CK_ULONG& value);
