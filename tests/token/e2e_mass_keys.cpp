// The shipped library (its exports only) against the virtual key's mass-storage keys,
// natively and under Wine (whose prefix says Windows XP for this program, so that the
// library opens the drives itself): listing beside HID keys with names and running
// numbers, the model filter, connect, 10X exchanges in clear and line-encrypted with one-
// and three-byte length fields, the display key's session set-up and its enciphered
// exchanges, a flagged command after a relisting, a type-33 key beside the others, and
// a key pulled out during an exchange. The key's trace shows the bytes on the wire.
#include "token_test_support.h"
#include "wnr_token.h"

#include "common/test_data.h"
#include "vkey/protocol/vkey_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

namespace proto = vkey::protocol;
using tokentest::Bytes;
using testdata::FromHex;
using testdata::ToHex;

std::string Hex(const char* hex) { return ToHex(FromHex(hex)); }

template <typename T>
T Value(T v)
{
    return v;
}

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Pad(Bytes b)
{
    if (b.size() % 8 != 0) {
        b.push_back(0x80);
        while (b.size() % 8 != 0)
            b.push_back(0);
    }
    return b;
}

class MassKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef _WIN32
        // Windows 6 and later send mass-storage keys through the device service; this
        // program's Wine prefix must say Windows XP (the test registration sees to it).
        OSVERSIONINFOW version = {};
        version.dwOSVersionInfoSize = sizeof version;
        ASSERT_TRUE(GetVersionExW(&version));
        ASSERT_EQ(5u, version.dwMajorVersion) << "Wine must report Windows XP to this program";
#endif
        const char* address = std::getenv("ZEUK_VKEY");
        ASSERT_NE(nullptr, address) << "run by the test fixture, which names the daemon in ZEUK_VKEY";
        const std::string text = address;
        const std::size_t colon = text.rfind(':');
        ASSERT_NE(std::string::npos, colon);
        std::string error;
        ASSERT_TRUE(m_control.Connect(static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1)), error)) << error;
        ASSERT_EQ(WNR_OK, wnrTokenEstablishContext());
    }

    void TearDown() override
    {
        EXPECT_EQ(WNR_OK, wnrTokenReleaseContext());
        for (const std::string& serial : m_inserted)
            m_control.Remove(serial);
    }

    std::string Insert(std::uint8_t type, const std::string& model = "", bool formatted = true)
    {
        std::string serial;
        EXPECT_EQ(0u, m_control.Insert(type, model, "", formatted, serial)) << m_control.LastMessage();
        m_inserted.push_back(serial);
        return serial;
    }

    std::string PathOf(const std::string& serial)
    {
        std::vector<proto::KeyInfo> keys;
        EXPECT_EQ(0u, m_control.ListKeys(keys));
        for (const auto& k : keys)
            if (k.serial == serial)
                return k.path;
        ADD_FAILURE() << "key " << serial << " not present";
        return std::string();
    }

    std::vector<WNR_DEVICE_INFO> List(const char* filter = WNR_MODEL_FILTER)
    {
        std::vector<WNR_DEVICE_INFO> records(WNR_MAX_DEVICES);
        std::memset(records.data(), 0, records.size() * sizeof(WNR_DEVICE_INFO));
        std::uint32_t count = WNR_MAX_DEVICES;
        EXPECT_EQ(WNR_OK, wnrTokenListDevices(filter, records.data(), &count));
        records.resize(count);
        return records;
    }

    // The listed record of an inserted key, connected.
    WNR_DEVICE_INFO Connected(const std::string& serial, std::uint32_t openSession = 1)
    {
        const std::string path = PathOf(serial);
        for (WNR_DEVICE_INFO& r : List())
            if (path == r.path) {
                EXPECT_EQ(WNR_OK, wnrTokenConnect(&r, openSession));
                return r;
            }
        ADD_FAILURE() << "key " << serial << " not listed";
        return WNR_DEVICE_INFO{};
    }

    WNR_STATUS Transmit(WNR_DEVICE_INFO& device, const Bytes& apdu, Bytes& answer, std::uint8_t flag = 0)
    {
        answer.assign(1024, 0xEE);
        std::uint32_t length = 1024;
        const WNR_STATUS status = wnrTokenTransmit(&device, apdu.data(), static_cast<std::uint32_t>(apdu.size()),
                                                   answer.data(), &length, 100000, 1, flag);
        answer.resize(length <= 1024 ? length : 0);
        return status;
    }

    WNR_STATUS Transmit(WNR_DEVICE_INFO& device, const char* hex, Bytes& answer, std::uint8_t flag = 0)
    {
        return Transmit(device, FromHex(hex), answer, flag);
    }

    // The key's trace records (emptying the trace).
    std::vector<proto::TraceRecord> TraceOf(const std::string& serial)
    {
        std::vector<proto::TraceRecord> records;
        EXPECT_EQ(0u, m_control.Trace(serial, true, records));
        return records;
    }

    static std::vector<proto::TraceRecord> Kind(const std::vector<proto::TraceRecord>& records, const std::string& kind)
    {
        std::vector<proto::TraceRecord> out;
        for (const auto& r : records)
            if (r.kind == kind)
                out.push_back(r);
        return out;
    }

    proto::CClient m_control;
    std::vector<std::string> m_inserted;
};

