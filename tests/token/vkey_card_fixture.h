// A fixture for the card-command tests of the shipped library against the virtual key:
// the daemon's control connection (ZEUK_VKEY), a formatted key of the parameter's type
// inserted and connected with its PKI DF selected, as every caller starts, optionally
// with the user PIN verified, the trace of the APDUs the key received, and the key
// removed and the context released at the end.
#pragma once

#include "token_test_support.h"
#include "wnr_token.h"

#include "common/test_data.h"
#include "vkey/protocol/vkey_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tokentest {

struct VkeyKeyType {
    const char* name;
    std::uint8_t type;
};

class CVkeyCardTest : public ::testing::TestWithParam<VkeyKeyType> {
protected:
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
        EXPECT_EQ(WNR_OK, wnrTokenReleaseContext());
        if (!m_serial.empty())
            m_control.Remove(m_serial);
    }

    // Inserts a formatted key of the parameter's type (with the serial number given, or
    // one of the daemon's), connects it, selects its PKI DF and, with login, verifies the
    // formatted key's user PIN; the trace starts empty.
    WNR_DEVICE_INFO Key(bool login = true, const std::string& serial = "")
    {
        EXPECT_EQ(0u, m_control.Insert(GetParam().type, "", serial, true, m_serial)) << m_control.LastMessage();
        WNR_DEVICE_INFO record = Listed();
        EXPECT_EQ(WNR_OK, wnrTokenConnect(&record, 1));
        EXPECT_EQ(WNR_OK, wnrTokenSelectPkiWorkDF(&record, 0));
        if (login) {
            const std::string pin = "50936042";
            std::uint8_t tries = 0;
            EXPECT_EQ(WNR_OK, wnrTokenVerifyUserPin(&record, reinterpret_cast<const std::uint8_t*>(pin.data()),
                                                    static_cast<std::uint32_t>(pin.size()), &tries));
        }
        Trace();
        return record;
    }

    // The record a listing gives for the key m_serial names (as listed: not connected).
    WNR_DEVICE_INFO Listed()
    {
        std::vector<vkey::protocol::KeyInfo> keys;
        EXPECT_EQ(0u, m_control.ListKeys(keys));
        std::string path;
        for (const auto& k : keys)
            if (k.serial == m_serial)
                path = k.path;
        std::vector<WNR_DEVICE_INFO> records(WNR_MAX_DEVICES);
        std::memset(records.data(), 0, records.size() * sizeof(WNR_DEVICE_INFO));
        std::uint32_t count = WNR_MAX_DEVICES;
        EXPECT_EQ(WNR_OK, wnrTokenListDevices(WNR_MODEL_FILTER, records.data(), &count));
        for (std::uint32_t i = 0; i < count; ++i)
            if (path == records[i].path)
                return records[i];
        ADD_FAILURE() << "key " << m_serial << " not listed";
        return WNR_DEVICE_INFO{};
    }

    // The APDUs the key received since the last call, in clear (line encryption removed)
    // or as on the wire, as hex.
    std::vector<std::string> Trace(bool clear = true)
    {
        std::vector<std::string> out;
        for (const Bytes& apdu : TraceBytes(clear))
            out.push_back(testdata::ToHex(apdu));
        return out;
    }
    // The same as bytes.
    std::vector<Bytes> TraceBytes(bool clear)
    {
        std::vector<vkey::protocol::TraceRecord> records;
        EXPECT_EQ(0u, m_control.Trace(m_serial, true, records));
        std::vector<Bytes> out;
        for (const auto& r : records)
            if (r.kind == "apdu")
                out.push_back(clear ? r.clear : r.wire);
        return out;
    }

    vkey::protocol::CClient m_control;
    std::string m_serial;
};

}  // namespace tokentest
