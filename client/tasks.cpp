// The tasks and their worker thread. Each task runs one sequence of token calls under the
// device lock and stops at the first call that fails, keeping its status.
#include "client/tasks.h"

#include "client/device.h"
#include "client/device_lock.h"
#include "client/main_dialog.h"
#include "platform/secure_wipe.h"

#include <process.h>

#include <cerrno>
#include <cstring>

namespace {

void CopyPin(char (&field)[CFormatDeviceTask::kPinLength + 1], const char* pin)
{
    if (!pin)
        return;
    std::size_t length = 0;
    while (length < CFormatDeviceTask::kPinLength && pin[length])
        ++length;
    std::memcpy(field, pin, length);
    field[length] = '\0';
}

// The PIN calls take an empty PIN to mean: ask on the key's keypad.
const std::uint8_t kNoPin[1] = {};

// The body runs under the device lock and answers the task's status.
template <class Body>
void RunLocked(ITask& task, Body body)
{
    DeviceLock lock;
    task.SetStatus(lock.Acquired() ? body() : static_cast<std::uint32_t>(ERROR_TIMEOUT));
}

std::uint32_t LengthOf(const char* pin)
{
    return static_cast<std::uint32_t>(std::strlen(pin));
}

}  // namespace

void CInputPinTask::Run()
{
    m_result = m_device->WriteUnderUserPin(nullptr, 0, m_write);
    SetStatus(m_result.pinStatus);
}

CModifyPinTask::CModifyPinTask(CWenraDevice* device, std::uint32_t setMode)
    : m_device(device), m_setMode(setMode), m_modify(&wnrTokenModifyUserPin)
{
}

void CModifyPinTask::Run()
{
    RunLocked(*this, [this] {
        WNR_DEVICE_INFO* record = m_device->Record();
        std::uint32_t status = WNR_OK;
        // The connect's status is not examined: the next call's replaces it.
        if (m_setMode == 1) {
            wnrTokenConnect(record, 0);
        } else {
            wnrTokenConnect(record, 1);
            status = wnrTokenSelectPkiWorkDF(record, 0);
        }
        if (status == WNR_OK) {
            status = m_modify(record, kNoPin, 0, kNoPin, 0, &m_triesLeft);
            if (status == WNR_OK && m_userPin)
                LeaveUserPinNotice(record);
            wnrTokenDisconnect(record);
        }
        return status;
    });
}

CFormatDeviceTask::CFormatDeviceTask(CWenraDevice* device, HWND owner, const char* userPin, const char* soPin)
    : m_device(device), m_owner(owner)
{
    CopyPin(m_userPin, userPin);
    CopyPin(m_soPin, soPin);
}

CFormatDeviceTask::~CFormatDeviceTask()
{
    platform::SecureWipe(m_userPin, sizeof(m_userPin));
    platform::SecureWipe(m_soPin, sizeof(m_soPin));
}

void CFormatDeviceTask::Run()
{
    RunLocked(*this, [this] {
        WNR_DEVICE_INFO* record = m_device->Record();
        std::uint32_t status = wnrTokenConnect(record, 1);
        if (status == WNR_OK) {
            static const char kLabel[] = "ZEUKEY";
            status = wnrTokenFormatDevice(record, GetDlgItem(m_owner, kProgressBarId),
                                          reinterpret_cast<const std::uint8_t*>(m_soPin), LengthOf(m_soPin),
                                          static_cast<std::uint8_t>(m_soPinTries),
                                          reinterpret_cast<const std::uint8_t*>(m_userPin), LengthOf(m_userPin),
                                          static_cast<std::uint8_t>(m_userPinTries), 4, kLabel, 6, nullptr);
            if (status == WNR_OK)
                LeaveUserPinNotice(record);
        }
        return status;
    });
}

std::uint32_t StartTaskThread(TaskThreadRecord& record)
{
    MainDialog().OnTaskStarted();
    const std::uintptr_t thread = _beginthread(&TaskThreadProc, 0, &record);
    if (thread == static_cast<std::uintptr_t>(-1L)) {
        const std::uint32_t error = errno == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER;
        MainDialog().OnTaskEnded();
        return error;
    }
    record.thread = reinterpret_cast<HANDLE>(thread);
    return 0;
}

void __cdecl TaskThreadProc(void* argument)
{
    auto* record = static_cast<TaskThreadRecord*>(argument);
    record->done = 0;
    record->task->Run();
    record->done = 1;
    // The lock is released by now, so a refresh that the UI thread runs next does not wait.
    MainDialog().OnTaskEnded();
    SendMessageW(record->owner, WM_TASK_DONE, 0, 0);
}
