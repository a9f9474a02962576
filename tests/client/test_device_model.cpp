// The device model against the virtual key: which keys a listing keeps, key pairs from
// the container's flags byte, certificates and data objects as loaded, the search by
// public key and the containers named by GUID; and the data-object value walk on its own.
#include "client/data_object_text.h"
#include "client/device.h"
#include "client/language.h"
#include "client/msg_table.h"
#include "client_vkey_fixture.h"
#include "test_certificates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

namespace {

using clienttest::CVkeyClientTest;

class DeviceModel : public CVkeyClientTest {};

TEST_F(DeviceModel, AKeyThatFailsToLoadIsLeftOut)
{
    const std::string first = Insert();
    const std::string blank = Insert(WNR_DEVICE_TYPE_HID, false);
    const std::string third = Insert();
    ASSERT_TRUE(m_list.EnumDevices());
    EXPECT_EQ(2u, m_list.GetDeviceCount());
    EXPECT_NE(nullptr, Find(first));
    EXPECT_NE(nullptr, Find(third));
    EXPECT_EQ(nullptr, Find(blank));
    bool listed = false;
    EXPECT_EQ(-1, m_list.GetDeviceCountChange(listed));
    EXPECT_TRUE(listed);
}

TEST_F(DeviceModel, AKeyAnsweringFactoryPinIsKeptWithItsFlag)
{
    const std::string serial = Insert();
    ASSERT_TRUE(m_list.EnumDevices());
    ASSERT_NE(nullptr, Find(serial));
    EXPECT_FALSE(Find(serial)->GetFactoryPinFlag());
    EXPECT_FALSE(Find(serial)->GetLabel().empty());

    // Learn where the label read comes in a load (its APDUs as sent alone), then have the
    // key refuse its first APDU with 69FA at the next load.
    WNR_DEVICE_INFO key = Open(serial);
    const std::uint32_t before = CommandCount(serial);
    char label[1024];
    std::uint32_t length = sizeof(label);
    ASSERT_EQ(WNR_OK, wnrTokenGetDeviceLabel(&key, label, &length));
    const std::uint32_t start = CommandCount(serial);
    ASSERT_GT(start, before);
    ASSERT_TRUE(m_list.EnumDevices());
    std::vector<vkey::protocol::TraceRecord> records;
    ASSERT_EQ(0u, m_control.Trace(serial, false, records));
    std::vector<std::vector<std::uint8_t>> apdus;
    for (const auto& r : records)
        if (r.kind == "apdu")
            apdus.push_back(r.clear);
    const auto labelRead = std::vector<std::vector<std::uint8_t>>(apdus.begin() + before, apdus.begin() + start);
    const auto found = std::search(apdus.begin() + start, apdus.end(), labelRead.begin(), labelRead.end());
    ASSERT_NE(apdus.end(), found);
    const std::uint32_t offset = static_cast<std::uint32_t>(found - (apdus.begin() + start));
    // Scripts count commands from now, the first being 1. The key refuses the label's
    // SELECT however often the library sends it.
    for (std::uint32_t n : {offset + 1, offset + 2, offset + 3, offset + 4})
        ASSERT_EQ(0u, m_control.Script(serial, vkey::protocol::ScriptKind::StatusWord, n, 0x69FA));
    ASSERT_TRUE(m_list.EnumDevices());
    CWenraDevice* device = m_list.GetDeviceCount() == 1 ? m_list.GetDevice(0) : nullptr;
    ASSERT_NE(nullptr, device);
    EXPECT_TRUE(device->GetFactoryPinFlag());
    EXPECT_TRUE(device->GetLabel().empty());
    EXPECT_EQ(WNR_SW_FACTORY_PIN, GetLastTokenError());
}

// A display key whose user PIN still has its factory value refuses its secure session
// with 69FA: it is listed all the same, flagged (a mass-storage key: this program runs
// as on Windows XP, where the library opens disks itself).
TEST_F(DeviceModel, AFactoryStateDisplayKeyIsKept)
{
    std::string serial;
    ASSERT_EQ(0u, m_control.Insert(WNR_DEVICE_TYPE_MASS_DISPLAY, "", "", vkey::protocol::Layout::FactoryPin, serial))
        << m_control.LastMessage();
    m_serials.push_back(serial);
    ASSERT_EQ(WNR_OK, wnrTokenEstablishContext());
    ASSERT_TRUE(m_list.EnumDevices());
    ASSERT_EQ(1u, m_list.GetDeviceCount());
    EXPECT_TRUE(m_list.GetDevice(0)->GetFactoryPinFlag());
    EXPECT_EQ(WNR_SW_FACTORY_PIN, GetLastTokenError());
}

TEST_F(DeviceModel, ContainersCarryTheirPairsAndCertificates)
{
    const std::string serial = Insert();
    WNR_DEVICE_INFO key = Open(serial);
    WNR_CONTAINER_INFO both = NewContainer(key, "both");
    GeneratePair(key, both, 1);
    WriteCert(key, both, clienttest::kAliceDer, sizeof(clienttest::kAliceDer), 1);
    WriteCert(key, both, clienttest::kBobDer, sizeof(clienttest::kBobDer), 2);
    WNR_CONTAINER_INFO second = NewContainer(key, "pair two only");
    GeneratePair(key, second, 2);

    ASSERT_TRUE(m_list.EnumDevices());
    CWenraDevice* device = Find(serial);
    ASSERT_NE(nullptr, device);
    const std::vector<CContainer*> containers = device->GetContainers();
    ASSERT_EQ(2u, containers.size());
    EXPECT_EQ(L"both", containers[0]->GetName());
    EXPECT_FALSE(containers[0]->GetKeyPair(0).IsAbsent());
    EXPECT_TRUE(containers[0]->GetKeyPair(1).IsAbsent());
    ASSERT_FALSE(containers[0]->GetCertificate(0)->IsAbsent());
    EXPECT_EQ(L"alice test", containers[0]->GetCertificate(0)->GetSubject());
    EXPECT_EQ(L"Exchange cert", containers[0]->GetCertificate(0)->GetName());
    EXPECT_EQ(L"bob test", containers[0]->GetCertificate(1)->GetSubject());
    EXPECT_EQ(L"Signature cert", containers[0]->GetCertificate(1)->GetName());
    EXPECT_EQ(nullptr, containers[0]->GetCertificate(2));

    EXPECT_TRUE(containers[1]->GetKeyPair(0).IsAbsent());
    EXPECT_FALSE(containers[1]->GetKeyPair(1).IsAbsent());
    EXPECT_EQ(1024u, containers[1]->GetKeyPair(1).GetBitLength());
    EXPECT_TRUE(containers[1]->GetCertificate(0)->IsAbsent());
    EXPECT_TRUE(containers[1]->GetCertificate(1)->IsAbsent());
}

TEST_F(DeviceModel, FindsAContainerByItsModulus)
{
    const std::string serial = Insert();
    WNR_DEVICE_INFO key = Open(serial);
    WNR_CONTAINER_INFO first = NewContainer(key, "first");
    const WNR_RSA_PUBLIC_KEY firstKey = GeneratePair(key, first, 1);
    WNR_CONTAINER_INFO second = NewContainer(key, "second");
    GeneratePair(key, second, 1);
    const WNR_RSA_PUBLIC_KEY wanted = GeneratePair(key, second, 2);
    ASSERT_TRUE(m_list.EnumDevices());
    CWenraDevice* device = Find(serial);
    ASSERT_NE(nullptr, device);

    // A 1024-bit modulus sits right-aligned in its field.
    for (std::size_t i = 0; i < 128; ++i)
        ASSERT_EQ(0, wanted.modulus[i]);
    EXPECT_TRUE(device->FindContainerByPublicKey(wanted.modulus + 128, 128));
    EXPECT_STREQ("second", device->GetCurrentContainer().name);
    EXPECT_EQ(2u, device->GetCurrentKeyPair());
    EXPECT_TRUE(device->FindContainerByPublicKey(firstKey.modulus + 128, 128));
    EXPECT_STREQ("first", device->GetCurrentContainer().name);
    EXPECT_EQ(1u, device->GetCurrentKeyPair());

    std::uint8_t other[128] = {0x80};
    EXPECT_FALSE(device->FindContainerByPublicKey(other, 128));
    EXPECT_FALSE(device->FindContainerByPublicKey(wanted.modulus, 256));
    EXPECT_EQ(WNR_NTE_BAD_KEY, GetLastTokenError());
}

TEST_F(DeviceModel, NewContainersAreNamedByGuid)
{
    const std::string serial = Insert();
    Open(serial);  // the user PIN verified
    ASSERT_TRUE(m_list.EnumDevices());
    CWenraDevice* device = Find(serial);
    ASSERT_NE(nullptr, device);
    const std::regex guid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9a-f]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    EXPECT_EQ(0u, device->NewContainerWithGuidName());
    const std::string name = device->GetCurrentContainer().name;
    EXPECT_TRUE(std::regex_match(name, guid)) << name;
    ASSERT_TRUE(m_list.EnumDevices());
    device = Find(serial);
    ASSERT_NE(nullptr, device);
    ASSERT_EQ(1u, device->GetContainers().size());
    EXPECT_EQ(std::wstring(name.begin(), name.end()), device->GetContainers()[0]->GetName());
}

