// The daemon's protocol end to end against the fixture daemon: malformed requests get a
// clean error and leave the connection usable, out-of-range lengths end only that
// connection, handles belong to their connection, the control side's rules, and many
// clients working at once on their own keys and on one shared key; a stray HID report or
// a client killed in the middle of a frame leave the key working for the next client.
#include "daemon_test_support.h"

#include "common/test_data.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace proto = vkey::protocol;
using testdata::FromHex;
using testdata::ToHex;
using vkeytest::Bytes;

const Bytes kProbe = FromHex("00F7000010");
const Bytes kInquiryCdb = FromHex("120000 00C0FF 57454E5241 FF");

class DaemonProtocol : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(0, vkeytest::FixturePort()) << "run by the fixture, which names the daemon in ZEUK_VKEY";
        ASSERT_TRUE(Connect(m_client));
    }
    void TearDown() override
    {
        for (const std::string& serial : m_inserted)
            m_client.Remove(serial);
    }
    static bool Connect(proto::CClient& c)
    {
        std::string error;
        return c.Connect(vkeytest::FixturePort(), error);
    }
    std::string Insert(std::uint8_t type, const std::string& serial = "")
    {
        std::string assigned;
        EXPECT_EQ(0u, m_client.Insert(type, "", serial, true, assigned)) << m_client.LastMessage();
        m_inserted.push_back(assigned);
        return assigned;
    }
    std::uint32_t OpenKey(proto::CClient& c, const std::string& serial)
    {
        std::uint32_t handle = 0;
        EXPECT_EQ(0u, vkeytest::OpenPath(c, vkeytest::PathOf(m_client, serial), handle));
        return handle;
    }

    // SELECT of the MF on a HID key through a handle of the fixture's client: the answer.
    std::string SelectMf(const std::string& serial)
    {
        Bytes answer;
        const std::uint32_t status = vkeytest::HidApdu(m_client, OpenKey(m_client, serial), FromHex("00A40000023F00"), answer);
        return status == 0 ? ToHex(answer) : "status " + std::to_string(status);
    }

    proto::CClient m_client;
    std::vector<std::string> m_inserted;
};

// An error answer is the status and a text, nothing more.
std::uint32_t ErrorStatus(const Bytes& answer)
{
    proto::CReader r(answer);
    std::uint32_t status = 0;
    std::string why;
    if (!r.U32(status))
        return 0xFFFFFFFF;
    if (status != 0 && (!r.Str(why, proto::kMaxText) || !r.Done() || why.empty()))
        return 0xFFFFFFFE;
    return status;
}

struct BadRequest {
    const char* name;
    Bytes body;
    std::uint32_t status;
};

Bytes Concat(const std::string& hex, std::size_t fill, std::uint8_t value = 0x41)
{
    Bytes b = FromHex(hex);
    b.insert(b.end(), fill, value);
    return b;
}