TEST_F(MassKeys, EveryTypeWithATransportIsListedWithItsNameAndNumber)
{
    const std::string hid = Insert(20);
    const std::string k34 = Insert(34);
    const std::string k35 = Insert(35);
    const std::string k36 = Insert(36);
    const std::string k37 = Insert(37);
    const std::string k38 = Insert(38);
    const std::string k39 = Insert(39);
    const std::string hid2 = Insert(21);
    std::vector<WNR_DEVICE_INFO> records = List();
    ASSERT_EQ(8u, records.size());
    // HID keys first, numbered among themselves; then the disks and the CD-ROM drive of
    // the display key, numbered among the mass-storage keys.
    struct Expected {
        const std::string* serial;
        int type;
        const char* name;
    };
    const Expected expected[] = {
        {&hid, 20, "ZE-UK 518 : 0"}, {&hid2, 21, "ZE-UK 518 : 1"}, {&k35, 35, "ZE-UK 519: 0"},
        {&k36, 36, "ZE-UK 519: 1"},  {&k37, 37, "ZE-UK 520: 2"},   {&k38, 38, "ZE-UK 520: 3"},
        {&k39, 39, "ZE-UK 372: 4"},  {&k34, 34, "ZE-UK 370: 5"},
    };
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(PathOf(*expected[i].serial), records[i].path) << i;
        EXPECT_EQ(expected[i].type, records[i].type) << i;
        EXPECT_STREQ(expected[i].name, records[i].name);
        EXPECT_EQ(0u, Value(records[i].connected));
    }

    // Every mass-storage key saw the INQUIRY first, then the model probe.
    for (const std::string* serial : {&k35, &k39}) {
        const std::vector<proto::TraceRecord> cdbs = Kind(TraceOf(*serial), "cdb");
        ASSERT_GE(cdbs.size(), 3u);
        EXPECT_EQ(Hex("12000000C0FF57454E5241FF"), ToHex(cdbs[0].wire));
        EXPECT_EQ(Hex("FF57454E524102000500"), ToHex(cdbs[1].wire)) << "the probe's 5-byte frame";
        EXPECT_EQ(Hex("FF57454E524101040000"), ToHex(cdbs[2].wire)) << "its answer read into 1024 bytes";
    }
    const std::vector<proto::TraceRecord> display = Kind(TraceOf(k34), "frame-out");
    ASSERT_EQ(1u, display.size());
    EXPECT_EQ(Hex("000A00F70000000000000010"), ToHex(display[0].wire));

    // Each connects and answers in clear.
    for (WNR_DEVICE_INFO& r : records) {
        ASSERT_EQ(WNR_OK, wnrTokenConnect(&r, 1)) << r.name;
        Bytes answer;
        ASSERT_EQ(WNR_OK, Transmit(r, "00F7000010", answer)) << r.name;
        ASSERT_EQ(18u, answer.size());
    }
}

