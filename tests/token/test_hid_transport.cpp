// The HID transport against a fake of the platform's HID calls: the model table, the
// enumeration with its 16-interface limit and its carry-over of open handles by path,
// open/release/reset, the report layout and the exchange's answer rules.
#include "fake_hid.h"
#include "hid_frame.h"
#include "hid_transport.h"
#include "token_test_support.h"

#include "common/test_data.h"
#include "vkey/model/virtual_key.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using faketest::AnswerReports;
using faketest::CFakeHid;
using faketest::FakeInterface;
using tokentest::Bytes;
using testdata::FromHex;
using testdata::ToHex;

// Without a second argument the interface is the plain model, listed as type 20; 0x5A21 makes it
// the button model, type 21. The other fields keep the fake's defaults, which the model table
// accepts.
FakeInterface Key(const std::string& path, std::uint16_t productId = 0x5A20)
{
    FakeInterface k;
    k.path = path;
    k.productId = productId;
    return k;
}

// Copies the transport's rows, so a test looks at a snapshot that later listings, opens or
// releases do not change. Call it again after each step to see the new state.
std::vector<HidDeviceEntry> Table()
{
    std::uint32_t count = 0;
    const HidDeviceEntry* t = wnrHidTable(count);
    return std::vector<HidDeviceEntry>(t, t + count);
}

// The path must be in the current listing. A failed open is recorded as a test failure but does
// not stop the test, which then goes on with whatever handle the call left.
platform::DeviceHandle Open(const std::string& path)
{
    platform::DeviceHandle h = platform::kNoDevice;
    EXPECT_EQ(WNR_OK, wnrHidOpen(path.c_str(), &h));
    return h;
}

std::uint32_t DroppedCount()
{
    std::uint32_t count = 0;
    wnrHidDropped(count);
    return count;
}

// Counts close calls for whatever handle by comparing the first six characters of each recorded
// call. Failed closes count too, since the fake records the attempt.
std::size_t Closes(const CFakeHid& fake)
{
    std::size_t n = 0;
    for (const std::string& call : fake.calls)
        n += call.compare(0, 6, "close ") == 0;
    return n;
}

TEST(HidModels, AreTheVirtualKeysIdentifiers)
{
    std::uint32_t count = 0;
    const HidModelEntry* models = wnrHidModels(count);
    ASSERT_EQ(2u, count);
    EXPECT_EQ(vkey::kUsbVendorId, models[0].vendorId);
    EXPECT_EQ(vkey::kHidProductPlain, models[0].productId);
    EXPECT_EQ(20, models[0].type);
    EXPECT_EQ(vkey::kUsbVendorId, models[1].vendorId);
    EXPECT_EQ(vkey::kHidProductButton, models[1].productId);
    EXPECT_EQ(21, models[1].type);
    // Both models share one name, so only the type tells them apart. The listing appends a space
    // and the running number to it, which gives "ZE-UK 518 : 0".
    EXPECT_STREQ("ZE-UK 518 :", models[0].name);
    EXPECT_STREQ("ZE-UK 518 :", models[1].name);
}

// ---- enumeration ---------------------------------------------------------------------------

TEST(HidEnumeration, KeepsOurModelsWithRunningNumbers)
{
    CFakeHid fake;
    FakeInterface other = Key("other");
    // The product id stays a known one, so this interface can be dropped only for its vendor; the
    // next one has the right vendor and an unknown product.
    other.vendorId = 0x845E;
    FakeInterface foreignProduct = Key("foreign", 0x1234);
    FakeInterface button = Key("button", 0x5A21);
    // Lengths unlike the usual ones show that the entry takes them from the interface and not from
    // a constant; the output length is left at the fake's 9.
    button.inputReportLength = 17;
    button.featureReportLength = 3;
    // The foreign interface stands between the two keys on purpose: the button key is third among
    // the interfaces but gets number 1, because numbers count the keys kept.
    fake.interfaces = {Key("plain"), other, button, foreignProduct};

    HidDeviceEntry entries[kWnrMaxHidDevices];
    std::uint32_t count = 99;
    ASSERT_EQ(WNR_OK, wnrHidListDevices(entries, kWnrMaxHidDevices, &count));
    // The limit is handed down to the platform's enumeration, so it bounds the interfaces looked
    // at and not just the keys returned.
    EXPECT_EQ(kWnrMaxHidDevices, fake.lastListLimit);
    ASSERT_EQ(2u, count);
    EXPECT_STREQ("plain", entries[0].path);
    EXPECT_STREQ("ZE-UK 518 : 0", entries[0].name);
    EXPECT_EQ(20, entries[0].type);
    EXPECT_EQ(0u, entries[0].opened);
    EXPECT_EQ(platform::kNoDevice, entries[0].handle);
    EXPECT_STREQ("button", entries[1].path);
    EXPECT_STREQ("ZE-UK 518 : 1", entries[1].name);
    EXPECT_EQ(21, entries[1].type);
    EXPECT_EQ(17, entries[1].inputReportLength);
    EXPECT_EQ(9, entries[1].outputReportLength);
    EXPECT_EQ(3, entries[1].featureReportLength);
    EXPECT_EQ(0u, fake.Count("open plain")) << "listing opens nothing itself";
}

