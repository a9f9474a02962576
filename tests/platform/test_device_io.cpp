// The platform's device I/O end to end against the virtual key (the daemon runs as this
// program's fixture; ZEUK_VKEY names it). Natively and under Wine alike: keys are listed
// with the paths Windows would show, APDUs travel as hand-computed HID reports and vendor
// SCSI command blocks in clear and line-encrypted, a key removed mid-exchange fails the
// exchange at once, requests a device refuses come back as clean errors, threads share
// the process's one connection to the daemon, and a daemon restarted at the same address
// is reached again by the first call after.
#include "line_cipher_oracle.h"

#include "platform/device_io.h"
#include "common/daemon_relay.h"
#include "common/test_data.h"
#include "vkey/protocol/vkey_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace proto = vkey::protocol;
using platform::DeviceHandle;
using platform::DeviceStatus;
using Bytes = std::vector<std::uint8_t>;
using testdata::FromHex;
using testdata::ToHex;

// The maker family's line key as every key ships with it (the daemon's default).
const std::array<std::uint8_t, 16> kLineKey = {0x94, 0xF0, 0x27, 0x3B, 0x6A, 0xD1, 0x8C, 0x5E,
                                               0x41, 0xB9, 0xE7, 0x2D, 0x08, 0xC3, 0x6A, 0xF5};

// Type-35 keys answer the model probe with the maker's card OS name.
const char kMakerModelText[] = "KDM372";

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// An answer's data as a line-encrypted answer carries it: ciphertext of a length field
// (one byte, or 00 and two bytes), the data and 80 00.. padding. Fails the test when the
// ciphertext does not decipher into exactly that shape.
Bytes Decipher(const Bytes& cipher)
{
    Bytes plain = cipher;
    EXPECT_EQ(0u, plain.size() % 8) << ToHex(cipher);
    if (plain.empty() || plain.size() % 8 != 0 || !testoracle::TripleDesEcb(kLineKey, false, plain)) {
        ADD_FAILURE() << "cannot decipher " << ToHex(cipher);
        return {};
    }
    std::size_t head = 1, length = plain[0];
    if (length == 0 && plain.size() >= 3) {
        head = 3;
        length = std::size_t{plain[1]} << 8 | plain[2];
    }
    if (head + length > plain.size()) {
        ADD_FAILURE() << "length field beyond the plaintext: " << ToHex(plain);
        return {};
    }
    const std::size_t end = head + length;
    // Padding only when the plaintext was not already whole blocks.
    if (end % 8 != 0) {
        EXPECT_EQ(0x80, plain[end]) << ToHex(plain);
        for (std::size_t i = end + 1; i < plain.size(); ++i)
            EXPECT_EQ(0, plain[i]) << ToHex(plain);
    }
    EXPECT_EQ(plain.size(), (end + 7) / 8 * 8) << "no whole block of padding: " << ToHex(plain);
    return Bytes(plain.begin() + static_cast<std::ptrdiff_t>(head), plain.begin() + static_cast<std::ptrdiff_t>(end));
}

// ---- the control side ------------------------------------------------------------------

class DeviceIo : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* address = std::getenv("ZEUK_VKEY");
        ASSERT_NE(nullptr, address) << "run by the test fixture, which names the daemon in ZEUK_VKEY";
        const std::string text = address;
        const std::size_t colon = text.rfind(':');
        ASSERT_NE(std::string::npos, colon);
        std::string error;
        ASSERT_TRUE(m_control.Connect(static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1)), error)) << error;
    }

    void TearDown() override
    {
        for (DeviceHandle h : m_handles)
            platform::CloseDevice(h);
        for (const std::string& serial : m_inserted)
            m_control.Remove(serial);
    }

    std::string Insert(std::uint8_t type, const std::string& model = "")
    {
        std::string serial;
        EXPECT_EQ(0u, m_control.Insert(type, model, "", true, serial)) << m_control.LastMessage();
        m_inserted.push_back(serial);
        return serial;
    }

    proto::KeyInfo Info(const std::string& serial)
    {
        std::vector<proto::KeyInfo> keys;
        EXPECT_EQ(0u, m_control.ListKeys(keys));
        for (const auto& k : keys)
            if (k.serial == serial)
                return k;
        ADD_FAILURE() << "key " << serial << " not listed";
        return {};
    }

    DeviceHandle Open(const std::string& serial)
    {
        const proto::KeyInfo info = Info(serial);
        DeviceHandle h = platform::kNoDevice;
        const DeviceStatus status =
            info.type == 20 || info.type == 21 ? platform::OpenHid(info.path, h) : platform::OpenStorage(info.path, h);
        EXPECT_EQ(0u, status) << info.path;
        if (status == 0)
            m_handles.push_back(h);
        return h;
    }

    proto::CClient m_control;
    std::vector<std::string> m_inserted;
    std::vector<DeviceHandle> m_handles;
};