TEST_F(MassKeys, ModelFilter)
{
    const std::string retail = Insert(35, "opTiva519-retail");  // model text "RTL519"
    const std::string maker = Insert(35, "opTiva519");           // "KDM372-519"
    const std::string display372 = Insert(39);                   // "ZE-UK372 V1"
    const std::string display = Insert(34);                      // an erased model area
    std::vector<WNR_DEVICE_INFO> records = List();
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ(PathOf(maker), records[0].path);
    EXPECT_STREQ("ZE-UK 519: 1", records[0].name) << "numbered before the filter";
    EXPECT_EQ(PathOf(display372), records[1].path);
    EXPECT_EQ(PathOf(display), records[2].path);
    records = List(nullptr);
    ASSERT_EQ(4u, records.size());
    EXPECT_EQ(PathOf(retail), records[0].path);
}

TEST_F(MassKeys, TypeThirtyThreeBesideOthers)
{
    // The other display model is listed by the device service only; locally its drive is
    // no key, and the keys around it are listed as ever.
    const std::string other = Insert(33);
    const std::string display = Insert(34);
    const std::string maker = Insert(36);
    const std::string hid = Insert(20);
    std::vector<WNR_DEVICE_INFO> records = List();
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ(PathOf(hid), records[0].path);
    EXPECT_EQ(PathOf(maker), records[1].path);
    EXPECT_EQ(PathOf(display), records[2].path);
    EXPECT_STREQ("ZE-UK 370: 1", records[2].name);
    const std::vector<proto::TraceRecord> seen = TraceOf(other);
    EXPECT_EQ(1u, Kind(seen, "cdb").size()) << "its INQUIRY only";
    WNR_DEVICE_INFO typed = records[2];
    typed.type = WNR_DEVICE_TYPE_MASS_DISPLAY_OTHER;
    typed.connected = 0;
    EXPECT_EQ(WNR_SCARD_E_UNKNOWN_READER, wnrTokenConnect(&typed, 1));
}