TEST(HidEnumeration, ExaminesOnlyTheFirstSixteenInterfaces)
{
    CFakeHid fake;
    // Twenty matching keys, k0 to k19: the first sixteen are kept with numbers 0 to 15, and the
    // call still returns WNR_OK, so a caller is not told of the other four.
    for (int i = 0; i < 20; ++i)
        fake.interfaces.push_back(Key("k" + std::to_string(i)));
    HidDeviceEntry entries[kWnrMaxHidDevices];
    std::uint32_t count = 0;
    ASSERT_EQ(WNR_OK, wnrHidListDevices(entries, kWnrMaxHidDevices, &count));
    EXPECT_EQ(16u, count);
    EXPECT_STREQ("k15", entries[15].path);
    EXPECT_STREQ("ZE-UK 518 : 15", entries[15].name);
}

TEST(HidEnumeration, FailureGivesSixAndKeepsTheTable)
{
    CFakeHid fake;
    fake.interfaces = {Key("a")};
    std::uint32_t count = 0;
    // The caller's array is optional: with a null pointer and no room the call still rebuilds the
    // table and gives the count. Most tests here list in this way.
    ASSERT_EQ(WNR_OK, wnrHidListDevices(nullptr, 0, &count));
    // The platform's 31 does not reach the caller: a failed listing gives one fixed status,
    // whereas a failed open passes the platform's status through.
    fake.listStatus = 31;
    EXPECT_EQ(WNR_ERROR_INVALID_HANDLE, wnrHidListDevices(nullptr, 0, &count));
    // The count is zeroed although the table still holds its row, so after a failure the count
    // says nothing about what can be opened.
    EXPECT_EQ(0u, count);
    EXPECT_EQ(1u, Table().size());
}

TEST(HidEnumeration, CarriesOpenHandlesOverByPath)
{
    CFakeHid fake;
    fake.interfaces = {Key("a"), Key("b")};
    std::uint32_t count = 0;
    ASSERT_EQ(WNR_OK, wnrHidListDevices(nullptr, 0, &count));
    const platform::DeviceHandle hb = Open("b");

    fake.interfaces = {Key("c"), Key("b")};  // a removed, c inserted before b
    // The rows are built anew from the interfaces now present, and a row whose path was open
    // before takes over the flag and handle. The new path c has nothing to take over and starts
    // closed.
    ASSERT_EQ(WNR_OK, wnrHidListDevices(nullptr, 0, &count));
    const auto table = Table();
    ASSERT_EQ(2u, table.size());
    EXPECT_STREQ("c", table[0].path);
    EXPECT_EQ(0u, table[0].opened);
    EXPECT_STREQ("b", table[1].path);
    EXPECT_EQ(1u, table[1].opened);
    EXPECT_EQ(hb, table[1].handle);
    EXPECT_STREQ("ZE-UK 518 : 1", table[1].name) << "the number is the key's place in this listing";
    EXPECT_EQ(hb, Open("b"));
    EXPECT_EQ(1u, fake.Count("open b")) << "a path is opened once per process";
}

TEST(HidEnumeration, SkipsPathsTheRecordCannotHold)
{
    CFakeHid fake;
    // 259 characters are the most a path may have, which with the terminating zero makes 260
    // bytes. Longer and empty paths are skipped without an error, and the one key left is row 0.
    fake.interfaces = {Key(std::string(260, 'p')), Key(std::string(259, 'q')), Key("")};
    std::uint32_t count = 0;
    ASSERT_EQ(WNR_OK, wnrHidListDevices(nullptr, 0, &count));
    ASSERT_EQ(1u, count);
    EXPECT_EQ(std::string(259, 'q'), Table()[0].path);
}