// ---- HID reports -----------------------------------------------------------------------

struct HidAnswer {
    DeviceStatus status = 0;
    std::uint16_t sw = 0;
    Bytes data;
};

// Flush, then one output report, for each report of the frame; then the answer's first
// report (SW1 SW2 and the answer length) and as many data reports as the length needs.
HidAnswer HidExchange(DeviceHandle h, const std::vector<Bytes>& reports)
{
    HidAnswer a;
    for (const Bytes& report : reports) {
        if ((a.status = platform::HidFlush(h)) != 0 ||
            (a.status = platform::HidWriteReport(h, report.data(), report.size())) != 0)
            return a;
    }
    std::uint8_t in[9];
    std::size_t got = 0;
    if ((a.status = platform::HidReadReport(h, in, sizeof in, got)) != 0)
        return a;
    EXPECT_EQ(9u, got);
    EXPECT_EQ(0, in[0]) << "report id";
    a.sw = static_cast<std::uint16_t>(in[1] << 8 | in[2]);
    const std::size_t length = std::size_t{in[3]} << 8 | in[4];
    while (a.data.size() < length) {
        if ((a.status = platform::HidReadReport(h, in, sizeof in, got)) != 0)
            return a;
        EXPECT_EQ(9u, got);
        const std::size_t take = std::min<std::size_t>(8, length - a.data.size());
        a.data.insert(a.data.end(), in + 1, in + 1 + take);
    }
    return a;
}

std::vector<Bytes> HexReports(const std::vector<const char*>& hex)
{
    std::vector<Bytes> reports;
    for (const char* h : hex)
        reports.push_back(FromHex(h));
    return reports;
}

// Each row is an APDU as the key must see it on the wire: the 8-byte frame header
// CLA INS P1 P2 P3 Lhi Llo 00 and the data, cut into reports of report id 00 and 8 bytes.
struct HidRow {
    const char* name;
    bool line;                            // line-encrypted: CLA bit 0x80, enciphered data and answer
    bool modelText;                       // the model probe: the answer is the model text
    std::vector<const char*> reports;
};

const HidRow kHidRows[] = {
    // 00 F7 00 00 10: case 2, Le 16.
    {"ProbeClear", false, true, {"00 00F7000010000000"}},
    // 00 A4 00 00 02 3F00: case 3; the header repeats Lc as the 16-bit data length.
    {"SelectMfClear", false, false, {"00 00A4000002000200", "00 3F00000000000000"}},
    // The same, line-encrypted: plaintext 02 3F 00 80 00 00 00 00 (Lc, data, padding)
    // under the line key is E5B2CACBB00F9B75; CLA gets 0x80 and Lc becomes 8.
    {"SelectMfLine", true, false, {"00 80A4000008000800", "00 E5B2CACBB00F9B75"}},
    // A case-2 command line-encrypted: no data to encipher, the answer comes enciphered.
    {"ProbeLine", true, true, {"00 80F7000010000000"}},
};

class HidFrames : public DeviceIo, public ::testing::WithParamInterface<HidRow> {};