TEST_F(MassKeys, TenXFramesInClearAndLineEncrypted)
{
    const std::string serial = Insert(37);
    WNR_DEVICE_INFO key = Connected(serial);
    TraceOf(serial);
    Bytes answer;

    // SELECT MF: the frame carries the data with a one-byte length field.
    ASSERT_EQ(WNR_OK, Transmit(key, "00A40000023F00", answer));
    std::vector<proto::TraceRecord> t = TraceOf(serial);
    ASSERT_EQ(1u, Kind(t, "frame-out").size());
    EXPECT_EQ(Hex("00A40000023F00"), ToHex(Kind(t, "frame-out")[0].wire));
    EXPECT_EQ(Hex("FF57454E524102000700"), ToHex(Kind(t, "cdb")[0].wire));

    // Line-encrypted: plaintext 02 3F 00 80 00 00 00 00 under the line key.
    ASSERT_EQ(WNR_OK, Transmit(key, "00A40000023F00", answer, WNR_LINE_ENCRYPT));
    t = TraceOf(serial);
    EXPECT_EQ(Hex("80A4000008E5B2CACBB00F9B75"), ToHex(Kind(t, "frame-out")[0].wire));
    EXPECT_EQ(Hex("FF57454E524102000D80"), ToHex(Kind(t, "cdb")[0].wire));
    EXPECT_EQ(Hex("FF57454E524101040080"), ToHex(Kind(t, "cdb")[1].wire));

    // The model probe's answer comes back enciphered and is deciphered.
    ASSERT_EQ(WNR_OK, Transmit(key, "00F7000010", answer, WNR_LINE_ENCRYPT));
    ASSERT_EQ(18u, answer.size());
    EXPECT_EQ("KDM372", std::string(answer.begin(), answer.begin() + 6));
    t = TraceOf(serial);
    EXPECT_EQ(Hex("80F7000010"), ToHex(Kind(t, "frame-out")[0].wire)) << "no data: Le in clear";
    EXPECT_NE(ToHex(answer), ToHex(Kind(t, "answer")[0].wire)) << "the answer crossed the line enciphered";

    // 256 data bytes take the three-byte length field, in clear and enciphered (plaintext
    // 00 01 00, the data and padding: 264 bytes), and come back with an extended Le.
    ASSERT_EQ(WNR_OK, Transmit(key, "00A4000002DF01", answer));
    ASSERT_EQ(WNR_OK, Transmit(key, "00A4000002AB99", answer));
    for (std::uint8_t flag : {std::uint8_t{0}, std::uint8_t{WNR_LINE_ENCRYPT}}) {
        Bytes block(256);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<std::uint8_t>(i * 5 + flag);
        TraceOf(serial);
        ASSERT_EQ(WNR_OK, Transmit(key, Cat(FromHex("00D6000000" "0100"), block), answer, flag)) << int{flag};
        t = TraceOf(serial);
        const Bytes frame = Kind(t, "frame-out").at(0).wire;
        if (flag == 0) {
            EXPECT_EQ(ToHex(Cat(FromHex("00D60000000100"), block)), ToHex(frame));
        } else {
            EXPECT_EQ(Hex("80D60000000108"), ToHex(Bytes(frame.begin(), frame.begin() + 7)));
            EXPECT_EQ(ToHex(tokentest::EncipherBody(block)), ToHex(Bytes(frame.begin() + 7, frame.end())));
        }
        ASSERT_EQ(WNR_OK, Transmit(key, "00B00000000100", answer, flag));
        ASSERT_EQ(258u, answer.size());
        EXPECT_EQ(ToHex(block), ToHex(Bytes(answer.begin(), answer.begin() + 256)));
        EXPECT_EQ(Hex(flag == 0 ? "00B00000000100" : "80B00000000100"),
                  ToHex(Kind(TraceOf(serial), "frame-out").at(0).wire));
    }
}

TEST_F(MassKeys, SessionSetupAndEncipheredExchange)
{
    const std::string serial = Insert(34);
    const std::string path = PathOf(serial);
    std::vector<WNR_DEVICE_INFO> records = List();
    ASSERT_EQ(1u, records.size());
    WNR_DEVICE_INFO display = records[0];
    TraceOf(serial);
    ASSERT_EQ(WNR_OK, wnrTokenConnect(&display, 1));
    EXPECT_EQ(1u, Value(display.connected));
    std::vector<proto::TraceRecord> t = TraceOf(serial);
    std::vector<proto::TraceRecord> apdus = Kind(t, "apdu");
    ASSERT_EQ(2u, apdus.size());
    EXPECT_EQ(Hex("D041000000"), ToHex(apdus[0].clear)) << "the key reads Le 00 as 256";
    EXPECT_EQ(Hex("D043000080"), ToHex(Bytes(apdus[1].clear.begin(), apdus[1].clear.begin() + 5)));
    EXPECT_EQ(133u + 1u, apdus[1].clear.size()) << "D0 43 00 00 80, 128 bytes, and its (zero) Le";
    const std::vector<proto::TraceRecord> frames = Kind(t, "frame-out");
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(Hex("000AD0410000000000000000"), ToHex(frames[0].wire));
    EXPECT_EQ(140u, frames[1].wire.size());
    EXPECT_EQ(Hex("008AD0430000000080"), ToHex(Bytes(frames[1].wire.begin(), frames[1].wire.begin() + 9)));

    // A flagged command travels enciphered as a whole; its clear form is the session frame.
    Bytes answer;
    ASSERT_EQ(WNR_OK, Transmit(display, "00F7000010", answer, WNR_LINE_ENCRYPT));
    ASSERT_EQ(18u, answer.size());
    EXPECT_EQ(Bytes(16, 0xFF), Bytes(answer.begin(), answer.begin() + 16));
    t = TraceOf(serial);
    const proto::TraceRecord out = Kind(t, "frame-out").at(0);
    EXPECT_EQ(16u, out.wire.size());
    EXPECT_NE(ToHex(out.wire), ToHex(out.clear));
    EXPECT_EQ(ToHex(Pad(FromHex("000A00F70000000000000010"))), ToHex(out.clear));
    EXPECT_EQ(0x80, Kind(t, "cdb").at(0).wire.at(9));
    const proto::TraceRecord in = Kind(t, "frame-in").at(0);
    EXPECT_EQ(24u, in.wire.size()) << "L, 16 bytes and the status word, padded and enciphered";

    // An unflagged command goes in clear.
    ASSERT_EQ(WNR_OK, Transmit(display, "00F7000010", answer, 0));
    t = TraceOf(serial);
    EXPECT_EQ(Hex("000A00F70000000000000010"), ToHex(Kind(t, "frame-out").at(0).wire));
}

