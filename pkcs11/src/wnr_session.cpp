// The slot table and the token-level functions. Each key present has an entry; a refresh
// (C_GetSlotList with no list) keeps the entry of every key still present, with its ID,
// sessions, objects, login and PIN cache, so that an application that lists slots while
// it has sessions open keeps them.
#include "wnr_session.h"

#include "CI_interface.h"
#include "wnr_mechanism.h"
#include "wnr_mutex.h"
#include "wnr_object.h"
#include "wnr_token_object.h"

#include "platform/secure_wipe.h"

#include <cstring>

namespace {

constexpr const char* kSourceName = "wnr_session";

// Entry i holds the slot with ID (i + 1) << 24, and both slot and session lookups compute the
// index from the top byte. An entry must therefore stay at its index for as long as it is in use.
CI_SLOT g_slots[CI_SLOT_TABLE_SIZE];

// The device record is the sole mark of a used entry, which is why clearing an entry to zero frees
// it.
bool InUse(const CI_SLOT& slot)
{
    return slot.device != nullptr;
}

// Takes an entry apart while its device record still exists: sessions hold a pointer to that
// record, and the cached PIN lives in it, so both go before the record is freed. The final memset
// makes the entry free for TakeEntry.
void ReleaseEntry(CI_SLOT& slot)
{
    CI_DropSlotSetup(slot);
    CI_FreeSessionList(slot);
    // A bare slot ID has neither a session nor a sequence part, which selects every object of the
    // slot.
    CI_DeleteObjectHandle(slot, slot.slotID);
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
        // The ID starts at 1 in the top byte, so no slot has ID 0: entry 0 gets 0x01000000 and
        // entry 1 gets 0x02000000. The lower 24 bits stay free for the session number and the
        // object sequence number.
        slot.slotID = static_cast<CK_SLOT_ID>(i + 1) << 24;
        slot.loginState = CI_LOGIN_NOBODY;
        CI_I_SetSlotTokenInfo(device->type, slot.slotInfo, slot.tokenInfo);
        const CK_RV rv = CI_InitMechanismTable(slot);
        // Assigned even when the mechanism table failed: the entry then owns the record, and
        // ReleaseEntry frees it later. The caller still learns of the failure from rv.
        slot.device = device;
        return rv;
    }
    // The function owns the record it is given, so with no entry left it has to free it here.
    CI_FreeDeviceRecord(device);
    return CKR_HOST_MEMORY;
}

// A key still present keeps its entry; its record takes the new listing's connection.
void RefreshEntry(CI_SLOT& slot, WNR_DEVICE_INFO* listed)
{
    // Everything but the PIN cache comes from the new listing, which connected the key
    // afresh: the old handle may be one the device service has since dropped.
    WNR_DEVICE_INFO& device = *slot.device;
    WNR_DEVICE_INFO kept;
    // The record is overwritten in place rather than swapped for the listed one, because every
    // open session of the slot holds a pointer to it in session->device. Replacing slot.device
    // would leave those pointers dangling.
    std::memcpy(&kept, &device, sizeof kept);
    std::memcpy(&device, listed, sizeof device);
    device.pinCached = kept.pinCached;
    std::memcpy(device.pin, kept.pin, sizeof device.pin);
    device.pinLen = kept.pinLen;
    std::memcpy(device.keyArea, kept.keyArea, sizeof device.keyArea);
    device.keyAreaLen = kept.keyAreaLen;
    // The temporary copy held the cached PIN and its key area, so it is wiped before the stack
    // space is reused.
    platform::SecureWipe(&kept, sizeof kept);
    CI_ForgetPin(listed);
    CI_FreeDeviceRecord(listed);
}

// Keys are matched by device path alone. The bound is the size of the field, so a path that fills
// it without a terminator is still compared within its limits.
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

// Accepts 4 to 8 bytes, both ends included. The callers cast the length to 32 bits only after this
// check, so the cast cannot lose anything.
bool ValidPinLength(CK_ULONG length)
{
    return length >= 4 && length <= 8;
}

