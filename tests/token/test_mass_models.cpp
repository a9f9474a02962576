// Recognising mass-storage keys: the seven rows of the model table against INQUIRY texts
// (and texts that come close), and the local enumeration over a fake of the disk and
// CD-ROM calls: the INQUIRY command block, disks before CD-ROM drives, names with their
// running number, the limit of 16 keys, drives that fail, and the carry-over of open
// handles (but not session keys) from one listing to the next.
#include "fake_mass.h"
#include "mass_models.h"

#include "common/test_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using faketest::Bytes;
using faketest::CFakeMass;
using faketest::FakeDrive;
using testdata::FromHex;
using testdata::ToHex;

std::string Hex(const char* hex)
{
    return ToHex(FromHex(hex));
}

// INQUIRY data as a drive returns them: 8 header bytes, then vendor, product, revision.
Bytes InquiryData(const std::string& text)
{
    Bytes data(kWnrInquiryLength, 0);
    data[1] = 0x80;
    std::memcpy(data.data() + 8, text.data(), text.size());
    return data;
}

struct InquiryRow {
    const char* name;
    const char* text;       // INQUIRY bytes 8 on
    int type;               // 0: no model
    const char* display;
};

const InquiryRow kInquiryRows[] = {
    {"Row1Plain519", "Wenra   opTiva519       1.00", 35, "ZE-UK 519:"},
    {"Row2ProductA", "Wenra opTiva 518 5A38   1.00", 38, "ZE-UK 520:"},
    {"Row3ProductB", "Wenra opTiva 518 5A37   1.00", 37, "ZE-UK 520:"},
    {"Row4ProductC", "Wenra opTiva 518 5A36   1.00", 36, "ZE-UK 519:"},
    {"Row5ProductD", "Wenra opTiva 518 5A35   1.00", 35, "ZE-UK 519:"},
    {"Row6DisplayModelB", "MalVekZE-UK372   5A37   1.00", 39, "ZE-UK 372:"},
    {"Row7Display376", "Wenra   opTiva376       1.00", 34, "ZE-UK 370:"},
    // The match text is a prefix: whatever follows it does not matter.
    {"Row1AnyRevision", "Wenra   opTiva519XYZ", 35, "ZE-UK 519:"},
    {"ExactlyTheMatchText", "Wenra   opTiva376", 34, "ZE-UK 370:"},
    // Close, but no model of ours.
    {"DisplayOther374", "Wenra   opTiva374       1.00", 0, nullptr},
    {"UnknownProduct", "Wenra opTiva 518 5A39   1.00", 0, nullptr},
    {"Row6WithProductA", "MalVekZE-UK372   5A38   1.00", 0, nullptr},
    {"LowerCaseProduct", "Wenra opTiva 518 5a37   1.00", 0, nullptr},
    {"VendorCase", "WENRA   opTiva519       1.00", 0, nullptr},
    {"CutShort", "Wenra opTiva 518 5A3", 0, nullptr},
    {"OrdinaryDisk", "ATA     Samsung SSD 860 1B6Q", 0, nullptr},
    {"Empty", "", 0, nullptr},
};

class InquiryMatch : public ::testing::TestWithParam<InquiryRow> {};

TEST_P(InquiryMatch, Row)
{
    const InquiryRow& row = GetParam();
    const Bytes data = InquiryData(row.text);
    const MassModelEntry* model = wnrMassMatchInquiry(data.data(), data.size());
    if (row.type == 0) {
        EXPECT_EQ(nullptr, model);
        return;
    }
    ASSERT_NE(nullptr, model);
    EXPECT_EQ(row.type, model->type);
    EXPECT_STREQ(row.display, model->name);
}