TEST_F(MassKeys, FlaggedCommandAfterRelistingSetsTheSessionUpAgain)
{
    const std::string serial = Insert(34);
    WNR_DEVICE_INFO display = Connected(serial);
    ASSERT_EQ(1u, Value(display.connected));
    // The caller lists again: the device stays open, its session key is forgotten; a
    // connect that asks for no session sets nothing up.
    WNR_DEVICE_INFO relisted = Connected(serial, 0);
    EXPECT_EQ(1u, Value(relisted.connected));
    TraceOf(serial);
    Bytes answer;
    ASSERT_EQ(WNR_OK, Transmit(relisted, "00F7000010", answer, WNR_LINE_ENCRYPT));
    EXPECT_EQ(18u, answer.size());
    std::vector<proto::TraceRecord> t = TraceOf(serial);
    const std::vector<proto::TraceRecord> apdus = Kind(t, "apdu");
    ASSERT_EQ(3u, apdus.size());
    EXPECT_EQ(Hex("D041"), ToHex(Bytes(apdus[0].clear.begin(), apdus[0].clear.begin() + 2)));
    EXPECT_EQ(Hex("D043"), ToHex(Bytes(apdus[1].clear.begin(), apdus[1].clear.begin() + 2)));
    const std::vector<proto::TraceRecord> frames = Kind(t, "frame-out");
    ASSERT_EQ(3u, frames.size());
    EXPECT_NE(ToHex(frames[2].wire), ToHex(frames[2].clear)) << "never in clear";
    // The next flagged command uses the key just agreed.
    ASSERT_EQ(WNR_OK, Transmit(relisted, "00F7000010", answer, WNR_LINE_ENCRYPT));
    EXPECT_EQ(1u, Kind(TraceOf(serial), "apdu").size());
}

// A set-up begun and never finished (another program's, say) leaves the key with no
// session key: it answers an enciphered command 69 85 in clear, having read none of it, and
// the command goes once more under a key agreed anew. The key runs the VERIFY once.
TEST_F(MassKeys, ACommandTheKeyCouldNotReadGoesOnceMoreUnderANewSessionKey)
{
    const std::string serial = Insert(34);
    WNR_DEVICE_INFO display = Connected(serial);
    Bytes answer;
    ASSERT_EQ(WNR_OK, Transmit(display, "D041000000", answer, 0)) << "a set-up begun";
    TraceOf(serial);
    Transmit(display, "00200081083530393336303432", answer, WNR_LINE_ENCRYPT);
    const std::vector<proto::TraceRecord> t = TraceOf(serial);
    const std::vector<proto::TraceRecord> answers = Kind(t, "answer");
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(Hex("6985"), ToHex(answers[0].clear)) << "refused unread";
    std::vector<std::string> ran;
    for (const proto::TraceRecord& r : Kind(t, "apdu"))
        ran.push_back(ToHex(Bytes(r.clear.begin(), r.clear.begin() + 2)));
    EXPECT_EQ((std::vector<std::string>{Hex("D041"), Hex("D043"), Hex("0020")}), ran);
    ASSERT_GE(answer.size(), 2u);
    EXPECT_EQ(ToHex(answers.back().clear), ToHex(Bytes(answer.end() - 2, answer.end()))) << "the VERIFY's own answer";
}

