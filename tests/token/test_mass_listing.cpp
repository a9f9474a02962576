// Listing and connection of mass-storage keys beside HID keys, over fakes of both device
// sides: the order and names of the records, the model filter, a key that cannot be
// opened while listing, a drive of type 33 (no model row), connect and reconnect of the
// 10X and session types, the session set-up at connect, a flagged type-34 command after a
// relisting, the status-word rules per transport, and the run log's lines.
#include "fake_display_key.h"
#include "fake_hid.h"
#include "fake_mass.h"
#include "token_test_support.h"
#include "wnr_token.h"

#include "common/test_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using faketest::Bytes;
using faketest::CFakeDisplayKey;
using faketest::CFakeHid;
using faketest::CFakeMass;
using faketest::FakeDrive;
using faketest::FakeInterface;
using testdata::FromHex;
using testdata::ToHex;

std::string Hex(const char* hex)
{
    return ToHex(FromHex(hex));
}

// A packed field, by value.
template <typename T>
T Value(T v)
{
    return v;
}

FakeDrive Disk(const std::string& path, const std::string& inquiry, const Bytes& model = faketest::ModelText("KDM372-519"))
{
    FakeDrive d;
    d.path = path;
    d.inquiry = inquiry;
    d.modelText = model;
    return d;
}

FakeDrive Cd(const std::string& path, const std::string& inquiry = "Wenra   opTiva376       1.00")
{
    FakeDrive d;
    d.path = path;
    d.inquiry = inquiry;
    d.storageClass = platform::StorageClass::CdRom;
    d.modelText = faketest::ErasedModelText();
    return d;
}

FakeInterface Hid(const std::string& path, std::uint16_t productId)
{
    FakeInterface k;
    k.path = path;
    k.productId = productId;
    return k;
}

class MassListing : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(WNR_OK, wnrTokenEstablishContext()); }
    void TearDown() override { wnrTokenReleaseContext(); }

    std::vector<WNR_DEVICE_INFO> List(const char* filter = WNR_MODEL_FILTER, WNR_STATUS expected = WNR_OK)
    {
        std::vector<WNR_DEVICE_INFO> records(WNR_MAX_DEVICES);
        std::memset(records.data(), 0, records.size() * sizeof(WNR_DEVICE_INFO));
        std::uint32_t count = WNR_MAX_DEVICES;
        EXPECT_EQ(expected, wnrTokenListDevices(filter, records.data(), &count));
        records.resize(count);
        return records;
    }

    WNR_DEVICE_INFO* ByPath(std::vector<WNR_DEVICE_INFO>& records, const std::string& path)
    {
        for (WNR_DEVICE_INFO& r : records)
            if (path == r.path)
                return &r;
        ADD_FAILURE() << path << " not listed";
        return nullptr;
    }

    WNR_STATUS Transmit(WNR_DEVICE_INFO& device, const Bytes& apdu, Bytes& answer, std::uint8_t flag = 0,
                        std::uint32_t autoGet = 1)
    {
        answer.assign(1024, 0xEE);
        std::uint32_t length = 1024;
        const WNR_STATUS status = wnrTokenTransmit(&device, apdu.data(), static_cast<std::uint32_t>(apdu.size()),
                                                   answer.data(), &length, 100000, autoGet, flag);
        answer.resize(length <= 1024 ? length : 0);
        return status;
    }

    CFakeHid hid;
    CFakeMass mass;
};

