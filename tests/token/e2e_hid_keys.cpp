// The shipped library (its exports only) against the virtual key, natively and under
// Wine: a process establishes its context, lists HID keys, connects and exchanges APDUs
// in clear and line-encrypted, and releases. The key's trace shows what the host put on
// the wire, which is checked against hand-computed reports; scripted answers drive GET
// RESPONSE, the 6Cxx resend and a removal in the middle of an exchange.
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

class HidKeys : public ::testing::Test {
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
        ASSERT_EQ(WNR_OK, wnrTokenEstablishContext());
    }

    void TearDown() override
    {
        EXPECT_EQ(WNR_OK, wnrTokenReleaseContext());
        for (const std::string& serial : m_inserted)
            m_control.Remove(serial);
    }

    std::string Insert(std::uint8_t type)
    {
        std::string serial;
        EXPECT_EQ(0u, m_control.Insert(type, "", "", true, serial)) << m_control.LastMessage();
        m_inserted.push_back(serial);
        return serial;
    }

    void Remove(const std::string& serial)
    {
        EXPECT_EQ(0u, m_control.Remove(serial));
        m_inserted.erase(std::remove(m_inserted.begin(), m_inserted.end(), serial), m_inserted.end());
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

    std::vector<WNR_DEVICE_INFO> List(std::uint32_t room = WNR_MAX_DEVICES)
    {
        std::vector<WNR_DEVICE_INFO> records(room);
        std::memset(records.data(), 0, records.size() * sizeof(WNR_DEVICE_INFO));
        std::uint32_t count = room;
        EXPECT_EQ(WNR_OK, wnrTokenListDevices(WNR_MODEL_FILTER, records.data(), &count));
        records.resize(count);
        return records;
    }

    // The listed, connected record of an inserted key.
    WNR_DEVICE_INFO Connected(const std::string& serial)
    {
        const std::string path = PathOf(serial);
        for (WNR_DEVICE_INFO& r : List())
            if (path == r.path) {
                EXPECT_EQ(WNR_OK, wnrTokenConnect(&r, 1));
                return r;
            }
        ADD_FAILURE() << "key " << serial << " not listed";
        return WNR_DEVICE_INFO{};
    }

    WNR_STATUS Transmit(WNR_DEVICE_INFO& device, const Bytes& apdu, Bytes& answer, std::uint8_t flag = 0,
                        std::uint32_t autoGet = 1, std::uint32_t capacity = 1024)
    {
        answer.assign(capacity, 0xEE);
        std::uint32_t length = capacity;
        const WNR_STATUS status = wnrTokenTransmit(&device, apdu.data(), static_cast<std::uint32_t>(apdu.size()),
                                                   answer.data(), &length, 100000, autoGet, flag);
        answer.resize(length <= capacity ? length : 0);
        return status;
    }

    WNR_STATUS Transmit(WNR_DEVICE_INFO& device, const char* hex, Bytes& answer, std::uint8_t flag = 0,
                        std::uint32_t autoGet = 1)
    {
        return Transmit(device, FromHex(hex), answer, flag, autoGet);
    }

    // The key's trace entries of one kind (emptying the trace), as the wire carried them
    // or in clear.
    std::vector<Bytes> Trace(const std::string& serial, const std::string& kind, bool clear = false)
    {
        std::vector<proto::TraceRecord> records;
        EXPECT_EQ(0u, m_control.Trace(serial, true, records));
        std::vector<Bytes> out;
        for (const auto& r : records)
            if (r.kind == kind)
                out.push_back(clear ? r.clear : r.wire);
        return out;
    }

    void ClearTrace(const std::string& serial) { Trace(serial, ""); }

    proto::CClient m_control;
    std::vector<std::string> m_inserted;
};

