// The display key's secure session, without a device: the session frames in clear and
// enciphered, the unframing of answers with its length checks, the set-up D0 41 / D0 43
// against a fake display key (the session key's make-up, its RSA wrapping, every refusal
// of a malformed set-up answer, a failing random source), and the transmit rule that a
// command asking for encryption is never sent in clear.
#include "fake_display_key.h"
#include "session_frame.h"
#include "session_transport.h"
#include "token_test_support.h"

#include "common/test_data.h"
#include "crypto/random_detail.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

using faketest::Bytes;
using faketest::CFakeDisplayKey;
using faketest::CFakeMass;
using faketest::FakeDrive;
using testdata::FromHex;
using testdata::ToHex;

std::string Hex(const char* hex)
{
    return ToHex(FromHex(hex));
}

const Bytes kKey = FromHex("0123456789ABCDEFFEDCBA9876543210");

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

WNR_STATUS Frame(const Bytes& in, Bytes& out, std::uint8_t flag, std::uint32_t direction, const Bytes* key,
                 std::uint32_t capacity = kWnrSessionFrameMax, std::uint32_t* reported = nullptr)
{
    out.assign(capacity, 0xEE);
    std::uint32_t length = capacity;
    const WNR_STATUS status = wnrSessionFrame(in.data(), static_cast<std::uint32_t>(in.size()), out.data(), &length,
                                              flag, direction, key != nullptr ? key->data() : nullptr);
    if (reported != nullptr)
        *reported = length;
    out.resize(status == WNR_OK || status == WNR_STATUS_FRAME_LENGTH ? (length <= capacity ? length : 0) : 0);
    return status;
}

// ---- command frames ------------------------------------------------------------------

struct CommandRow {
    const char* name;
    const char* apdu;
    std::uint8_t flag;
    bool withKey;
    WNR_STATUS status;
    const char* frame;  // the clear frame; enciphered rows are checked against its padded ciphertext
    bool enciphered;
};

const CommandRow kCommandRows[] = {
    {"Case1", "00A40400", 0x00, false, WNR_OK, "000A00A40400000000000000", false},
    {"Case2", "00F7000010", 0x00, false, WNR_OK, "000A00F70000000000000010", false},
    {"Case3", "00A40000023F00", 0x00, false, WNR_OK, "000C00A400000000023F00000000", false},
    {"Case4", "00A40000023F0010", 0x00, false, WNR_OK, "000C00A400000000023F00000010", false},
    {"FlagWithoutKeyIsClear", "00A40000023F00", 0x80, false, WNR_OK, "000C00A400000000023F00000000", false},
    {"OtherNibbleIsClear", "00A40000023F00", 0x90, true, WNR_OK, "000C00A400000000023F00000000", false},
    // 14 bytes padded with 80 00 to 16.
    {"Case3Enciphered", "00A40000023F00", 0x80, true, WNR_OK, "000C00A400000000023F00000000", true},
    {"AnyFlagOfNibble8", "00A40000023F00", 0x8F, true, WNR_OK, "000C00A400000000023F00000000", true},
    // 16 bytes already whole blocks: no padding.
    {"WholeBlocksEnciphered", "00D6000004AABBCCDD", 0x80, true, WNR_OK, "000E00D60000000004AABBCCDD000000", true},
    {"LcBeyondData", "00A40000053F00", 0x00, false, WNR_STATUS_APDU_LENGTH, nullptr, false},
    {"TwoBytesAfterData", "00A40000023F000000", 0x00, false, WNR_STATUS_APDU_LENGTH, nullptr, false},
    {"TooShort", "00A4", 0x00, false, WNR_STATUS_FRAME_LENGTH, "6700", false},
};

class SessionCommand : public ::testing::TestWithParam<CommandRow> {};

TEST_P(SessionCommand, Bytes)
{
    const CommandRow& row = GetParam();
    Bytes out;
    ASSERT_EQ(row.status, Frame(FromHex(row.apdu), out, row.flag, kWnrSessionCommand, row.withKey ? &kKey : nullptr));
    if (row.frame == nullptr)
        return;
    const Bytes clear = FromHex(row.frame);
    if (row.enciphered) {
        EXPECT_EQ(ToHex(tokentest::TripleDesEcb(kKey, Pad(clear), true)), ToHex(out));
    }
    else
        EXPECT_EQ(ToHex(clear), ToHex(out));
}