TEST_F(MassKeys, BlankDisplayKeyCannotOpenASession)
{
    // A blank display key has no session key pair: its set-up answer is refused, and the
    // record stays unconnected; without the session flag it connects.
    const std::string serial = Insert(34, "", false);
    std::vector<WNR_DEVICE_INFO> records = List();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(0x6A88u, wnrTokenConnect(&records[0], 1));
    EXPECT_EQ(0u, Value(records[0].connected));
    EXPECT_EQ(WNR_OK, wnrTokenConnect(&records[0], 0));
    Bytes answer;
    EXPECT_EQ(0x6A88u, Transmit(records[0], "00F7000010", answer, WNR_LINE_ENCRYPT)) << "never in clear";
    EXPECT_EQ(WNR_OK, Transmit(records[0], "00F7000010", answer, 0));
}

// The factory-PIN path of the display key, as the provider and the client take it: a key
// whose user PIN still has its factory value answers the session set-up with 69FA. The
// connect keeps the device open with its handle in the record, unconnected; the PIN
// change typed on the keypad (both PIN fields FF, no secret of the host's) goes in clear
// with no set-up before it, as any command without a session key kept does; after it the
// next connect sets the session up.
class FactoryPin : public MassKeys {
protected:
    std::string InsertFactory()
    {
        std::string serial;
        EXPECT_EQ(0u, m_control.Insert(34, "", "", proto::Layout::FactoryPin, serial)) << m_control.LastMessage();
        m_inserted.push_back(serial);
        return serial;
    }

    WNR_DEVICE_INFO Listed(const std::string& serial)
    {
        const std::string path = PathOf(serial);
        for (WNR_DEVICE_INFO& r : List())
            if (path == r.path)
                return r;
        ADD_FAILURE() << "key " << serial << " not listed";
        return WNR_DEVICE_INFO{};
    }

    // The APDUs of a trace, in clear, as hex.
    static std::vector<std::string> Apdus(const std::vector<proto::TraceRecord>& t)
    {
        std::vector<std::string> out;
        for (const proto::TraceRecord& r : Kind(t, "apdu"))
            out.push_back(ToHex(r.clear));
        return out;
    }

    const Bytes m_factoryPin = {'5', '0', '9', '3', '6', '0', '4', '2'};
    const Bytes m_newPin = {'8', '6', '4', '2'};
};