// ---- open, release, reset -----------------------------------------------------------------

TEST(HidOpen, RefusesWhatIsNotListed)
{
    CFakeHid fake;
    fake.interfaces = {Key("a")};
    std::uint32_t count = 0;
    ASSERT_EQ(WNR_OK, wnrHidListDevices(nullptr, 0, &count));
    // 77 is a value no step here hands out, so finding kNoDevice afterwards proves that the call
    // itself cleared the output.
    platform::DeviceHandle h = 77;
    EXPECT_EQ(WNR_SCARD_E_UNKNOWN_READER, wnrHidOpen(nullptr, &h));
    EXPECT_EQ(WNR_SCARD_E_UNKNOWN_READER, wnrHidOpen("", &h));
    h = 77;
    EXPECT_EQ(WNR_SCARD_E_UNKNOWN_READER, wnrHidOpen("b", &h));
    EXPECT_EQ(platform::kNoDevice, h);
    // The path is looked up in the table first, so a path that is not listed never causes a
    // platform open.
    EXPECT_EQ(0u, fake.Count("open b"));
}

TEST(HidOpen, FailureLeavesTheEntryClosed)
{
    CFakeHid fake;
    fake.interfaces = {Key("a")};
    fake.openStatus["a"] = 5;  // access denied
    std::uint32_t count = 0;
    ASSERT_EQ(WNR_OK, wnrHidListDevices(nullptr, 0, &count));
    platform::DeviceHandle h = 77;
    // The platform's status comes back unchanged, and the handle output is cleared rather than
    // left at 77.
    EXPECT_EQ(5u, wnrHidOpen("a", &h));
    EXPECT_EQ(platform::kNoDevice, h);
    EXPECT_EQ(0u, Table()[0].opened);
    fake.openStatus.clear();
    EXPECT_NE(platform::kNoDevice, Open("a"));
    // One failed and one successful attempt: a failure is not remembered, so the next open asks
    // the platform again.
    EXPECT_EQ(2u, fake.Count("open a"));
}

TEST(HidRelease, ClosesOpenHandlesAndStopsAtTheFirstFailure)
{
    CFakeHid fake;
    // The middle key is never opened, so the release has to pass over a closed row to get from a
    // to c.
    fake.interfaces = {Key("a"), Key("b"), Key("c")};
    std::uint32_t count = 0;
    ASSERT_EQ(WNR_OK, wnrHidListDevices(nullptr, 0, &count));
    const platform::DeviceHandle ha = Open("a");
    const platform::DeviceHandle hc = Open("c");

    fake.closeStatus = 6;
    EXPECT_EQ(6u, wnrHidReleaseAll());
    EXPECT_EQ(1u, fake.Count("close " + std::to_string(ha)));
    EXPECT_EQ(0u, fake.Count("close " + std::to_string(hc))) << "the first failing close ends the release";
    // A handle whose close failed stays in its row as open, so that a later release can try it
    // again; clearing the row would lose the handle.
    EXPECT_EQ(1u, Table()[0].opened);

    fake.closeStatus = 0;
    EXPECT_EQ(WNR_OK, wnrHidReleaseAll());
    for (const HidDeviceEntry& e : Table()) {
        EXPECT_EQ(0u, e.opened);
        EXPECT_EQ(platform::kNoDevice, e.handle);
    }
    EXPECT_EQ(WNR_OK, wnrHidReleaseAll()) << "nothing open: nothing to close";
}

TEST(HidReset, ForgetsEverythingWithoutClosing)
{
    CFakeHid fake;
    fake.interfaces = {Key("a"), Key("b")};
    std::uint32_t count = 0;
    ASSERT_EQ(WNR_OK, wnrHidListDevices(nullptr, 0, &count));
    const platform::DeviceHandle h = Open("a");
    const platform::DeviceHandle dropped = Open("b");
    // Both handles leave the table here. After the relisting only a is opened again, so one handle
    // sits in the table and the other among the dropped ones, and the reset has to clear both
    // places.
    wnrHidDropTable();
    ASSERT_EQ(WNR_OK, wnrHidListDevices(nullptr, 0, &count));
    EXPECT_EQ(h, Open("a"));
    EXPECT_EQ(WNR_OK, wnrHidReset());
    EXPECT_TRUE(Table().empty());
    EXPECT_EQ(0u, DroppedCount());
    EXPECT_EQ(0u, Closes(fake));
    const std::uint8_t slice[8] = {};
    // Report calls accept only handles the transport knows, from the table or the dropped ones.
    // After the reset it knows neither, so both are refused although no close was made.
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, wnrHidWriteReport(h, slice, 8));
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, wnrHidWriteReport(dropped, slice, 8));
}

