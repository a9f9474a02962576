// The client's device tests: the virtual key's fixture with a device mutex for DeviceLock,
// the device model's list, and helpers that put containers, key pairs and certificates on
// a key through the token library, as a key would arrive from the bank.
#pragma once

#include "client/device_list.h"
#include "client/device_lock.h"
#include "platform/pin_notice.h"
#include "wnr_token.h"

#include "common/device_wait_fixture.h"
#include "common/vkey_keys_fixture.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace clienttest {

// Another thread that holds the client's device lock from construction to destruction,
// with the short device wait set meanwhile.
class CLockHeldElsewhere {
public:
    CLockHeldElsewhere()
    {
        devicewait::SetDeviceWait(devicewait::kShortWaitMs);
        HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_holder = std::thread([this, taken] {
            HANDLE mutex = GetDeviceMutex();
            const DWORD wait = WaitForSingleObject(mutex, INFINITE);
            SetEvent(taken);
            WaitForSingleObject(m_release, INFINITE);
            if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED)
                ReleaseMutex(mutex);
        });
        WaitForSingleObject(taken, INFINITE);
        CloseHandle(taken);
    }
    ~CLockHeldElsewhere()
    {
        SetEvent(m_release);
        m_holder.join();
        CloseHandle(m_release);
        devicewait::SetDeviceWait(0);
    }
    CLockHeldElsewhere(const CLockHeldElsewhere&) = delete;
    CLockHeldElsewhere& operator=(const CLockHeldElsewhere&) = delete;

private:
    HANDLE m_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread m_holder;
};

// The run logs' folder (c:\ZEUK\) made for the object's life when it was missing, and
// what the logs hold. A program looks for the folder at most once a second: the
// constructor waits until the token library writes there (a serial-number query logs its
// start, with or without a key).
class CRunLogs {
public:
    CRunLogs() : m_made(CreateDirectoryW(kFolder, nullptr) != FALSE)
    {
        for (int attempt = 0; attempt < 600 && Text().empty(); ++attempt) {
            char serial[64];
            std::uint32_t length = sizeof(serial);
            wnrTokenGetSn(nullptr, serial, &length);
            Sleep(20);
        }
    }
    ~CRunLogs()
    {
        if (!m_made)
            return;
        ForEachFile([](const std::wstring& path) { DeleteFileW(path.c_str()); });
        RemoveDirectoryW(kFolder);
    }
    CRunLogs(const CRunLogs&) = delete;
    CRunLogs& operator=(const CRunLogs&) = delete;

    // Every log file, one after the other.
    std::string Text() const
    {
        std::string text;
        ForEachFile([&](const std::wstring& path) {
            HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
            if (file == INVALID_HANDLE_VALUE)
                return;
            char buffer[4096];
            DWORD read = 0;
            while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0)
                text.append(buffer, read);
            CloseHandle(file);
        });
        return text;
    }

private:
    static constexpr const wchar_t* kFolder = L"c:\\ZEUK";

    template <class Visit>
    static void ForEachFile(Visit visit)
    {
        WIN32_FIND_DATAW found{};
        HANDLE search = FindFirstFileW((std::wstring(kFolder) + L"\\*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE)
            return;
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                visit(std::wstring(kFolder) + L"\\" + found.cFileName);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }

    bool m_made;
};

class CVkeyClientTest : public vkeytest::CVkeyKeysTest<> {
protected:
    static void SetUpTestSuite()
    {
        if (!GetDeviceMutex())
            SetDeviceMutex(CreateMutexW(nullptr, FALSE, nullptr));
    }

    void TearDown() override
    {
        m_list.ReleaseDevices();
        CVkeyKeysTest::TearDown();
    }

    WNR_CONTAINER_INFO NewContainer(WNR_DEVICE_INFO& key, const std::string& name)
    {
        WNR_CONTAINER_INFO container{};
        std::memcpy(container.name, name.data(), name.size());
        EXPECT_EQ(WNR_OK, wnrTokenNewContainer(&key, &container));
        return container;
    }

    // A 1024-bit pair generated on the key; answers its public key.
    WNR_RSA_PUBLIC_KEY GeneratePair(WNR_DEVICE_INFO& key, WNR_CONTAINER_INFO& container, std::uint32_t pair)
    {
        (pair == 1 ? container.keySize1 : container.keySize2) = 1;
        EXPECT_EQ(WNR_OK, wnrTokenGenRsaKeyPair(&key, &container, pair));
        WNR_RSA_PUBLIC_KEY publicKey{};
        EXPECT_EQ(WNR_OK, wnrTokenReadRsaPubKey(&key, &container, &publicKey, pair));
        return publicKey;
    }

    void WriteCert(WNR_DEVICE_INFO& key, WNR_CONTAINER_INFO& container, const std::uint8_t* der, std::size_t length,
                   std::uint32_t number)
    {
        EXPECT_EQ(WNR_OK, wnrTokenWriteCert(&key, &container, der, static_cast<std::uint32_t>(length), number));
    }

    // The number of APDUs the key has received since it was inserted.
    std::uint32_t CommandCount(const std::string& serial)
    {
        std::vector<vkey::protocol::TraceRecord> records;
        EXPECT_EQ(0u, m_control.Trace(serial, false, records));
        std::uint32_t count = 0;
        for (const auto& r : records)
            count += r.kind == "apdu";
        return count;
    }

    // The stamp of the key's PIN-change notice, named by its serial as the key answers it
    // (the text and its NUL); kNoPinNotice when none was left or it cannot be read.
    static std::uint64_t NoticeStamp(const std::string& serial)
    {
        std::uint64_t stamp = platform::kNoPinNotice;
        return platform::ReadPinNotice(serial.c_str(), serial.size() + 1, stamp) ? stamp : platform::kNoPinNotice;
    }

    CWenraDevice* Find(const std::string& serial)
    {
        for (std::size_t i = 0; i < m_list.GetDeviceCount(); ++i)
            if (m_list.GetDevice(i)->GetSerialNumber() == std::wstring(serial.begin(), serial.end()))
                return m_list.GetDevice(i);
        return nullptr;
    }

    CDeviceList m_list;
};

}  // namespace clienttest
