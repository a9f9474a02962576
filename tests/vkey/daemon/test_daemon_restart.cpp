// The state folder across daemon restarts, with a daemon of the test's own: every key
// comes back with its identity, its path, its place in the listing and its files; a
// daemon killed in the middle of writing leaves each key whole; leftovers of a killed
// write are cleaned up and files that are not the daemon's are left alone.
#include "daemon_test_support.h"

#include "common/test_data.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <signal.h>
#include <thread>

namespace {

namespace proto = vkey::protocol;
using testdata::FromHex;
using testdata::ToHex;
using vkeytest::Bytes;

// The label file EF01 in DF01 of a formatted maker-family key may be updated without a PIN.
const char* const kSelectLabel[] = {"00A40000023F00", "00A4000002DF01", "00A4000002EF01"};

std::uint32_t Apdu(proto::CClient& c, std::uint32_t handle, bool hid, const Bytes& apdu, Bytes& answer)
{
    return hid ? vkeytest::HidApdu(c, handle, apdu, answer) : vkeytest::MassApdu(c, handle, apdu, answer);
}

// Selects the label file and, when text is given, writes it at offset 0; returns the
// 8 bytes at offset 0 (hex) or a failure text.
std::string Label(proto::CClient& c, const std::string& serial, bool hid, const std::string& text = "")
{
    std::uint32_t handle = 0;
    if (vkeytest::OpenPath(c, vkeytest::PathOf(c, serial), handle) != 0)
        return "no open";
    Bytes answer;
    for (const char* select : kSelectLabel)
        if (Apdu(c, handle, hid, FromHex(select), answer) != 0 || ToHex(answer) != "9000")
            return std::string("select ") + select + " answered " + ToHex(answer);
    if (!text.empty()) {
        Bytes update = FromHex("00D6000008");
        update.insert(update.end(), text.begin(), text.end());
        if (Apdu(c, handle, hid, update, answer) != 0 || ToHex(answer) != "9000")
            return "update answered " + ToHex(answer);
    }
    if (Apdu(c, handle, hid, FromHex("00B0000008"), answer) != 0 || answer.size() != 10)
        return "read answered " + ToHex(answer);
    vkeytest::ClosePath(c, handle);
    return std::string(answer.begin(), answer.end() - 2);
}

std::map<std::string, std::string> FolderBytes(const std::string& folder)
{
    std::map<std::string, std::string> files;
    for (const std::string& name : vkeytest::FolderEntries(folder)) {
        std::ifstream in(folder + "/" + name, std::ios::binary);
        files[name].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
}

std::string Listing(proto::CClient& c)
{
    std::vector<proto::KeyInfo> keys;
    if (c.ListKeys(keys) != 0)
        return "listing failed";
    std::string text;
    for (const auto& k : keys)
        text += k.serial + " " + std::to_string(k.type) + " " + k.model + " " + k.path + "\n";
    return text;
}

class DaemonRestart : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_folder = vkeytest::MakeTempFolder();
        ASSERT_FALSE(m_folder.empty());
        m_state = m_folder + "/state";
        Restart();
    }
    void TearDown() override
    {
        m_daemon.Kill(SIGKILL);
        vkeytest::RemoveTree(m_folder);
    }
    void Restart()
    {
        std::string error;
        m_daemon.Kill(SIGKILL);
        ASSERT_TRUE(m_daemon.Start(m_state, error)) << error;
        ASSERT_TRUE(m_client.Connect(m_daemon.Port(), error)) << error;
    }
    void Insert(std::uint8_t type, const std::string& serial, bool formatted = true)
    {
        std::string assigned;
        ASSERT_EQ(0u, m_client.Insert(type, "", serial, formatted, assigned)) << m_client.LastMessage();
    }

    std::string m_folder, m_state;
    vkeytest::CDaemon m_daemon;
    proto::CClient m_client;
};

