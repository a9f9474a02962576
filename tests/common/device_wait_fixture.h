// Another program that holds the device for longer than a program waits for it: a short
// device wait set for the test (Linux: the environment of this process; Windows: the
// machine setting, removed again at the end), and a thread that holds the device mutex
// until the test is done with it. Header-only; the program links the platform layer.
#pragma once

#include "platform/device_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace devicewait {

// Short enough for a quick test, long enough that a failure cannot come before it.
constexpr std::uint32_t kShortWaitMs = 300;
// Far below the default wait of two minutes, far above the short one on a loaded machine.
constexpr auto kReturnsWithin = std::chrono::seconds(30);

inline void SetDeviceWait(std::uint32_t milliseconds)
{
#ifdef _WIN32
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZE MALVEK IT Co.,Ltd.\\UKey Client", 0,
                                             nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr));
    const DWORD value = milliseconds;
    if (milliseconds == 0)
        RegDeleteValueA(key, "DeviceWaitMilliseconds");
    else
        RegSetValueExA(key, "DeviceWaitMilliseconds", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof value);
    RegCloseKey(key);
#else
    if (milliseconds == 0)
        unsetenv("ZEUK_DEVICE_WAIT_MS");
    else
        setenv("ZEUK_DEVICE_WAIT_MS", std::to_string(milliseconds).c_str(), 1);
#endif
}

// Holds the device mutex from construction (once Held()) to destruction, with the short
// device wait set meanwhile unless told not to.
class CBusyDevice {
public:
    explicit CBusyDevice(bool setWait = true) : m_setWait(setWait)
    {
        if (m_setWait)
            SetDeviceWait(kShortWaitMs);
        m_holder = std::thread([this] {
            const platform::WaitResult r = platform::AcquireDeviceMutex(platform::kWaitForever);
            std::unique_lock<std::mutex> lock(m_guard);
            m_held = r == platform::WaitResult::Signalled || r == platform::WaitResult::Abandoned;
            m_taken = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_done; });
            if (m_held)
                platform::ReleaseDeviceMutex();
        });
        std::unique_lock<std::mutex> lock(m_guard);
        m_changed.wait(lock, [this] { return m_taken; });
    }
    ~CBusyDevice()
    {
        {
            std::lock_guard<std::mutex> lock(m_guard);
            m_done = true;
        }
        m_changed.notify_all();
        m_holder.join();
        if (m_setWait)
            SetDeviceWait(0);
    }
    CBusyDevice(const CBusyDevice&) = delete;
    CBusyDevice& operator=(const CBusyDevice&) = delete;
    bool Held() const { return m_held; }

private:
    bool m_setWait;
    std::mutex m_guard;
    std::condition_variable m_changed;
    bool m_taken = false;
    bool m_held = false;
    bool m_done = false;
    std::thread m_holder;
};

// Runs call while the device is held elsewhere and checks that it came back after the
// short wait and long before the default one; returns what it returned. Without setWait
// the call itself must wait kShortWaitMs.
template <typename Call>
auto WhileBusy(Call call, bool setWait = true) -> decltype(call())
{
    CBusyDevice busy(setWait);
    EXPECT_TRUE(busy.Held());
    const auto start = std::chrono::steady_clock::now();
    auto result = call();
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_GE(spent, std::chrono::milliseconds(kShortWaitMs) - std::chrono::milliseconds(20)) << "it waited";
    EXPECT_LT(spent, kReturnsWithin) << "it did not wait for the default wait";
    return result;
}

}  // namespace devicewait