TEST_F(HidKeys, ListConnectExchangeRelease)
{
    const std::string plain = Insert(20);
    const std::string button = Insert(21);
    std::vector<WNR_DEVICE_INFO> records = List();
    ASSERT_EQ(2u, records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ("ZE-UK 518 : " + std::to_string(i), records[i].name);
        EXPECT_EQ(0u, tokentest::Field(records[i].connected));
        EXPECT_EQ(0u, tokentest::Field(records[i].reserved));
    }
    WNR_DEVICE_INFO* p = std::string(records[0].path) == PathOf(plain) ? &records[0] : &records[1];
    WNR_DEVICE_INFO* b = p == &records[0] ? &records[1] : &records[0];
    EXPECT_EQ(20, p->type);
    EXPECT_EQ(PathOf(button), b->path);
    EXPECT_EQ(21, b->type);

    ASSERT_EQ(WNR_OK, wnrTokenConnect(p, 1));
    EXPECT_EQ(1u, tokentest::Field(p->connected));
    EXPECT_NE(nullptr, tokentest::Field(p->handle));
    ClearTrace(plain);

    // SELECT MF in clear: one frame of two reports, header CLA INS P1 P2 Lc 00 Lc 00.
    Bytes answer;
    ASSERT_EQ(WNR_OK, Transmit(*p, "00A40000023F00", answer));
    EXPECT_EQ("9000", ToHex(Bytes(answer.end() - 2, answer.end())));
    std::vector<Bytes> out = Trace(plain, "hid-out");
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(Hex("00A4000002000200"), ToHex(out[0]));
    EXPECT_EQ(Hex("3F00000000000000"), ToHex(out[1]));

    // The same, line-encrypted: plaintext 02 3F 00 80 00 00 00 00 under the line key.
    ASSERT_EQ(WNR_OK, Transmit(*p, "00A40000023F00", answer, WNR_LINE_ENCRYPT));
    out = Trace(plain, "hid-out");
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(Hex("80A4000008000800"), ToHex(out[0]));
    EXPECT_EQ(Hex("E5B2CACBB00F9B75"), ToHex(out[1]));

    // The model probe with an enciphered answer: the model text comes back in clear.
    ASSERT_EQ(WNR_OK, Transmit(*p, "00F7000010", answer, WNR_LINE_ENCRYPT));
    ASSERT_EQ(18u, answer.size());
    EXPECT_EQ("KDM372", std::string(answer.begin(), answer.begin() + 6));
    const std::vector<Bytes> wireAnswers = Trace(plain, "answer");
    ASSERT_EQ(1u, wireAnswers.size());
    EXPECT_NE(ToHex(answer), ToHex(wireAnswers[0])) << "the answer crossed the line enciphered";

    ASSERT_EQ(WNR_OK, wnrTokenConnect(b, 1));
    ASSERT_EQ(WNR_OK, Transmit(*b, "00F7000010", answer));
    EXPECT_EQ("KDM372", std::string(answer.begin(), answer.begin() + 6));
}

TEST_F(HidKeys, GetResponseFetchesWhatTheKeyHolds)
{
    const std::string serial = Insert(20);
    WNR_DEVICE_INFO key = Connected(serial);
    Bytes direct;
    ASSERT_EQ(WNR_OK, Transmit(key, "00F7000010", direct));

    for (std::uint8_t flag : {std::uint8_t{0}, std::uint8_t{WNR_LINE_ENCRYPT}}) {
        ASSERT_EQ(0u, m_control.Script(serial, proto::ScriptKind::GetResponse, 1, 0)) << m_control.LastMessage();
        ClearTrace(serial);
        Bytes answer;
        ASSERT_EQ(WNR_OK, Transmit(key, "00F7000010", answer, flag, 1));
        EXPECT_EQ(ToHex(direct), ToHex(answer));
        const std::vector<Bytes> apdus = Trace(serial, "apdu", true);
        ASSERT_EQ(2u, apdus.size());
        EXPECT_EQ(Hex("C0000010"), ToHex(apdus[1]).substr(2)) << "GET RESPONSE with SW2 as Le";
    }

    // Without automatic GET RESPONSE the 61xx stays at the answer's end.
    ASSERT_EQ(0u, m_control.Script(serial, proto::ScriptKind::GetResponse, 1, 0));
    Bytes answer;
    ASSERT_EQ(WNR_OK, Transmit(key, "00F7000010", answer, 0, 0));
    EXPECT_EQ("6110", ToHex(answer));
}