INSTANTIATE_TEST_SUITE_P(Rows, InquiryMatch, ::testing::ValuesIn(kInquiryRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InquiryMatchBounds, TextIsReadOnlyWithinTheData)
{
    // The same text, cut one byte short of the match text: no read past the data.
    const std::string text = "Wenra   opTiva519";
    Bytes data(8 + text.size());
    std::memcpy(data.data() + 8, text.data(), text.size());
    EXPECT_NE(nullptr, wnrMassMatchInquiry(data.data(), data.size()));
    const Bytes cut(data.begin(), data.end() - 1);
    EXPECT_EQ(nullptr, wnrMassMatchInquiry(cut.data(), cut.size()));
    EXPECT_EQ(nullptr, wnrMassMatchInquiry(data.data(), 8));
    EXPECT_EQ(nullptr, wnrMassMatchInquiry(nullptr, 0));
    std::uint32_t rows = 0;
    wnrMassModels(rows);
    EXPECT_EQ(7u, rows);
}

// ---- the local enumeration -------------------------------------------------------------

FakeDrive Drive(const std::string& path, const std::string& inquiry,
                platform::StorageClass storageClass = platform::StorageClass::Disk)
{
    FakeDrive d;
    d.path = path;
    d.inquiry = inquiry;
    d.storageClass = storageClass;
    return d;
}

std::vector<MassDeviceEntry> ListLocal(WNR_STATUS expected = WNR_OK)
{
    std::vector<MassDeviceEntry> entries(kWnrMaxMassDevices);
    std::uint32_t count = 99;
    EXPECT_EQ(expected, wnrMassListDevices(entries.data(), kWnrMaxMassDevices, &count));
    entries.resize(expected == WNR_OK ? count : 0);
    return entries;
}

class MassEnumeration : public ::testing::Test {
protected:
    CFakeMass fake;
};

TEST_F(MassEnumeration, InquiryOfEveryDriveThenDisksBeforeCdRoms)
{
    fake.drives = {Drive("cd#376", "Wenra   opTiva376       1.00", platform::StorageClass::CdRom),
                   Drive("disk#system", "ATA     Samsung SSD 860 1B6Q"),
                   Drive("disk#519", "Wenra   opTiva519       1.00"),
                   Drive("disk#372", "MalVekZE-UK372   5A37   1.00")};
    const std::vector<MassDeviceEntry> entries = ListLocal();
    ASSERT_EQ(3u, entries.size());
    EXPECT_STREQ("disk#519", entries[0].path);
    EXPECT_STREQ("ZE-UK 519: 0", entries[0].name);
    EXPECT_EQ(35, entries[0].type);
    EXPECT_STREQ("disk#372", entries[1].path);
    EXPECT_STREQ("ZE-UK 372: 1", entries[1].name);
    EXPECT_STREQ("cd#376", entries[2].path);
    EXPECT_STREQ("ZE-UK 370: 2", entries[2].name);
    EXPECT_EQ(34, entries[2].type);
    for (const MassDeviceEntry& e : entries) {
        EXPECT_EQ(0u, e.opened);
        EXPECT_EQ(platform::kNoDevice, e.handle);
        EXPECT_EQ(0u, e.sessionKeySet);
    }

    // Every drive was opened for its INQUIRY and closed again; nothing stays open.
    ASSERT_EQ(4u, fake.scsi.size());
    for (const faketest::ScsiCall& c : fake.scsi) {
        EXPECT_EQ(Hex("12000000C0FF57454E5241FF"), ToHex(c.cdb));
        EXPECT_EQ(platform::ScsiTransfer::Buffered, c.transfer);
        EXPECT_EQ(platform::ScsiDirection::In, c.direction);
        EXPECT_EQ(kWnrInquiryLength, c.dataLength);
        EXPECT_EQ(2u, c.timeout);
    }
    EXPECT_EQ("list disk", fake.calls[0]);
    EXPECT_EQ("list cdrom", fake.calls[1]);
    EXPECT_TRUE(fake.openHandles.empty());
    EXPECT_EQ(4u, fake.Count("open disk#system") + fake.Count("open disk#519") + fake.Count("open disk#372") +
                      fake.Count("open cd#376"));
}

TEST_F(MassEnumeration, AllSevenModelsWithRunningNumbers)
{
    // The first seven rows of the table above are the seven models, in the table's order.
    for (std::size_t i = 0; i < 7; ++i)
        fake.drives.push_back(Drive(std::string("disk#") + kInquiryRows[i].name, kInquiryRows[i].text));
    const std::vector<MassDeviceEntry> entries = ListLocal();
    ASSERT_EQ(7u, entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const InquiryRow& row = kInquiryRows[i];
        EXPECT_EQ(row.type, entries[i].type) << row.name;
        EXPECT_EQ(std::string(row.display) + " " + std::to_string(i), entries[i].name);
    }
}

TEST_F(MassEnumeration, DrivesThatFailAreSkippedAndNotCounted)
{
    fake.drives = {Drive("disk#a", "Wenra   opTiva519"), Drive("disk#locked", "Wenra   opTiva519"),
                   Drive("disk#mute", "Wenra   opTiva519"), Drive("disk#b", "Wenra opTiva 518 5A38")};
    fake.openStatus["disk#locked"] = 5;  // access denied
    fake.scsiStatus["disk#mute"] = 1;    // the control request fails
    const std::vector<MassDeviceEntry> entries = ListLocal();
    ASSERT_EQ(2u, entries.size());
    EXPECT_STREQ("ZE-UK 519: 0", entries[0].name);
    EXPECT_STREQ("ZE-UK 520: 1", entries[1].name);
    EXPECT_EQ(1u, fake.Count("close disk#mute"));
}

TEST_F(MassEnumeration, SixteenKeysAtMost)
{
    for (int i = 0; i < 18; ++i)
        fake.drives.push_back(Drive("disk#" + std::to_string(i), "Wenra   opTiva519"));
    for (int i = 0; i < 3; ++i)
        fake.drives.push_back(Drive("cd#" + std::to_string(i), "Wenra   opTiva376", platform::StorageClass::CdRom));
    const std::vector<MassDeviceEntry> entries = ListLocal();
    ASSERT_EQ(16u, entries.size());
    EXPECT_STREQ("disk#15", entries[15].path);
    EXPECT_STREQ("ZE-UK 519: 15", entries[15].name);
    // Each class is asked for its first 16 interfaces; once the table is full no further
    // drive is opened.
    EXPECT_EQ(0u, fake.Count("open disk#16"));
    EXPECT_EQ(0u, fake.Count("open cd#0"));
}

TEST_F(MassEnumeration, AnEnumerationFailureKeepsTheTable)
{
    fake.drives = {Drive("disk#a", "Wenra   opTiva519")};
    ASSERT_EQ(1u, ListLocal().size());
    for (int failing : {0, 1}) {
        fake.listStatus[failing] = 13;
        ListLocal(WNR_ERROR_INVALID_HANDLE);
        fake.listStatus[failing] = 0;
        std::uint32_t count = 0;
        const MassDeviceEntry* table = wnrMassTable(count);
        ASSERT_EQ(1u, count);
        EXPECT_STREQ("disk#a", table[0].path);
    }
}

TEST_F(MassEnumeration, ListingCarriesHandlesButNotSessionKeys)
{
    fake.drives = {Drive("disk#a", "Wenra   opTiva519"), Drive("cd#b", "Wenra   opTiva376", platform::StorageClass::CdRom)};
    ListLocal();
    platform::DeviceHandle a = 0;
    platform::DeviceHandle b = 0;
    ASSERT_EQ(WNR_OK, wnrMassLocalConnect(&a, "disk#a"));
    ASSERT_EQ(WNR_OK, wnrMassLocalConnect(&b, "cd#b"));
    const std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(1u, wnrMassLocalSetSessionKey(b, key, 16));

    // A new key comes in front; the old ones keep their handles under their paths.
    fake.drives.insert(fake.drives.begin(), Drive("disk#new", "Wenra opTiva 518 5A36"));
    const std::vector<MassDeviceEntry> entries = ListLocal();
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ(0u, entries[0].opened);
    EXPECT_STREQ("disk#a", entries[1].path);
    EXPECT_EQ(1u, entries[1].opened);
    EXPECT_EQ(a, entries[1].handle);
    EXPECT_STREQ("ZE-UK 519: 1", entries[1].name);
    EXPECT_EQ(b, entries[2].handle);
    EXPECT_EQ(0u, entries[2].sessionKeySet);
    std::uint8_t out[16] = {};
    std::uint32_t length = 16;
    EXPECT_EQ(0u, wnrMassLocalGetSessionKey(b, out, &length)) << "a listing forgets session keys";
    platform::DeviceHandle again = 0;
    ASSERT_EQ(WNR_OK, wnrMassLocalConnect(&again, "disk#a"));
    EXPECT_EQ(a, again);
    EXPECT_EQ(3u, fake.Count("open disk#a")) << "opened by two listings and one connect only";

    // A key that is gone takes its entry with it.
    fake.drives.erase(fake.drives.begin() + 1);
    ASSERT_EQ(2u, ListLocal().size());
    EXPECT_EQ(WNR_SCARD_E_UNKNOWN_READER, wnrMassLocalConnect(&again, "disk#a"));
    EXPECT_EQ(platform::kNoDevice, again);
}

}  // namespace