TEST_P(HidFrames, AnswerAsTheKeyFramesIt)
{
    const HidRow& row = GetParam();
    const std::string serial = Insert(20);
    const DeviceHandle h = Open(serial);
    ASSERT_NE(platform::kNoDevice, h);

    // The reference answer of the probe, in clear.
    const HidAnswer clear = HidExchange(h, HexReports({"00 00F7000010000000"}));
    ASSERT_EQ(0u, clear.status);
    ASSERT_EQ(0x9000, clear.sw);
    ASSERT_EQ(0, Text(clear.data).rfind(kMakerModelText, 0)) << Text(clear.data);

    std::vector<proto::TraceRecord> trace;
    ASSERT_EQ(0u, m_control.Trace(serial, true, trace)) << m_control.LastMessage();
    const HidAnswer a = HidExchange(h, HexReports(row.reports));
    ASSERT_EQ(0u, a.status);
    EXPECT_EQ(0x9000, a.sw);
    const Bytes data = row.line && !a.data.empty() ? Decipher(a.data) : a.data;
    if (row.modelText) {
        EXPECT_EQ(ToHex(clear.data), ToHex(data));
    }

    // The key saw exactly these reports, in this order.
    ASSERT_EQ(0u, m_control.Trace(serial, false, trace));
    std::vector<std::string> seen, written;
    for (const auto& t : trace)
        if (t.kind == "hid-out")
            seen.push_back(ToHex(t.wire));
    for (const Bytes& report : HexReports(row.reports))
        written.push_back(ToHex(Bytes(report.begin() + 1, report.end())));
    EXPECT_EQ(written, seen);
}

INSTANTIATE_TEST_SUITE_P(Rows, HidFrames, ::testing::ValuesIn(kHidRows),
                         [](const ::testing::TestParamInfo<HidRow>& info) { return std::string(info.param.name); });

TEST_F(DeviceIo, CommandCipherMatchesTheHandComputedBlock)
{
    // The oracle itself, against the block written into the rows above.
    Bytes block = FromHex("023F008000000000");
    ASSERT_TRUE(testoracle::TripleDesEcb(kLineKey, true, block));
    EXPECT_EQ(FromHex("E5B2CACBB00F9B75"), block);
}

// ---- vendor SCSI command blocks ----------------------------------------------------------

struct ScsiResult {
    DeviceStatus status = 0;
    platform::ScsiOutcome outcome;
    Bytes data;
};

ScsiResult Scsi(DeviceHandle h, const Bytes& cdb, platform::ScsiDirection direction, const Bytes& out,
                std::size_t inCapacity, std::uint32_t timeout, platform::ScsiTransfer transfer = platform::ScsiTransfer::Direct)
{
    ScsiResult r;
    r.data.assign(inCapacity, 0xEE);
    platform::ScsiRequest request;
    request.cdb = cdb.data();
    request.cdbLength = cdb.size();
    request.direction = direction;
    request.dataOut = out.data();
    request.dataIn = r.data.data();
    request.dataLength = direction == platform::ScsiDirection::Out ? out.size() : inCapacity;
    request.timeoutValue = timeout;
    request.transfer = transfer;
    r.status = platform::ScsiPassThrough(h, request, r.outcome);
    r.data.resize(std::min(r.outcome.transferred, inCapacity));
    return r;
}

// The vendor command block: FF "WENRA" direction (2 to the key, 1 from it), the transfer
// length big-endian, the frame's flag byte.
Bytes VendorCdb(std::uint8_t direction, std::size_t length, std::uint8_t flag)
{
    Bytes cdb = FromHex("FF57454E5241");
    cdb.push_back(direction);
    cdb.push_back(static_cast<std::uint8_t>(length >> 8));
    cdb.push_back(static_cast<std::uint8_t>(length));
    cdb.push_back(flag);
    return cdb;
}

struct FrameAnswer {
    DeviceStatus status = 0;
    std::uint8_t writeScsi = 0;
    std::uint16_t sw = 0;
    Bytes body;                        // between the two leading bytes and the status word
};

// One write of the frame (time-out 90000) and one read into 1024 bytes.
FrameAnswer FrameExchange(DeviceHandle h, const Bytes& frame, std::uint8_t flag)
{
    FrameAnswer a;
    const ScsiResult w = Scsi(h, VendorCdb(2, frame.size(), flag), platform::ScsiDirection::Out, frame, 0, 90000);
    a.status = w.status;
    a.writeScsi = w.outcome.scsiStatus;
    if (a.status != 0 || a.writeScsi != 0)
        return a;
    const ScsiResult r = Scsi(h, VendorCdb(1, 1024, flag), platform::ScsiDirection::In, {}, 1024, 100000);
    if ((a.status = r.status) != 0)
        return a;
    EXPECT_EQ(0, r.outcome.scsiStatus);
    EXPECT_GE(r.data.size(), 4u) << "two leading bytes and the status word";
    if (r.data.size() < 4)
        return a;
    a.sw = static_cast<std::uint16_t>(r.data[r.data.size() - 2] << 8 | r.data.back());
    a.body.assign(r.data.begin() + 2, r.data.end() - 2);
    return a;
}