TEST_F(MassListing, HidKeysFirstThenMassStorageKeysEachWithItsOwnNumbers)
{
    hid.interfaces = {Hid("hid#plain", 0x5A20), Hid("hid#button", 0x5A21)};
    mass.drives = {Cd("cd#376"), Disk("disk#519", "Wenra   opTiva519       1.00"),
                   Disk("disk#520", "Wenra opTiva 518 5A38   1.00", faketest::ModelText("KDM372-518A"))};
    std::vector<WNR_DEVICE_INFO> records = List();
    ASSERT_EQ(5u, records.size());
    const char* names[] = {"ZE-UK 518 : 0", "ZE-UK 518 : 1", "ZE-UK 519: 0", "ZE-UK 520: 1", "ZE-UK 370: 2"};
    const int types[] = {20, 21, 35, 38, 34};
    const char* paths[] = {"hid#plain", "hid#button", "disk#519", "disk#520", "cd#376"};
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_STREQ(names[i], records[i].name);
        EXPECT_EQ(types[i], records[i].type);
        EXPECT_STREQ(paths[i], records[i].path);
        // As listed: before this listing opened the mass-storage keys.
        EXPECT_EQ(0u, Value(records[i].connected));
        EXPECT_EQ(nullptr, Value(records[i].handle));
        EXPECT_EQ(0u, Value(records[i].reserved));
    }
    // The listing opened every mass-storage key it kept, and asked each for its model.
    EXPECT_EQ(3u, mass.openHandles.size());
    EXPECT_EQ(Hex("00F7000010"), ToHex(mass.FramesTo("disk#519").at(0)));
    EXPECT_EQ(Hex("000A00F70000000000000010"), ToHex(mass.FramesTo("cd#376").at(0)));

    // Connect takes the handle the listing opened; a second listing shows the keys open.
    ASSERT_EQ(WNR_OK, wnrTokenConnect(&records[2], 1));
    EXPECT_EQ(1u, Value(records[2].connected));
    EXPECT_EQ(2u, mass.Count("open disk#519")) << "opened for the INQUIRY, then by the listing, and kept";
    std::vector<WNR_DEVICE_INFO> again = List();
    ASSERT_EQ(5u, again.size());
    for (std::size_t i = 2; i < 5; ++i) {
        EXPECT_EQ(1u, Value(again[i].connected));
        EXPECT_NE(nullptr, Value(again[i].handle));
    }
    EXPECT_EQ(Value(records[2].handle), Value(again[2].handle));
}

TEST_F(MassListing, TooSmallArrayGivesTheCountOfBothSides)
{
    hid.interfaces = {Hid("hid#plain", 0x5A20)};
    mass.drives = {Disk("disk#a", "Wenra   opTiva519"), Cd("cd#b")};
    std::vector<WNR_DEVICE_INFO> records(2);
    std::uint32_t count = 2;
    EXPECT_EQ(WNR_ERROR_MORE_DATA, wnrTokenListDevices(WNR_MODEL_FILTER, records.data(), &count));
    EXPECT_EQ(3u, count);
}

struct FilterRow {
    const char* name;
    const char* model;      // hex of the probe's answer data; "" for a status word alone
    std::uint16_t sw;
    bool keptWithFilter;
};

const FilterRow kFilterRows[] = {
    {"MakerModel", "4B444D3337322D35313900000000000000", 0x9000, true},              // "KDM372-519"
    {"ExactlyTheFilter", "4B444D333732", 0x9000, true},                               // "KDM372" and the status word
    {"DisplayModel", "5A452D554B3337322056310000000000", 0x9000, true},              // "ZE-UK372 V1"
    {"DisplayModelExactly", "5A452D554B333732", 0x9000, true},
    {"ErasedArea", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 0x9000, true},
    {"ZeroFirst", "00444D3337322D353139", 0x9000, true},
    {"ShorterThanTheFilter", "4B444D33370000000000", 0x9000, false},                  // "KDM37"
    {"OtherMaker", "52544C35313900000000000000000000", 0x9000, false},               // "RTL519"
    {"LowerCase", "6B646D3337322D353139000000000000", 0x9000, false},                // "kdm372-519"
    {"DisplayModelCut", "5A452D554B33370000", 0x9000, false},                         // "ZE-UK37"
    // Only the status word: the text is 90, cut at the 00.
    {"StatusWordOnly", "", 0x9000, false},
    // A probe the key refuses.
    {"ProbeRefused", "", 0x6D00, false},
};

class MassFilter : public MassListing, public ::testing::WithParamInterface<FilterRow> {};

