// The CLI as a person uses it, run as a program against the fixture daemon: its output,
// its exit statuses, and that what it does reaches the key.
#include "daemon_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct CliRun {
    int status = -1;
    std::string out;
};

CliRun Cli(const std::string& arguments, bool withPort = true)
{
    const std::string command = std::string(ZEUK_VKEY_CLI) +
                                (withPort ? " --port " + std::to_string(vkeytest::FixturePort()) : "") + " " +
                                arguments + " 2>/dev/null";
    CliRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.out.append(buffer, n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(VkeyCli, DrivesAKeyAsAPersonWould)
{
    ASSERT_NE(0, vkeytest::FixturePort());
    CliRun r = Cli("insert 21 --serial CLI-1 --formatted");
    ASSERT_EQ(0, r.status);
    EXPECT_EQ("CLI-1\n", r.out);

    r = Cli("list");
    ASSERT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("CLI-1\t21\t")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\\\\?\\hid#vid_")) << r.out;

    const struct {
        const char* arguments;
        int status;
    } steps[] = {
        {"press CLI-1", 0},
        {"confirm CLI-1", 0},
        {"cancel CLI-1", 0},
        {"timeout CLI-1", 0},
        {"keypad CLI-1 50936042", 0},
        {"script CLI-1 press-after 3", 0},
        {"script CLI-1 status-word 1 6A82", 0},
        {"script CLI-1 get-response 2", 0},
        {"script CLI-1 wrong-length 3", 0},
        {"script CLI-1 remove-during 9", 0},
        {"trace CLI-1 --clear", 0},
        // Refused by the daemon: status 1.
        {"press NO-SUCH-KEY", 1},
        {"insert 21 --serial cli-1", 1},
        {"insert 99", 1},
        // Bad usage: status 2, nothing sent.
        {"", 2},
        {"insert", 2},
        {"insert 21 --model", 2},
        {"script CLI-1 status-word 1 6A8", 2},
        {"script CLI-1 remove-during 0", 2},
        {"trace CLI-1 --all", 2},
        {"fly CLI-1", 2},
    };
    for (const auto& step : steps)
        EXPECT_EQ(step.status, Cli(step.arguments).status) << step.arguments;
    EXPECT_EQ(2, Cli("list", false).status) << "without --port";

    // The status word scripted above answers the first command the key gets.
    vkey::protocol::CClient c;
    std::string error;
    ASSERT_TRUE(c.Connect(vkeytest::FixturePort(), error));
    std::uint32_t handle = 0;
    ASSERT_EQ(0u, vkeytest::OpenPath(c, vkeytest::PathOf(c, "CLI-1"), handle));
    vkeytest::Bytes answer;
    ASSERT_EQ(0u, vkeytest::HidApdu(c, handle, {0x00, 0xF7, 0x00, 0x00, 0x10}, answer));
    ASSERT_GE(answer.size(), 2u);
    EXPECT_EQ(0x6A, answer[answer.size() - 2]);
    EXPECT_EQ(0x82, answer.back());

    EXPECT_EQ(0, Cli("press CLI-1").status);
    r = Cli("trace CLI-1");
    ASSERT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("hid-out    00F7000010000000")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("event      button pressed")) << r.out;   // events as text

    EXPECT_EQ(0, Cli("remove CLI-1").status);
    EXPECT_EQ(std::string::npos, Cli("list").out.find("CLI-1"));
    EXPECT_EQ(1, Cli("remove CLI-1").status);
}

// A display key in the factory state (its session refused until the user PIN is changed
// on the keypad); the maker's keys have no such state and the daemon refuses it.
TEST(VkeyCli, InsertsADisplayKeyInTheFactoryState)
{
    ASSERT_NE(0, vkeytest::FixturePort());
    CliRun r = Cli("insert 34 --serial CLI-F --factory");
    ASSERT_EQ(0, r.status);
    EXPECT_EQ("CLI-F\n", r.out);
    EXPECT_EQ(0, Cli("keypad CLI-F 50936042").status);
    EXPECT_EQ(0, Cli("remove CLI-F").status);
    r = Cli("insert 21 --serial CLI-G --factory");
    EXPECT_EQ(1, r.status) << "a HID key has no factory state";
    EXPECT_EQ(std::string::npos, Cli("list").out.find("CLI-G"));
}

TEST(VkeyCli, SaysWhenNoDaemonListens)
{
    // Port 1 is privileged and never the daemon's.
    EXPECT_EQ(3, Cli("--port 1 list", false).status);
}

}  // namespace