// 10X command frames: CLA' (0x80 when line-encrypted, else 0x00) INS P1 P2, then the
// length field and the data, or Le when there are none.
struct FrameRow {
    const char* name;
    std::uint8_t flag;                 // byte 9 of both command blocks
    bool modelText;
    const char* frame;
};

const FrameRow kFrameRows[] = {
    {"ProbeClear", 0x00, true, "00F7000010"},
    {"SelectMfClear", 0x00, false, "00A40000023F00"},
    // Plaintext 02 3F 00 80 00 00 00 00 enciphered, as in the HID row.
    {"SelectMfLine", 0x80, false, "80A4000008E5B2CACBB00F9B75"},
    {"ProbeLine", 0x80, true, "80F7000010"},
};

class VendorFrames : public DeviceIo, public ::testing::WithParamInterface<FrameRow> {};

TEST_P(VendorFrames, AnswerAsTheKeyFramesIt)
{
    const FrameRow& row = GetParam();
    const std::string serial = Insert(35);
    const DeviceHandle h = Open(serial);
    ASSERT_NE(platform::kNoDevice, h);

    const FrameAnswer clear = FrameExchange(h, FromHex("00F7000010"), 0);
    ASSERT_EQ(0u, clear.status);
    ASSERT_EQ(0, clear.writeScsi);
    ASSERT_EQ(0x9000, clear.sw);
    ASSERT_EQ(0, Text(clear.body).rfind(kMakerModelText, 0)) << Text(clear.body);

    std::vector<proto::TraceRecord> trace;
    ASSERT_EQ(0u, m_control.Trace(serial, true, trace));
    const FrameAnswer a = FrameExchange(h, FromHex(row.frame), row.flag);
    ASSERT_EQ(0u, a.status);
    ASSERT_EQ(0, a.writeScsi);
    EXPECT_EQ(0x9000, a.sw);
    const Bytes data = row.flag == 0x80 && !a.body.empty() ? Decipher(a.body) : a.body;
    if (row.modelText) {
        EXPECT_EQ(ToHex(clear.body), ToHex(data));
    }

    // The key saw the two command blocks and the frame exactly as written.
    ASSERT_EQ(0u, m_control.Trace(serial, false, trace));
    std::vector<std::string> cdbs, frames;
    for (const auto& t : trace) {
        if (t.kind == "cdb")
            cdbs.push_back(ToHex(t.wire));
        if (t.kind == "frame-out")
            frames.push_back(ToHex(t.wire));
    }
    const std::vector<std::string> expectedCdbs = {ToHex(VendorCdb(2, FromHex(row.frame).size(), row.flag)),
                                                   ToHex(VendorCdb(1, 1024, row.flag))};
    EXPECT_EQ(expectedCdbs, cdbs);
    EXPECT_EQ(std::vector<std::string>{ToHex(FromHex(row.frame))}, frames);
}

INSTANTIATE_TEST_SUITE_P(Rows, VendorFrames, ::testing::ValuesIn(kFrameRows),
                         [](const ::testing::TestParamInfo<FrameRow>& info) { return std::string(info.param.name); });

TEST_F(DeviceIo, InquiryByBufferedPassThroughNamesTheModel)
{
    const std::string serial = Insert(35);
    const proto::KeyInfo info = Info(serial);
    const DeviceHandle h = Open(serial);
    ASSERT_NE(platform::kNoDevice, h);
    // 12 00 00 00 C0 FF "WENRA" FF: allocation length 192, time-out 2.
    const ScsiResult r = Scsi(h, FromHex("120000 00C0FF 57454E5241 FF"), platform::ScsiDirection::In, {}, 192, 2,
                              platform::ScsiTransfer::Buffered);
    ASSERT_EQ(0u, r.status);
    EXPECT_EQ(0, r.outcome.scsiStatus);
    ASSERT_EQ(192u, r.data.size());
    ASSERT_FALSE(info.inquiryText.empty());
    EXPECT_EQ(info.inquiryText, std::string(r.data.begin() + 8, r.data.begin() + 8 + info.inquiryText.size()));
}

// ---- listing ---------------------------------------------------------------------------