// An establishment empties the table and closes nothing: a handle it drops keeps working
// for the record that holds it, the next open of the key takes it back (no second open of
// the device), and release closes it once.
TEST(HidDropTable, KeepsDroppedHandlesWorkingAndGivesThemBack)
{
    CFakeHid fake;
    fake.interfaces = {Key("a"), Key("b")};
    std::uint32_t count = 0;
    ASSERT_EQ(WNR_OK, wnrHidListDevices(nullptr, 0, &count));
    const platform::DeviceHandle h = Open("b");
    wnrHidDropTable();
    EXPECT_TRUE(Table().empty());
    EXPECT_EQ(0u, Closes(fake));
    // Gives the read below something to return: an answer without data is a single report with the
    // status word and a length of zero.
    fake.responder = [](const Bytes&) { return AnswerReports({}, 0x9000); };
    const std::uint8_t slice[8] = {0x00, 0xA4, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(WNR_OK, wnrHidWriteReport(h, slice, 8)) << "the record connected before still works";
    std::uint8_t data[8];
    std::uint32_t length = sizeof data;
    EXPECT_EQ(WNR_OK, wnrHidReadReport(h, data, &length));

    ASSERT_EQ(WNR_OK, wnrHidListDevices(nullptr, 0, &count));
    ASSERT_EQ(2u, Table().size());
    EXPECT_EQ(0u, Table()[1].opened) << "listed as not open: the table was emptied";
    EXPECT_EQ(h, Open("b")) << "the connect takes the dropped handle back";
    EXPECT_EQ(1u, fake.Count("open b"));
    EXPECT_EQ(1u, Table()[1].opened);
    EXPECT_EQ(0u, DroppedCount());
    EXPECT_NE(h, Open("a"));

    wnrHidDropTable();
    EXPECT_EQ(0u, Closes(fake));
    // Both open rows, b with its recovered handle and a with its new one, moved to the dropped
    // handles.
    EXPECT_EQ(2u, DroppedCount());
    EXPECT_EQ(WNR_OK, wnrHidReleaseAll());
    EXPECT_EQ(1u, fake.Count("close " + std::to_string(h)));
    // Release covers the dropped handles as well as the table: two handles, two closes, none
    // closed twice.
    EXPECT_EQ(2u, Closes(fake));
    EXPECT_EQ(0u, DroppedCount());
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, wnrHidWriteReport(h, slice, 8));
}

TEST(HidDropTable, ReleaseStopsAtTheFirstFailingCloseOfADroppedHandle)
{
    CFakeHid fake;
    fake.interfaces = {Key("a")};
    std::uint32_t count = 0;
    ASSERT_EQ(WNR_OK, wnrHidListDevices(nullptr, 0, &count));
    const platform::DeviceHandle h = Open("a");
    wnrHidDropTable();
    fake.closeStatus = 6;
    EXPECT_EQ(6u, wnrHidReleaseAll());
    EXPECT_EQ(1u, DroppedCount()) << "kept for the next release";
    fake.closeStatus = 0;
    EXPECT_EQ(WNR_OK, wnrHidReleaseAll());
    // The failed attempt and the successful one are both recorded, so the handle was truly tried
    // again.
    EXPECT_EQ(2u, fake.Count("close " + std::to_string(h)));
}

// A listing that no longer finds a key closes the handle an establishment dropped for
// it: no record can use it, and the key plugged in again gets a handle of its own.
TEST(HidDropTable, ListingClosesTheDroppedHandlesOfGoneKeys)
{
    CFakeHid fake;
    fake.interfaces = {Key("a"), Key("b")};
    std::uint32_t count = 0;
    ASSERT_EQ(WNR_OK, wnrHidListDevices(nullptr, 0, &count));
    const platform::DeviceHandle ha = Open("a");
    const platform::DeviceHandle hb = Open("b");
    wnrHidDropTable();
    fake.interfaces = {Key("b")};
    ASSERT_EQ(WNR_OK, wnrHidListDevices(nullptr, 0, &count));
    // The listing itself makes this close, by comparing the dropped handles' paths with the
    // interfaces found. The handle of b survives because its path is still there.
    EXPECT_EQ(1u, fake.Count("close " + std::to_string(ha)));
    EXPECT_EQ(0u, fake.Count("close " + std::to_string(hb)));
    const std::uint8_t slice[8] = {};
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, wnrHidWriteReport(ha, slice, 8));
    fake.interfaces = {Key("a"), Key("b")};
    ASSERT_EQ(WNR_OK, wnrHidListDevices(nullptr, 0, &count));
    EXPECT_NE(ha, Open("a"));
    EXPECT_EQ(2u, fake.Count("open a"));
    EXPECT_EQ(hb, Open("b"));
}

