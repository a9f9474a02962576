// The card-command tests of the shipped library: the virtual key's fixture with a
// formatted key of the parameter's type opened as every caller starts, and the trace of
// the APDUs the key received.
#pragma once

#include "token_test_support.h"
#include "wnr_token.h"

#include "common/test_data.h"
#include "common/vkey_keys_fixture.h"

#include <string>
#include <vector>

namespace tokentest {

struct VkeyKeyType {
    const char* name;
    std::uint8_t type;
};

class CVkeyCardTest : public vkeytest::CVkeyKeysTest<::testing::TestWithParam<VkeyKeyType>> {
protected:
    // Inserts a formatted key of the parameter's type (with the serial number given, or
    // one of the daemon's) and opens it (with login, the user PIN verified); the trace
    // starts empty.
    WNR_DEVICE_INFO Key(bool login = true, const std::string& serial = "")
    {
        m_serial = Insert(GetParam().type, true, serial);
        WNR_DEVICE_INFO record = Open(m_serial, login);
        Trace();
        return record;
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

    // The key Key inserted last.
    std::string m_serial;
};

}  // namespace tokentest