TEST_P(MassFilter, Row)
{
    const FilterRow& row = GetParam();
    FakeDrive d = Disk("disk#a", "Wenra   opTiva519");
    const Bytes answer = faketest::TenXAnswer(FromHex(row.model), row.sw);
    d.responder = [answer](const Bytes&, std::uint8_t) { return answer; };
    mass.drives = {d, Disk("disk#b", "Wenra   opTiva519")};
    std::vector<WNR_DEVICE_INFO> records = List();
    ASSERT_EQ(row.keptWithFilter ? 2u : 1u, records.size());
    EXPECT_STREQ("disk#b", records.back().path);
    EXPECT_STREQ("ZE-UK 519: 1", records.back().name) << "numbers are given before the filter";
    records = List(nullptr);
    EXPECT_EQ(2u, records.size()) << "without a filter there is no probe";
}

INSTANTIATE_TEST_SUITE_P(Rows, MassFilter, ::testing::ValuesIn(kFilterRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MassListing, AKeyThatCannotBeOpenedIsLeftOut)
{
    mass.drives = {Disk("disk#a", "Wenra   opTiva519"), Disk("disk#gone", "Wenra   opTiva519"),
                   Disk("disk#c", "Wenra   opTiva519")};
    mass.openFailsFrom["disk#gone"] = 2;  // answers its INQUIRY, then cannot be opened
    std::vector<WNR_DEVICE_INFO> records = List();
    ASSERT_EQ(2u, records.size());
    EXPECT_STREQ("ZE-UK 519: 0", records[0].name);
    EXPECT_STREQ("ZE-UK 519: 2", records[1].name);
}

TEST_F(MassListing, DisplayKeyOfType33BesideOthers)
{
    // Type 33 has no row in the library's model table (the device service lists it): its
    // drive is examined, answers its INQUIRY, and is simply not a key here.
    hid.interfaces = {Hid("hid#plain", 0x5A20)};
    mass.drives = {Cd("cd#374", "Wenra   opTiva374       1.00"), Cd("cd#376"), Disk("disk#519", "Wenra   opTiva519")};
    std::vector<WNR_DEVICE_INFO> records = List();
    ASSERT_EQ(3u, records.size());
    EXPECT_STREQ("hid#plain", records[0].path);
    EXPECT_STREQ("disk#519", records[1].path);
    EXPECT_STREQ("cd#376", records[2].path);
    EXPECT_EQ(1u, mass.Count("open cd#374"));
    EXPECT_TRUE(mass.FramesTo("cd#374").empty());
    // A record that names type 33 has no transport.
    WNR_DEVICE_INFO other = records[2];
    other.type = WNR_DEVICE_TYPE_MASS_DISPLAY_OTHER;
    other.connected = 0;
    EXPECT_EQ(WNR_SCARD_E_UNKNOWN_READER, wnrTokenConnect(&other, 1));
}

TEST_F(MassListing, ReconnectIsNoDeviceTraffic)
{
    mass.drives = {Disk("disk#a", "Wenra   opTiva519")};
    std::vector<WNR_DEVICE_INFO> records = List();
    ASSERT_EQ(1u, records.size());
    ASSERT_EQ(WNR_OK, wnrTokenConnect(&records[0], 1));
    const std::size_t calls = mass.calls.size() + mass.scsi.size();
    EXPECT_EQ(WNR_OK, wnrTokenReconnect(&records[0], 1));
    EXPECT_EQ(WNR_OK, wnrTokenDisconnect(&records[0]));
    EXPECT_EQ(calls, mass.calls.size() + mass.scsi.size());
    // An empty path is refused before any transport is asked.
    WNR_DEVICE_INFO empty = records[0];
    empty.connected = 0;
    empty.path[0] = '\0';
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, wnrTokenConnect(&empty, 1));
}