// ---- reports and the exchange ---------------------------------------------------------------

class HidExchange : public ::testing::Test {
protected:
    // Lists before opening because only listed paths can be opened. Each test starts with one open
    // key and no report written yet.
    void SetUp() override
    {
        m_fake.interfaces = {Key("key")};
        std::uint32_t count = 0;
        ASSERT_EQ(WNR_OK, wnrHidListDevices(nullptr, 0, &count));
        m_handle = Open("key");
    }

    // Runs one exchange on the open key. The default capacity of 258 holds 256 data bytes and the
    // status word. The buffer starts as 0xEE so that bytes never written show up in a comparison.
    WNR_STATUS Transmit(const Bytes& apdu, Bytes& answer, std::uint8_t flag = 0, std::uint32_t capacity = 258)
    {
        WnrCommand command;
        command.apdu = apdu.data();
        command.length = static_cast<std::uint32_t>(apdu.size());
        command.lineFlag = flag;
        answer.assign(capacity, 0xEE);
        std::uint32_t length = capacity;
        const WNR_STATUS status = wnrHidTransmit(m_handle, command, answer.data(), &length);
        // Kept apart from the answer, which is emptied on failure: with WNR_ERROR_MORE_DATA the
        // length is the size the caller would have needed.
        m_length = length;
        answer.resize(status == WNR_OK ? length : 0);
        return status;
    }

    CFakeHid m_fake;
    platform::DeviceHandle m_handle = platform::kNoDevice;
    std::uint32_t m_length = 0;
};

TEST_F(HidExchange, FourByteApduIsOneReport)
{
    Bytes answer;
    ASSERT_EQ(WNR_OK, Transmit(FromHex("00A40000"), answer));
    ASSERT_EQ(1u, m_fake.ReportsWritten());
    // Nine bytes: report id 00, then the eight-byte slice, here the four APDU bytes and four
    // zeros.
    EXPECT_EQ("0000a4000000000000", ToHex(m_fake.reportsWritten[0]));
    EXPECT_EQ("9000", ToHex(answer));
    // Each output report is preceded by a flush of the input queue.
    const std::vector<std::string> expected = {"flush", "write", "read"};
    EXPECT_EQ(expected, std::vector<std::string>(m_fake.calls.end() - 3, m_fake.calls.end()));
}

TEST_F(HidExchange, FrameIsCutIntoZeroFilledSlices)
{
    Bytes answer;
    ASSERT_EQ(WNR_OK, Transmit(FromHex("00A40000023F00"), answer));
    ASSERT_EQ(2u, m_fake.ReportsWritten());
    // The seven-byte APDU becomes a ten-byte frame: the four header bytes, 02 00 02 00, then 3F
    // 00. Eight bytes fill the first report, and the last two go into the second with six zeros.
    EXPECT_EQ("0000a4000002000200", ToHex(m_fake.reportsWritten[0]));
    EXPECT_EQ("003f00000000000000", ToHex(m_fake.reportsWritten[1]));
    EXPECT_EQ(2u, m_fake.Count("flush"));
}

