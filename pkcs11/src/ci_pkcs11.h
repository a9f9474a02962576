// The Cryptoki types of the module: p11-kit's pkcs11.h (free to copy, notice kept in the
// file), which packs every structure to 1 byte on Windows as the interface prescribes
// there and leaves the platform's natural alignment elsewhere. CK_ULONG is the C
// compiler's unsigned long: 4 bytes on Windows (both widths), 8 bytes on 64-bit Linux.
#pragma once

#include "pkcs11.h"

#include <cstddef>

#ifdef _WIN32
static_assert(sizeof(CK_ULONG) == 4, "CK_ULONG is 4 bytes on Windows");
static_assert(sizeof(CK_TOKEN_INFO) == 160, "CK_TOKEN_INFO is 160 packed bytes on Windows");
static_assert(sizeof(CK_SLOT_INFO) == 104, "CK_SLOT_INFO is 104 packed bytes on Windows");
static_assert(sizeof(CK_INFO) == 72, "CK_INFO is 72 packed bytes on Windows");
static_assert(offsetof(CK_FUNCTION_LIST, C_Initialize) == 2, "the first function pointer follows the 2-byte version");
static_assert(sizeof(CK_ATTRIBUTE) == 8 + sizeof(void*), "CK_ATTRIBUTE is packed on Windows");
#else
static_assert(sizeof(CK_ULONG) == sizeof(long), "CK_ULONG is the platform's unsigned long");
static_assert(offsetof(CK_FUNCTION_LIST, C_Initialize) == sizeof(void*), "natural alignment natively");
#endif
static_assert(sizeof(CK_FUNCTION_LIST) == offsetof(CK_FUNCTION_LIST, C_Initialize) + 68 * sizeof(void*),
              "the 68 functions of Cryptoki 2.20");

// The module's vendor attribute: the slot of a secret key, or the start block of a data
// object, on the token. Its value is 4 bytes in both widths.
#define CKA_SEC_KEY_INDEX (CKA_VENDOR_DEFINED | 0x101UL)

// The module's own export beside the function list: sets the key's label.
extern "C" CK_RV C_ModifyTokenLabel(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR label);
