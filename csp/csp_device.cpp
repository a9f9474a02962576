// The device table, the device mutex and event, and the choice of a key (see
// csp_device.h). The table keeps a record in its slot for as long as the key stays
// listed, so contexts that point at it stay on their key across every re-listing; a
// record whose key left the listing stays in its slot, marked unlisted, while a context
// still points at it.
#include "csp_device.h"

#include "csp_dialogs.h"
#include "csp_log.h"
#include "csp_messages.h"
#include "csp_objects.h"
#include "csp_token_layer.h"

#include "platform/device_mutex.h"
#include "platform/secure_wipe.h"

#include <sddl.h>

#include <cstring>
#include <string>

WNR_DEVICE_INFO g_Devices[WNR_MAX_DEVICES];
HINSTANCE g_Module = nullptr;

namespace {

const char kCertChangeEventName[] = "Global\\ZEUK_EVENT_CERT_CHANGE_X64";
// The provider's own device mutex, which other software may hold to keep the provider off
// the key; taken inside the shared one, never the other way round.
#ifdef _WIN64
const char kProviderMutexName[] = "MUTEX_FOR_DEVICE_EXCLUSIVE_ZEMV_CSP_X64";
#else
const char kProviderMutexName[] = "MUTEX_FOR_DEVICE_EXCLUSIVE_ZEMV_CSP";
#endif
const char kProviderMutexDescriptor[] = "D:(A;;0x00100001;;;WD)S:(ML;;NW;;;LW)";
constexpr DWORD kProviderMutexRights = SYNCHRONIZE | MUTEX_MODIFY_STATE;
// Everyone, low-integrity processes included, may wait on the event and set it, and
// nothing more: synchronise (0x100000) with the event's modify-state right.
const char kEventDescriptor[] = "D:(A;;0x00100002;;;WD)S:(ML;;NW;;;LW)";
constexpr DWORD kEventRights = SYNCHRONIZE | EVENT_MODIFY_STATE;

HANDLE g_DeviceMutex = nullptr;
HANDLE g_ProviderMutex = nullptr;
HANDLE g_CertChangeEvent = nullptr;

bool g_SlotUsed[WNR_MAX_DEVICES];
bool g_SlotListed[WNR_MAX_DEVICES];
std::uint32_t g_Order[WNR_MAX_DEVICES];  // listing position -> slot
std::uint32_t g_ListedCount = 0;

// A descriptor from its text, freed with LocalFree; without the label where the system
// does not take one.
PSECURITY_DESCRIPTOR Descriptor(const char* text)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorA(text, SDDL_REVISION_1, &descriptor, nullptr))
        return descriptor;
    std::string dacl(text);
    dacl.resize(dacl.find("S:"));
    if (ConvertStringSecurityDescriptorToSecurityDescriptorA(dacl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return descriptor;
    return nullptr;
}

// Waits for one of the device mutexes as long as the device wait allows, or says in the
// run log why it was not had. The provider's own mutex, taken only by a holder of the
// shared one, is free whenever that one is, unless other software holds it alone: the
// same bound keeps the shared mutex from every other program no longer.
bool TakeDeviceMutex(HANDLE mutex)
{
    const platform::WaitResult result =
        mutex == nullptr ? platform::WaitResult::Failed
                         : platform::WaitForObject(reinterpret_cast<platform::KernelObject>(mutex),
                                                   platform::DeviceWaitMilliseconds());
    if (result == platform::WaitResult::Signalled || result == platform::WaitResult::Abandoned)
        return true;
    CspLogText(platform::DeviceMutexFailure(result));
    return false;
}

bool SlotReferenced(std::uint32_t slot)
{
    bool referenced = false;
    CspLockLists();
    for (CSP_LIST_NODE* node = g_ContextList; node != nullptr && !referenced; node = node->next)
        referenced = static_cast<CSP_CONTEXT*>(node->object)->device == &g_Devices[slot];
    CspUnlockLists();
    return referenced;
}

// Lists the keys and merges the listing into the table (expects the device mutex held).
void Relist()
{
    static WNR_DEVICE_INFO listing[WNR_MAX_DEVICES];
    // The previous records go in, so the library carries their caller areas (the PIN
    // cache) over to the keys listed again.
    std::memcpy(listing, g_Devices, sizeof listing);
    std::uint32_t count = WNR_MAX_DEVICES;
    if (wnrTokenListDevices(WNR_MODEL_FILTER, listing, &count) != WNR_OK || count > WNR_MAX_DEVICES)
        count = 0;

    constexpr std::uint32_t kNoSlot = WNR_MAX_DEVICES;
    std::uint32_t slotOf[WNR_MAX_DEVICES];  // listing position -> slot
    for (std::uint32_t& slot : slotOf)
        slot = kNoSlot;
    for (std::uint32_t slot = 0; slot < WNR_MAX_DEVICES; ++slot) {
        if (!g_SlotUsed[slot])
            continue;
        g_SlotListed[slot] = false;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (slotOf[i] == kNoSlot && std::strcmp(listing[i].path, g_Devices[slot].path) == 0) {
                g_Devices[slot] = listing[i];
                g_SlotListed[slot] = true;
                slotOf[i] = slot;
                break;
            }
        }
        if (!g_SlotListed[slot] && !SlotReferenced(slot)) {
            platform::SecureWipe(&g_Devices[slot], sizeof(WNR_DEVICE_INFO));
            g_SlotUsed[slot] = false;
        }
    }
    std::uint32_t freeSlot = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (slotOf[i] != kNoSlot)
            continue;
        while (freeSlot < WNR_MAX_DEVICES && g_SlotUsed[freeSlot])
            ++freeSlot;
        // Every slot holds a key that is listed or that left but is still pointed at:
        // this key is not offered until one of those contexts is released.
        if (freeSlot == WNR_MAX_DEVICES)
            continue;
        g_Devices[freeSlot] = listing[i];
        g_SlotUsed[freeSlot] = true;
        g_SlotListed[freeSlot] = true;
        slotOf[i] = freeSlot;
    }
    // The keys with a slot, in listing order: one left out does not hide those after it.
    g_ListedCount = 0;
    for (std::uint32_t i = 0; i < count; ++i)
        if (slotOf[i] != kNoSlot)
            g_Order[g_ListedCount++] = slotOf[i];
    platform::SecureWipe(listing, sizeof listing);
}

}  // namespace

