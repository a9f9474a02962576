// The device service's Windows frame, in this process and through the program itself:
// the usage line's bytes, the key test on crafted device-interface broadcast records
// (Wine raises no device-arrival events), the management client started by a key's
// arrival (a stand-in at the client's fixed path records its command line; a stand-in
// named explorer.exe plays the user's shell), and the stop control ending the bridge's
// loop.
#include "bridge_server.h"
#include "key_name_rows.h"
#include "service_host.h"
#include "service_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A Linux path of the build as Wine sees it.
std::string WinePath(const char* path)
{
    std::string p = std::string("Z:") + path;
    for (char& c : p)
        if (c == '/')
            c = '\\';
    return p;
}


TEST(ServiceProgram, AnyOtherArgumentPrintsTheUsageLineInCodePage936)
{
    // Full-width commas (U+FF0C) as code page 936 writes them; the C runtime's text mode
    // ends the line with CR LF.
    const std::string usage = "Error parameter\xA3\xAC-i install\xA3\xAC-d delete\r\n";
    for (const char* arguments : {"-x", "/i", "-I", "install", "-d2 x"}) {
        std::string output;
        DWORD exitCode = 99;
        ASSERT_TRUE(srvtest::RunCaptured("\"" + WinePath(ZEUK_SERVICE_EXE) + "\" " + arguments, output, exitCode));
        EXPECT_EQ(usage, output) << arguments;
        EXPECT_EQ(0u, exitCode);
    }
}

// ---- device-interface broadcasts ---------------------------------------------------------

const GUID kDiskClass = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
const GUID kCdRomClass = {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
const GUID kHidClass = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// A DEV_BROADCAST_DEVICEINTERFACE_W as the system delivers it to a service: the header,
// the class and the name with its NUL, the record's size counting all of it.
class CBroadcast {
public:
    CBroadcast(const GUID& cls, const char* name)
    {
        const std::size_t chars = std::strlen(name) + 1;
        const std::size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + chars * sizeof(WCHAR);
        m_bytes.assign(size, 0);
        auto* r = Record();
        r->dbcc_size = static_cast<DWORD>(size);
        r->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        r->dbcc_classguid = cls;
        for (std::size_t i = 0; i < chars; ++i)
            r->dbcc_name[i] = static_cast<WCHAR>(static_cast<unsigned char>(name[i]));
    }
    DEV_BROADCAST_DEVICEINTERFACE_W* Record() { return reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(m_bytes.data()); }
    DEV_BROADCAST_HDR* Header() { return reinterpret_cast<DEV_BROADCAST_HDR*>(m_bytes.data()); }

private:
    std::vector<std::uint8_t> m_bytes;
};

TEST(KeyArrival, BroadcastRecordsOfKeys)
{
    for (const KeyNameRow& row : kKeyNameRows) {
        for (const GUID* cls : row.hid ? std::vector<const GUID*>{&kHidClass}
                                       : std::vector<const GUID*>{&kDiskClass, &kCdRomClass}) {
            CBroadcast b(*cls, row.name);
            EXPECT_EQ(row.key ? 1 : 0, IsKeyInterfaceName(b.Header())) << row.name;
        }
    }
    // Not an interface record; a record too short for a name; a name that fills its
    // record without a NUL (read up to the record's end, no further).
    CBroadcast volume(kDiskClass, "\\\\?\\usbstor#disk&ven_wenra&prod_x");
    volume.Record()->dbcc_devicetype = DBT_DEVTYP_VOLUME;
    EXPECT_EQ(0, IsKeyInterfaceName(volume.Header()));
    CBroadcast shortRecord(kDiskClass, "\\\\?\\usbstor#disk&ven_wenra&prod_x");
    shortRecord.Record()->dbcc_size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    EXPECT_EQ(0, IsKeyInterfaceName(shortRecord.Header()));
    CBroadcast cut(kDiskClass, "\\\\?\\usbstor#disk&ven_wenra&prod_x");
    cut.Record()->dbcc_size = static_cast<DWORD>(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + 26 * sizeof(WCHAR));
    EXPECT_EQ(1, IsKeyInterfaceName(cut.Header())) << "\"\\\\?\\usbstor#disk&ven_wenra\" up to the record's end";
    cut.Record()->dbcc_size = static_cast<DWORD>(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + 25 * sizeof(WCHAR));
    EXPECT_EQ(0, IsKeyInterfaceName(cut.Header()));
    EXPECT_EQ(0, IsKeyInterfaceName(nullptr));
    // A name longer than the conversion buffer still decides on its start.
    const std::string longName = "\\\\?\\usbstor#disk&ven_ulma&" + std::string(400, 'x');
    CBroadcast longRecord(kDiskClass, longName.c_str());
    EXPECT_EQ(1, IsKeyInterfaceName(longRecord.Header()));
}

// ---- the client started on arrival -------------------------------------------------------

class ClientLaunch : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::error_code ec;
        m_clientFolder = fs::path(kClientProgram).parent_path();
        m_folderExisted = fs::is_directory(m_clientFolder, ec);
        fs::create_directories(m_clientFolder, ec);
        ASSERT_TRUE(fs::copy_file(WinePath(ZEUK_CLIENT_STANDIN), kClientProgram,
                                  fs::copy_options::overwrite_existing, ec))
            << ec.message();
        fs::remove(Launched(), ec);

        // The user's shell: a stand-in named explorer.exe, unless one runs already.
        HANDLE token = nullptr;
        if (OpenProcessTokenByName(&token, "EXPLORER.EXE")) {
            CloseHandle(token);
            return;
        }
        m_shellFolder = fs::temp_directory_path() / ("zeuk-shell-" + std::to_string(srvtest::Pid()));
        fs::create_directories(m_shellFolder, ec);
        const fs::path shell = m_shellFolder / "explorer.exe";
        ASSERT_TRUE(fs::copy_file(WinePath(ZEUK_CLIENT_STANDIN), shell, fs::copy_options::overwrite_existing, ec));
        std::string line = "\"" + shell.string() + "\" --stay";
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        ASSERT_TRUE(CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &m_shell));
    }
    void TearDown() override
    {
        if (m_shell.hProcess != nullptr) {
            TerminateProcess(m_shell.hProcess, 0);
            WaitForSingleObject(m_shell.hProcess, 5000);
            CloseHandle(m_shell.hThread);
            CloseHandle(m_shell.hProcess);
        }
        std::error_code ec;
        fs::remove(Launched(), ec);
        fs::remove(kClientProgram, ec);
        if (!m_folderExisted)
            fs::remove(m_clientFolder, ec);
        if (!m_shellFolder.empty())
            fs::remove_all(m_shellFolder, ec);
    }
    fs::path Launched() const { return m_clientFolder / "launched.txt"; }
    // The command lines the stand-in recorded, once count of them are there (or after
    // twenty seconds).
    std::vector<std::string> WaitForStarts(std::size_t count)
    {
        std::vector<std::string> lines;
        for (int i = 0; i < 200; ++i) {
            lines.clear();
            std::ifstream in(Launched());
            for (std::string l; std::getline(in, l);)
                lines.push_back(l);
            if (lines.size() >= count)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return lines;
    }
    void Event(DWORD type, const GUID& cls, const char* name)
    {
        CBroadcast b(cls, name);
        EXPECT_EQ(static_cast<DWORD>(NO_ERROR),
                  ServiceControlHandler(SERVICE_CONTROL_DEVICEEVENT, type, b.Record(), nullptr));
    }

    fs::path m_clientFolder;
    fs::path m_shellFolder;
    bool m_folderExisted = false;
    PROCESS_INFORMATION m_shell = {};
};

