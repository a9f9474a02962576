// The local mass-storage transport over a fake of the disk calls: the choice between the
// service and local access, connect and release of the local table, the session key kept
// with an open handle, the vendor command block of a write and a read, and the two
// exchange forms with their time-outs.
#include "fake_mass.h"
#include "mass_side.h"

#include "common/test_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using faketest::Bytes;
using faketest::CFakeMass;
using faketest::CServiceChoice;
using faketest::FakeDrive;
using testdata::FromHex;
using testdata::ToHex;

std::string Hex(const char* hex)
{
    return ToHex(FromHex(hex));
}

// ---- the choice --------------------------------------------------------------------------

struct ChoiceRow {
    const char* name;
    std::uint32_t platformId;
    std::uint32_t major;
    bool administrator;
    bool versionKnown;
    std::uint32_t service;
};

const ChoiceRow kChoiceRows[] = {
    {"Nt6Administrator", 2, 6, true, true, 1},
    {"Nt6User", 2, 6, false, true, 1},
    {"Nt10Administrator", 2, 10, true, true, 1},
    {"Nt5Administrator", 2, 5, true, true, 0},
    {"Nt5User", 2, 5, false, true, 1},
    {"Nt4User", 2, 4, false, true, 0},
    {"Windows9x", 1, 4, false, true, 0},
    {"VersionUnknown", 2, 6, false, false, 0},
};

class TransportChoice : public ::testing::TestWithParam<ChoiceRow> {};

TEST_P(TransportChoice, Row)
{
    const ChoiceRow& row = GetParam();
    CServiceChoice choice(row.platformId, row.major, row.administrator, row.versionKnown);
    EXPECT_EQ(row.service, wnrUseMassService());
    EXPECT_EQ(row.administrator ? 1u : 0u, wnrIsAdministrator());
}

INSTANTIATE_TEST_SUITE_P(Rows, TransportChoice, ::testing::ValuesIn(kChoiceRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TransportChoiceSystem, ThisSystemAnswers)
{
    // Natively there is no Windows version and the road is local; under Wine (which reports
    // NT 6.1 unless its prefix says otherwise) the version is read and the process token
    // holds the Administrators group.
    wnrMassSetOsQueries(nullptr);
    platform::OsVersion version;
    const bool known = platform::QueryOsVersion(version);
    const std::uint32_t service = wnrUseMassService();
    const std::uint32_t administrator = wnrIsAdministrator();
    CServiceChoice local(2, 5, true);  // the other tests' road, whatever this one found
    if (!known) {
        EXPECT_EQ(0u, service);
        EXPECT_EQ(0u, administrator);
        return;
    }
    EXPECT_EQ(platform::kOsPlatformWindowsNt, version.platformId);
    EXPECT_GE(version.major, 5u);
    EXPECT_EQ(1u, administrator);
    EXPECT_EQ(version.major >= 6 ? 1u : 0u, service);
}

// ---- the local table ---------------------------------------------------------------------

FakeDrive Drive(const std::string& path, const std::string& inquiry = "Wenra   opTiva519")
{
    FakeDrive d;
    d.path = path;
    d.inquiry = inquiry;
    return d;
}

class MassLocal : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake.drives = {Drive("disk#a"), Drive("disk#b")};
        std::uint32_t count = 0;
        ASSERT_EQ(WNR_OK, wnrMassListDevices(nullptr, 0, &count));
        ASSERT_EQ(2u, count);
        fake.calls.clear();
        fake.scsi.clear();
    }

    CFakeMass fake;
};

