// The CLI as a person uses it, run as a program against the fixture daemon: its output,
// its exit statuses, and that what it does reaches the key.
#include "daemon_test_support.h"

#include "common/test_data.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>
#include <csignal>
#include <sys/wait.h>

namespace {

struct CliRun {
    int status = -1;
    std::string out;
};

// Runs a command line through the shell, with both output streams in out.
CliRun Shell(const std::string& commandLine)
{
    CliRun run;
    FILE* pipe = popen((commandLine + " 2>&1").c_str(), "r");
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

CliRun Cli(const std::string& arguments, bool withPort = true)
{
    return Shell(std::string(ZEUK_VKEY_CLI) +
               (withPort ? " --port " + std::to_string(vkeytest::FixturePort()) : "") + " " + arguments);
}

TEST(VkeyCli, DrivesAKeyAsAPersonWould)
{
    ASSERT_NE(0, vkeytest::FixturePort());
    CliRun r = Cli("insert 21 --serial CLI-1 --formatted");
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_EQ("inserted CLI-1 (type 21, formatted)\n", r.out);
    ASSERT_EQ(0, Cli("insert 34 --serial CLI-2").status);

    r = Cli("list");
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(0u, r.out.find("SERIAL\tTYPE\tMODEL\tIDENTITY\tPATH\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("CLI-1\t21\t")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\\\\?\\hid#vid_")) << r.out;

    // Each command line, its exit status and what it says (the digits typed never appear).
    const struct {
        const char* arguments;
        int status;
        const char* says;
    } steps[] = {
        {"confirm CLI-2", 0, "confirmed on the display of CLI-2"},
        {"cancel CLI-2", 0, "cancelled on the display of CLI-2"},
        {"timeout CLI-1", 0, "let the wait run out on CLI-1"},
        {"keypad CLI-2 50936042", 0, "typed 8 digits on the keypad of CLI-2"},
        {"script CLI-1 press-after 3", 0, "scripted CLI-1: the button is pressed after 3 polls"},
        {"script CLI-1 status-word 1 6A82", 0, "command 1 from now answers 6A82"},
        {"script CLI-1 get-response 2", 0, "command 2 answers 61xx"},
        {"script CLI-1 wrong-length 3", 0, "command 3 answers 6Cxx"},
        {"script CLI-1 remove-during 9", 0, "vanishes during command 9"},
        {"trace CLI-1 --clear", 0, ""},
        {"--help", 0, "keypad SERIAL DIGITS"},
        {"-h", 0, "script SERIAL status-word K SW"},
        // Refused by the daemon, in words: status 1.
        {"press NO-SUCH-KEY", 1, "no key with serial NO-SUCH-KEY"},
        {"press CLI-1", 1, "no signature waits for the button of key CLI-1 (type 21): the press is not kept"},
        {"press CLI-2", 1, "key CLI-2 (type 34) has no button"},
        {"insert 21 --serial cli-1", 1, "cli-1"},
        {"insert 99", 1, "99"},
        {"confirm CLI-1", 1, "key CLI-1 (type 21) has no display"},
        {"cancel CLI-1", 1, "has no display"},
        {"keypad CLI-1 50936042", 1, "key CLI-1 (type 21) has no keypad"},
        {"keypad CLI-2 12a4", 1, "digits only"},
        // Bad usage: status 2, nothing sent.
        {"", 2, "no command given"},
        {"--biuld list", 2, "unknown option --biuld"},
        {"insert", 2, "device type"},
        {"insert 21 --model", 2, "unexpected --model"},
        {"insert 21 --blank --formatted", 2, "one of --blank, --formatted or --factory"},
        {"script CLI-1 status-word 1 6A8", 2, "script:"},
        {"script CLI-1 remove-during 0", 2, "script:"},
        {"trace CLI-1 --all", 2, "--clear"},
        {"fly CLI-1", 2, "unknown command fly"},
    };
    for (const auto& step : steps) {
        r = Cli(step.arguments);
        EXPECT_EQ(step.status, r.status) << step.arguments << ": " << r.out;
        EXPECT_NE(std::string::npos, r.out.find(step.says)) << step.arguments << ": " << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("50936042")) << step.arguments;
        EXPECT_EQ(std::string::npos, r.out.find("status ")) << "a bare status number: " << r.out;
    }

    // Without --port the address comes from ZEUK_VKEY, which the fixture set.
    EXPECT_EQ(0, Cli("list", false).status);
    const std::string cli = std::string(" ") + ZEUK_VKEY_CLI + " list";
    r = Shell("env -u ZEUK_VKEY" + cli);
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos, r.out.find("give --port N or set ZEUK_VKEY")) << r.out;
    r = Shell("ZEUK_VKEY=localhost:77" + cli);
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos, r.out.find("ZEUK_VKEY is \"localhost:77\"")) << r.out;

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

    r = Cli("trace CLI-1");
    ASSERT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("hid-out    00F7000010000000")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("button pressed")) << "a press refused leaves no trace: " << r.out;

    // A press decides the signature that waits for the button; the trace tells of it.
    ASSERT_EQ(0, Cli("insert 21 --serial CLI-3 --formatted").status);
    ASSERT_EQ(0u, vkeytest::OpenPath(c, vkeytest::PathOf(c, "CLI-3"), handle));
    const std::string block = "0001" + std::string(196, 'F') + "00" + std::string(54, 'F');
    for (const std::string& apdu : std::vector<std::string>{"00A4000002DF01", "0020000110" "3530393336303432" "FFFFFFFFFFFFFFFF",
                                                            "0046100000", "004A100180" + block}) {
        ASSERT_EQ(0u, vkeytest::HidApdu(c, handle, testdata::FromHex(apdu), answer));
        ASSERT_EQ("9000", testdata::ToHex(answer)) << apdu;
    }
    r = Cli("press CLI-3");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ("pressed the button of CLI-3\n", r.out);
    ASSERT_EQ(0u, vkeytest::HidApdu(c, handle, testdata::FromHex("0050100080"), answer));
    EXPECT_EQ(130u, answer.size()) << "the signature and 9000";
    r = Cli("trace CLI-3");
    EXPECT_NE(std::string::npos, r.out.find("event      button pressed")) << r.out;   // events as text

    EXPECT_EQ("removed CLI-1\n", Cli("remove CLI-1").out);
    EXPECT_EQ(0, Cli("remove CLI-2").status);
    EXPECT_EQ(0, Cli("remove CLI-3").status);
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
    EXPECT_EQ("inserted CLI-F (type 34, formatted, factory PIN)\n", r.out);
    EXPECT_EQ(0, Cli("keypad CLI-F 50936042").status);
    EXPECT_EQ(0, Cli("remove CLI-F").status);
    r = Cli("insert 21 --serial CLI-G --factory");
    EXPECT_EQ(1, r.status) << "a HID key has no factory state";
    EXPECT_EQ(std::string::npos, Cli("list").out.find("CLI-G"));
}

