// Slots and tokens: the table of keys present (one slot per key, its ID (index + 1) << 24),
// slot and token information, formatting, PINs and labels, and the session records that
// belong to each slot.
#pragma once

#include "ci_pkcs11.h"
#include "wnr_operation.h"
#include "wnr_attribute.h"
#include "wnr_token.h"

#include <cstddef>
#include <cstdint>

struct CI_MECHANISM;
struct CI_OBJECT;
struct CI_SLOT_SETUP;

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
    // The object search: an owned copy of its template, and the sequence number to go on
    // from (0: no search). A number rather than a node, since a node may be freed between
    // two calls.
    CI_TEMPLATE findTemplate;
    CK_ULONG findNext;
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
    // What the first session read that the login reads again (wnr_token_object.cpp);
    // null outside a set-up.
    CI_SLOT_SETUP* setup;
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

// ---- Sessions and login --------------------------------------------------------------------

// A cleared session record; CKR_HOST_MEMORY when none can be had.
CK_RV CI_NewSessionTable(CI_SESSION*& session);
CK_RV CI_OpenSession(CI_SLOT& slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                     CK_SESSION_HANDLE_PTR phSession);
CK_RV CI_CloseSession(CI_SESSION* session);
CK_RV CI_CloseAllSessions(CI_SLOT& slot);
CK_RV CI_GetSessionInfo(const CI_SESSION& session, CK_SESSION_INFO_PTR pInfo);
CK_RV CI_Login(CI_SESSION& session, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
CK_RV CI_Logout(CI_SESSION& session);
CK_RV CI_SeedRandom(CI_SESSION& session, CK_BYTE_PTR seed, CK_ULONG seedLen);
CK_RV CI_GenerateRandom(CI_SESSION& session, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen);
// The slot a session belongs to.
CK_RV CI_SlotOfSession(const CI_SESSION& session, CI_SLOT*& slot);
// Sets every session of the slot by its login state.
void CI_SetSessionState(CI_SLOT& slot);
bool CI_FindROSession(const CI_SLOT& slot);
// True in CKS_RO_USER_FUNCTIONS and CKS_RW_USER_FUNCTIONS.
bool CI_IsUserSession(const CI_SESSION& session);
bool CI_IsReadOnlySession(const CI_SESSION& session);
// Frees what a session owns beside its record: the search and the operation contexts.
void CI_FreeSessionContexts(CI_SESSION& session);
// Back to nobody: session states, private objects and the cached PIN.
void CI_LogSlotOut(CI_SLOT& slot);
// Logs out, without a command to the key, every slot whose cached PIN this export dropped
// because the key's PIN changed (CI_LoginEnded).
void CI_LogOutEndedLogins();
