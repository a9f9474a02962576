// The device tests' fixture over the virtual key: the daemon's control connection
// (ZEUK_VKEY), the token library's context, the keys a test inserts (removed at its end,
// after the context is released), and a key's record as the listing gives it and as
// every caller opens it. Base is the test's GoogleTest class (plain or parameterised).
#pragma once

#include "wnr_token.h"

#include "common/vkey_daemon_connect.h"
#include "vkey/protocol/vkey_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vkeytest {

template <class Base = ::testing::Test>
class CVkeyKeysTest : public Base {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(ConnectToDaemon(m_control, error)) << error;
        ASSERT_EQ(WNR_OK, wnrTokenEstablishContext());
    }

    void TearDown() override
    {
        EXPECT_EQ(WNR_OK, wnrTokenReleaseContext());
        for (const std::string& serial : m_serials)
            m_control.Remove(serial);
    }

    // Inserts a key (formatted unless said otherwise; with the serial number given, or one
    // of the daemon's) and answers its serial number.
    std::string Insert(std::uint8_t type = WNR_DEVICE_TYPE_HID, bool formatted = true, const std::string& serial = "")
    {
        std::string inserted;
        EXPECT_EQ(0u, m_control.Insert(type, "", serial, formatted, inserted)) << m_control.LastMessage();
        m_serials.push_back(inserted);
        return inserted;
    }

    // The key's record as a listing gives it (not connected).
    WNR_DEVICE_INFO Listed(const std::string& serial)
    {
        std::vector<vkey::protocol::KeyInfo> keys;
        EXPECT_EQ(0u, m_control.ListKeys(keys));
        std::string path;
        for (const auto& k : keys)
            if (k.serial == serial)
                path = k.path;
        std::vector<WNR_DEVICE_INFO> records(WNR_MAX_DEVICES);
        std::memset(records.data(), 0, records.size() * sizeof(WNR_DEVICE_INFO));
        std::uint32_t count = WNR_MAX_DEVICES;
        EXPECT_EQ(WNR_OK, wnrTokenListDevices(WNR_MODEL_FILTER, records.data(), &count));
        for (std::uint32_t i = 0; i < count; ++i)
            if (path == records[i].path)
                return records[i];
        ADD_FAILURE() << "key " << serial << " not listed";
        return WNR_DEVICE_INFO{};
    }

    // The key's record connected, with its PKI DF selected and, with login, the formatted
    // key's user PIN verified, as every caller starts.
    WNR_DEVICE_INFO Open(const std::string& serial, bool login = true)
    {
        WNR_DEVICE_INFO record = Listed(serial);
        EXPECT_EQ(WNR_OK, wnrTokenConnect(&record, 1));
        EXPECT_EQ(WNR_OK, wnrTokenSelectPkiWorkDF(&record, 0));
        if (login) {
            const std::string pin = "50936042";
            std::uint8_t tries = 0;
            EXPECT_EQ(WNR_OK, wnrTokenVerifyUserPin(&record, reinterpret_cast<const std::uint8_t*>(pin.data()),
                                                    static_cast<std::uint32_t>(pin.size()), &tries));
        }
        return record;
    }

    vkey::protocol::CClient m_control;
    std::vector<std::string> m_serials;
};

}  // namespace vkeytest