INSTANTIATE_TEST_SUITE_P(Rows, SessionCommand, ::testing::ValuesIn(kCommandRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionCommandSize, TooSmallBufferNamesTheLength)
{
    Bytes out;
    std::uint32_t reported = 0;
    EXPECT_EQ(WNR_ERROR_MORE_DATA, Frame(FromHex("00A40000023F00"), out, 0, kWnrSessionCommand, nullptr, 13, &reported));
    EXPECT_EQ(14u, reported);
    EXPECT_EQ(WNR_ERROR_MORE_DATA, Frame(FromHex("00A40000023F00"), out, 0x80, kWnrSessionCommand, &kKey, 15, &reported));
    EXPECT_EQ(16u, reported);
    // The largest command: Lc 255 and Le, B = 265.
    Bytes apdu = Cat(FromHex("00D60000FF"), Bytes(255, 0x5A));
    apdu.push_back(0x00);
    EXPECT_EQ(WNR_ERROR_MORE_DATA, Frame(apdu, out, 0, kWnrSessionCommand, nullptr, 255, &reported));
    EXPECT_EQ(267u, reported);
    EXPECT_EQ(WNR_OK, Frame(apdu, out, 0x80, kWnrSessionCommand, &kKey, 1024));
    EXPECT_EQ(272u, out.size());
}

// ---- answer frames -------------------------------------------------------------------

struct AnswerRow {
    const char* name;
    const char* frame;       // the clear frame
    std::uint8_t flag;
    bool enciphered;         // the key enciphers it (padded) and the library has the key
    std::uint32_t capacity;
    WNR_STATUS status;
    const char* answer;      // on success
    std::uint32_t reported;  // the length reported with 234
};

const AnswerRow kAnswerRows[] = {
    {"StatusOnly", "00029000", 0x00, false, 256, WNR_OK, "9000", 0},
    {"Data", "0004AABB6A82", 0x00, false, 256, WNR_OK, "AABB6A82", 0},
    {"PaddingAfterTheAnswerIgnored", "0004AABB9000FFFF", 0x00, false, 256, WNR_OK, "AABB9000", 0},
    {"Enciphered", "0004AABB9000", 0x80, true, 256, WNR_OK, "AABB9000", 0},
    {"FlagWithoutKeyReadsClear", "0004AABB9000", 0x80, false, 256, WNR_OK, "AABB9000", 0},
    {"NoLengthField", "00", 0x00, false, 256, WNR_STATUS_FRAME_LENGTH, nullptr, 0},
    // L of 290 against a buffer of 256: the length needed, whatever arrived.
    {"AnnouncesMoreThanTheBuffer", "01229000", 0x00, false, 256, WNR_ERROR_MORE_DATA, nullptr, 290},
    {"AnnouncesMoreThanTheWorkArea", "04019000", 0x00, false, 2048, WNR_ERROR_INVALID_DATA, nullptr, 0},
    {"AnnouncesMoreThanArrived", "0006AABB9000", 0x00, false, 256, WNR_ERROR_INVALID_DATA, nullptr, 0},
    {"EncipheredAnnouncesMoreThanArrived", "0010AABB9000", 0x80, true, 256, WNR_ERROR_INVALID_DATA, nullptr, 0},
    // An enciphered answer opens only as the key seals one: L bytes, then the padding.
    {"EncipheredWholeBlocksUnpadded", "0006AABBCCDD9000", 0x80, true, 256, WNR_OK, "AABBCCDD9000", 0},
    {"EncipheredPaddingNotZeros", "000290008000FF00", 0x80, true, 256, WNR_ERROR_INVALID_DATA, nullptr, 0},
    {"EncipheredPaddingWithout80", "0002900000000000", 0x80, true, 256, WNR_ERROR_INVALID_DATA, nullptr, 0},
    {"EncipheredBlockBeyondThePadding", "00029000800000000000000000000000", 0x80, true, 256, WNR_ERROR_INVALID_DATA,
     nullptr, 0},
    {"EncipheredAnnouncesMoreThanTheBuffer", "0122", 0x80, true, 256, WNR_ERROR_INVALID_DATA, nullptr, 0},
};

class SessionAnswer : public ::testing::TestWithParam<AnswerRow> {};

TEST_P(SessionAnswer, Bytes)
{
    const AnswerRow& row = GetParam();
    Bytes frame = FromHex(row.frame);
    if (row.enciphered)
        frame = tokentest::TripleDesEcb(kKey, Pad(frame), true);
    Bytes out;
    std::uint32_t reported = 0;
    ASSERT_EQ(row.status, Frame(frame, out, row.flag, kWnrSessionAnswer, row.enciphered ? &kKey : nullptr,
                                row.capacity, &reported));
    if (row.status == WNR_OK) {
        EXPECT_EQ(ToHex(FromHex(row.answer)), ToHex(out));
    }
    if (row.status == WNR_ERROR_MORE_DATA) {
        EXPECT_EQ(row.reported, reported);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, SessionAnswer, ::testing::ValuesIn(kAnswerRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionAnswerLength, EncipheredAnswerMustBeWholeBlocks)
{
    const Bytes frame = tokentest::TripleDesEcb(kKey, Pad(FromHex("0004AABB9000")), true);
    Bytes out;
    EXPECT_EQ(WNR_ERROR_INVALID_DATA,
              Frame(Bytes(frame.begin(), frame.end() - 1), out, 0x80, kWnrSessionAnswer, &kKey));
    EXPECT_EQ(WNR_ERROR_INVALID_DATA, Frame(Bytes(1032, 0), out, 0x80, kWnrSessionAnswer, &kKey, 2048));
}

TEST(SessionAnswerPrefixes, EveryPrefixInAnExactBuffer)
{
    const Bytes clear = Cat(FromHex("00F4"), Cat(Bytes(242, 0x33), FromHex("9000")));
    const Bytes sealed = tokentest::TripleDesEcb(kKey, Pad(clear), true);
    for (const Bytes* whole : {&clear, &sealed})
        for (std::size_t n = 0; n <= whole->size(); ++n) {
            const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[n == 0 ? 1 : n]);
            if (n != 0)
                std::memcpy(exact.get(), whole->data(), n);
            std::uint8_t out[kWnrSessionWork];
            std::uint32_t length = sizeof out;
            const WNR_STATUS status = wnrSessionFrame(exact.get(), static_cast<std::uint32_t>(n), out, &length, 0x80,
                                                      kWnrSessionAnswer, whole == &sealed ? kKey.data() : nullptr);
            if (status == WNR_OK) {
                EXPECT_LE(length + 2, n == 0 ? 2 : n);
            }
        }
}

// ---- the set-up --------------------------------------------------------------------------

class SessionSetup : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakeDrive drive;
        drive.path = "cd#display";
        drive.storageClass = platform::StorageClass::CdRom;
        drive.inquiry = "Wenra   opTiva376       1.00";
        drive.responder = [this](const Bytes& frame, std::uint8_t flag) {
            flags.push_back(flag);
            return key.Answer(frame, flag);
        };
        fake.drives = {drive};
        std::uint32_t count = 0;
        ASSERT_EQ(WNR_OK, wnrMassListDevices(nullptr, 0, &count));
        ASSERT_EQ(1u, count);
        ASSERT_EQ(WNR_OK, wnrMassLocalConnect(&handle, "cd#display"));
        std::memset(&record, 0, sizeof record);
        record.type = WNR_DEVICE_TYPE_MASS_DISPLAY;
        std::strcpy(record.path, "cd#display");
    }

    void TearDown() override { crypto_detail::SetRandomSourceForTest(nullptr); }

    // The key kept with the device in the local table (empty when none).
    Bytes KeptKey()
    {
        std::uint8_t out[16];
        std::uint32_t length = sizeof out;
        if (wnrMassLocalGetSessionKey(handle, out, &length) != 1)
            return {};
        return Bytes(out, out + length);
    }

    WNR_STATUS Transmit(const char* apdu, Bytes& answer, std::uint8_t flag,
                        std::uint8_t secrets = kWnrSecretCommand | kWnrSecretAnswer)
    {
        const Bytes bytes = FromHex(apdu);
        WnrCommand command;
        command.apdu = bytes.data();
        command.length = static_cast<std::uint32_t>(bytes.size());
        command.lineFlag = flag;
        command.secrets = secrets;
        answer.assign(256, 0xEE);
        std::uint32_t length = 256;
        const WNR_STATUS status = wnrSessionTransmit(handle, command, answer.data(), &length);
        answer.resize(status == WNR_OK ? length : 0);
        return status;
    }

    CFakeMass fake;
    CFakeDisplayKey key;
    std::vector<std::uint8_t> flags;
    platform::DeviceHandle handle = platform::kNoDevice;
    WNR_DEVICE_INFO record;
};