// A record keeps no handle after disconnect: calls on it fail as on an unknown handle and
// reach no drive, for the local route and the display key's session route alike; the
// next connect takes the drive's handle again.
TEST_F(MassListing, DisconnectLeavesNoHandle)
{
    mass.drives = {Disk("disk#a", "Wenra   opTiva519"), Cd("cd#b")};
    std::vector<WNR_DEVICE_INFO> records = List();
    ASSERT_EQ(2u, records.size());
    for (WNR_DEVICE_INFO& record : records) {
        ASSERT_EQ(WNR_OK, wnrTokenConnect(&record, 0));
        void* const handle = Value(record.handle);
        ASSERT_EQ(WNR_OK, wnrTokenDisconnect(&record));
        EXPECT_EQ(0u, Value(record.connected));
        EXPECT_EQ(nullptr, Value(record.handle));
        const std::size_t frames = mass.scsi.size();
        Bytes answer;
        EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, Transmit(record, FromHex("00F7000010"), answer)) << record.path;
        EXPECT_EQ(frames, mass.scsi.size()) << "nothing reached a drive";
        ASSERT_EQ(WNR_OK, wnrTokenConnect(&record, 0));
        EXPECT_EQ(handle, Value(record.handle));
    }
}

TEST_F(MassListing, ReleaseClosesTheDrives)
{
    mass.drives = {Disk("disk#a", "Wenra   opTiva519"), Cd("cd#b")};
    List();
    EXPECT_EQ(2u, mass.openHandles.size());
    EXPECT_EQ(WNR_OK, wnrTokenReleaseContext());
    EXPECT_TRUE(mass.openHandles.empty());
    std::vector<WNR_DEVICE_INFO> records = List(nullptr);
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(0u, Value(records[0].connected));
}

TEST_F(MassListing, TenXStatusWordRules)
{
    FakeDrive d = Disk("disk#a", "Wenra   opTiva519");
    int calls = 0;
    d.responder = [&calls](const Bytes& frame, std::uint8_t) {
        ++calls;
        if (frame == FromHex("00B0000000"))  // Le 0: the key asks for 8
            return faketest::TenXAnswer({}, 0x6C08);
        if (frame == FromHex("00B0000008"))
            return faketest::TenXAnswer(FromHex("0102030405060708"), 0x6104);
        if (frame == FromHex("00C0000004"))
            return faketest::TenXAnswer(FromHex("0A0B0C0D"), 0x9000);
        return faketest::TenXAnswer({}, 0x9000);
    };
    mass.drives = {d};
    std::vector<WNR_DEVICE_INFO> records = List(nullptr);
    ASSERT_EQ(1u, records.size());
    ASSERT_EQ(WNR_OK, wnrTokenConnect(&records[0], 0));
    Bytes answer;
    calls = 0;
    // 6C08: the same command again with Le 08, whose 61 04 fetches the rest.
    EXPECT_EQ(0x6104u, Transmit(records[0], FromHex("00B0000000"), answer)) << "the follow-up is sent once";
    EXPECT_EQ(2, calls);
    calls = 0;
    EXPECT_EQ(WNR_OK, Transmit(records[0], FromHex("00B0000008"), answer));
    EXPECT_EQ(Hex("0A0B0C0D9000"), ToHex(answer));
    EXPECT_EQ(2, calls);
    EXPECT_EQ(WNR_OK, Transmit(records[0], FromHex("00B0000008"), answer, 0, 0));
    EXPECT_EQ(Hex("01020304050607086104"), ToHex(answer));
    // A frame error names itself.
    EXPECT_EQ(WNR_STATUS_APDU_SIZE, Transmit(records[0], FromHex("00A40000"), answer));
}

TEST_F(MassListing, LineEncryptedTenXExchange)
{
    FakeDrive d = Disk("disk#a", "Wenra opTiva 518 5A36");
    d.responder = [](const Bytes& frame, std::uint8_t flag) {
        if (flag != 0x80 || frame[0] != 0x80)
            return faketest::TenXAnswer({}, 0x6988);
        Bytes f = {0x00, 0x0A};
        const Bytes body = tokentest::EncipherBody(FromHex("C0FFEE"));
        f.insert(f.end(), body.begin(), body.end());
        f.push_back(0x90);
        f.push_back(0x00);
        return f;
    };
    mass.drives = {d};
    std::vector<WNR_DEVICE_INFO> records = List(nullptr);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(36, records[0].type);
    ASSERT_EQ(WNR_OK, wnrTokenConnect(&records[0], 0));
    Bytes answer;
    ASSERT_EQ(WNR_OK, Transmit(records[0], FromHex("00A40000023F00"), answer, WNR_LINE_ENCRYPT));
    EXPECT_EQ(Hex("C0FFEE9000"), ToHex(answer));
    EXPECT_EQ(Hex("80A4000008E5B2CACBB00F9B75"), ToHex(mass.FramesTo("disk#a").back()));
    EXPECT_EQ(0x80, mass.scsi.back().cdb[9]);
}