TEST_F(MassLocal, ConnectOpensOncePerProcess)
{
    platform::DeviceHandle h = 7;
    EXPECT_EQ(WNR_SCARD_E_UNKNOWN_READER, wnrMassLocalConnect(&h, nullptr));
    EXPECT_EQ(platform::kNoDevice, h);
    EXPECT_EQ(WNR_SCARD_E_UNKNOWN_READER, wnrMassLocalConnect(&h, ""));
    EXPECT_EQ(WNR_SCARD_E_UNKNOWN_READER, wnrMassLocalConnect(&h, "disk#unlisted"));
    EXPECT_TRUE(fake.calls.empty());

    fake.openStatus["disk#a"] = 32;  // sharing violation
    EXPECT_EQ(32u, wnrMassLocalConnect(&h, "disk#a"));
    EXPECT_EQ(platform::kNoDevice, h);
    fake.openStatus.clear();
    ASSERT_EQ(WNR_OK, wnrMassLocalConnect(&h, "disk#a"));
    EXPECT_NE(platform::kNoDevice, h);
    platform::DeviceHandle again = 0;
    ASSERT_EQ(WNR_OK, wnrMassLocalConnect(&again, "disk#a"));
    EXPECT_EQ(h, again);
    EXPECT_EQ(2u, fake.Count("open disk#a"));  // the failed open and the one that holds
}