TEST_F(HidKeys, WrongLengthIsResentWithTheLengthTheKeyAsks)
{
    // Commands without Le, which the key answers 6Cxx when scripted to; the second is a
    // READ BINARY of the container file, whose 6C00 asks for 256 bytes.
    const std::string serial = Insert(21);
    WNR_DEVICE_INFO key = Connected(serial);
    Bytes answer;
    for (const char* select : {"00A40000023F00", "00A4000002DF01", "00A4000002AB99"})
        ASSERT_EQ(WNR_OK, Transmit(key, select, answer));
    for (const char* apdu : {"00F70000", "00B00000"}) {
        ASSERT_EQ(0u, m_control.Script(serial, proto::ScriptKind::WrongLength, 1, 0)) << m_control.LastMessage();
        ClearTrace(serial);
        ASSERT_EQ(WNR_OK, Transmit(key, apdu, answer));
        std::vector<proto::TraceRecord> records;
        ASSERT_EQ(0u, m_control.Trace(serial, true, records));
        std::vector<Bytes> apdus, answers;
        for (const auto& r : records) {
            if (r.kind == "apdu")
                apdus.push_back(r.clear);
            if (r.kind == "answer")
                answers.push_back(r.clear);
        }
        ASSERT_EQ(2u, apdus.size()) << apdu;
        ASSERT_EQ(2u, answers.size());
        ASSERT_EQ(2u, answers[0].size());
        EXPECT_EQ(0x6C, answers[0][0]);
        const std::uint8_t wanted = answers[0][1];
        Bytes resent = FromHex(apdu);
        resent.push_back(wanted);
        EXPECT_EQ(ToHex(resent), ToHex(apdus[1])) << "the same command with P3 = SW2";
        EXPECT_EQ((wanted == 0 ? 256u : wanted) + 2u, answer.size());
        EXPECT_EQ(ToHex(answers[1]), ToHex(answer));
    }
}

TEST_F(HidKeys, ExtendedSigningSizedApdu)
{
    // 256 data bytes, the size of a 2048-bit signing block: sent with P3 00 and the length
    // in the header's bytes 5 and 6, in clear and line-encrypted (ciphertext of 00 01 00,
    // the data and padding: 264 bytes), then read back with an extended Le of 256.
    const std::string serial = Insert(21);
    WNR_DEVICE_INFO key = Connected(serial);
    Bytes answer;
    ASSERT_EQ(WNR_OK, Transmit(key, "00A40000023F00", answer));
    ASSERT_EQ(WNR_OK, Transmit(key, "00A4000002DF01", answer));
    ASSERT_EQ(WNR_OK, Transmit(key, "00A4000002AB99", answer));

    for (std::uint8_t flag : {std::uint8_t{0}, std::uint8_t{WNR_LINE_ENCRYPT}}) {
        Bytes block(256);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<std::uint8_t>(i * 7 + flag);
        Bytes update = FromHex("00D6000000010" "0");
        update.insert(update.end(), block.begin(), block.end());
        ClearTrace(serial);
        ASSERT_EQ(WNR_OK, Transmit(key, update, answer, flag)) << int{flag};
        const std::vector<Bytes> out = Trace(serial, "hid-out");
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(flag == 0 ? Hex("00D6000000010000") : Hex("80D6000000010800"), ToHex(out[0]));
        EXPECT_EQ(flag == 0 ? 1u + 32u : 1u + 33u, out.size());

        ASSERT_EQ(WNR_OK, Transmit(key, FromHex("00B00000000100"), answer, flag));
        ASSERT_EQ(258u, answer.size());
        EXPECT_EQ(ToHex(block), ToHex(Bytes(answer.begin(), answer.begin() + 256)));
    }
}

TEST_F(HidKeys, TooSmallArrayGivesTheNeededCount)
{
    Insert(20);
    Insert(21);
    Insert(20);
    std::vector<WNR_DEVICE_INFO> records(1);
    std::memset(records.data(), 0xA5, sizeof(WNR_DEVICE_INFO));
    std::uint32_t count = 1;
    EXPECT_EQ(WNR_ERROR_MORE_DATA, wnrTokenListDevices(WNR_MODEL_FILTER, records.data(), &count));
    EXPECT_EQ(3u, count);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(records.data());
    EXPECT_TRUE(std::all_of(bytes, bytes + sizeof(WNR_DEVICE_INFO), [](std::uint8_t v) { return v == 0xA5; }));
}

// The daemon address as the platform layer reads it: the process environment.
void SetVirtualKeyAddress(const std::string& address)
{
#ifdef _WIN32
    SetEnvironmentVariableA("ZEUK_VKEY", address.c_str());
#else
    setenv("ZEUK_VKEY", address.c_str(), 1);
#endif
}