TEST_F(SessionSetup, KeyCarriesTheRandomValueAndIsKeptWithTheDevice)
{
    platform::DeviceHandle opened = platform::kNoDevice;
    ASSERT_EQ(WNR_OK, wnrSessionConnect(record, 1, opened));
    EXPECT_EQ(handle, opened);
    ASSERT_EQ(2u, key.commands.size());
    EXPECT_EQ(Hex("D04100000000"), ToHex(key.commands[0].apdu));
    const std::vector<Bytes> frames = fake.FramesTo("cd#display");
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(Hex("000AD0410000000000000000"), ToHex(frames[0]));
    EXPECT_EQ(Hex("008AD0430000000080"), ToHex(Bytes(frames[1].begin(), frames[1].begin() + 9)));
    EXPECT_EQ(140u, frames[1].size());
    EXPECT_EQ((std::vector<std::uint8_t>{0, 0}), flags) << "the set-up travels in clear";

    // The wrapped block: 00 02, at least eight random non-zero bytes, 00, the key.
    ASSERT_EQ(128u, key.wrappedBlock.size());
    EXPECT_EQ(0, key.wrappedBlock[0]);
    EXPECT_EQ(2, key.wrappedBlock[1]);
    for (std::size_t i = 2; i < 111; ++i)
        EXPECT_NE(0, key.wrappedBlock[i]) << "padding byte " << i;
    ASSERT_EQ(16u, key.sessionKey.size());
    EXPECT_EQ(ToHex(Bytes(key.random.begin(), key.random.begin() + 4)), ToHex(Bytes(key.sessionKey.begin(), key.sessionKey.begin() + 4)));
    EXPECT_EQ(ToHex(Bytes(key.random.begin() + 4, key.random.end())),
              ToHex(Bytes(key.sessionKey.begin() + 8, key.sessionKey.begin() + 12)));
    EXPECT_EQ(ToHex(key.sessionKey), ToHex(KeptKey()));

    // A second set-up agrees a fresh key.
    const Bytes first = key.sessionKey;
    ASSERT_EQ(WNR_OK, wnrOpenSecureSession(handle));
    EXPECT_NE(ToHex(first), ToHex(key.sessionKey));
}

