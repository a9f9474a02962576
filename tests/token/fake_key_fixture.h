// A test fixture with the fake HID device calls installed, the context established and
// HID keys listed: the ground for tests of the command layer and of listing.
#pragma once

#include "fake_hid.h"
#include "wnr_token.h"

#include "common/test_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace faketest {

inline FakeInterface HidKey(const std::string& path, std::uint16_t productId = 0x5A20)
{
    FakeInterface k;
    k.path = path;
    k.productId = productId;
    return k;
}

class CFakeKeyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake.interfaces = {HidKey("hid#plain"), HidKey("hid#button", 0x5A21)};
        ASSERT_EQ(WNR_OK, wnrTokenEstablishContext());
    }

    // Lists into a fresh array of 16 records.
    std::vector<WNR_DEVICE_INFO> List(const char* filter = WNR_MODEL_FILTER)
    {
        std::vector<WNR_DEVICE_INFO> records(WNR_MAX_DEVICES);
        std::memset(records.data(), 0, records.size() * sizeof(WNR_DEVICE_INFO));
        std::uint32_t count = WNR_MAX_DEVICES;
        EXPECT_EQ(WNR_OK, wnrTokenListDevices(filter, records.data(), &count));
        records.resize(count);
        return records;
    }

    // The first listed key, connected.
    WNR_DEVICE_INFO Connected()
    {
        std::vector<WNR_DEVICE_INFO> records = List();
        EXPECT_FALSE(records.empty());
        if (records.empty())
            return WNR_DEVICE_INFO{};
        EXPECT_EQ(WNR_OK, wnrTokenConnect(&records[0], 1));
        return records[0];
    }

    WNR_STATUS Transmit(WNR_DEVICE_INFO& device, const char* apduHex, std::vector<std::uint8_t>& answer,
                        std::uint32_t autoGetResponse = 1, std::uint8_t flag = 0, std::uint32_t capacity = 260)
    {
        const std::vector<std::uint8_t> apdu = testdata::FromHex(apduHex);
        answer.assign(capacity, 0xEE);
        std::uint32_t length = capacity;
        const WNR_STATUS status = wnrTokenTransmit(&device, apdu.data(), static_cast<std::uint32_t>(apdu.size()),
                                                   answer.data(), &length, 100000, autoGetResponse, flag);
        answerLength = length;
        answer.resize(length <= capacity ? length : 0);
        return status;
    }

    CFakeHid fake;
    std::uint32_t answerLength = 0;
};

}  // namespace faketest