BOOL CspCreateDeviceMutex()
{
    platform::KernelObject mutex = platform::kNoObject;
    if (platform::OpenDeviceMutex(mutex) != 0)
        return FALSE;
    g_DeviceMutex = reinterpret_cast<HANDLE>(mutex);
    PSECURITY_DESCRIPTOR descriptor = Descriptor(kProviderMutexDescriptor);
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, TRUE};
    g_ProviderMutex = CreateMutexExA(&attributes, kProviderMutexName, 0, kProviderMutexRights);
    if (descriptor != nullptr)
        LocalFree(descriptor);
    return g_ProviderMutex != nullptr;
}

BOOL CspCreateCertChangeEvent()
{
    PSECURITY_DESCRIPTOR descriptor = Descriptor(kEventDescriptor);
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, TRUE};
    g_CertChangeEvent = CreateEventExA(&attributes, kCertChangeEventName, CREATE_EVENT_MANUAL_RESET, kEventRights);
    if (descriptor != nullptr)
        LocalFree(descriptor);
    return g_CertChangeEvent != nullptr;
}

void CspCloseDeviceObjects()
{
    if (g_DeviceMutex != nullptr)
        CloseHandle(g_DeviceMutex);
    if (g_ProviderMutex != nullptr)
        CloseHandle(g_ProviderMutex);
    if (g_CertChangeEvent != nullptr)
        CloseHandle(g_CertChangeEvent);
    g_DeviceMutex = nullptr;
    g_ProviderMutex = nullptr;
    g_CertChangeEvent = nullptr;
}

HANDLE CspCertChangeEvent() { return g_CertChangeEvent; }

BOOL cspdevice::LockDevice()
{
    if (!TakeDeviceMutex(g_DeviceMutex))
        return FALSE;
    if (!TakeDeviceMutex(g_ProviderMutex)) {
        ReleaseMutex(g_DeviceMutex);
        return FALSE;
    }
    return TRUE;
}

void cspdevice::UnlockDevice()
{
    if (g_ProviderMutex != nullptr)
        ReleaseMutex(g_ProviderMutex);
    if (g_DeviceMutex != nullptr)
        ReleaseMutex(g_DeviceMutex);
}

WNR_STATUS wnrCspEstablishContext()
{
    CspInitLanguage();
    return wnrTokenEstablishContext();
}

std::uint32_t CspListedCount() { return g_ListedCount; }

WNR_DEVICE_INFO* CspListedDevice(std::uint32_t position)
{
    return position < g_ListedCount ? &g_Devices[g_Order[position]] : nullptr;
}

bool CspDeviceListed(const WNR_DEVICE_INFO* device)
{
    if (device < g_Devices || device >= g_Devices + WNR_MAX_DEVICES)
        return false;
    return g_SlotListed[device - g_Devices];
}

DWORD wnrCspGetDevice(WNR_DEVICE_INFO** device, DWORD flags, BOOL relist)
{
    if (relist)
        Relist();
    if (g_ListedCount == 0) {
        if (flags < CRYPT_VERIFYCONTEXT) {
            CspShowMessage(kMsgInsertDevice);
            return static_cast<DWORD>(SCARD_E_NO_READERS_AVAILABLE);
        }
        return 0;
    }
    std::uint32_t chosen = 0;
    if (g_ListedCount > 1 && (flags & CRYPT_NEWKEYSET) != 0) {
        if (CspSilent())
            return static_cast<DWORD>(NTE_SILENT_CONTEXT);
        if (!CspSelectDevice(chosen) || chosen >= g_ListedCount)
            return static_cast<DWORD>(SCARD_E_NO_READERS_AVAILABLE);
    }
    WNR_DEVICE_INFO* record = CspListedDevice(chosen);
    SaveLastConnectDevice(record->path);
    *device = record;
    return 0;
}

DWORD CspListContainers(WNR_DEVICE_INFO* device, bool silent, WNR_CONTAINER_INFO (&containers)[kContainersPerKey],
                        std::uint32_t& count)
{
    CSilentScope quiet(silent);
    std::memset(containers, 0, sizeof containers);
    count = 0;
    const DWORD status = CspWithDevice([&] {
        count = kContainersPerKey;
        return wnrCspListContainers(device, containers, &count);
    });
    if (count > kContainersPerKey)
        count = kContainersPerKey;
    return status;
}