TEST(VkeyCli, SaysWhenNoDaemonListens)
{
    // Port 1 is privileged and never the daemon's.
    const CliRun r = Cli("--port 1 list", false);
    EXPECT_EQ(3, r.status);
    EXPECT_NE(std::string::npos, r.out.find("cannot connect to 127.0.0.1:1")) << r.out;
}

// The daemon refuses to start, with a message, on a bad command line and on a state folder
// it cannot use: not a folder, not creatable, or served by another daemon already.
TEST(VkeyDaemon, RefusesToStartWithAMessage)
{
    const std::string folder = vkeytest::MakeTempFolder();
    ASSERT_FALSE(folder.empty());
    vkeytest::CDaemon first;
    std::string error;
    ASSERT_TRUE(first.Start(folder + "/state", error)) << error;
    {
        FILE* f = std::fopen((folder + "/file").c_str(), "w");
        ASSERT_NE(nullptr, f);
        std::fclose(f);
    }
    const struct {
        std::string arguments;
        int status;
        const char* says;
    } starts[] = {
        {"--help", 0, "--state DIR"},
        {"-h", 0, "--ready-file FILE"},
        {"--biuld", 2, "unknown option --biuld"},
        {"--port", 2, "missing value after --port"},
        {"--port 0", 2, "--state names the state folder"},
        {"--port 70000 --state " + folder + "/x", 2, "--port takes a number"},
        {"--port 0 --state " + folder + "/x --line-key 00", 2, "--line-key takes 32 hex digits"},
        {"--port 0 --state " + folder + "/file", 1, "is not a folder"},
        {"--port 0 --state " + folder + "/file/sub", 1, "cannot be created"},
        {"--port 0 --state " + folder + "/state", 1, "another zeuk-vkeyd already serves"},
    };
    for (const auto& start : starts) {
        // A daemon that wrongly starts is stopped by the time limit, and fails the row.
        const CliRun r = Shell("timeout 10 " + std::string(ZEUK_VKEYD) + " " + start.arguments);
        EXPECT_EQ(start.status, r.status) << start.arguments << ": " << r.out;
        EXPECT_NE(std::string::npos, r.out.find(start.says)) << start.arguments << ": " << r.out;
    }
    EXPECT_TRUE(first.Running());
    first.Kill(SIGKILL);
    // Its lock ends with it, however it ended: the folder serves a new daemon.
    vkeytest::CDaemon second;
    EXPECT_TRUE(second.Start(folder + "/state", error)) << error;
    second.Kill(SIGTERM);
    vkeytest::RemoveTree(folder);
}

}  // namespace
