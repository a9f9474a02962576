// Key operations that can take long (a PIN typed on a display key's keypad, a key being
// personalised) as task objects run on a worker thread while the UI thread waits in a
// modal dialog. The worker sends WM_TASK_DONE to the waiting dialog when its task ends.
#pragma once

#include "client/device.h"
#include "wnr_token.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <utility>

// Sent (synchronously) by the worker to the waiting window; wParam and lParam 0.
constexpr UINT WM_TASK_DONE = WM_USER + 100;

class ITask {
public:
    virtual ~ITask() = default;
    // Runs on the calling thread and records the outcome. A lock that is not acquired
    // ends the task with ERROR_TIMEOUT, so no caller takes the skipped task for success.
    virtual void Run() = 0;

    // The token status of the first failing call, 0 for success.
    std::uint32_t GetStatus() const { return m_status; }
    void SetStatus(std::uint32_t status) { m_status = status; }

private:
    std::uint32_t m_status = 0;
};

// The user PIN typed on the key (display keys ask on their keypad) and, once the key has
// taken it, the write that needs it, in the same held sequence: the PIN cannot be asked
// again, and another program may end the verification, or leave one of its own, as soon
// as the lock is let go. The status is the PIN's; the write's is kept apart.
class CInputPinTask : public ITask {
public:
    explicit CInputPinTask(CWenraDevice* device, std::function<WNR_STATUS()> write = nullptr)
        : m_device(device), m_write(std::move(write))
    {
    }
    void Run() override;
    std::uint8_t GetTriesLeft() const { return m_result.triesLeft; }
    // The PIN's status (as GetStatus), its tries left and the write's status.
    const PinnedWriteResult& GetResult() const { return m_result; }

private:
    CWenraDevice* m_device;
    std::function<WNR_STATUS()> m_write;
    PinnedWriteResult m_result;
};

// The user PIN changed on the key's keypad: set mode 0 in a secure session with the PKI
// DF selected, set mode 1 without either. A change the key took leaves the notice of a
// user-PIN change (LeaveUserPinNotice).
class CModifyPinTask : public ITask {
public:
    CModifyPinTask(CWenraDevice* device, std::uint32_t setMode);
    void Run() override;
    std::uint8_t GetTriesLeft() const { return m_triesLeft; }

protected:
    using ModifyCall = WNR_STATUS (*)(WNR_DEVICE_INFO*, const std::uint8_t*, std::uint32_t, const std::uint8_t*,
                                      std::uint32_t, std::uint8_t*);
    // A change of the SO PIN, which no program caches: no notice.
    CModifyPinTask(CWenraDevice* device, std::uint32_t setMode, ModifyCall modify)
        : m_device(device), m_setMode(setMode), m_modify(modify), m_userPin(false)
    {
    }

private:
    CWenraDevice* m_device;
    std::uint8_t m_triesLeft = 0;
    std::uint32_t m_setMode;
    ModifyCall m_modify;
    bool m_userPin = true;
};

// The SO PIN changed on the key's keypad (set mode 0).
class CModifyAdminPinTask : public CModifyPinTask {
public:
    explicit CModifyAdminPinTask(CWenraDevice* device) : CModifyPinTask(device, 0, &wnrTokenModifySoPin) {}
};

// The key personalised anew; the library moves the owner's progress bar 1035 itself. Its
// user PIN is set anew, so a format the key took leaves the notice of a user-PIN change.
class CFormatDeviceTask : public ITask {
public:
    static constexpr int kProgressBarId = 1035;
    static constexpr std::size_t kPinLength = 8;

    // The PINs are cut to 8 characters; both are wiped when the task goes.
    CFormatDeviceTask(CWenraDevice* device, HWND owner, const char* userPin, const char* soPin);
    ~CFormatDeviceTask() override;
    CFormatDeviceTask(const CFormatDeviceTask&) = delete;
    CFormatDeviceTask& operator=(const CFormatDeviceTask&) = delete;
    void Run() override;

    std::uint32_t m_userPinTries = 3;
    std::uint32_t m_soPinTries = 3;

private:
    CWenraDevice* m_device;
    HWND m_owner;
    char m_userPin[kPinLength + 1] = {};
    char m_soPin[kPinLength + 1] = {};
};

// The worker of one task, owned by the dialog that waits for it.
struct TaskThreadRecord {
    TaskThreadRecord(ITask* task, HWND owner) : owner(owner), task(task) {}
    HWND owner;
    volatile LONG done = 1;
    HANDLE thread = nullptr;
    ITask* task;
};

// Starts the worker on the record and tells the main dialog that a task runs (its
// refreshes wait until the task has ended). Answers 0, or the start's error; then no
// task runs.
std::uint32_t StartTaskThread(TaskThreadRecord& record);
void __cdecl TaskThreadProc(void* record);