TEST_F(MassLocal, SessionKeyKeptWithTheOpenHandle)
{
    platform::DeviceHandle a = 0;
    ASSERT_EQ(WNR_OK, wnrMassLocalConnect(&a, "disk#a"));
    const Bytes key = FromHex("00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(0u, wnrMassLocalSetSessionKey(a, key.data(), 15));
    EXPECT_EQ(0u, wnrMassLocalSetSessionKey(platform::kNoDevice, key.data(), 16));
    EXPECT_EQ(0u, wnrMassLocalSetSessionKey(a + 1000, key.data(), 16));

    Bytes out(16, 0xEE);
    std::uint32_t length = 16;
    EXPECT_EQ(0u, wnrMassLocalGetSessionKey(a, out.data(), &length)) << "no key kept yet";
    EXPECT_EQ(Hex("EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE"), ToHex(out));
    ASSERT_EQ(1u, wnrMassLocalSetSessionKey(a, key.data(), 16));
    length = 15;
    EXPECT_EQ(0u, wnrMassLocalGetSessionKey(a, out.data(), &length));
    EXPECT_EQ(0u, wnrMassLocalGetSessionKey(platform::kNoDevice, out.data(), &length));
    out.assign(20, 0xEE);
    length = 20;
    ASSERT_EQ(1u, wnrMassLocalGetSessionKey(a, out.data(), &length));
    EXPECT_EQ(16u, length);
    Bytes expected = key;
    expected.resize(20, 0xEE);
    EXPECT_EQ(ToHex(expected), ToHex(out));

    // Release closes the handle and forgets the key.
    ASSERT_EQ(WNR_OK, wnrMassLocalRelease());
    EXPECT_EQ(1u, fake.Count("close disk#a"));
    EXPECT_EQ(0u, fake.Count("close disk#b"));
    std::uint32_t count = 0;
    const MassDeviceEntry* table = wnrMassTable(count);
    ASSERT_EQ(2u, count);
    EXPECT_EQ(0u, table[0].opened);
    EXPECT_EQ(platform::kNoDevice, table[0].handle);
    EXPECT_EQ(0u, table[0].sessionKeySet);
    EXPECT_EQ(Bytes(16, 0), Bytes(table[0].sessionKey, table[0].sessionKey + 16));
    length = 16;
    EXPECT_EQ(0u, wnrMassLocalGetSessionKey(a, out.data(), &length));
    EXPECT_EQ(WNR_OK, wnrMassLocalRelease()) << "nothing left open";
}

TEST_F(MassLocal, ReleaseStopsAtTheFirstFailingClose)
{
    platform::DeviceHandle a = 0;
    platform::DeviceHandle b = 0;
    ASSERT_EQ(WNR_OK, wnrMassLocalConnect(&a, "disk#a"));
    ASSERT_EQ(WNR_OK, wnrMassLocalConnect(&b, "disk#b"));
    fake.closeStatus = 6;
    EXPECT_EQ(6u, wnrMassLocalRelease());
    EXPECT_EQ(1u, fake.Count("close disk#a"));
    EXPECT_EQ(0u, fake.Count("close disk#b"));
    fake.closeStatus = 0;
    EXPECT_EQ(WNR_OK, wnrMassLocalRelease());
    EXPECT_TRUE(fake.openHandles.empty());
}

// ---- the vendor command block ----------------------------------------------------------

TEST_F(MassLocal, WriteAndReadCommandBlocks)
{
    platform::DeviceHandle a = 0;
    ASSERT_EQ(WNR_OK, wnrMassLocalConnect(&a, "disk#a"));
    fake.drives[0].responder = [](const Bytes&, std::uint8_t) { return FromHex("0006AABBCCDD9000"); };
    const Bytes frame = FromHex("00A40000023F00");
    ASSERT_EQ(WNR_OK, wnrMassWrite(a, frame.data(), 7, 12345, 0x80));
    std::uint8_t answer[1024];
    std::uint32_t length = sizeof answer;
    ASSERT_EQ(WNR_OK, wnrMassRead(a, answer, &length, 100000, 0x80));
    EXPECT_EQ(Hex("0006AABBCCDD9000"), ToHex(Bytes(answer, answer + length)));

    ASSERT_EQ(2u, fake.scsi.size());
    const faketest::ScsiCall& w = fake.scsi[0];
    EXPECT_EQ(Hex("FF57454E524102000780"), ToHex(w.cdb));
    EXPECT_EQ(platform::ScsiTransfer::Direct, w.transfer);
    EXPECT_EQ(platform::ScsiDirection::Out, w.direction);
    EXPECT_EQ(ToHex(frame), ToHex(w.dataOut));
    EXPECT_EQ(12345u, w.timeout);
    const faketest::ScsiCall& r = fake.scsi[1];
    EXPECT_EQ(Hex("FF57454E524101040080"), ToHex(r.cdb)) << "a read asks for the buffer's capacity";
    EXPECT_EQ(platform::ScsiDirection::In, r.direction);
    EXPECT_EQ(1024u, r.dataLength);
    EXPECT_EQ(100000u, r.timeout);
}

TEST_F(MassLocal, TransferFailures)
{
    platform::DeviceHandle a = 0;
    ASSERT_EQ(WNR_OK, wnrMassLocalConnect(&a, "disk#a"));
    std::uint8_t buffer[64] = {};
    std::uint32_t length = sizeof buffer;
    // Nothing waiting: the drive ends the read with CHECK CONDITION and no data, which the
    // transfer does not judge.
    EXPECT_EQ(WNR_OK, wnrMassRead(a, buffer, &length, 100, 0));
    EXPECT_EQ(0u, length);
    // The operating system's error, unchanged.
    fake.scsiStatus["disk#a"] = 1167;
    EXPECT_EQ(1167u, wnrMassWrite(a, buffer, 5, 100, 0));
    fake.scsiStatus.clear();
    // A driver that reports more than the buffer holds.
    ASSERT_EQ(WNR_OK, wnrMassWrite(a, buffer, 5, 100, 0));
    fake.overstateRead = 100;
    length = sizeof buffer;
    EXPECT_EQ(WNR_SCARD_E_UNEXPECTED, wnrMassRead(a, buffer, &length, 100, 0));
    // A transfer longer than the command block can name.
    std::uint32_t huge = 0x10000;
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, wnrMassIoControl(a, buffer, &huge, 100, false, 0));
}