// ---- the display key ---------------------------------------------------------------------

class DisplayListing : public MassListing {
protected:
    void SetUp() override
    {
        MassListing::SetUp();
        FakeDrive d = Cd("cd#display");
        d.responder = [this](const Bytes& frame, std::uint8_t flag) {
            // The model probe of the listing: an erased model area.
            if (frame == FromHex("000A00F70000000000000010"))
                return faketest::SessionAnswer(faketest::ErasedModelText(), 0x9000);
            return key.Answer(frame, flag);
        };
        mass.drives = {Disk("disk#a", "Wenra   opTiva519"), d};
    }

    WNR_DEVICE_INFO Display()
    {
        std::vector<WNR_DEVICE_INFO> records = List();
        EXPECT_EQ(2u, records.size());
        WNR_DEVICE_INFO* r = ByPath(records, "cd#display");
        return r != nullptr ? *r : WNR_DEVICE_INFO{};
    }

    CFakeDisplayKey key;
};

TEST_F(DisplayListing, ConnectSetsTheSessionUp)
{
    WNR_DEVICE_INFO display = Display();
    EXPECT_EQ(34, display.type);
    EXPECT_TRUE(key.commands.empty()) << "listing connects without a session";
    ASSERT_EQ(WNR_OK, wnrTokenConnect(&display, 1));
    EXPECT_EQ(1u, Value(display.connected));
    ASSERT_EQ(2u, key.commands.size());
    ASSERT_EQ(16u, key.sessionKey.size());

    Bytes answer;
    ASSERT_EQ(WNR_OK, Transmit(display, FromHex("00D6000003ABCDEF"), answer, WNR_LINE_ENCRYPT));
    EXPECT_EQ(Hex("ABCDEF9000"), ToHex(answer));
    EXPECT_TRUE(key.commands.back().enciphered);
}

// A failed session set-up leaves the record unconnected although its device is open,
// and the record holds the handle (a key answering 0x69FA is then asked
// to change its factory PIN on its keypad through it); the next connect takes the same
// handle and sets the session up.
TEST_F(DisplayListing, FailedSetupLeavesTheRecordUnconnectedWithItsHandle)
{
    WNR_DEVICE_INFO display = Display();
    key.startStatus = 0x69FA;
    EXPECT_EQ(0x69FAu, wnrTokenConnect(&display, 1));
    EXPECT_EQ(0u, Value(display.connected));
    void* const handle = Value(display.handle);
    EXPECT_NE(nullptr, handle);
    key.commands.clear();
    Bytes answer;
    ASSERT_EQ(WNR_OK, Transmit(display, FromHex("00D6000003ABCDEF"), answer, 0));
    EXPECT_EQ(1u, key.commands.size()) << "the device is open: the record reaches it";
    key.startStatus = 0x9000;
    EXPECT_EQ(WNR_OK, wnrTokenConnect(&display, 1));
    EXPECT_EQ(1u, Value(display.connected));
    EXPECT_EQ(handle, Value(display.handle));
}

