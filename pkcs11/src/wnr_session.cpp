// The slot table and the token-level functions. Each key present has an entry; a refresh
// (C_GetSlotList with no list) keeps the entry of every key still present, with its ID,
// sessions, objects, login and PIN cache, so that an application that lists slots while
// it has sessions open keeps them.
#include "wnr_session.h"

#include "CI_interface.h"
#include "wnr_mechanism.h"
#include "wnr_mutex.h"

#include "platform/secure_wipe.h"

#include <cstring>

namespace {

CI_SLOT g_slots[CI_SLOT_TABLE_SIZE];

bool InUse(const CI_SLOT& slot)
{
    return slot.device != nullptr;
}

void ReleaseEntry(CI_SLOT& slot)
{
    CI_FreeSessionList(slot);
    CI_FreeMechanismTable(slot);
    if (slot.device != nullptr)
        CI_ForgetPin(slot.device);
    CI_FreeDeviceRecord(slot.device);
    std::memset(&slot, 0, sizeof slot);
}

// A new key takes the first free entry.
CK_RV TakeEntry(WNR_DEVICE_INFO* device)
{
    for (std::size_t i = 0; i < CI_SLOT_TABLE_SIZE; ++i) {
        CI_SLOT& slot = g_slots[i];
        if (InUse(slot))
            continue;
        std::memset(&slot, 0, sizeof slot);
        slot.slotID = static_cast<CK_SLOT_ID>(i + 1) << 24;
        slot.loginState = CI_LOGIN_NOBODY;
        CI_I_SetSlotTokenInfo(device->type, slot.slotInfo, slot.tokenInfo);
        const CK_RV rv = CI_InitMechanismTable(slot);
        slot.device = device;
        return rv;
    }
    CI_FreeDeviceRecord(device);
    return CKR_HOST_MEMORY;
}

// A key still present keeps its entry; its record takes the new listing's connection.
void RefreshEntry(CI_SLOT& slot, WNR_DEVICE_INFO* listed)
{
    // Everything but the PIN cache comes from the new listing, which connected the key
    // afresh: the old handle may be one the device service has since dropped.
    WNR_DEVICE_INFO& device = *slot.device;
    const std::uint32_t pinCached = device.pinCached;
    std::uint8_t pin[sizeof device.pin];
    std::memcpy(pin, device.pin, sizeof pin);
    const std::uint8_t pinLen = device.pinLen;
    std::memcpy(&device, listed, sizeof device);
    device.pinCached = pinCached;
    std::memcpy(device.pin, pin, sizeof pin);
    device.pinLen = pinLen;
    platform::SecureWipe(pin, sizeof pin);
    CI_ForgetPin(listed);
    CI_FreeDeviceRecord(listed);
}

bool SameKey(const WNR_DEVICE_INFO& a, const WNR_DEVICE_INFO& b)
{
    return std::strncmp(a.path, b.path, sizeof a.path) == 0;
}

CK_ULONG UsedEntries()
{
    CK_ULONG used = 0;
    for (const CI_SLOT& slot : g_slots)
        used += InUse(slot) ? 1 : 0;
    return used;
}

bool ValidPinLength(CK_ULONG length)
{
    return length >= 4 && length <= 8;
}

}  // namespace

CK_RV CI_GetSlotData(CK_SLOT_ID slotID, CI_SLOT*& slot)
{
    const CK_SLOT_ID index = (slotID >> 24) - 1;
    if ((slotID & 0x00FFFFFF) == 0 && slotID != 0 && index < CI_SLOT_TABLE_SIZE && InUse(g_slots[index]) &&
        g_slots[index].slotID == slotID) {
        slot = &g_slots[index];
        return CKR_OK;
    }
    CI_LogText("------>CKR_SLOT_ID_INVALID");
    return CKR_SLOT_ID_INVALID;
}