TEST_F(SessionSetup, WithoutRandomValueTheModulusIsTakenAsSent)
{
    key.sendRandom = false;
    ASSERT_EQ(WNR_OK, wnrOpenSecureSession(handle));
    ASSERT_EQ(16u, key.sessionKey.size()) << "the key unwrapped it under the modulus it sent";
    EXPECT_NE(Bytes(16, 0), key.sessionKey);
}

struct SetupFailureRow {
    const char* name;
    const char* items;             // D0 41's answer data; "K128" stands for 4B 80 and 128 bytes
    std::uint16_t startStatus;
    std::uint16_t keyStatus;
    WNR_STATUS status;
    std::size_t commands;          // how many set-up commands reached the key
};

const SetupFailureRow kSetupFailures[] = {
    {"UnknownTag", "5808AABBCCDDEEFF0011" "K128", 0x9000, 0x9000, WNR_STATUS_SESSION_UNKNOWN_ITEM, 1},
    {"RandomOfSeven", "5207AABBCCDDEEFF00" "K128", 0x9000, 0x9000, WNR_NTE_BAD_LEN, 1},
    {"ModulusOf127", "4B7F" "00", 0x9000, 0x9000, WNR_NTE_BAD_LEN, 1},
    {"NoModulus", "5208AABBCCDDEEFF0011", 0x9000, 0x9000, WNR_NTE_BAD_DATA, 1},
    {"NoItems", "", 0x9000, 0x9000, WNR_NTE_BAD_DATA, 1},
    {"ModulusRunsPastTheEnd", "4B80AABBCCDD", 0x9000, 0x9000, WNR_NTE_BAD_LEN, 1},
    {"TagWithoutLength", "K128" "52", 0x9000, 0x9000, WNR_NTE_BAD_LEN, 1},
    {"StartRefused", "K128", 0x6A88, 0x9000, 0x6A88, 1},
    // A status word ISO 7816 does not define is a malformed answer, never a success.
    {"StartAnsweredZeroStatus", "K128", 0x0000, 0x9000, WNR_SCARD_E_UNEXPECTED, 1},
    {"KeyAnsweredZeroStatus", "K128", 0x9000, 0x0000, WNR_SCARD_E_UNEXPECTED, 2},
    {"KeyRefused", "K128", 0x9000, 0x6982, 0x6982, 2},
};