TEST_F(ClientLaunch, AKeysArrivalStartsTheClientWithMinAndRemovalStartsNothing)
{
    srvtest::CLogFolder log;
    const char* disk = "\\\\?\\usbstor#disk&ven_wenra&prod_opTiva519&rev_1.00#vkey-9&0#{53f56307}";
    const char* other = "\\\\?\\usbstor#disk&ven_sandisk&prod_cruzer&rev_1.00#1&0#{53f56307}";
    Event(DBT_DEVICEARRIVAL, kDiskClass, other);
    Event(DBT_DEVICEREMOVECOMPLETE, kDiskClass, disk);
    Event(DBT_DEVICEARRIVAL, kDiskClass, disk);
    std::vector<std::string> starts = WaitForStarts(1);
    ASSERT_EQ(1u, starts.size());
    EXPECT_EQ("[ /min]", starts[0]) << "the command line as the client receives it";

    // One key may arrive as several interfaces: each starts the (single-instance) client.
    Event(DBT_DEVICEARRIVAL, kCdRomClass, "\\\\?\\usbstor#cdrom&ven_ulma&prod_opTiva374#x");
    Event(DBT_DEVICEARRIVAL, kHidClass, "\\\\?\\hid#vid_5a45&pid_5a21#x");
    starts = WaitForStarts(3);
    EXPECT_EQ(3u, starts.size());
    EXPECT_EQ("device removed \ndevice insert \ndevice insert \ndevice insert \n", log.ServiceLog());
}

TEST_F(ClientLaunch, TheUsersShellIsFoundByItsExecutableName)
{
    HANDLE token = nullptr;
    EXPECT_EQ(1, OpenProcessTokenByName(&token, "explorer.exe")) << "letter case aside";
    ASSERT_NE(nullptr, token);
    CloseHandle(token);
    token = nullptr;
    EXPECT_EQ(0, OpenProcessTokenByName(&token, "NO-SUCH-SHELL.EXE"));
    EXPECT_EQ(nullptr, token);
    EXPECT_EQ(0, OpenProcessTokenByName(nullptr, "EXPLORER.EXE"));
}

// ---- controls ----------------------------------------------------------------------------

TEST(ServiceControl, StopEndsTheBridgeLoopAndReportsStopped)
{
    // The service's own server, under names of this process.
    static srvtest::CTestNames names("control");
    SetServiceBridgeNames(&names.Names());
    std::thread loop([] { BeginReqAnsCircle(); });
    while (!ServiceBridge().LoopRunning())
        std::this_thread::yield();

    EXPECT_EQ(static_cast<DWORD>(NO_ERROR), ServiceControlHandler(SERVICE_CONTROL_PAUSE, 0, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_PAUSED), ServiceStatusRecord().dwCurrentState);
    EXPECT_EQ(static_cast<DWORD>(NO_ERROR), ServiceControlHandler(SERVICE_CONTROL_CONTINUE, 0, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), ServiceStatusRecord().dwCurrentState);
    EXPECT_TRUE(ServiceBridge().LoopRunning()) << "neither control touches the loop";

    EXPECT_EQ(static_cast<DWORD>(NO_ERROR), ServiceControlHandler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr));
    EXPECT_TRUE(ServiceBridge().LoopExited());
    const SERVICE_STATUS& s = ServiceStatusRecord();
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), s.dwCurrentState);
    EXPECT_EQ(0u, s.dwWin32ExitCode);
    EXPECT_EQ(0u, s.dwCheckPoint);
    EXPECT_EQ(0u, s.dwWaitHint);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_ACCEPT_STOP), s.dwControlsAccepted);
    EXPECT_EQ(0x30u, s.dwServiceType);
    loop.join();

    // A second stop finds no loop and returns at once.
    EXPECT_EQ(static_cast<DWORD>(NO_ERROR), ServiceControlHandler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr));
}

}  // namespace