CK_RV CI_SearchSessionTable(CK_SESSION_HANDLE handle, CI_SESSION*& session)
{
    for (CI_SLOT& slot : g_slots)
        for (CI_SESSION* s = slot.sessions; s != nullptr; s = s->next)
            if (s->handle == handle && handle != 0) {
                session = s;
                return CKR_OK;
            }
    return CKR_SESSION_HANDLE_INVALID;
}

CK_RV CI_InitSlotAndToken()
{
    WNR_DEVICE_INFO* listed[WNR_MAX_DEVICES] = {};
    std::uint32_t count = 0;
    const CK_RV rv = CI_I_GetDeviceList(listed, count);
    if (rv != CKR_OK) {
        CI_LogText("------>CI_I_GetDeviceList error...");
        return rv;  // a failed listing changes nothing
    }
    bool present[CI_SLOT_TABLE_SIZE] = {};
    bool placed[WNR_MAX_DEVICES] = {};
    for (std::uint32_t k = 0; k < count; ++k) {
        for (std::size_t i = 0; i < CI_SLOT_TABLE_SIZE; ++i) {
            if (InUse(g_slots[i]) && !present[i] && SameKey(*g_slots[i].device, *listed[k])) {
                RefreshEntry(g_slots[i], listed[k]);
                present[i] = placed[k] = true;
                break;
            }
        }
    }
    for (std::size_t i = 0; i < CI_SLOT_TABLE_SIZE; ++i)
        if (InUse(g_slots[i]) && !present[i])
            ReleaseEntry(g_slots[i]);
    CK_RV result = CKR_OK;
    for (std::uint32_t k = 0; k < count; ++k)
        if (!placed[k] && TakeEntry(listed[k]) != CKR_OK)
            result = CKR_HOST_MEMORY;
    if (count == 0)
        CI_LogText("------>Devices not exist...");
    return result;
}

void CI_FinalizeSlotAndToken()
{
    CI_LogText("======>Finalize slot and token......");
    for (CI_SLOT& slot : g_slots)
        if (InUse(slot))
            ReleaseEntry(slot);
    std::memset(g_slots, 0, sizeof g_slots);
}

void CI_FreeSessionList(CI_SLOT& slot)
{
    for (CI_SESSION* s = slot.sessions; s != nullptr;) {
        CI_SESSION* next = s->next;
        wnr_free(s);
        s = next;
    }
    slot.sessions = nullptr;
    slot.tokenInfo.ulSessionCount = 0;
    slot.tokenInfo.ulRwSessionCount = 0;
}

CK_RV CI_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    if (count == nullptr) {
        CI_LogText("------>pulCount is NULL ");
        return CKR_ARGUMENTS_BAD;
    }
    if (list == nullptr || UsedEntries() == 0) {
        if (CI_InitSlotAndToken() != CKR_OK)
            CI_LogText("------>CI_InitSlotAndToken error");
    }
    const CK_ULONG used = UsedEntries();
    const CK_ULONG capacity = *count;
    *count = used;
    if (list == nullptr)
        return CKR_OK;
    if (capacity < used) {
        CI_LogText("------>CKR_BUFFER_TOO_SMALL");
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_ULONG n = 0;
    for (const CI_SLOT& slot : g_slots)
        if (InUse(slot))
            list[n++] = slot.slotID;
    return CKR_OK;
}

CK_RV CI_GetSlotInfo(CI_SLOT* slot, CK_SLOT_INFO_PTR info)
{
    if (info == nullptr) {
        CI_LogText("------>pInfo is NULL ");
        return CKR_ARGUMENTS_BAD;
    }
    CI_I_GetSlotInfo(slot->device, slot->slotInfo);
    *info = slot->slotInfo;
    return CKR_OK;
}

