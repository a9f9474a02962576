// Slots and tokens: the table of keys present (one slot per key, its ID (index + 1) << 24),
// slot and token information, formatting, PINs and labels, and the session records that
// belong to each slot.
#pragma once

#include "ci_pkcs11.h"
#include "wnr_operation.h"
#include "wnr_token.h"

#include <cstddef>
#include <cstdint>

struct CI_MECHANISM;
struct CI_OBJECT;

// One open session; its first four fields are what C_GetSessionInfo returns.
struct CI_SESSION {
    CK_SLOT_ID slotID;
    CK_STATE state;
    CK_FLAGS flags;
    CK_ULONG deviceError;
    CK_SESSION_HANDLE handle;
    WNR_DEVICE_INFO* device;
    void* application;
    CK_NOTIFY notify;
    CI_OPERATIONS operations;
    CI_SESSION* next;
};

enum CI_LOGIN_STATE : CK_ULONG { CI_LOGIN_NOBODY = 0, CI_LOGIN_USER = 1, CI_LOGIN_SO = 2 };

// One key. An entry is in use while it has a device record.
struct CI_SLOT {
    CK_SLOT_ID slotID;
    CK_SLOT_INFO slotInfo;
    CK_TOKEN_INFO tokenInfo;
    CK_ULONG loginState;
    CI_MECHANISM* mechanisms;
    CK_ULONG mechanismCount;
    CI_OBJECT* objects;
    CI_SESSION* sessions;
    WNR_DEVICE_INFO* device;
};

constexpr std::size_t CI_SLOT_TABLE_SIZE = 32;

CK_RV CI_GetSlotData(CK_SLOT_ID slotID, CI_SLOT*& slot);
CK_RV CI_SearchSessionTable(CK_SESSION_HANDLE handle, CI_SESSION*& session);

CK_RV CI_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
CK_RV CI_GetSlotInfo(CI_SLOT* slot, CK_SLOT_INFO_PTR info);
CK_RV CI_GetTokenInfo(CI_SLOT* slot, CK_TOKEN_INFO_PTR info);
CK_RV CI_InitToken(CI_SLOT* slot, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label);
CK_RV CI_InitPIN(CI_SESSION* session, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen);
CK_RV CI_SetPIN(CI_SESSION* session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                CK_ULONG newLen);
CK_RV CI_ModifyTokenLabel(CI_SLOT* slot, const char* label);

// Builds the table on first use and refreshes it from a new listing afterwards.
CK_RV CI_InitSlotAndToken();
// Frees every entry with its sessions and objects.
void CI_FinalizeSlotAndToken();
// Frees the sessions of a slot.
void CI_FreeSessionList(CI_SLOT& slot);