struct ListingRow {
    std::uint8_t type;
    int kind;                 // 0 HID, 1 disk, 2 CD-ROM
    const char* marker;       // HID: text between the first two '#'; drives: between the first two '&'
};

const ListingRow kListingRows[] = {
    {20, 0, nullptr},  // vid_vvvv&pid_pppp of the key's own ids
    {21, 0, nullptr},
    {35, 1, "ven_wenra"},
    {38, 1, "ven_wenra"},
    {39, 1, "ven_malvek"},
    {34, 2, "ven_wenra"},
    {33, 2, "ven_ulma"},
};

std::string Between(const std::string& s, char c)
{
    const std::size_t first = s.find(c);
    if (first == std::string::npos)
        return std::string();
    const std::size_t second = s.find(c, first + 1);
    return s.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

TEST_F(DeviceIo, KeysAreListedWithTheirInterfacePaths)
{
    std::vector<std::string> serials;
    for (const ListingRow& row : kListingRows)
        serials.push_back(Insert(row.type));

    std::vector<platform::HidInterface> hid;
    std::vector<std::string> disks, cdroms;
    ASSERT_EQ(0u, platform::ListHidInterfaces(16, hid));
    ASSERT_EQ(0u, platform::ListStorageInterfaces(platform::StorageClass::Disk, 16, disks));
    ASSERT_EQ(0u, platform::ListStorageInterfaces(platform::StorageClass::CdRom, 16, cdroms));

    std::vector<std::string> paths;
    for (std::size_t i = 0; i < serials.size(); ++i) {
        const ListingRow& row = kListingRows[i];
        const proto::KeyInfo info = Info(serials[i]);
        SCOPED_TRACE(info.path);
        paths.push_back(info.path);
        const auto inHid = std::find_if(hid.begin(), hid.end(),
                                        [&](const platform::HidInterface& h) { return h.path == info.path; });
        const bool inDisks = std::count(disks.begin(), disks.end(), info.path) == 1;
        const bool inCdroms = std::count(cdroms.begin(), cdroms.end(), info.path) == 1;
        EXPECT_EQ(row.kind == 0, inHid != hid.end());
        EXPECT_EQ(row.kind == 1, inDisks);
        EXPECT_EQ(row.kind == 2, inCdroms);
        if (row.kind == 0 && inHid != hid.end()) {
            char ids[32];
            std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x", info.vendorId, info.productId);
            EXPECT_EQ(ids, Between(info.path, '#'));
            EXPECT_EQ(info.vendorId, inHid->vendorId);
            EXPECT_EQ(info.productId, inHid->productId);
            EXPECT_NE(0x845E, inHid->vendorId) << "Wine's own HID devices use that vendor id";
            EXPECT_EQ(9, inHid->inputReportLength);
            EXPECT_EQ(9, inHid->outputReportLength);
        } else if (row.kind != 0) {
            EXPECT_EQ(row.marker, Between(info.path, '&'));
        }
    }
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths.end(), std::adjacent_find(paths.begin(), paths.end())) << "every key has a path of its own";

    // The limit counts interfaces; a removed key is no longer listed and no longer opens.
    ASSERT_EQ(0u, platform::ListStorageInterfaces(platform::StorageClass::Disk, 1, disks));
    EXPECT_EQ(1u, disks.size());
    const std::string gone = Info(serials[2]).path;
    ASSERT_EQ(0u, m_control.Remove(serials[2]));
    ASSERT_EQ(0u, platform::ListStorageInterfaces(platform::StorageClass::Disk, 16, disks));
    EXPECT_EQ(0, std::count(disks.begin(), disks.end(), gone));
    DeviceHandle h = platform::kNoDevice;
    EXPECT_EQ(platform::kDeviceFileNotFound, platform::OpenStorage(gone, h));
    EXPECT_EQ(platform::kNoDevice, h);
}

// ---- removal -----------------------------------------------------------------------------

TEST_F(DeviceIo, HidKeyRemovedDuringTheCommandFailsTheExchange)
{
    const std::string serial = Insert(21);
    const DeviceHandle h = Open(serial);
    ASSERT_NE(platform::kNoDevice, h);
    ASSERT_EQ(0u, m_control.Script(serial, proto::ScriptKind::RemoveDuring, 1, 0));
    const HidAnswer a = HidExchange(h, HexReports({"00 00A4000002000200", "00 3F00000000000000"}));
    EXPECT_EQ(platform::kDeviceNotConnected, a.status);
    std::vector<platform::HidInterface> hid;
    ASSERT_EQ(0u, platform::ListHidInterfaces(16, hid));
    for (const auto& i : hid)
        EXPECT_EQ(std::string::npos, i.path.find(serial)) << "the removed key is still listed";
    EXPECT_EQ(platform::kDeviceNotConnected, platform::HidFlush(h));
}