class SessionSetupFailure : public SessionSetup, public ::testing::WithParamInterface<SetupFailureRow> {};

TEST_P(SessionSetupFailure, Row)
{
    const SetupFailureRow& row = GetParam();
    std::string hex = row.items;
    Bytes items;
    for (std::size_t at = 0; at < hex.size();) {
        if (hex.compare(at, 4, "K128") == 0) {
            items = Cat(items, Cat({0x4B, 0x80}, CFakeDisplayKey::Modulus()));
            at += 4;
        } else {
            const std::size_t next = hex.find('K', at);
            const std::size_t end = next == std::string::npos ? hex.size() : next;
            items = Cat(items, FromHex(hex.substr(at, end - at)));
            at = end;
        }
    }
    key.replaceItems = true;
    key.sendRandom = false;  // the items above carry no usable 'R'
    key.items = items;
    key.startStatus = row.startStatus;
    key.keyStatus = row.keyStatus;
    platform::DeviceHandle opened = platform::kNoDevice;
    EXPECT_EQ(row.status, wnrSessionConnect(record, 1, opened));
    EXPECT_EQ(row.commands, key.commands.size());
    EXPECT_TRUE(KeptKey().empty());
    // Without a session, a command that asks for encryption is not sent in clear: the
    // transport tries the set-up again and fails with it.
    key.commands.clear();
    Bytes answer;
    EXPECT_EQ(row.status, Transmit("00F7000010", answer, 0x80));
    EXPECT_EQ(row.commands, key.commands.size());
    for (const CFakeDisplayKey::Command& c : key.commands)
        EXPECT_EQ(0xD0, c.apdu[0]);
}

INSTANTIATE_TEST_SUITE_P(Rows, SessionSetupFailure, ::testing::ValuesIn(kSetupFailures),
                         [](const auto& info) { return std::string(info.param.name); });

std::uint32_t FailingSource(std::uint8_t*, std::size_t)
{
    return 0x80090020;  // NTE_FAIL
}

TEST_F(SessionSetup, FailingRandomSourceFailsTheSetup)
{
    crypto_detail::SetRandomSourceForTest(FailingSource);
    for (bool withRandom : {true, false}) {
        key.sendRandom = withRandom;
        key.commands.clear();
        EXPECT_EQ(0xFFFFFFFFu, wnrOpenSecureSession(handle));
        EXPECT_EQ(1u, key.commands.size()) << "no wrapped key is sent";
    }
}

// ---- the transmit path ---------------------------------------------------------------

TEST_F(SessionSetup, EncipheredExchangeAndClearExchange)
{
    platform::DeviceHandle opened = platform::kNoDevice;
    ASSERT_EQ(WNR_OK, wnrSessionConnect(record, 1, opened));
    key.commands.clear();
    flags.clear();
    Bytes answer;
    ASSERT_EQ(WNR_OK, Transmit("00D60000051122334455", answer, 0x80));
    EXPECT_EQ(Hex("11223344559000"), ToHex(answer));
    ASSERT_EQ(1u, key.commands.size());
    EXPECT_TRUE(key.commands[0].enciphered);
    EXPECT_EQ(Hex("00D6000005112233445500"), ToHex(key.commands[0].apdu));
    const std::vector<Bytes> frames = fake.FramesTo("cd#display");
    EXPECT_EQ(ToHex(tokentest::TripleDesEcb(key.sessionKey, Pad(FromHex("000F00D600000000051122334455000000")), true)),
              ToHex(frames.back()));
    EXPECT_EQ(0x80, flags.back());

    // A command that does not ask for encryption goes in clear, session or not.
    ASSERT_EQ(WNR_OK, Transmit("00D60000051122334455", answer, 0x00));
    EXPECT_EQ(Hex("11223344559000"), ToHex(answer));
    EXPECT_FALSE(key.commands.back().enciphered);
    EXPECT_EQ(0x00, flags.back());
}

