// The module's turn at the keys (see CI_device_lock.h).
#include "CI_device_lock.h"

#include "wnr_mutex.h"

#include "platform/device_mutex.h"

#include <string>

namespace {

struct CThreadSequence {
    unsigned depth = 0;   // nested scopes of this thread
    bool held = false;    // the device mutex, taken by this sequence
    bool refused = false; // the device mutex, not had within the device wait
    const WNR_DEVICE_INFO* selected[WNR_MAX_DEVICES] = {};
    std::uint32_t selectedCount = 0;
    const WNR_DEVICE_INFO* ended[WNR_MAX_DEVICES] = {};  // logins whose cached PIN was dropped
    std::uint32_t endedCount = 0;
};

thread_local CThreadSequence t_sequence;

bool Listed(const WNR_DEVICE_INFO* const* devices, std::uint32_t count, const WNR_DEVICE_INFO* device)
{
    for (std::uint32_t i = 0; i < count; ++i)
        if (devices[i] == device)
            return true;
    return false;
}

bool Selected(const WNR_DEVICE_INFO* device)
{
    return Listed(t_sequence.selected, t_sequence.selectedCount, device);
}

}  // namespace

CI_DeviceSequence::CI_DeviceSequence() noexcept
{
    ++t_sequence.depth;
}

CI_DeviceSequence::~CI_DeviceSequence()
{
    if (--t_sequence.depth != 0)
        return;
    if (t_sequence.held)
        platform::ReleaseDeviceMutex();
    t_sequence.held = false;
    t_sequence.refused = false;
    t_sequence.selectedCount = 0;
    t_sequence.endedCount = 0;
}

std::uint32_t CI_EnterDevice(WNR_DEVICE_INFO* device)
{
    // Outside an export (the module's own tests call the access layer directly) nothing
    // would give the mutex up again: no sequence, nothing taken or selected.
    if (t_sequence.depth == 0)
        return 0;
    if (t_sequence.refused)
        return kDeviceNotEntered;
    if (!t_sequence.held) {
        // Bounded: another program's PIN dialog may hold the mutex for as long as a person
        // leaves it open.
        const platform::WaitResult r = platform::AcquireDeviceMutex(platform::DeviceWaitMilliseconds());
        if (r != platform::WaitResult::Signalled && r != platform::WaitResult::Abandoned) {
            CI_LogText((std::string("------>") + platform::DeviceMutexFailure(r)).c_str());
            t_sequence.refused = true;
            return kDeviceNotEntered;
        }
        t_sequence.held = true;
    }
    if (device == nullptr || Selected(device))
        return 0;
    // A key without the directory (a blank one) still answers what does not need it;
    // what does fails on its own.
    const std::uint32_t status = wnrTokenSelectPkiWorkDF(device, 1);
    if (status != 0) {
        CI_LogText("------>wnrTokenSelectPkiWorkDF error ");
        CI_LogValue(status);
        return 0;
    }
    if (t_sequence.selectedCount < WNR_MAX_DEVICES)
        t_sequence.selected[t_sequence.selectedCount++] = device;
    return 0;
}

bool CI_DeviceRefused()
{
    return t_sequence.refused;
}

void CI_NoteLoginEnded(const WNR_DEVICE_INFO* device)
{
    if (t_sequence.depth == 0 || CI_LoginEnded(device) || t_sequence.endedCount == WNR_MAX_DEVICES)
        return;
    t_sequence.ended[t_sequence.endedCount++] = device;
}

bool CI_LoginEnded(const WNR_DEVICE_INFO* device)
{
    return Listed(t_sequence.ended, t_sequence.endedCount, device);
}

bool CI_AnyLoginEnded()
{
    return t_sequence.endedCount != 0;
}