TEST_F(DeviceIo, DriveRemovedDuringTheCommandFailsTheExchange)
{
    const std::string serial = Insert(36);
    const DeviceHandle h = Open(serial);
    ASSERT_NE(platform::kNoDevice, h);
    ASSERT_EQ(0u, m_control.Script(serial, proto::ScriptKind::RemoveDuring, 1, 0));
    const FrameAnswer a = FrameExchange(h, FromHex("00A40000023F00"), 0);
    EXPECT_EQ(platform::kDeviceNotConnected, a.status);
}

TEST_F(DeviceIo, RemovalFailsTheNextCallOfEveryOpenHandle)
{
    const std::string hidSerial = Insert(20);
    const std::string driveSerial = Insert(37);
    const DeviceHandle hid = Open(hidSerial);
    const DeviceHandle drive = Open(driveSerial);
    ASSERT_EQ(0u, m_control.Remove(hidSerial));
    ASSERT_EQ(0u, m_control.Remove(driveSerial));
    const Bytes report = FromHex("00 00F7000010000000");
    EXPECT_EQ(platform::kDeviceNotConnected, platform::HidWriteReport(hid, report.data(), report.size()));
    std::uint8_t in[9];
    std::size_t got = 0;
    EXPECT_EQ(platform::kDeviceNotConnected, platform::HidReadReport(hid, in, sizeof in, got));
    EXPECT_EQ(platform::kDeviceNotConnected,
              Scsi(drive, VendorCdb(1, 1024, 0), platform::ScsiDirection::In, {}, 1024, 100000).status);
}

// ---- requests refused ----------------------------------------------------------------------

TEST_F(DeviceIo, RequestsADriverRefusesGetItsError)
{
    const DeviceHandle hid = Open(Insert(20));
    const DeviceHandle drive = Open(Insert(35));
    std::uint8_t in[9];
    std::size_t got = 0;
    const Bytes shortReport = FromHex("00 00F70000");
    const Bytes numbered = FromHex("01 00F7000010000000");
    const Bytes cdb = VendorCdb(1, 16, 0);
    DeviceHandle none = platform::kNoDevice;

    struct Row {
        const char* name;
        DeviceStatus expected;
        DeviceStatus got;
    } rows[] = {
        {"unknown path", platform::kDeviceFileNotFound,
         platform::OpenHid("\\\\?\\hid#vid_0000&pid_0000#none#{4d1e55b2-f16f-11cf-88cb-001111000030}", none)},
        {"empty path", platform::kDeviceFileNotFound, platform::OpenStorage("", none)},
        {"no handle", platform::kDeviceInvalidHandle, platform::HidFlush(platform::kNoDevice)},
        {"never opened", platform::kDeviceInvalidHandle, platform::HidFlush(0x7FFFFFF0)},
        {"short report", platform::kDeviceInvalidUserBuffer,
         platform::HidWriteReport(hid, shortReport.data(), shortReport.size())},
        {"report id 1", platform::kDeviceInvalidParameter,
         platform::HidWriteReport(hid, numbered.data(), numbered.size())},
        {"read buffer under a report", platform::kDeviceInvalidUserBuffer, platform::HidReadReport(hid, in, 4, got)},
        {"report to a drive", platform::kDeviceInvalidFunction,
         platform::HidWriteReport(drive, numbered.data(), numbered.size())},
        {"command block to a HID key", platform::kDeviceInvalidFunction,
         Scsi(hid, cdb, platform::ScsiDirection::In, {}, 16, 2).status},
        {"command block over 16 bytes", platform::kDeviceInvalidParameter,
         Scsi(drive, Bytes(17, 0), platform::ScsiDirection::None, {}, 0, 2).status},
        {"buffered data over 4 KiB", platform::kDeviceInvalidParameter,
         Scsi(drive, cdb, platform::ScsiDirection::In, {}, 4097, 2, platform::ScsiTransfer::Buffered).status},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.expected, row.got) << row.name;
    EXPECT_EQ(platform::kNoDevice, none);

    DeviceHandle h = platform::kNoDevice;
    ASSERT_EQ(0u, platform::OpenStorage(Info(m_inserted.back()).path, h));
    EXPECT_EQ(0u, platform::CloseDevice(h));
    EXPECT_EQ(platform::kDeviceInvalidHandle, platform::CloseDevice(h)) << "closed twice";
}