// A user login of the module ends: where the key's command set can drop the user PIN's
// verification (the display family), the key forgets it too, so that nothing this
// process verified stays open on the key for another program. The maker family has no
// such command (wnrTokenResetUserPinVerifyFlag sends nothing there).
void EndKeyLogin(CI_SLOT& slot)
{
    // Reads the login state, so it has to run before CI_LogSlotOut sets that state to nobody;
    // after that it would return here and the key would stay verified.
    if (slot.loginState != CI_LOGIN_USER)
        return;
    // A failure is only logged, because the callers are closing sessions or shutting down and must
    // finish that in any case. CI_Logout, by contrast, reports it to the application.
    const std::uint32_t status = CI_I_ResetUserPinVerifyFlag(slot.device);
    if (status != 0) {
        CI_LogText("------>log out error..");
        CI_LogValue(status);
    }
}

}  // namespace

// Accepts only an ID exactly as TakeEntry made it: 0x02000000 finds entry 1, while 0x02010000, a
// session handle, is refused.
CK_RV CI_GetSlotData(CK_SLOT_ID slotID, CI_SLOT*& slot)
{
    // A top byte of 0 wraps round to a huge unsigned index, which the comparison with the table
    // size then rejects.
    const CK_SLOT_ID index = (slotID >> 24) - 1;
    if ((slotID & 0x00FFFFFF) == 0 && slotID != 0 && index < CI_SLOT_TABLE_SIZE && InUse(g_slots[index]) &&
        g_slots[index].slotID == slotID) {
        slot = &g_slots[index];
        return CKR_OK;
    }
    CI_LogText("------>CKR_SLOT_ID_INVALID");
    return CKR_SLOT_ID_INVALID;
}

// Brings the table in line with the keys now connected, in three passes: match listed keys to
// existing entries, release the entries whose key is gone, then place the new keys. Each listed
// record ends up merged, owned by an entry or freed.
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
            // An entry already marked present is skipped, so two listed records with the same path
            // cannot both be merged into one entry.
            if (InUse(g_slots[i]) && !present[i] && SameKey(*g_slots[i].device, *listed[k])) {
                RefreshEntry(g_slots[i], listed[k]);
                present[i] = placed[k] = true;
                break;
            }
        }
    }
    // Runs before new keys are placed, so that the entries of removed keys are free again. A
    // released entry takes its sessions and objects with it, and their handles stop working.
    for (std::size_t i = 0; i < CI_SLOT_TABLE_SIZE; ++i)
        if (InUse(g_slots[i]) && !present[i])
            ReleaseEntry(g_slots[i]);
    CK_RV result = CKR_OK;
    // A key that finds no room does not stop the loop: the others are still placed, and the result
    // reports CKR_HOST_MEMORY at the end.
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
        if (InUse(slot)) {
            // Comes before ReleaseEntry, since the command to the key needs the device record that
            // ReleaseEntry frees.
            EndKeyLogin(slot);
            ReleaseEntry(slot);
        }
    std::memset(g_slots, 0, sizeof g_slots);
}

// Frees the sessions and resets both counts, but leaves the objects alone. Callers remove those
// separately with CI_DeleteObjectHandle.
void CI_FreeSessionList(CI_SLOT& slot)
{
    if (slot.sessions != nullptr)
        CI_LogText("===>Free session handle......");
    for (CI_SESSION* s = slot.sessions; s != nullptr;) {
        // The link is read before the session is freed, since the node is gone afterwards.
        CI_SESSION* next = s->next;
        CI_FreeSessionContexts(*s);
        wnr_free(s);
        s = next;
    }
    slot.sessions = nullptr;
    slot.tokenInfo.ulSessionCount = 0;
    slot.tokenInfo.ulRwSessionCount = 0;
}