TEST_F(DaemonProtocol, MalformedRequestsGetCleanErrorsAndTheConnectionGoesOn)
{
    const BadRequest rows[] = {
        {"unknown operation", FromHex("7F"), proto::kStatusInvalidFunction},
        {"listing with a byte left over", FromHex("0100"), proto::kStatusBadFormat},
        {"storage listing without its class", FromHex("02"), proto::kStatusBadFormat},
        {"storage class 2", FromHex("0202"), proto::kStatusInvalidParameter},
        {"path cut short", FromHex("03 0005 4142"), proto::kStatusBadFormat},
        {"path over 260 bytes", Concat("03 0105", 261), proto::kStatusBadFormat},
        {"path of no key", FromHex("03 0003 414243"), proto::kStatusFileNotFound},
        {"close of a handle never opened", FromHex("04 7FFFFFF0"), proto::kStatusInvalidHandle},
        {"report over 64 bytes", Concat("05 00000001 00000041", 65, 0), proto::kStatusBadFormat},
        {"report length beyond the body", FromHex("05 00000001 00000009 0000"), proto::kStatusBadFormat},
        {"read without capacity", FromHex("06 00000001"), proto::kStatusBadFormat},
        {"flush of a handle never opened", FromHex("07 7FFFFFF0"), proto::kStatusInvalidHandle},
        {"command block over 16 bytes", Concat("08 00000001 01 01 00000002 00000011", 17, 0), proto::kStatusBadFormat},
        {"command block cut short", FromHex("08 00000001 01 01 00000002 0000000A FF57"), proto::kStatusBadFormat},
        {"insert with layout 3", FromHex("20 22 0000 0000 03"), proto::kStatusInvalidParameter},
        {"insert of a HID key in the factory state", FromHex("20 14 0000 0000 02"), proto::kStatusInvalidParameter},
        {"insert of a 10X key in the factory state", FromHex("20 24 0000 0000 02"), proto::kStatusInvalidParameter},
        {"insert of type 99", FromHex("20 63 0000 0000 01"), proto::kStatusInvalidParameter},
        {"insert with a '/' in the serial", FromHex("20 14 0000 0003 2F2F2F 01"), proto::kStatusInvalidParameter},
        {"insert without its layout byte", FromHex("20 14 0000 0003 414243"), proto::kStatusBadFormat},
        {"removal of no key", FromHex("21 0003 585858"), proto::kStatusNotFound},
        {"press without a serial", FromHex("23"), proto::kStatusBadFormat},
        {"script of kind 9", FromHex("28 0003 585858 09 00000001 0000"), proto::kStatusInvalidParameter},
        {"script of command 0", FromHex("28 0003 585858 02 00000000 6A82"), proto::kStatusInvalidParameter},
        {"trace of no key", FromHex("29 0003 585858 00"), proto::kStatusNotFound},
        {"trace with clear 7", FromHex("29 0003 585858 07"), proto::kStatusInvalidParameter},
    };
    for (const BadRequest& row : rows) {
        Bytes answer;
        ASSERT_TRUE(m_client.Exchange(row.body, answer)) << row.name << ": connection lost";
        EXPECT_EQ(row.status, ErrorStatus(answer)) << row.name;
    }
    // The factory state is the display key's.
    std::string assigned;
    ASSERT_EQ(0u, m_client.Insert(34, "", "FACTORY-1", proto::Layout::FactoryPin, assigned)) << m_client.LastMessage();
    EXPECT_EQ("FACTORY-1", assigned);
    EXPECT_EQ(0u, m_client.Remove(assigned));
    // Serial numbers name files and paths: at most 32 characters.
    EXPECT_EQ(proto::kStatusInvalidParameter, m_client.Insert(20, "", std::string(33, 'A'), true, assigned));
    std::vector<proto::KeyInfo> keys;
    EXPECT_EQ(0u, m_client.ListKeys(keys)) << "the connection still serves";
}

TEST_F(DaemonProtocol, LengthsOutOfRangeEndOnlyThatConnection)
{
    for (std::uint32_t length : {0u, proto::kMaxRequestBody + 1, 0xFFFFFFFFu}) {
        proto::CClient c;
        ASSERT_TRUE(Connect(c));
        std::uint8_t head[4];
        proto::PutLength(length, head);
        ASSERT_TRUE(c.SendRaw(head, 4));
        Bytes answer;
        ASSERT_TRUE(c.ReceiveAnswer(answer)) << length;
        EXPECT_EQ(proto::kStatusBadFormat, ErrorStatus(answer)) << length;
        EXPECT_TRUE(c.PeerClosed()) << length;
    }
    // A client that goes away in the middle of a message.
    {
        proto::CClient c;
        ASSERT_TRUE(Connect(c));
        const Bytes partial = FromHex("00000064 2001020304");
        ASSERT_TRUE(c.SendRaw(partial.data(), partial.size()));
    }
    std::vector<proto::KeyInfo> keys;
    EXPECT_EQ(0u, m_client.ListKeys(keys));
}

TEST_F(DaemonProtocol, HandlesBelongToTheirConnection)
{
    const std::string serial = Insert(20);
    proto::CClient other;
    ASSERT_TRUE(Connect(other));
    const std::uint32_t handle = OpenKey(m_client, serial);
    ASSERT_NE(0u, handle);
    Bytes answer;
    EXPECT_EQ(proto::kStatusInvalidHandle, vkeytest::HidApdu(other, handle, kProbe, answer));
    EXPECT_EQ(proto::kStatusInvalidHandle, vkeytest::ClosePath(other, handle));
    EXPECT_EQ(0u, vkeytest::HidApdu(m_client, handle, kProbe, answer));
    EXPECT_EQ(0u, vkeytest::ClosePath(m_client, handle));
    EXPECT_EQ(proto::kStatusInvalidHandle, vkeytest::ClosePath(m_client, handle));
}

// One report whose header announces more than the key's buffer: the key answers at once
// and the next client's command is not swallowed as its data.
TEST_F(DaemonProtocol, OversizedHeaderLeavesTheKeyWorking)
{
    const std::string serial = Insert(21);
    {
        proto::CClient stray;
        ASSERT_TRUE(Connect(stray));
        const std::uint32_t handle = OpenKey(stray, serial);
        ASSERT_EQ(0u, vkeytest::HidWrite(stray, handle, FromHex("00 00D60000 00FFFF00")));
        Bytes report;
        ASSERT_EQ(0u, vkeytest::HidRead(stray, handle, report));
        EXPECT_EQ("006700000000000000", ToHex(report));
    }
    EXPECT_EQ("9000", SelectMf(serial)) << "the key works for the next client";
}