TEST_F(HidExchange, LongerOutputReportsAreZeroFilled)
{
    // A report of the device's own output length (here 12, report id included).
    m_fake.interfaces[0].outputReportLength = 12;
    // Forgets the handle opened in SetUp, so that the key is listed and opened afresh with its new
    // report length.
    wnrHidReset();
    std::uint32_t count = 0;
    ASSERT_EQ(WNR_OK, wnrHidListDevices(nullptr, 0, &count));
    m_handle = Open("key");
    const std::uint8_t slice[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    m_fake.reportsWritten.clear();
    ASSERT_EQ(WNR_OK, wnrHidWriteReport(m_handle, slice, 8));
    // Twelve bytes: the report id, the eight bytes of the slice and three zeros up to the device's
    // length.
    EXPECT_EQ("000102030405060708000000", ToHex(m_fake.reportsWritten[0]));
}

TEST_F(HidExchange, AnswerDataGatheredOverReports)
{
    const Bytes data = FromHex("0102030405060708090A0B0C0D0E0F1011121314");  // 20 bytes: 3 reports
    m_fake.responder = [&](const Bytes&) { return AnswerReports(data, 0x9000); };
    Bytes answer;
    ASSERT_EQ(WNR_OK, Transmit(FromHex("00B0000014"), answer));
    EXPECT_EQ(ToHex(data) + "9000", ToHex(answer));
    // One report with the status word and the announced length, then data in reports of 8, 8 and 4
    // bytes. The status word arrives first but is placed after the data in the answer.
    EXPECT_EQ(4u, m_fake.Count("read"));
}

TEST_F(HidExchange, StatusWordOnly)
{
    m_fake.responder = [](const Bytes&) { return AnswerReports({}, 0x6A82); };
    Bytes answer;
    // A refusal by the key is still a successful exchange: the call returns WNR_OK and the caller
    // must read the status word from the answer.
    ASSERT_EQ(WNR_OK, Transmit(FromHex("00A40000023F01"), answer));
    EXPECT_EQ("6a82", ToHex(answer));
}

TEST_F(HidExchange, AnnouncedLengthBeyondTheBufferGives234)
{
    m_fake.responder = [](const Bytes&) { return AnswerReports(Bytes(400, 0x55), 0x9000); };
    Bytes answer;
    EXPECT_EQ(WNR_ERROR_MORE_DATA, Transmit(FromHex("00B0000000"), answer, 0, 256));
    // 400 announced data bytes and two for the status word, so the caller learns the full size to
    // provide.
    EXPECT_EQ(402u, m_length);
}

TEST_F(HidExchange, CapacityBelowTheStatusWordGives234)
{
    Bytes answer;
    EXPECT_EQ(WNR_ERROR_MORE_DATA, Transmit(FromHex("00A40000"), answer, 0, 1));
}

TEST_F(HidExchange, ShortFirstReportIsUnexpected)
{
    // The status word is there, but the report ends before the announced length, so it cannot be
    // taken as an answer.
    m_fake.responder = [](const Bytes&) { return std::vector<Bytes>{FromHex("00900000")}; };  // 3 data bytes
    Bytes answer;
    EXPECT_EQ(WNR_SCARD_E_UNEXPECTED, Transmit(FromHex("00A40000"), answer));
}

TEST_F(HidExchange, ReportWithoutDataIsUnexpected)
{
    // The first report announces eight data bytes and the next holds only its report id. Such a
    // report brings the answer no nearer to its end, so the exchange stops with an error.
    m_fake.responder = [](const Bytes&) { return std::vector<Bytes>{FromHex("009000000800000000"), FromHex("00")}; };
    Bytes answer;
    EXPECT_EQ(WNR_SCARD_E_UNEXPECTED, Transmit(FromHex("00B0000008"), answer));
}

TEST_F(HidExchange, WriteFailureEndsTheExchange)
{
    // The command needs two reports and the second write fails. The status is returned as it came
    // and no answer is read for a half-sent command.
    m_fake.failWriteAt = 2;
    Bytes answer;
    EXPECT_EQ(1167u, Transmit(FromHex("00A40000023F00"), answer));
    EXPECT_EQ(0u, m_fake.Count("read"));
}

TEST_F(HidExchange, ReadFailureMidAnswerIsReturned)
{
    m_fake.responder = [](const Bytes&) { return AnswerReports(Bytes(20, 1), 0x9000); };
    // Read 1 brings the header and read 2 the first eight of twenty bytes; the failure at read 3
    // discards them, and no partial answer is passed off as complete.
    m_fake.failReadAt = 3;
    Bytes answer;
    EXPECT_EQ(1167u, Transmit(FromHex("00B0000014"), answer));
}

TEST_F(HidExchange, ReportIoRules)
{
    const std::uint8_t nine[9] = {};
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, wnrHidWriteReport(m_handle + 1, nine, 8));
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, wnrHidWriteReport(platform::kNoDevice, nine, 8));
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, wnrHidWriteReport(~platform::DeviceHandle{0}, nine, 8));
    // A slice is at most eight bytes, because the report id takes the first of the nine bytes in
    // this key's report.
    EXPECT_EQ(WNR_SCARD_E_WRITE_TOO_MANY, wnrHidWriteReport(m_handle, nine, 9));
    EXPECT_EQ(0u, m_fake.Count("write"));

    m_fake.responder = [](const Bytes&) { return AnswerReports(Bytes(8, 7), 0x9000); };
    const std::uint8_t frame[8] = {0x00, 0xB0, 0, 0, 8, 0, 0, 0};
    // The fake answers a written frame, so this write has to come before the read.
    ASSERT_EQ(WNR_OK, wnrHidWriteReport(m_handle, frame, 8));
    std::uint8_t data[8];
    std::uint32_t length = 3;
    EXPECT_EQ(WNR_ERROR_MORE_DATA, wnrHidReadReport(m_handle, data, &length)) << "8 data bytes into 3";
    // On WNR_ERROR_MORE_DATA the length is replaced by the report's own data size, so it must be
    // set again before the next read.
    EXPECT_EQ(8u, length);
    length = 8;
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, wnrHidReadReport(m_handle + 1, data, &length));
}