// The token-present flag is ignored because each entry stands for a connected key. A call without
// a list refreshes the table and returns the count; a call with a list normally reads the table as
// it is, so the count and the list that follows agree.
CK_RV CI_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    if (count == nullptr) {
        CI_LogText("------>pulCount is NULL ");
        return CKR_ARGUMENTS_BAD;
    }
    // The second condition serves an application that passes a list straight away: with no entry
    // in use, the keys are looked up first.
    if (list == nullptr || UsedEntries() == 0) {
        const CK_RV rv = CI_InitSlotAndToken();
        if (rv != CKR_OK)
            CI_LogText("------>CI_InitSlotAndToken error");
        // The keys could not be reached at all (the device busy with another program, or
        // its lock refused): a list of the slots as they were would hide that.
        if (rv == CKR_DEVICE_ERROR)
            return rv;
    }
    const CK_ULONG used = UsedEntries();
    // The caller's capacity is read before *count is overwritten with the number of slots. With
    // room for 1 and 2 slots in use, the caller gets CKR_BUFFER_TOO_SMALL and a count of 2.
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

// Initialises the token only while the slot has no open session. The PIN and the slot's sessions
// are checked before anything is sent to the key, so a refusal leaves the token as it was.
CK_RV CI_InitToken(CI_SLOT* slot, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label)
{
    if (pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (!ValidPinLength(pinLen))
        return CKR_PIN_LEN_RANGE;
    // The label field is 32 blank-padded bytes; the blanks are padding, not the name.
    std::uint32_t labelLen = 0;
    // Stops at 32 bytes or at a zero byte, whichever comes first. "TEST" followed by 28 blanks
    // first counts 32, and the loop after it trims that to 4; a null label or one of blanks alone
    // gives 0.
    if (label != nullptr)
        while (labelLen < 32 && label[labelLen] != 0)
            ++labelLen;
    while (labelLen > 0 && label[labelLen - 1] == ' ')
        --labelLen;
    if (slot->sessions != nullptr)
        return CKR_SESSION_EXISTS;
    // One byte longer than the longest label and zeroed, so the text is terminated even when all
    // 32 bytes are used.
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

// Sets the user PIN from a read-write session logged in as the security officer. A user session is
// refused with CKR_USER_NOT_LOGGED_IN as well, since the state must be exactly
// CKS_RW_SO_FUNCTIONS.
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
        // The application sees only CKR_DEVICE_ERROR; the key's own status is kept for
        // CI_GetSessionInfo.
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
    // The session state picks the PIN to change: role 2 for a security officer's session, role 1
    // for the other read-write sessions, including one where nobody is logged in.
    const bool user = session->state != CKS_RW_SO_FUNCTIONS;
    const CK_RV rv = CI_I_ModifyPin(session->device, user ? 1 : 2, oldPin, static_cast<std::uint32_t>(oldLen),
                                    newPin, static_cast<std::uint32_t>(newLen));
    if (rv != CKR_OK) {
        CI_LogText("------>CI_SetPIN error ");
        return rv;
    }
    // The login goes on with the new PIN, which the token layer has cached in place of the
    // old one; where it could not (no notice left for the other programs), it ends here.
    CI_SLOT* slot = nullptr;
    // The slot is logged out only if the user is logged in there; a PIN changed from a public
    // session has no login to end.
    if (user && session->device->pinCached != 1 && CI_SlotOfSession(*session, slot) == CKR_OK &&
        slot->loginState == CI_LOGIN_USER)
        CI_LogSlotOut(*slot);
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

// ---- Sessions ------------------------------------------------------------------------------------

namespace {

// One step of the session number in bits 16 to 23 of a handle. Session 3 of slot 0x01000000 has
// handle 0x01030000, and its low 16 bits stay 0 for the object sequence number.
constexpr CK_ULONG kSessionStep = 0x10000;
constexpr CK_ULONG kLastSessionNumber = 0xFF;

CK_ULONG SessionNumber(CK_SESSION_HANDLE handle)
{
    return (handle >> 16) & 0xFF;
}

// The session number after the last session's, or once that passes 255 the lowest free
// one, so that the list stays ordered by handle. prev receives the record to link after.
bool NextSessionNumber(CI_SESSION* list, CK_ULONG& number, CI_SESSION*& prev)
{
    // Finds the last record. As the list is ordered by handle, that record has the highest number
    // in use, and the new session goes after it.
    prev = nullptr;
    for (CI_SESSION* s = list; s != nullptr; s = s->next)
        prev = s;
    number = prev == nullptr ? 1 : SessionNumber(prev->handle) + 1;
    if (number <= kLastSessionNumber)
        return true;
    number = 1;
    prev = nullptr;
    // Walks the unbroken run of numbers from 1 and stops at the first gap. With 1, 2 and 255 in
    // use, it yields 3 and links after session 2. With 1 free, prev stays null and the session
    // goes to the head; with all 255 in use, number reaches 256 and the call fails.
    for (CI_SESSION* s = list; s != nullptr && SessionNumber(s->handle) == number; s = s->next) {
        prev = s;
        ++number;
    }
    return number <= kLastSessionNumber;
}

// Derives a session's state from the slot's login and the session's own mode. The officer case
// ignores readWrite because no read-only session can exist then: CI_OpenSession refuses to open
// one, and CI_Login refuses the officer while one is open.
CK_STATE StateFor(CK_ULONG loginState, bool readWrite)
{
    switch (loginState) {
    case CI_LOGIN_USER:
        return readWrite ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    case CI_LOGIN_SO:
        return CKS_RW_SO_FUNCTIONS;
    default:
        return readWrite ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    }
}

bool IsReadWrite(const CI_SESSION& session)
{
    return (session.flags & CKF_RW_SESSION) != 0;
}

CK_RV CI_InsertSessionHandle(CI_SLOT& slot, CI_SESSION* session)
{
    CK_ULONG number = 0;
    CI_SESSION* prev = nullptr;
    if (!NextSessionNumber(slot.sessions, number, prev))
        return CKR_SESSION_COUNT;
    session->handle = (slot.slotID & 0xFF000000UL) + number * kSessionStep;
    // A reference to the pointer that must change, either the list head or the previous record's
    // next, so both cases are linked by the same two lines.
    CI_SESSION*& link = prev == nullptr ? slot.sessions : prev->next;
    session->next = link;
    link = session;
    return CKR_OK;
}

// Unlinks and frees a session with its objects and contexts.
void CI_DeleteSessionHandle(CI_SLOT& slot, CI_SESSION* session)
{
    CI_LogText("===>Delete session handle......");
    // The session handle has no sequence part, so it selects the objects this session created.
    // Token objects carry session part 0 and stay.
    CI_DeleteObjectHandle(slot, session->handle);
    for (CI_SESSION** link = &slot.sessions; *link != nullptr; link = &(*link)->next)
        if (*link == session) {
            *link = session->next;
            break;
        }
    CI_FreeSessionContexts(*session);
    wnr_free(session);
}

// Reads the session's flags, so it must run before CI_DeleteSessionHandle frees the session. The
// counts are tested for 0 first because they are unsigned and would wrap.
void CountClosed(CI_SLOT& slot, const CI_SESSION& session)
{
    if (IsReadWrite(session)) {
        CI_LogText("===> close rw session......");
        if (slot.tokenInfo.ulRwSessionCount != 0)
            --slot.tokenInfo.ulRwSessionCount;
    } else {
        CI_LogText("===>close ro session......");
    }
    if (slot.tokenInfo.ulSessionCount != 0)
        --slot.tokenInfo.ulSessionCount;
}

bool BelowMaximum(CK_ULONG count, CK_ULONG maximum)
{
    return count < maximum;
}

}  // namespace

// The top byte of the handle leads to the slot, and the session list is then searched for the
// whole handle. For 0x02010000 that is entry 1 and its session number 1. On failure the session
// pointer is left unchanged.
CK_RV CI_SearchSessionTable(CK_SESSION_HANDLE handle, CI_SESSION*& session)
{
    CI_SLOT* slot = nullptr;
    const CK_SLOT_ID index = (handle >> 24) - 1;
    if (handle != 0 && index < CI_SLOT_TABLE_SIZE && InUse(g_slots[index])) {
        slot = &g_slots[index];
        for (CI_SESSION* s = slot->sessions; s != nullptr; s = s->next)
            if (s->handle == handle) {
                session = s;
                return CKR_OK;
            }
    }
    CI_LogHandleBytes("------>the session handle is ", static_cast<std::uint32_t>(handle));
    return CKR_SESSION_HANDLE_INVALID;
}

CK_RV CI_SlotOfSession(const CI_SESSION& session, CI_SLOT*& slot)
{
    return CI_GetSlotData(session.slotID, slot);
}

bool CI_IsUserSession(const CI_SESSION& session)
{
    return session.state == CKS_RO_USER_FUNCTIONS || session.state == CKS_RW_USER_FUNCTIONS;
}

bool CI_IsReadOnlySession(const CI_SESSION& session)
{
    return session.state == CKS_RO_PUBLIC_SESSION || session.state == CKS_RO_USER_FUNCTIONS;
}

// Recomputes the state of every session of the slot, because a login belongs to the slot and not
// to the session that made it. Call it after each change of loginState.
void CI_SetSessionState(CI_SLOT& slot)
{
    CI_LogText("===>Set session state ......");
    for (CI_SESSION* s = slot.sessions; s != nullptr; s = s->next)
        s->state = StateFor(slot.loginState, IsReadWrite(*s));
}

bool CI_FindROSession(const CI_SLOT& slot)
{
    CI_LogText("===>Find RO session......");
    for (const CI_SESSION* s = slot.sessions; s != nullptr; s = s->next)
        if (!IsReadWrite(*s))
            return true;
    return false;
}

// Back to nobody: the private objects leave the list, and the cached PIN goes with the
// login it was kept for.
void CI_LogSlotOut(CI_SLOT& slot)
{
    // Must come first, since CI_SetSessionState derives the session states from it.
    slot.loginState = CI_LOGIN_NOBODY;
    CI_SetSessionState(slot);
    CI_RemovePrivateObjects(slot);
    CI_ForgetPin(slot.device);
}

// Goes through all slots and logs out each one whose login the token layer reports as ended.
// Sessions stay open and fall back to their public state.
void CI_LogOutEndedLogins()
{
    for (CI_SLOT& slot : g_slots)
        if (InUse(slot) && CI_LoginEnded(slot.device)) {
            CI_LogText("------>slot logged out: its cached PIN was dropped");
            CI_LogSlotOut(slot);
        }
}

void CI_FreeSessionContexts(CI_SESSION& session)
{
    CI_ReleaseOperations(&session);
    if (session.findTemplate.attributes != nullptr)
        CI_LogText("===>free find context......");
    CI_FindObjectsFinal(session);
}

CK_RV CI_NewSessionTable(CI_SESSION*& session)
{
    CI_LogText("===>New session table......");
    session = static_cast<CI_SESSION*>(WNR_MALLOC(sizeof(CI_SESSION)));
    if (session == nullptr) {
        CI_LogText("------>new session malloc");
        return CKR_HOST_MEMORY;
    }
    // Zeroing gives the session no active operation, no search and no device error, which the
    // release functions rely on if it is closed unused.
    std::memset(session, 0, sizeof *session);
    return CKR_OK;
}

// Checks the flags and session limits, builds the session, links it in and counts it, and loads
// the key's public objects if the slot has none. *phSession is written only on success.
CK_RV CI_OpenSession(CI_SLOT& slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                     CK_SESSION_HANDLE_PTR phSession)
{
    if (phSession == nullptr) {
        CI_LogText("------>phSession is NULL ");
        return CKR_ARGUMENTS_BAD;
    }
    if ((flags & CKF_SERIAL_SESSION) == 0) {
        CI_LogText("------>CKR_SESSION_PARALLEL_NOT_SUPPORTED");
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    }
    const bool readWrite = (flags & CKF_RW_SESSION) != 0;
    CK_TOKEN_INFO& info = slot.tokenInfo;
    if (readWrite) {
        CI_LogText("===>rw session......");
        if (info.flags & CKF_WRITE_PROTECTED) {
            CI_LogText("------>CKR_TOKEN_WRITE_PROTECTED");
            return CKR_TOKEN_WRITE_PROTECTED;
        }
        if (!BelowMaximum(info.ulRwSessionCount, info.ulMaxRwSessionCount)) {
            CI_LogText("------>CKR_SESSION_COUNT RW_SESSION");
            return CKR_SESSION_COUNT;
        }
    } else {
        CI_LogText("===>ro session......");
        // A read-only session has no state under an officer login, so it is refused while that
        // login lasts.
        if (slot.loginState == CI_LOGIN_SO) {
            CI_LogText("------>CKS_I_SO");
            return CKR_SESSION_READ_WRITE_SO_EXISTS;
        }
        if (!BelowMaximum(info.ulSessionCount, info.ulMaxSessionCount)) {
            CI_LogText("------>CKR_SESSION_COUNT RO_SESSION");
            return CKR_SESSION_COUNT;
        }
    }
    CI_SESSION* session = nullptr;
    if (CI_NewSessionTable(session) != CKR_OK)
        return CI_Failed("CI_NewSessionTable ", CKR_HOST_MEMORY);
    session->slotID = slot.slotID;
    session->flags = flags;
    session->device = slot.device;
    session->application = application;
    session->notify = notify;
    // A session opened after a login shares it from the start, just as the sessions already open
    // do.
    session->state = StateFor(slot.loginState, readWrite);
    if (CI_InsertSessionHandle(slot, session) != CKR_OK) {
        // The session was never linked or counted at this point, so freeing the memory undoes
        // everything.
        wnr_free(session);
        return CI_Failed("CKR_SESSION_COUNT", CKR_SESSION_COUNT);
    }
    // Counted before the objects are loaded, because a failed load goes through CI_CloseSession,
    // which counts the session down again.
    if (readWrite)
        ++info.ulRwSessionCount;
    ++info.ulSessionCount;

    // A slot whose list is empty loads the key's public objects. A failed load closes the
    // new session again, so that the next one loads afresh.
    if (slot.objects == nullptr) {
        const CK_RV rv = CI_Enum_Pub_Object(slot);
        if (rv != CKR_OK) {
            CI_LogText("------>CI_Restore_Object ");
            CI_CloseSession(session);
            return rv;
        }
    }
    *phSession = session->handle;
    CI_LogText("====>open session handle :");
    CI_LogValue(static_cast<std::uint32_t>(session->handle));
    return CKR_OK;
}

CK_RV CI_CloseSession(CI_SESSION* session)
{
    CI_LogText("====>close session handle :");
    CI_LogValue(static_cast<std::uint32_t>(session->handle));
    CI_SLOT* slot = nullptr;
    // Looked up before anything is changed, so a failure here leaves the session as it was.
    if (CI_SlotOfSession(*session, slot) != CKR_OK)
        return CI_Failed("CI_GetSlotData", CKR_SLOT_ID_INVALID);
    CountClosed(*slot, *session);
    CI_DeleteSessionHandle(*slot, session);
    // Closing the last session ends the login, as Cryptoki requires. The private objects leave
    // with it, while the public token objects stay listed and spare the next CI_OpenSession a
    // load.
    if (slot->sessions == nullptr) {
        EndKeyLogin(*slot);
        CI_LogSlotOut(*slot);
    }
    return CKR_OK;
}

CK_RV CI_CloseAllSessions(CI_SLOT& slot)
{
    EndKeyLogin(slot);
    CI_FreeSessionList(slot);
    // CI_FreeSessionList leaves the objects behind, so the whole list is emptied here. The next
    // CI_OpenSession therefore reads the public objects from the key again.
    CI_DeleteObjectHandle(slot, slot.slotID);
    CI_LogSlotOut(slot);
    return CKR_OK;
}

CK_RV CI_GetSessionInfo(const CI_SESSION& session, CK_SESSION_INFO_PTR pInfo)
{
    if (pInfo == nullptr) {
        CI_LogText("===> pInfo is NULL......");
        return CKR_ARGUMENTS_BAD;
    }
    pInfo->slotID = session.slotID;
    pInfo->state = session.state;
    pInfo->flags = session.flags;
    pInfo->ulDeviceError = session.deviceError;
    return CKR_OK;
}

// Logs the whole slot in, not just this session. The checks on user type, existing logins and
// read-only sessions come before CI_I_Login, so a call refused by them never presents a PIN to the
// key.
CK_RV CI_Login(CI_SESSION& session, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    CI_SLOT* slot = nullptr;
    if (CI_SlotOfSession(session, slot) != CKR_OK)
        return CKR_SESSION_HANDLE_INVALID;
    if (userType != CKU_SO && userType != CKU_USER)
        return CI_Failed("CKR_USER_TYPE_INVALID", CKR_USER_TYPE_INVALID);
    if (pPin == nullptr && ulPinLen != 0)
        return CI_Failed("pPin is NULL ", CKR_ARGUMENTS_BAD);
    if (userType == CKU_USER && CI_IsUserSession(session)) {
        CI_LogText("------>CKR_USER_ALREADY_LOGGED_IN....");
        return CKR_OK;
    }
    // The user and the security officer exclude each other on a slot, so the opposite role's login
    // blocks this one until it ends.
    const CK_ULONG other = userType == CKU_USER ? CI_LOGIN_SO : CI_LOGIN_USER;
    if (slot->loginState == other)
        return CI_Failed("CKR_USER_ANOTHER_ALREADY_LOGGED_IN", CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    // An officer login would give each session the read-write officer state, which a read-only
    // session cannot take.
    if (userType == CKU_SO && CI_FindROSession(*slot)) {
        CI_LogText("------>CKR_SESSION_READ_ONLY_EXISTS");
        return CKR_SESSION_READ_ONLY_EXISTS;
    }
    const CK_RV rv = CI_I_Login(session.device, userType, pPin, static_cast<std::uint32_t>(ulPinLen));
    if (rv != CKR_OK)
        return CI_Failed("CI_I_Login error ", rv);
    if (userType == CKU_SO) {
        slot->loginState = CI_LOGIN_SO;
        CI_SetSessionState(*slot);
        return CKR_OK;
    }
    slot->loginState = CI_LOGIN_USER;
    CI_SetSessionState(*slot);
    // A login whose objects cannot be loaded is undone, so that the next one loads afresh.
    if (CI_Enum_Pri_Object(*slot) != CKR_OK) {
        CI_LogText("------>CI_Enum_Pri_Object error ");
        CI_I_ResetUserPinVerifyFlag(session.device);
        // Also removes any private objects listed before the load failed, and returns the sessions
        // to their public state.
        CI_LogSlotOut(*slot);
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

CK_RV CI_Logout(CI_SESSION& session)
{
    if (session.state == CKS_RO_PUBLIC_SESSION || session.state == CKS_RW_PUBLIC_SESSION) {
        CI_LogText("------>CKR_USER_NOT_LOGGED_IN...");
        return CKR_USER_NOT_LOGGED_IN;
    }
    // The key is asked first: if it refuses, the slot stays logged in with its objects and PIN
    // cache, so both sides still agree and the application can try again.
    const std::uint32_t status = CI_I_ResetUserPinVerifyFlag(session.device);
    if (status != 0) {
        CI_LogText("------>log out error..");
        session.deviceError = status;
        return CKR_DEVICE_ERROR;
    }
    CI_SLOT* slot = nullptr;
    if (CI_SlotOfSession(session, slot) != CKR_OK)
        return CKR_SESSION_HANDLE_INVALID;
    // Logs out every session of the slot, not only the one that made the call.
    CI_LogSlotOut(*slot);
    return CKR_OK;
}

// The seed is not used; CI_GenerateRandom takes its bytes from the key.
CK_RV CI_SeedRandom(CI_SESSION&, CK_BYTE_PTR, CK_ULONG)
{
    return CKR_OK;
}

CK_RV CI_GenerateRandom(CI_SESSION& session, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen)
{
    if (pRandomData == nullptr && ulRandomLen != 0)
        return CI_Failed("pRandomData is NULL ", CKR_ARGUMENTS_BAD);
    // Refuses a length that does not fit in 32 bits. Where CK_ULONG has 64 bits, 0x100000000 would
    // otherwise be cast to 0, and the call would report success without filling the buffer.
    if (ulRandomLen != static_cast<std::uint32_t>(ulRandomLen))
        return CI_Failed("CKR_ARGUMENTS_BAD", CKR_ARGUMENTS_BAD);
    const std::uint32_t status = CI_I_GenRandom(session.device, pRandomData, static_cast<std::uint32_t>(ulRandomLen));
    if (status != 0) {
        CI_LogText("------>CSP_GenerateRandom");
        return status;
    }
    return CKR_OK;
}
