// The device tests' fixture: the virtual key's control connection (ZEUK_VKEY), the token
// library's context, a device mutex for DeviceLock, and helpers that insert keys and put
// containers, key pairs and certificates on them through the token library, as a key
// would arrive from the bank.
#pragma once

#include "client/device_list.h"
#include "client/device_lock.h"
#include "wnr_token.h"

#include "vkey/protocol/vkey_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace clienttest {

class CVkeyClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!GetDeviceMutex())
            SetDeviceMutex(CreateMutexW(nullptr, FALSE, nullptr));
    }

    void SetUp() override
    {
        const char* address = std::getenv("ZEUK_VKEY");
        ASSERT_NE(nullptr, address) << "run by the test fixture, which names the daemon in ZEUK_VKEY";
        const std::string text = address;
        std::string error;
        ASSERT_TRUE(m_control.Connect(static_cast<std::uint16_t>(std::atoi(text.c_str() + text.rfind(':') + 1)), error))
            << error;
        ASSERT_EQ(WNR_OK, wnrTokenEstablishContext());
    }

    void TearDown() override
    {
        m_list.ReleaseDevices();
        for (const std::string& serial : m_serials)
            m_control.Remove(serial);
        wnrTokenReleaseContext();
    }

    // Inserts a key (formatted unless said otherwise) and answers its serial number.
    std::string Insert(bool formatted = true, std::uint8_t type = WNR_DEVICE_TYPE_HID)
    {
        std::string serial;
        EXPECT_EQ(0u, m_control.Insert(type, "", "", formatted, serial)) << m_control.LastMessage();
        m_serials.push_back(serial);
        return serial;
    }

    // The key's record, connected, with its PKI DF selected and the user PIN verified.
    WNR_DEVICE_INFO Open(const std::string& serial)
    {
        std::vector<vkey::protocol::KeyInfo> keys;
        EXPECT_EQ(0u, m_control.ListKeys(keys));
        std::string path;
        for (const auto& k : keys)
            if (k.serial == serial)
                path = k.path;
        std::vector<WNR_DEVICE_INFO> records(WNR_MAX_DEVICES);
        std::uint32_t count = WNR_MAX_DEVICES;
        EXPECT_EQ(WNR_OK, wnrTokenListDevices(WNR_MODEL_FILTER, records.data(), &count));
        WNR_DEVICE_INFO record{};
        for (std::uint32_t i = 0; i < count; ++i)
            if (path == records[i].path)
                record = records[i];
        EXPECT_EQ(WNR_OK, wnrTokenConnect(&record, 1));
        EXPECT_EQ(WNR_OK, wnrTokenSelectPkiWorkDF(&record, 0));
        const std::string pin = "50936042";
        std::uint8_t tries = 0;
        EXPECT_EQ(WNR_OK, wnrTokenVerifyUserPin(&record, reinterpret_cast<const std::uint8_t*>(pin.data()),
                                                static_cast<std::uint32_t>(pin.size()), &tries));
        return record;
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

    CWenraDevice* Find(const std::string& serial)
    {
        for (std::size_t i = 0; i < m_list.GetDeviceCount(); ++i)
            if (m_list.GetDevice(i)->GetSerialNumber() == std::wstring(serial.begin(), serial.end()))
                return m_list.GetDevice(i);
        return nullptr;
    }

    vkey::protocol::CClient m_control;
    std::vector<std::string> m_serials;
    CDeviceList m_list;
};

}  // namespace clienttest