// While another thread holds the device lock past the wait, every wrapper fails with the
// time-out as its last token error, not the status an earlier sequence left (here a wrong
// PIN, whose text would count tries left), and the key is sent nothing.
TEST_F(DeviceModel, ALockTimeOutIsReportedAsItself)
{
    const std::string serial = Insert();
    ASSERT_TRUE(m_list.EnumDevices());
    CWenraDevice* device = Find(serial);
    ASSERT_NE(nullptr, device);
    const std::uint32_t sent = CommandCount(serial);
    const std::uint8_t modulus[128] = {0x80};
    const std::uint8_t der[4] = {0x30, 0x02, 0x05, 0x00};
    WNR_CONTAINER_INFO records[CWenraDevice::kMaxContainers]{};
    std::uint32_t count = CWenraDevice::kMaxContainers;
    const struct {
        const char* name;
        std::function<bool()> call;
    } rows[] = {
        {"VerifyUserPin", [&] { return device->VerifyUserPin(L"12345678", 8); }},
        {"VerifySoPin", [&] { return device->VerifySoPin(L"12345678", 8); }},
        {"ModifyUserPin", [&] { return device->ModifyUserPin(L"12345678", L"87654321"); }},
        {"UnlockUserPin", [&] { return device->UnlockUserPin(L"12345678", 8, L"87654321", 8); }},
        {"WriteLabel", [&] { return device->WriteLabel(L"label"); }},
        {"GetDeviceInfo", [&] { return device->GetDeviceInfo(nullptr, nullptr, nullptr, nullptr); }},
        {"FindContainerByPublicKey", [&] { return device->FindContainerByPublicKey(modulus, 128); }},
        {"ListContainerNames", [&] { return device->ListContainerNames(records, count) == 0; }},
        {"NewContainer", [&] { return device->NewContainer(WNR_CONTAINER_INFO{}); }},
        {"NewContainerWithGuidName", [&] { return device->NewContainerWithGuidName() == 0; }},
        {"WriteCert", [&] { return device->WriteCert(der, sizeof der, 1); }},
        {"DeleteCurrentContainer", [&] { return device->DeleteCurrentContainer(); }},
    };
    {
        clienttest::CLockHeldElsewhere held;
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            SetLastTokenError(0x8010006Bu);
            EXPECT_FALSE(row.call());
            EXPECT_EQ(static_cast<std::uint32_t>(ERROR_TIMEOUT), GetLastTokenError());
        }
    }
    EXPECT_EQ(sent, CommandCount(serial));
    // The PIN dialogs then say the time-out, not "you have 3 chance(s)".
    EXPECT_EQ(std::wstring(GetMsgText(87)), GetPinErrorText(3, ERROR_TIMEOUT));
    EXPECT_TRUE(device->VerifyUserPin(L"50936042", 8)) << std::hex << GetLastTokenError();
}