TEST_F(FactoryPin, ConnectRefusedThenThePinChangedOnTheKeypadThenConnected)
{
    const std::string serial = InsertFactory();
    WNR_DEVICE_INFO display = Listed(serial);
    TraceOf(serial);
    EXPECT_EQ(0x69FAu, wnrTokenConnect(&display, 1));
    EXPECT_EQ(0u, Value(display.connected)) << "unconnected";
    void* const handle = Value(display.handle);
    EXPECT_NE(nullptr, handle) << "but open, with its handle";
    std::vector<proto::TraceRecord> t = TraceOf(serial);
    EXPECT_EQ(std::vector<std::string>{Hex("D041000000")}, Apdus(t)) << "the set-up's first command, and no D0 43";
    ASSERT_EQ(1u, Kind(t, "answer").size());
    EXPECT_EQ(Hex("69FA"), ToHex(Kind(t, "answer")[0].clear));

    // The holder types the factory PIN and a new one on the key; the library sends the
    // change with empty PINs: exactly that command, in clear, nothing before it.
    ASSERT_EQ(0u, m_control.Keypad(serial, "50936042"));
    ASSERT_EQ(0u, m_control.Keypad(serial, "8642"));
    std::uint8_t tries = 0xEE;
    EXPECT_EQ(WNR_OK, wnrTokenModifyUserPin(&display, nullptr, 0, nullptr, 0, &tries));
    t = TraceOf(serial);
    const std::string fields(256, 'F');
    EXPECT_EQ(std::vector<std::string>{Hex(("0024000180" + fields + "00").c_str())}, Apdus(t));
    const std::vector<proto::TraceRecord> frames = Kind(t, "frame-out");
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(Hex(("008A" "00240001" "0000" "80" + fields + "000000").c_str()), ToHex(frames[0].wire)) << "in clear";
    EXPECT_EQ(ToHex(frames[0].wire), ToHex(frames[0].clear));
    const std::vector<proto::TraceRecord> cdbs = Kind(t, "cdb");
    ASSERT_FALSE(cdbs.empty());
    for (const proto::TraceRecord& cdb : cdbs)
        EXPECT_EQ(0x00, cdb.wire.at(9)) << "the flag byte of a clear frame";
    EXPECT_EQ(Hex("9000"), ToHex(Kind(t, "answer").at(0).clear));

    // The next connect sets the session up, on the handle it kept.
    EXPECT_EQ(WNR_OK, wnrTokenConnect(&display, 1));
    EXPECT_EQ(1u, Value(display.connected));
    EXPECT_EQ(handle, Value(display.handle));
    t = TraceOf(serial);
    const std::vector<std::string> setup = Apdus(t);
    ASSERT_EQ(2u, setup.size());
    EXPECT_EQ(Hex("D041000000"), setup[0]);
    EXPECT_EQ(Hex("D043000080"), setup[1].substr(0, 10));

    // The PIN typed on the keypad is the key's now: typed on the host it goes enciphered
    // and verifies; the factory value no longer does.
    EXPECT_EQ(WNR_OK, wnrTokenVerifyUserPin(&display, m_newPin.data(), 4, &tries));
    t = TraceOf(serial);
    ASSERT_EQ(1u, Kind(t, "frame-out").size());
    EXPECT_NE(ToHex(Kind(t, "frame-out")[0].wire), ToHex(Kind(t, "frame-out")[0].clear)) << "enciphered";
    EXPECT_EQ(0x80, Kind(t, "cdb").at(0).wire.at(9));
    EXPECT_EQ(WNR_SCARD_W_WRONG_CHV, wnrTokenVerifyUserPin(&display, m_factoryPin.data(), 8, &tries));
    EXPECT_EQ(2, tries);
}

// A command carrying a PIN typed on the host, with no session key kept, is never sent in
// clear: the library sets the session up first, the key refuses it, and the command
// never leaves the host.
TEST_F(FactoryPin, APinOfTheHostIsNeverSentInClear)
{
    const std::string serial = InsertFactory();
    WNR_DEVICE_INFO display = Listed(serial);
    ASSERT_EQ(0x69FAu, wnrTokenConnect(&display, 1));
    TraceOf(serial);
    std::uint8_t tries = 0xEE;
    EXPECT_EQ(0x69FAu, wnrTokenVerifyUserPin(&display, m_factoryPin.data(), 8, &tries));
    EXPECT_EQ(0x69FAu, wnrTokenModifyUserPin(&display, m_factoryPin.data(), 8, m_newPin.data(), 4, &tries));
    EXPECT_EQ(0xEE, tries);
    const std::vector<proto::TraceRecord> t = TraceOf(serial);
    EXPECT_EQ((std::vector<std::string>{Hex("D041000000"), Hex("D041000000")}), Apdus(t)) << "only the set-ups";
    for (const proto::TraceRecord& f : Kind(t, "frame-out"))
        EXPECT_EQ(Hex("000AD0410000000000000000"), ToHex(f.wire));
    // The caller's own flagged command is taken as carrying a secret too.
    Bytes answer;
    EXPECT_EQ(0x69FAu, Transmit(display, "0020008104" "31323334", answer, WNR_LINE_ENCRYPT));
    EXPECT_EQ(std::vector<std::string>{Hex("D041000000")}, Apdus(TraceOf(serial)));
    // The key stays in its factory state: a connect is refused again.
    EXPECT_EQ(0x69FAu, wnrTokenConnect(&display, 1));
    EXPECT_EQ(0u, Value(display.connected));
}