TEST_F(DaemonRestart, EveryKeyComesBackWithItsFiles)
{
    Insert(20, "R-HID");
    Insert(35, "R-MASS");
    Insert(38, "R-BLANK", false);
    Insert(21, "R-PLAIN");
    ASSERT_EQ("hid-text", Label(m_client, "R-HID", true, "hid-text"));
    ASSERT_EQ("masstext", Label(m_client, "R-MASS", false, "masstext"));
    const std::string listing = Listing(m_client);
    const auto files = FolderBytes(m_state);
    ASSERT_EQ(5u, files.size()) << "one file per key, and the daemon's lock";
    EXPECT_EQ(1u, files.count("zeuk-vkeyd.lock"));

    m_daemon.Kill(SIGKILL);
    Restart();
    EXPECT_EQ(listing, Listing(m_client)) << "same keys, paths and order";
    EXPECT_EQ(files, FolderBytes(m_state)) << "loading writes nothing";
    EXPECT_EQ("hid-text", Label(m_client, "R-HID", true));
    EXPECT_EQ("masstext", Label(m_client, "R-MASS", false));

    // A removed key's file goes with it, and it stays gone after a restart.
    ASSERT_EQ(0u, m_client.Remove("R-PLAIN"));
    Restart();
    EXPECT_EQ("", vkeytest::PathOf(m_client, "R-PLAIN"));
    EXPECT_EQ(4u, FolderBytes(m_state).size());
}

TEST_F(DaemonRestart, LeftoversAreCleanedAndStrangersLeftAlone)
{
    Insert(36, "L1");
    m_daemon.Kill(SIGKILL);
    const auto files = FolderBytes(m_state);
    ASSERT_EQ(1u, files.count("L1.key"));
    auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(m_state + "/" + name, std::ios::binary) << bytes;
    };
    write("L1.key.tmp", "half a write");            // a write that never reached its rename
    write("junk.key", "not a key");
    write("L2.key", files.at("L1.key"));             // a key file under another key's name
    write("notes.txt", "mine");
    Restart();
    std::vector<proto::KeyInfo> keys;
    ASSERT_EQ(0u, m_client.ListKeys(keys));
    ASSERT_EQ(1u, keys.size());
    EXPECT_EQ("L1", keys[0].serial);
    const auto after = FolderBytes(m_state);
    EXPECT_EQ(0u, after.count("L1.key.tmp"));
    EXPECT_EQ(1u, after.count("junk.key"));
    EXPECT_EQ(1u, after.count("L2.key"));
    EXPECT_EQ(1u, after.count("notes.txt"));
    EXPECT_EQ(files.at("L1.key"), after.at("L1.key"));
}

TEST_F(DaemonRestart, KillDuringWritesNeverTearsAKey)
{
    Insert(20, "T1");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> acknowledged{-1};
        std::thread writer([&] {
            proto::CClient c;
            std::string error;
            std::uint32_t handle = 0;
            if (!c.Connect(m_daemon.Port(), error) || vkeytest::OpenPath(c, vkeytest::PathOf(c, "T1"), handle) != 0)
                return;
            Bytes answer;
            for (const char* select : kSelectLabel)
                if (vkeytest::HidApdu(c, handle, FromHex(select), answer) != 0)
                    return;
            for (int i = 0;; ++i) {
                char text[16];
                std::snprintf(text, sizeof text, "%08d", i);
                Bytes update = FromHex("00D6000008");
                update.insert(update.end(), text, text + 8);
                if (vkeytest::HidApdu(c, handle, update, answer) != 0 || ToHex(answer) != "9000")
                    return;
                acknowledged = i;
            }
        });
        // Let some writes land, then kill the daemon wherever it is.
        while (acknowledged < 5 + 7 * round)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_daemon.Kill(SIGKILL);
        writer.join();
        Restart();
        const std::string label = Label(m_client, "T1", true);
        const int last = acknowledged;
        // Every acknowledged write is kept; the one in flight may or may not have landed.
        char expected[2][16];
        std::snprintf(expected[0], sizeof expected[0], "%08d", last);
        std::snprintf(expected[1], sizeof expected[1], "%08d", last + 1);
        EXPECT_TRUE(label == expected[0] || label == expected[1]) << label << " after " << last;
    }
}

}  // namespace