// ---- The data-object value walk ----------------------------------------------------------

struct WalkCase {
    const char* name;
    std::vector<std::uint8_t> value;
    const wchar_t* objectId;
    const wchar_t* text;
};

class DataObjectWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(DataObjectWalk, Texts)
{
    // Every prefix of the value is walked in a buffer of exactly its size, too.
    const WalkCase& c = GetParam();
    for (std::size_t n = 0; n <= c.value.size(); ++n) {
        std::vector<std::uint8_t> prefix(c.value.begin(), c.value.begin() + n);
        WalkDataObjectValue(prefix.data(), prefix.size());
    }
    const DataObjectTexts texts = WalkDataObjectValue(c.value.data(), c.value.size());
    EXPECT_EQ(c.objectId, texts.objectId);
    EXPECT_EQ(c.text, texts.value);
}

INSTANTIATE_TEST_SUITE_P(
    Values, DataObjectWalk,
    ::testing::Values(
        WalkCase{"Empty", {}, L"", L""},
        WalkCase{"LabelAndAppSkipped", {'A', 0, 1, 0x11, 'L', 0, 2, 0x22, 0x33}, L"", L""},
        WalkCase{"OidAndValue", {'O', 0, 2, 0x2A, 0x03, 'V', 0, 1, 0xFF}, L"\n2A 03 ", L"\nFF "},
        WalkCase{"LaterReplaces", {'B', 0, 1, 0x01, 'Z', 0, 1, 0x02}, L"", L"\n02 "},
        WalkCase{"PrivateMarkEnds", {'B', 0, 1, 0x01, 'P', 0, 1, 0x01, 'C', 0, 1, 0x02}, L"", L"\n01 "},
        WalkCase{"ZeroMarkGoesOn", {'P', 0, 1, 0x00, 'C', 0, 1, 0x02}, L"", L"\n02 "},
        WalkCase{"RunsPastTheEnd", {'B', 0, 1, 0x01, 'C', 0, 9, 0x02}, L"", L"\n01 "},
        WalkCase{"HeaderCut", {'B', 0, 1, 0x01, 'C', 0}, L"", L"\n01 "},
        WalkCase{"SeventeenBytes",
                 {'D', 0, 17, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                 L"",
                 L"\n00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \n10 "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HexDump, StopsBefore1024Characters)
{
    std::vector<std::uint8_t> bytes(1000, 0xAB);
    const std::wstring text = HexDump(bytes.data(), bytes.size());
    EXPECT_LE(text.size(), 1023u);
    EXPECT_EQ(L"AB ", text.substr(text.size() - 3));
}

}  // namespace