// A process killed between the reports of a frame: its connection closes, the key drops
// the half frame, and another process's command goes through.
TEST_F(DaemonProtocol, ClientKilledMidFrameLeavesTheKeyWorking)
{
    const std::string serial = Insert(20);
    const std::string path = vkeytest::PathOf(m_client, serial);
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        proto::CClient c;
        std::string error;
        std::uint32_t handle = 0;
        // The header of a frame with 2 data bytes; the data report never follows.
        if (c.Connect(vkeytest::FixturePort(), error) && vkeytest::OpenPath(c, path, handle) == 0 &&
            vkeytest::HidWrite(c, handle, FromHex("00 00A4000002000200")) == 0)
            (void)!write(ready[1], "k", 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    const bool written = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(written) << "the child could not write its half frame";

    // The daemon notices the closed connection on its own thread: wait (bounded) for the
    // key to report the dropped frame.
    bool dropped = false;
    for (int i = 0; i < 500 && !dropped; ++i) {
        std::vector<proto::TraceRecord> trace;
        ASSERT_EQ(0u, m_client.Trace(serial, false, trace));
        for (const auto& t : trace)
            dropped = dropped || (t.kind == "event" && std::string(t.clear.begin(), t.clear.end()) ==
                                                           "partial frame dropped: its writer went away");
        if (!dropped)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(dropped);
    EXPECT_EQ("9000", SelectMf(serial)) << "the key works for the next client";
}

TEST_F(DaemonProtocol, PathsOpenWhateverTheirLetterCase)
{
    const std::string serial = Insert(36);
    std::string path = vkeytest::PathOf(m_client, serial);
    for (char& c : path)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::uint32_t handle = 0;
    EXPECT_EQ(0u, vkeytest::OpenPath(m_client, path, handle));
}

TEST_F(DaemonProtocol, SerialNumbersAreUniqueWhateverTheirCase)
{
    const std::string serial = Insert(20, "Serial-Case");
    std::string assigned;
    EXPECT_EQ(proto::kStatusAlreadyExists, m_client.Insert(35, "", "SERIAL-case", true, assigned));
    const std::string picked1 = Insert(20), picked2 = Insert(35);
    EXPECT_NE(picked1, picked2);
    ASSERT_EQ(0u, m_client.Remove(serial));
    EXPECT_EQ(proto::kStatusNotFound, m_client.Remove(serial));
    EXPECT_EQ(0u, m_client.Insert(21, "", serial, false, assigned)) << "a removed key's serial is free again";
    EXPECT_EQ(serial, assigned);
}

TEST_F(DaemonProtocol, PersonAndScriptRequestsReachTheKey)
{
    const std::string serial = Insert(21), display = Insert(34);
    for (proto::Op op : {proto::Op::Confirm, proto::Op::Cancel, proto::Op::Timeout}) {
        EXPECT_EQ(0u, m_client.Person(op, display));
        EXPECT_EQ(proto::kStatusNotFound, m_client.Person(op, "no-such-key"));
    }
    EXPECT_EQ(proto::kStatusNotFound, m_client.Person(proto::Op::Press, "no-such-key"));
    EXPECT_EQ(0u, m_client.Person(proto::Op::Timeout, serial));
    EXPECT_EQ(0u, m_client.Keypad(display, "50936042"));
    // A press with no signature waiting for the button is refused, not kept for the next.
    EXPECT_EQ(proto::kStatusNotReady, m_client.Person(proto::Op::Press, serial));
    EXPECT_EQ("no signature waits for the button of key " + serial + " (type 21): the press is not kept",
              m_client.LastMessage());
    // What the model has no button, display or keypad for, and keypad entries a keypad
    // cannot make.
    EXPECT_EQ(proto::kStatusInvalidFunction, m_client.Person(proto::Op::Press, display));
    EXPECT_EQ(proto::kStatusInvalidFunction, m_client.Person(proto::Op::Confirm, serial));
    EXPECT_EQ(proto::kStatusInvalidFunction, m_client.Person(proto::Op::Cancel, serial));
    EXPECT_EQ(proto::kStatusInvalidFunction, m_client.Keypad(serial, "50936042"));
    for (const char* entry : {"", "12a4", "1234 ", "-1"})
        EXPECT_EQ(proto::kStatusInvalidFunction, m_client.Keypad(display, entry)) << entry;

    const std::uint32_t handle = OpenKey(m_client, serial);
    Bytes answer;
    // The second command from now answers 6A82; the first and third as usual.
    ASSERT_EQ(0u, m_client.Script(serial, proto::ScriptKind::StatusWord, 2, 0x6A82));
    for (const char* expected : {"9000", "6a82", "9000"}) {
        ASSERT_EQ(0u, vkeytest::HidApdu(m_client, handle, kProbe, answer));
        EXPECT_EQ(expected, ToHex(Bytes(answer.end() - 2, answer.end())));
    }

    // The trace holds the commands, and is empty once cleared.
    std::vector<proto::TraceRecord> trace;
    ASSERT_EQ(0u, m_client.Trace(serial, true, trace));
    int apdus = 0;
    for (const auto& t : trace)
        apdus += t.kind == "apdu" && ToHex(t.clear) == ToHex(kProbe);
    EXPECT_EQ(3, apdus);
    ASSERT_EQ(0u, m_client.Trace(serial, false, trace));
    EXPECT_TRUE(trace.empty());
}

TEST_F(DaemonProtocol, ScriptedRemovalUnplugsTheKeyForEveryConnection)
{
    const std::string serial = Insert(35);
    proto::CClient other;
    ASSERT_TRUE(Connect(other));
    const std::uint32_t mine = OpenKey(m_client, serial);
    const std::uint32_t theirs = OpenKey(other, serial);
    ASSERT_EQ(0u, m_client.Script(serial, proto::ScriptKind::RemoveDuring, 1, 0));
    Bytes answer;
    EXPECT_EQ(proto::kStatusNotConnected, vkeytest::MassApdu(m_client, mine, kProbe, answer));
    EXPECT_EQ(proto::kStatusNotConnected, vkeytest::MassApdu(other, theirs, kProbe, answer));
    EXPECT_EQ("", vkeytest::PathOf(m_client, serial));
    EXPECT_EQ(proto::kStatusNotFound, m_client.Person(proto::Op::Press, serial));
}

TEST_F(DaemonProtocol, ManyClientsAtOnce)
{
    constexpr int kOwnKeyClients = 12, kSharedKeyClients = 8, kRounds = 20;
    const std::string shared = Insert(35);
    const std::string sharedPath = vkeytest::PathOf(m_client, shared);
    std::vector<std::string> own;
    for (int i = 0; i < kOwnKeyClients; ++i)
        own.push_back(Insert(20));

    // Reference answers, taken before the crowd arrives.
    Bytes probeAnswer, inquiry;
    {
        const std::uint32_t h = OpenKey(m_client, own[0]);
        ASSERT_EQ(0u, vkeytest::HidApdu(m_client, h, kProbe, probeAnswer));
        std::uint8_t scsiStatus = 0xFF;
        const std::uint32_t s = OpenKey(m_client, shared);
        ASSERT_EQ(0u, vkeytest::Scsi(m_client, s, kInquiryCdb, 2, {}, 192, scsiStatus, inquiry));
        ASSERT_EQ(0, scsiStatus);
    }

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Clients with a key each: whole APDU exchanges, which would mix if two met on one key.
    for (int i = 0; i < kOwnKeyClients; ++i)
        threads.emplace_back([&, i] {
            proto::CClient c;
            std::uint32_t h = 0;
            if (!Connect(c) || vkeytest::OpenPath(c, vkeytest::PathOf(c, own[i]), h) != 0) {
                ++failures;
                return;
            }
            for (int round = 0; round < kRounds; ++round) {
                Bytes answer;
                if (vkeytest::HidApdu(c, h, kProbe, answer) != 0 || answer != probeAnswer)
                    ++failures;
            }
        });
    // Clients sharing one key: single command blocks, which the key takes one at a time.
    for (int i = 0; i < kSharedKeyClients; ++i)
        threads.emplace_back([&] {
            proto::CClient c;
            std::uint32_t h = 0;
            if (!Connect(c) || vkeytest::OpenPath(c, sharedPath, h) != 0) {
                ++failures;
                return;
            }
            for (int round = 0; round < kRounds; ++round) {
                std::uint8_t scsiStatus = 0xFF;
                Bytes data;
                if (vkeytest::Scsi(c, h, kInquiryCdb, 2, {}, 192, scsiStatus, data) != 0 || scsiStatus != 0 ||
                    data != inquiry)
                    ++failures;
            }
        });
    // And the control side meanwhile.
    threads.emplace_back([&] {
        proto::CClient c;
        if (!Connect(c)) {
            ++failures;
            return;
        }
        for (int round = 0; round < kRounds; ++round) {
            std::string serial;
            std::vector<proto::KeyInfo> keys;
            if (c.Insert(38, "", "", true, serial) != 0 || c.ListKeys(keys) != 0 || c.Remove(serial) != 0)
                ++failures;
        }
    });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(0, failures.load());
}

}  // namespace