TEST_F(DisplayListing, FlaggedCommandAfterRelistingIsNeverInClear)
{
    WNR_DEVICE_INFO display = Display();
    ASSERT_EQ(WNR_OK, wnrTokenConnect(&display, 1));
    const Bytes first = key.sessionKey;

    // The caller lists again (the session key is forgotten) and uses its new record.
    WNR_DEVICE_INFO relisted = Display();
    EXPECT_EQ(1u, Value(relisted.connected));
    EXPECT_EQ(WNR_OK, wnrTokenConnect(&relisted, 0)) << "already open, no session asked for: no set-up";
    key.commands.clear();
    Bytes answer;
    ASSERT_EQ(WNR_OK, Transmit(relisted, FromHex("00D6000003ABCDEF"), answer, WNR_LINE_ENCRYPT));
    EXPECT_EQ(Hex("ABCDEF9000"), ToHex(answer));
    ASSERT_EQ(3u, key.commands.size());
    EXPECT_EQ(0x41, key.commands[0].apdu[1]);
    EXPECT_EQ(0x43, key.commands[1].apdu[1]);
    EXPECT_TRUE(key.commands[2].enciphered);
    EXPECT_NE(ToHex(first), ToHex(key.sessionKey));

    // The key kept now serves the next command without another set-up.
    key.commands.clear();
    ASSERT_EQ(WNR_OK, Transmit(relisted, FromHex("00D6000001AA"), answer, WNR_LINE_ENCRYPT));
    ASSERT_EQ(1u, key.commands.size());
    EXPECT_TRUE(key.commands[0].enciphered);

    // Unflagged commands stay in clear.
    key.commands.clear();
    ASSERT_EQ(WNR_OK, Transmit(relisted, FromHex("00D6000001AA"), answer, 0));
    EXPECT_FALSE(key.commands[0].enciphered);
}

TEST_F(DisplayListing, SessionTransportDoesNotResendOnWrongLength)
{
    FakeDrive& d = mass.drives[1];
    int calls = 0;
    d.responder = [&calls](const Bytes&, std::uint8_t) {
        ++calls;
        return faketest::SessionAnswer({}, 0x6C10);
    };
    std::vector<WNR_DEVICE_INFO> records = List(nullptr);
    WNR_DEVICE_INFO* display = ByPath(records, "cd#display");
    ASSERT_NE(nullptr, display);
    ASSERT_EQ(WNR_OK, wnrTokenConnect(display, 0));
    Bytes answer;
    calls = 0;
    EXPECT_EQ(0x6C10u, Transmit(*display, FromHex("00B0000000"), answer));
    EXPECT_EQ(1, calls);
}

// ---- the run log -----------------------------------------------------------------------

TEST_F(MassListing, LogLinesOfListingAndTenXFailures)
{
    tokentest::CLogFolder folder;
    FakeDrive other = Disk("disk#other", "Wenra   opTiva519", faketest::ModelText("RTL519"));
    mass.drives = {Disk("disk#a", "Wenra   opTiva519"), other};
    std::vector<WNR_DEVICE_INFO> records = List();
    ASSERT_EQ(1u, records.size());
    std::string log = folder.Log();
    std::size_t opened = 0;
    for (std::size_t at = log.find("wnrTokenConnect ok.......\n"); at != std::string::npos;
         at = log.find("wnrTokenConnect ok.......\n", at + 1))
        ++opened;
    EXPECT_EQ(2u, opened);
    EXPECT_NE(std::string::npos, log.find("Not KDM device .......\n"));
    // The probe's APDU is dumped before it is framed.
    EXPECT_NE(std::string::npos, log.find("            00 F7 00 00 10 \n"));

    ASSERT_EQ(WNR_OK, wnrTokenConnect(&records[0], 0));
    Bytes answer;
    EXPECT_EQ(WNR_STATUS_APDU_SIZE, Transmit(records[0], FromHex("00A40000053F00"), answer));
    mass.scsiStatus["disk#a"] = 1167;
    EXPECT_EQ(1167u, Transmit(records[0], FromHex("00A40000023F00"), answer));
    log = folder.Log();
    EXPECT_NE(std::string::npos, log.find("---->Gen10XSendbuf....\n0xc0000084\n"));
    EXPECT_NE(std::string::npos, log.find("---->wnrMassWrite....\n0x0000048f\n---->sendAndRecv4R7304....\n0x0000048f\n"));
    // A line-encrypted command is logged by its length alone.
    mass.scsiStatus.clear();
    Transmit(records[0], FromHex("0020000106343833393230"), answer, WNR_LINE_ENCRYPT);
    EXPECT_EQ(std::string::npos, folder.Log().find("34 38 33 39 32 30"));
}

}  // namespace