TEST_F(SessionSetup, FlaggedCommandWithoutKeptKeySetsTheSessionUpFirst)
{
    // No session yet (or a listing forgot it): a command marked secret is preceded by
    // D0 41, D0 43, then goes enciphered.
    Bytes answer;
    ASSERT_EQ(WNR_OK, Transmit("00D6000002ABCD", answer, 0x81));
    EXPECT_EQ(Hex("ABCD9000"), ToHex(answer));
    ASSERT_EQ(3u, key.commands.size());
    EXPECT_EQ(0xD0, key.commands[0].apdu[0]);
    EXPECT_EQ(0x41, key.commands[0].apdu[1]);
    EXPECT_EQ(0x43, key.commands[1].apdu[1]);
    EXPECT_FALSE(key.commands[1].enciphered);
    EXPECT_TRUE(key.commands[2].enciphered);
    EXPECT_EQ(0x81, flags.back());
    EXPECT_EQ(ToHex(key.sessionKey), ToHex(KeptKey())) << "the new key is kept with the device";

    // A listing forgets it; the next flagged command agrees another.
    std::uint32_t count = 0;
    ASSERT_EQ(WNR_OK, wnrMassListDevices(nullptr, 0, &count));
    EXPECT_TRUE(KeptKey().empty());
    const Bytes before = key.sessionKey;
    key.commands.clear();
    ASSERT_EQ(WNR_OK, Transmit("00D6000002ABCD", answer, 0x80));
    ASSERT_EQ(3u, key.commands.size());
    EXPECT_TRUE(key.commands[2].enciphered);
    EXPECT_NE(ToHex(before), ToHex(key.sessionKey));

    // An unflagged command without a kept key goes in clear with the flag byte 0.
    ASSERT_EQ(WNR_OK, wnrMassListDevices(nullptr, 0, &count));
    key.commands.clear();
    ASSERT_EQ(WNR_OK, Transmit("00D6000002ABCD", answer, 0x01));
    ASSERT_EQ(1u, key.commands.size());
    EXPECT_FALSE(key.commands[0].enciphered);
    EXPECT_EQ(0x00, flags.back());
}

// With no key kept, a flagged command that carries no secret (the keypad PIN
// change, its PIN fields all FF) goes in clear, flag byte 0, with no set-up before it;
// the session kept afterwards is used as ever.
TEST_F(SessionSetup, FlaggedCommandWithoutSecretsGoesInClearWithoutAKeptKey)
{
    const std::string keypadChange = "0024000180" + std::string(256, 'F');
    Bytes answer;
    ASSERT_EQ(WNR_OK, Transmit(keypadChange.c_str(), answer, 0x80, kWnrSecretNone));
    ASSERT_EQ(1u, key.commands.size());
    EXPECT_EQ(Hex(("0024000180" + std::string(256, 'F') + "00").c_str()), ToHex(key.commands[0].apdu));
    EXPECT_FALSE(key.commands[0].enciphered);
    EXPECT_EQ((std::vector<std::uint8_t>{0x00}), flags);
    EXPECT_TRUE(KeptKey().empty()) << "no session was set up";

    platform::DeviceHandle opened = platform::kNoDevice;
    ASSERT_EQ(WNR_OK, wnrSessionConnect(record, 1, opened));
    key.commands.clear();
    ASSERT_EQ(WNR_OK, Transmit(keypadChange.c_str(), answer, 0x80, kWnrSecretNone));
    ASSERT_EQ(1u, key.commands.size());
    EXPECT_TRUE(key.commands[0].enciphered) << "with a key kept, flagged commands go enciphered";
}

// A key that refuses the set-up (0x69FA: its user PIN still has the factory value) never
// sees a command marked secret: its status is the set-up's, and nothing else was sent.
TEST_F(SessionSetup, SecretCommandIsNeverSentInClearWhenTheSetupIsRefused)
{
    key.startStatus = 0x69FA;
    Bytes answer;
    EXPECT_EQ(0x69FAu, Transmit("002000810431323334", answer, 0x80, kWnrSecretCommand));
    ASSERT_EQ(1u, key.commands.size());
    EXPECT_EQ(0x41, key.commands[0].apdu[1]);
    EXPECT_EQ(1u, fake.FramesTo("cd#display").size());
    EXPECT_EQ(0x69FAu, Transmit("002000810431323334", answer, 0x80, kWnrSecretAnswer));
    EXPECT_EQ(2u, key.commands.size());
    EXPECT_EQ(0x41, key.commands[1].apdu[1]);
}