// A record keeps its handle value after wnrTokenReleaseContext closed the handle without
// a disconnect; the system may have given that value to something else since, so the
// exchange refuses it before any transfer, as it refuses a value the table never held.
TEST_F(MassLocal, ExchangesRefuseHandlesTheTableNoLongerHoldsOpen)
{
    platform::DeviceHandle a = 0;
    ASSERT_EQ(WNR_OK, wnrMassLocalConnect(&a, "disk#a"));
    EXPECT_TRUE(wnrMassLocalIsOpen(a));
    ASSERT_EQ(WNR_OK, wnrMassLocalRelease());
    EXPECT_FALSE(wnrMassLocalIsOpen(a));
    const Bytes frame = FromHex("00B0000010");
    std::uint8_t answer[64];
    for (platform::DeviceHandle stale : {a, a + 1000, platform::kNoDevice}) {
        std::uint32_t length = sizeof answer;
        EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, sendAndRecv4R7304(stale, frame.data(), 5, answer, &length, 100, 0));
        length = sizeof answer;
        EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, wnrMassExchange(stale, frame.data(), 5, answer, &length, 100, 0));
    }
    EXPECT_TRUE(fake.scsi.empty()) << "nothing reached the system";

    // Connected again, the key takes a handle of its own and exchanges.
    platform::DeviceHandle again = 0;
    ASSERT_EQ(WNR_OK, wnrMassLocalConnect(&again, "disk#a"));
    std::uint32_t length = sizeof answer;
    EXPECT_EQ(WNR_OK, wnrMassExchange(again, frame.data(), 5, answer, &length, 100, 0));
    EXPECT_EQ(2u, fake.scsi.size());
}

TEST_F(MassLocal, ExchangeTimeouts)
{
    platform::DeviceHandle a = 0;
    ASSERT_EQ(WNR_OK, wnrMassLocalConnect(&a, "disk#a"));
    const Bytes frame = FromHex("00B0000010");
    std::uint8_t answer[1024];
    std::uint32_t length = sizeof answer;
    ASSERT_EQ(WNR_OK, sendAndRecv4R7304(a, frame.data(), 5, answer, &length, 777, 0));
    length = 255;
    ASSERT_EQ(WNR_OK, wnrMassExchange(a, frame.data(), 5, answer, &length, 888, 0x81));
    ASSERT_EQ(4u, fake.scsi.size());
    EXPECT_EQ(90000u, fake.scsi[0].timeout);
    EXPECT_EQ(777u, fake.scsi[1].timeout);
    EXPECT_EQ(4000u, fake.scsi[2].timeout);
    EXPECT_EQ(888u, fake.scsi[3].timeout);
    EXPECT_EQ(0x81, fake.scsi[2].cdb[9]);
    EXPECT_EQ(0x81, fake.scsi[3].cdb[9]);
    EXPECT_EQ(Hex("FF57454E52410100FF81"), ToHex(fake.scsi[3].cdb));

    fake.scsiStatus["disk#a"] = 1167;
    length = sizeof answer;
    EXPECT_EQ(1167u, sendAndRecv4R7304(a, frame.data(), 5, answer, &length, 777, 0));
    EXPECT_EQ(5u, fake.scsi.size()) << "no read after a failed write";
}

// ---- through the service ---------------------------------------------------------------

TEST_F(MassLocal, WithTheServiceNoDriveIsTouched)
{
    // No service runs: the service's road fails as an unreachable service does, and the
    // local table stays as it was. Releasing has nothing of this process to give back.
    CServiceChoice service(2, 6, true);
    fake.calls.clear();
    EXPECT_EQ(WNR_STATUS_BRIDGE_FAILED, wnrMassSideEstablish());
    EXPECT_EQ(WNR_OK, wnrMassSideRelease());
    WNR_DEVICE_INFO records[WNR_MAX_DEVICES];
    std::uint32_t appended = 99;
    EXPECT_EQ(WNR_OK, wnrMassSideList(WNR_MODEL_FILTER, records, WNR_MAX_DEVICES, &appended));
    EXPECT_EQ(0u, appended);
    platform::DeviceHandle h = 5;
    EXPECT_EQ(WNR_STATUS_BRIDGE_FAILED, wnrMassOpen("disk#a", &h));
    EXPECT_EQ(platform::kNoDevice, h);
    std::uint8_t answer[16];
    std::uint32_t length = sizeof answer;
    EXPECT_EQ(WNR_STATUS_BRIDGE_FAILED, sendAndRecv4R7304(1, answer, 5, answer, &length, 100, 0));
    EXPECT_EQ(0u, wnrMassFetchSessionKey(1, answer, &length));
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_TRUE(fake.scsi.empty());
    std::uint32_t count = 0;
    wnrMassTable(count);
    EXPECT_EQ(2u, count);
}

}  // namespace