// A daemon address that is malformed, or where nothing answers, fails the listing with a
// status that says so instead of listing no keys; the caller's array and count stay.
TEST_F(HidKeys, UnreachableVirtualKeyFailsTheListing)
{
    Insert(20);
    const char* fixture = std::getenv("ZEUK_VKEY");
    ASSERT_NE(nullptr, fixture);
    const std::string daemon = fixture;
    const struct {
        const char* address;
        WNR_STATUS status;
    } rows[] = {
        {"127.0.0.1", 1214u},       // ERROR_INVALID_NETNAME
        {"localhost:7777", 1214u},
        {"127.0.0.1:1", 1225u},     // ERROR_CONNECTION_REFUSED: port 1 is never the daemon's
    };
    std::vector<WNR_DEVICE_INFO> records(WNR_MAX_DEVICES);
    for (const auto& row : rows) {
        SetVirtualKeyAddress(row.address);
        std::memset(records.data(), 0xA5, records.size() * sizeof(WNR_DEVICE_INFO));
        std::uint32_t count = WNR_MAX_DEVICES;
        EXPECT_EQ(row.status, wnrTokenListDevices(WNR_MODEL_FILTER, records.data(), &count)) << row.address;
        EXPECT_EQ(WNR_MAX_DEVICES, count) << row.address;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(records.data());
        EXPECT_TRUE(std::all_of(bytes, bytes + sizeof(WNR_DEVICE_INFO), [](std::uint8_t v) { return v == 0xA5; }));
    }
    SetVirtualKeyAddress(daemon);
    std::memset(records.data(), 0, records.size() * sizeof(WNR_DEVICE_INFO));
    std::uint32_t count = WNR_MAX_DEVICES;
    ASSERT_EQ(WNR_OK, wnrTokenListDevices(WNR_MODEL_FILTER, records.data(), &count));
    EXPECT_EQ(1u, count);
}

TEST_F(HidKeys, CallerAreaFollowsTheKeyAcrossListings)
{
    const std::string first = Insert(20);
    const std::string second = Insert(21);
    std::vector<WNR_DEVICE_INFO> records = List();
    ASSERT_EQ(2u, records.size());
    const std::string secondPath = PathOf(second);
    for (WNR_DEVICE_INFO& r : records)
        if (secondPath == r.path) {
            r.pinCached = 1;
            r.pinLen = 6;
            std::memcpy(r.pin, "246810", 6);
            r.keyAreaLen = 16;
            std::memset(r.keyArea, 0x3C, 16);
        }

    Remove(first);
    const std::string third = Insert(20);
    std::uint32_t count = static_cast<std::uint32_t>(records.size());
    records.resize(WNR_MAX_DEVICES);
    ASSERT_EQ(WNR_OK, wnrTokenListDevices(WNR_MODEL_FILTER, records.data(), &count));
    ASSERT_EQ(2u, count);
    int carried = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (secondPath == records[i].path) {
            ++carried;
            EXPECT_EQ(1u, tokentest::Field(records[i].pinCached));
            EXPECT_EQ(6, records[i].pinLen);
            EXPECT_EQ(0, std::memcmp(records[i].pin, "246810", 6));
            EXPECT_EQ(16, records[i].keyAreaLen);
        } else {
            EXPECT_EQ(PathOf(third), records[i].path);
            EXPECT_EQ(0u, tokentest::Field(records[i].pinCached));
            EXPECT_EQ(0, records[i].pinLen);
        }
    }
    EXPECT_EQ(1, carried);
}

TEST_F(HidKeys, TypeWithoutTransportAnswersUnknownReader)
{
    const std::string serial = Insert(20);
    std::vector<WNR_DEVICE_INFO> records = List();
    ASSERT_EQ(1u, records.size());
    WNR_DEVICE_INFO other = records[0];
    other.type = 33;
    EXPECT_EQ(WNR_SCARD_E_UNKNOWN_READER, wnrTokenConnect(&other, 1));
    EXPECT_EQ(0u, tokentest::Field(other.connected));
    ClearTrace(serial);
    Bytes answer;
    EXPECT_EQ(WNR_SCARD_E_UNKNOWN_READER, Transmit(other, "00A40000", answer));
    EXPECT_TRUE(Trace(serial, "hid-out").empty());
}

TEST_F(HidKeys, RemovalDuringAnExchange)
{
    const std::string serial = Insert(20);
    WNR_DEVICE_INFO key = Connected(serial);
    ASSERT_EQ(0u, m_control.Script(serial, proto::ScriptKind::RemoveDuring, 1, 0));
    Bytes answer;
    const auto start = std::chrono::steady_clock::now();
    const WNR_STATUS status = Transmit(key, "00A40000023F00", answer);
    EXPECT_NE(WNR_OK, status);
    EXPECT_EQ(status, Transmit(key, "00A40000023F00", answer)) << "the key stays gone";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "a removal is no hang";
    m_inserted.clear();
    EXPECT_TRUE(List().empty());
}