TEST_F(DeviceIo, CommandBlocksTheKeyRefusesEndInCheckCondition)
{
    const DeviceHandle h = Open(Insert(35));
    ASSERT_NE(platform::kNoDevice, h);
    const struct {
        const char* name;
        const char* cdb;
        platform::ScsiDirection direction;
        const char* out;
    } rows[] = {
        {"three-byte block", "120000", platform::ScsiDirection::None, ""},
        {"other vendor word", "FF58585858580200050000", platform::ScsiDirection::Out, "00F7000010"},
        {"direction 7", "FF57454E524107000500", platform::ScsiDirection::Out, "00F7000010"},
    };
    for (const auto& row : rows) {
        const Bytes out = FromHex(row.out);
        const ScsiResult r = Scsi(h, FromHex(row.cdb), row.direction, out, 0, 2);
        EXPECT_EQ(0u, r.status) << row.name << ": the request itself completes";
        EXPECT_EQ(2, r.outcome.scsiStatus) << row.name << ": CHECK CONDITION";
    }
    // Frames the key cannot parse: refused at the write or answered with an error status.
    for (const char* frame : {"00A400", "00A40000053F00"}) {
        const FrameAnswer a = FrameExchange(h, FromHex(frame), 0);
        EXPECT_EQ(0u, a.status) << frame;
        EXPECT_TRUE(a.writeScsi == 2 || a.sw != 0x9000) << frame;
    }
    // And the key still works.
    const FrameAnswer a = FrameExchange(h, FromHex("00F7000010"), 0);
    EXPECT_EQ(0u, a.status);
    EXPECT_EQ(0x9000, a.sw);
}

// ---- threads ---------------------------------------------------------------------------------

TEST_F(DeviceIo, ThreadsShareTheProcesssConnection)
{
    constexpr int kThreads = 4, kRounds = 25;
    std::vector<DeviceHandle> handles;
    for (int i = 0; i < kThreads; ++i)
        handles.push_back(Open(Insert(20)));
    const HidAnswer reference = HidExchange(handles[0], HexReports({"00 00F7000010000000"}));
    ASSERT_EQ(0x9000, reference.sw);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < kRounds; ++round) {
                const HidAnswer a = HidExchange(handles[i], HexReports({"00 00F7000010000000"}));
                if (a.status != 0 || a.sw != 0x9000 || a.data != reference.data)
                    ++failures;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(0, failures.load());
}

// ---- the daemon restarting ---------------------------------------------------------------

// The connection the daemon's old self closed costs no failed call: the first listing
// after the restart finds the key again. A handle of the old connection answers as one
// the daemon never gave out; while no daemon listens, calls say so.
TEST_F(DeviceIo, TheFirstCallAfterTheDaemonRestartsReachesItAgain)
{
    const proto::KeyInfo drive = Info(Insert(35));
    testrelay::CDaemonRelay relay(std::getenv("ZEUK_VKEY"));
    ASSERT_TRUE(relay.Start());
    const testrelay::CDaemonAddress named(relay.Address());
    DeviceHandle old = platform::kNoDevice;
    ASSERT_EQ(0u, platform::OpenStorage(drive.path, old));

    relay.Stop();
    ASSERT_TRUE(relay.Start());
    std::vector<std::string> disks;
    ASSERT_EQ(0u, platform::ListStorageInterfaces(platform::StorageClass::Disk, 16, disks));
    EXPECT_EQ(1, std::count(disks.begin(), disks.end(), drive.path));
    EXPECT_EQ(platform::kDeviceInvalidHandle,
              Scsi(old, VendorCdb(1, 1024, 0), platform::ScsiDirection::In, {}, 1024, 100000).status);

    relay.Stop();
    EXPECT_EQ(platform::kDeviceNoDaemon, platform::ListStorageInterfaces(platform::StorageClass::Disk, 16, disks));
}

}  // namespace