// A listing shows a key that an earlier connect left open as connected. A factory-state
// display key listed so, with no session kept, still answers a connect that asks for a
// session with 0x69FA; once its PIN is changed and a session kept, a connect costs no
// device traffic.
TEST_F(FactoryPin, ListedAsConnectedWithoutASessionIsRefusedToo)
{
    const std::string serial = InsertFactory();
    WNR_DEVICE_INFO probe = Listed(serial);
    ASSERT_EQ(WNR_OK, wnrTokenConnect(&probe, 0)) << "opened without a session";
    WNR_DEVICE_INFO display = Listed(serial);
    ASSERT_EQ(1u, Value(display.connected));
    TraceOf(serial);
    EXPECT_EQ(0x69FAu, wnrTokenConnect(&display, 1));
    EXPECT_EQ(0u, Value(display.connected));
    EXPECT_NE(nullptr, Value(display.handle));
    EXPECT_EQ(std::vector<std::string>{Hex("D041000000")}, Apdus(TraceOf(serial)));

    ASSERT_EQ(0u, m_control.Keypad(serial, "50936042"));
    ASSERT_EQ(0u, m_control.Keypad(serial, "8642"));
    std::uint8_t tries = 0;
    ASSERT_EQ(WNR_OK, wnrTokenModifyUserPin(&display, nullptr, 0, nullptr, 0, &tries));
    ASSERT_EQ(WNR_OK, wnrTokenConnect(&display, 1));
    TraceOf(serial);
    WNR_DEVICE_INFO again = display;
    EXPECT_EQ(WNR_OK, wnrTokenConnect(&again, 1));
    EXPECT_TRUE(Apdus(TraceOf(serial)).empty()) << "its session is kept: no traffic";
}

TEST_F(MassKeys, ReleaseClosesAndRemovalFailsTheExchange)
{
    const std::string serial = Insert(38);
    WNR_DEVICE_INFO key = Connected(serial);
    ASSERT_EQ(WNR_OK, wnrTokenReleaseContext());
    std::vector<WNR_DEVICE_INFO> records = List();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(0u, Value(records[0].connected)) << "listed closed after the release";
    key = Connected(serial);

    ASSERT_EQ(0u, m_control.Script(serial, proto::ScriptKind::RemoveDuring, 1, 0));
    Bytes answer;
    const auto start = std::chrono::steady_clock::now();
    const WNR_STATUS status = Transmit(key, "00A40000023F00", answer);
    EXPECT_NE(WNR_OK, status);
    EXPECT_NE(WNR_OK, Transmit(key, "00A40000023F00", answer)) << "the key stays gone";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    m_inserted.clear();
    EXPECT_TRUE(List().empty());
}

TEST_F(MassKeys, LogHoldsNoPin)
{
    tokentest::CLogFolder folder;
    const std::string serial = Insert(36);
    WNR_DEVICE_INFO key = Connected(serial);
    Bytes answer;
    Transmit(key, FromHex("0020000106343833393230"), answer, WNR_LINE_ENCRYPT);
    const std::string log = folder.AllFiles();
    EXPECT_NE(std::string::npos, log.find("wnrTokenConnect ok......."));
    EXPECT_EQ(std::string::npos, log.find("34 38 33 39 32 30"));
    EXPECT_EQ(std::string::npos, log.find("343833393230"));
}

}  // namespace