TEST_F(SessionSetup, AnswersThatCannotBeUnframed)
{
    platform::DeviceHandle opened = platform::kNoDevice;
    ASSERT_EQ(WNR_OK, wnrSessionConnect(record, 1, opened));
    // The key answers an enciphered command in clear: not whole blocks, and no refusal
    // that shows it read nothing, so the command is not sent again.
    key.answerEnciphered = false;
    key.commands.clear();
    Bytes answer;
    EXPECT_EQ(WNR_ERROR_INVALID_DATA, Transmit("00D6000001AB", answer, 0x80));
    EXPECT_EQ(1u, key.commands.size());
    // A caller's buffer too small for the answer.
    key.answerEnciphered = true;
    const Bytes apdu = Cat(FromHex("00D60000C8"), Bytes(200, 0x77));
    WnrCommand command;
    command.apdu = apdu.data();
    command.length = static_cast<std::uint32_t>(apdu.size());
    command.lineFlag = 0x80;
    std::uint8_t small[100];
    std::uint32_t length = sizeof small;
    EXPECT_EQ(WNR_ERROR_MORE_DATA, wnrSessionTransmit(handle, command, small, &length));
    EXPECT_EQ(202u, length);
    // A command too long for the 255-byte frame.
    const Bytes big = Cat(FromHex("00D60000FA"), Bytes(250, 0x77));
    command.apdu = big.data();
    command.length = static_cast<std::uint32_t>(big.size());
    command.lineFlag = 0;
    length = sizeof small;
    EXPECT_EQ(WNR_ERROR_MORE_DATA, wnrSessionTransmit(handle, command, small, &length));
}

// An enciphered command whose answer does not unseal goes once more, under a key agreed
// anew, only when the key's answers show that it read none of it; the answer to a command
// the key ran, damaged on the way, fails the call, and a VERIFY is never sent twice. In
// each case the session is in order afterwards: the next command runs once, with no set-up.
TEST_F(SessionSetup, ACommandIsSentAgainOnlyWhenTheKeyReadNoneOfIt)
{
    enum class KeyHolds { Ours, Another, None };
    const struct {
        const char* name;
        KeyHolds holds;
        int damaged;              // the answer of the Nth command the key runs loses a bit (0: none)
        WNR_STATUS status;
        const char* ran;          // INS of the commands the key ran, in order
        std::size_t frames;       // frames sent
    } cases[] = {
        {"the key ran it and its answer was damaged", KeyHolds::Ours, 1, WNR_ERROR_INVALID_DATA, "20", 2},
        {"another program agreed its own key since", KeyHolds::Another, 0, WNR_OK, "41 43 20", 5},
        {"the key holds no session key", KeyHolds::None, 0, WNR_OK, "41 43 20", 4},
        {"no session key, and the answer to the command sent again damaged", KeyHolds::None, 3,
         WNR_ERROR_INVALID_DATA, "41 43 20", 4},
    };
    const char* const verify = "002000810431323334";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::DeviceHandle opened = platform::kNoDevice;
        ASSERT_EQ(WNR_OK, wnrSessionConnect(record, 1, opened));
        if (c.holds == KeyHolds::Another)
            key.sessionKey = FromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F");
        else if (c.holds == KeyHolds::None)
            key.sessionKey.clear();
        key.damageAnswer = c.damaged;
        key.commands.clear();
        const std::size_t before = fake.FramesTo("cd#display").size();

        Bytes answer;
        EXPECT_EQ(c.status, Transmit(verify, answer, 0x80, kWnrSecretCommand));
        std::string ran;
        for (const CFakeDisplayKey::Command& command : key.commands)
            ran += (ran.empty() ? "" : " ") + ToHex(Bytes{command.apdu[1]});
        EXPECT_EQ(c.ran, ran);
        EXPECT_EQ(c.frames, fake.FramesTo("cd#display").size() - before);
        if (c.status == WNR_OK) {
            EXPECT_EQ(Hex("313233349000"), ToHex(answer));
            EXPECT_EQ(ToHex(key.sessionKey), ToHex(KeptKey())) << "the key agreed anew is kept";
        }

        key.commands.clear();
        ASSERT_EQ(WNR_OK, Transmit("00D6000001AB", answer, 0x80));
        ASSERT_EQ(1u, key.commands.size());
        EXPECT_TRUE(key.commands[0].enciphered);
    }
}

}  // namespace
