// The daemon's bound on client connections, with a daemon of the test's own (it would
// otherwise push other tests' clients out): idle clients never lock a new one out, and a
// client that stops in the middle of a message is dropped while idle ones stay.
#include "daemon_test_support.h"

#include "common/test_data.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <vector>

namespace {

namespace proto = vkey::protocol;
using testdata::FromHex;

// The most connections the daemon holds at once.
constexpr std::size_t kMaxConnections = 512;

class DaemonConnections : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_folder = vkeytest::MakeTempFolder();
        ASSERT_FALSE(m_folder.empty());
        std::string error;
        ASSERT_TRUE(m_daemon.Start(m_folder + "/state", error)) << error;
    }
    void TearDown() override
    {
        m_daemon.Kill(SIGKILL);
        vkeytest::RemoveTree(m_folder);
    }
    std::unique_ptr<proto::CClient> Connect()
    {
        auto c = std::make_unique<proto::CClient>();
        std::string error;
        EXPECT_TRUE(c->Connect(m_daemon.Port(), error)) << error;
        return c;
    }
    static bool Serves(proto::CClient& c)
    {
        std::vector<proto::KeyInfo> keys;
        return c.ListKeys(keys) == 0;
    }

    std::string m_folder;
    vkeytest::CDaemon m_daemon;
};

TEST_F(DaemonConnections, IdleClientsNeverLockANewOneOut)
{
    std::vector<std::unique_ptr<proto::CClient>> idle;
    for (std::size_t i = 0; i < kMaxConnections; ++i)
        idle.push_back(Connect());
    ASSERT_TRUE(Serves(*idle.back())) << "every place is taken, none refused";
    auto late = Connect();
    EXPECT_TRUE(Serves(*late));
    EXPECT_TRUE(idle.front()->PeerClosed()) << "the longest idle made room";
    EXPECT_TRUE(Serves(*idle[1]));
}

TEST_F(DaemonConnections, StalledMessagesAreDroppedIdleClientsStay)
{
    auto quiet = Connect();
    const char* const partials[] = {"0000", "00000064 2001020304"};
    std::vector<std::unique_ptr<proto::CClient>> stalled;
    for (const char* partial : partials) {
        stalled.push_back(Connect());
        const std::vector<std::uint8_t> bytes = FromHex(partial);
        ASSERT_TRUE(stalled.back()->SendRaw(bytes.data(), bytes.size()));
    }
    // Each wait ends after the daemon's pause of a few seconds (bounded by the client's
    // receive limit if it never comes).
    for (std::size_t i = 0; i < stalled.size(); ++i)
        EXPECT_TRUE(stalled[i]->PeerClosed()) << partials[i];
    EXPECT_TRUE(Serves(*quiet)) << "a client that sent nothing is not a stalled one";
}

}  // namespace