// The provider and the control share the library in a browser and each establishes the
// context: the second establishment empties the HID table but leaves the first caller's
// key open, so its record goes on exchanging; the second caller lists (not open) and
// connects to the same handle; release closes it.
TEST_F(HidKeys, EstablishingAgainLeavesAnotherCallersKeyWorking)
{
    const std::string serial = Insert(20);
    WNR_DEVICE_INFO first = Connected(serial);
    ASSERT_EQ(WNR_OK, wnrTokenEstablishContext());
    Bytes answer;
    Trace(serial, "apdu");
    EXPECT_EQ(WNR_OK, Transmit(first, "00A40000023F00", answer));
    EXPECT_EQ("9000", ToHex(answer));
    EXPECT_EQ(std::vector<Bytes>{FromHex("00A40000023F00")}, Trace(serial, "apdu", true));
    const std::string path = PathOf(serial);
    for (WNR_DEVICE_INFO& r : List()) {
        if (path == r.path) {
            EXPECT_EQ(0u, tokentest::Field(r.connected)) << "listed as not open: the table was emptied";
        }
    }
    WNR_DEVICE_INFO second = Connected(serial);
    EXPECT_EQ(tokentest::Field(first.handle), tokentest::Field(second.handle));
    EXPECT_EQ(WNR_OK, Transmit(second, "00A40000023F00", answer));
    EXPECT_EQ(WNR_OK, Transmit(first, "00A40000023F00", answer));
    EXPECT_EQ(WNR_OK, wnrTokenReleaseContext());
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, Transmit(first, "00A40000", answer));
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, Transmit(second, "00A40000", answer));
}

// A key unplugged after an establishment dropped its open handle, and a key plugged in
// under the same path: the connect does not take back the dead handle.
TEST_F(HidKeys, AKeyReplacedUnderTheSamePathGetsAHandleOfItsOwn)
{
    const std::string old = Insert(20);
    const std::string path = PathOf(old);
    Connected(old);
    ASSERT_EQ(WNR_OK, wnrTokenEstablishContext());
    Remove(old);
    // Plugged in again under the same serial number, a key comes back under the same path.
    std::string fresh;
    ASSERT_EQ(0u, m_control.Insert(20, "", old, true, fresh)) << m_control.LastMessage();
    m_inserted.push_back(fresh);
    ASSERT_EQ(path, PathOf(fresh));
    WNR_DEVICE_INFO key = Connected(fresh);
    Bytes answer;
    EXPECT_EQ(WNR_OK, Transmit(key, "00A40000023F00", answer));
    EXPECT_EQ("9000", ToHex(answer));
}

TEST_F(HidKeys, ReleaseThenListShowsKeysClosed)
{
    const std::string serial = Insert(20);
    WNR_DEVICE_INFO key = Connected(serial);
    ASSERT_EQ(WNR_OK, wnrTokenReleaseContext());
    Bytes answer;
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, Transmit(key, "00A40000", answer));
    std::vector<WNR_DEVICE_INFO> records = List();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(0u, tokentest::Field(records[0].connected));
    EXPECT_EQ(WNR_OK, wnrTokenReleaseContext());
}

TEST_F(HidKeys, LogHoldsNoPin)
{
    tokentest::CLogFolder folder;
    const std::string serial = Insert(20);
    WNR_DEVICE_INFO key = Connected(serial);
    // A PIN verification as a caller sends it: line-encrypted, so kept out of the log whole.
    Bytes answer;
    Transmit(key, FromHex("0020000106343833393230"), answer, WNR_LINE_ENCRYPT);
    List();
    const std::string log = folder.AllFiles();
    EXPECT_EQ(std::string::npos, log.find("483920"));
    EXPECT_EQ(std::string::npos, log.find("34 38 33 39 32 30"));
    EXPECT_EQ(std::string::npos, log.find("343833393230"));
}

TEST_F(HidKeys, StubsAreExported)
{
    EXPECT_EQ(WNR_OK, wnrTokenSM2Decrypt(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(WNR_OK, wnrTokenReadSM2RsaPubKey(nullptr, nullptr, nullptr, nullptr));
}

}  // namespace