// ---- line encryption over the exchange --------------------------------------------------------

TEST_F(HidExchange, LineEncryptedExchangeRoundTrip)
{
    const Bytes model = {'K', 'D', 'M', '3', '7', '2', '-', '5', '1', '9'};
    m_fake.responder = [&](const Bytes& frame) {
        // The key sees CLA with bit 0x80 and a case-2 frame: nothing to decipher.
        EXPECT_EQ("80f7000010000000", ToHex(frame));
        return AnswerReports(tokentest::EncipherBody(model), 0x9000);
    };
    Bytes answer;
    ASSERT_EQ(WNR_OK, Transmit(FromHex("00F7000010"), answer, 0x80, 18));
    EXPECT_EQ(ToHex(model) + "9000", ToHex(answer)) << "the plaintext fits although the ciphertext would not";
}

// A key that enciphers an empty answer sends one block: 00 (the length), then the padding
// 80 00.. . That is an empty answer with its status word, not 0x8000 bytes.
TEST_F(HidExchange, LineEncipheredEmptyAnswerIsEmpty)
{
    m_fake.responder = [&](const Bytes& frame) {
        // The two data bytes are enciphered as one block, the length 02, then 3F 00, 80 and four
        // zeros, so the frame's length byte is 08 instead of 02.
        EXPECT_EQ("80a4000008", ToHex(Bytes(frame.begin(), frame.begin() + 5)));
        return AnswerReports(tokentest::EncipherBody(Bytes{}), 0x9000);
    };
    Bytes answer;
    // Room for the status word alone is enough: the enciphered block must not be counted against
    // the caller's buffer.
    ASSERT_EQ(WNR_OK, Transmit(FromHex("00A40000023F00"), answer, 0x80, 2));
    EXPECT_EQ("9000", ToHex(answer));
    EXPECT_EQ("0080000000000000", ToHex(tokentest::TripleDesEcb(tokentest::kBuiltInLineKey,
                                                               tokentest::EncipherBody(Bytes{}), false)))
        << "what the key sent";
}

TEST_F(HidExchange, EncipheredAnswerAboveTheWorkAreaIsInvalidData)
{
    // 1032 is a whole number of eight-byte blocks, and the caller offers 4096 bytes, so neither
    // padding nor the caller's buffer explains the refusal, only the transport's own work area.
    m_fake.responder = [](const Bytes&) { return AnswerReports(Bytes(1032, 0x55), 0x9000); };
    Bytes answer;
    EXPECT_EQ(WNR_ERROR_INVALID_DATA, Transmit(FromHex("00B0000000"), answer, 0x80, 4096));
}

TEST_F(HidExchange, UnframeableCommandNeverReachesTheDevice)
{
    Bytes answer;
    // Lc 02 is followed by three bytes, so an APDU with both data and a trailing Le is refused.
    // The second command lacks the full four-byte header and gets a different status.
    EXPECT_EQ(WNR_STATUS_APDU_LENGTH, Transmit(FromHex("00A40000023F0000"), answer));
    EXPECT_EQ(WNR_STATUS_FRAME_LENGTH, Transmit(FromHex("00A4"), answer));
    // Framing is finished before the first report is sent, so a bad command leaves nothing
    // half-written on the key.
    EXPECT_EQ(0u, m_fake.Count("write"));
}

}  // namespace