CK_RV CI_GetTokenInfo(CI_SLOT* slot, CK_TOKEN_INFO_PTR info)
{
    if (info == nullptr) {
        CI_LogText("------>pInfo is NULL ");
        return CKR_ARGUMENTS_BAD;
    }
    const std::uint32_t status = CI_I_GetTokenInfo(slot->device, slot->tokenInfo);
    if (status != 0) {
        CI_LogText("------>CI_I_GetTokenInfo error ");
        return CI_MapTokenStatus(status);
    }
    *info = slot->tokenInfo;
    return CKR_OK;
}

CK_RV CI_InitToken(CI_SLOT* slot, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label)
{
    if (pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (!ValidPinLength(pinLen))
        return CKR_PIN_LEN_RANGE;
    // The label field is 32 blank-padded bytes; the blanks are padding, not the name.
    std::uint32_t labelLen = 0;
    if (label != nullptr)
        while (labelLen < 32 && label[labelLen] != 0)
            ++labelLen;
    while (labelLen > 0 && label[labelLen - 1] == ' ')
        --labelLen;
    if (slot->sessions != nullptr)
        return CKR_SESSION_EXISTS;
    char text[33] = {};
    if (labelLen != 0)
        std::memcpy(text, label, labelLen);
    const CK_RV rv = CI_I_InitToken(slot->device, pin, static_cast<std::uint32_t>(pinLen), text, labelLen);
    if (rv != CKR_OK) {
        CI_LogText("------>CI_I_InitToken error ");
        return rv;
    }
    // A new token: whatever was known of the old one is gone.
    CI_ForgetPin(slot->device);
    slot->loginState = CI_LOGIN_NOBODY;
    return CKR_OK;
}

CK_RV CI_InitPIN(CI_SESSION* session, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen)
{
    if (pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (!ValidPinLength(pinLen))
        return CKR_PIN_LEN_RANGE;
    if ((session->flags & CKF_RW_SESSION) == 0)
        return CKR_SESSION_READ_ONLY;
    if (session->state != CKS_RW_SO_FUNCTIONS)
        return CKR_USER_NOT_LOGGED_IN;
    const std::uint32_t status = CI_I_InitPin(session->device, pin, static_cast<std::uint32_t>(pinLen));
    if (status != 0) {
        CI_LogText("------>CI_I_InitPin error ");
        session->deviceError = status;
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

CK_RV CI_SetPIN(CI_SESSION* session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                CK_ULONG newLen)
{
    switch (session->state) {
    case CKS_RO_PUBLIC_SESSION:
        return CKR_USER_NOT_LOGGED_IN;
    case CKS_RO_USER_FUNCTIONS:
        return CKR_SESSION_READ_ONLY;
    default:
        break;  // read-write: public and user sessions change the user PIN, SO sessions the SO PIN
    }
    if (oldPin == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (!ValidPinLength(oldLen) || !ValidPinLength(newLen))
        return CKR_PIN_LEN_RANGE;
    const bool user = session->state != CKS_RW_SO_FUNCTIONS;
    const CK_RV rv = CI_I_ModifyPin(session->device, user ? 1 : 2, oldPin, static_cast<std::uint32_t>(oldLen),
                                    newPin, static_cast<std::uint32_t>(newLen));
    if (rv != CKR_OK) {
        CI_LogText("------>CI_SetPIN error ");
        return rv;
    }
    // The signing path verifies the cached PIN again before each signature.
    if (user && session->device->pinCached == 1)
        CI_CachePin(session->device, newPin, static_cast<std::uint32_t>(newLen));
    return CKR_OK;
}

CK_RV CI_ModifyTokenLabel(CI_SLOT* slot, const char* label)
{
    if (label == nullptr) {
        CI_LogText("------>label is NULL ");
        return CKR_ARGUMENTS_BAD;
    }
    const std::uint32_t status = CI_I_ModifyTokenLabel(slot->device, label);
    if (status != 0) {
        CI_LogText("------>CI_I_ModifyTokenLabel error ");
        return CI_MapTokenStatus(status);
    }
    return CKR_OK;
}
