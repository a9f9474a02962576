// See daemon_test_support.h.
#include "daemon_test_support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vkeytest {

namespace proto = vkey::protocol;
using proto::CReader;
using proto::CWriter;

std::uint16_t FixturePort()
{
    const char* address = std::getenv("ZEUK_VKEY");
    if (address == nullptr)
        return 0;
    const std::string text = address;
    const std::size_t colon = text.rfind(':');
    return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1));
}

// A test that ends early leaves no daemon process behind; after an explicit Kill this does
// nothing.
CDaemon::~CDaemon() { Kill(SIGKILL); }

// Forks and execs the daemon, then polls the ready file for the address it listens on. A daemon
// already held by this object is ended first, so a restart over the same state folder never
// overlaps the old process.
bool CDaemon::Start(const std::string& stateDir, std::string& error)
{
    Kill(SIGKILL);
    // The ready file sits beside the state folder, not in it: "/tmp/x/state" gives
    // "/tmp/x/state.address".
    m_readyFile = stateDir + ".address";
    // A file left from an earlier start would be read below as the new daemon's address.
    unlink(m_readyFile.c_str());
    const pid_t pid = fork();
    if (pid < 0) {
        error = "fork failed";
        return false;
    }
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);  // the daemon's chatter stays out of the test's output
        execl(ZEUK_VKEYD, ZEUK_VKEYD, "--port", "0", "--state", stateDir.c_str(), "--ready-file",
              m_readyFile.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process; the parent then sees the child end and stops polling.
        _exit(127);
    }
    m_pid = pid;
    // 400 tries 25 ms apart: about 10 seconds before giving up.
    for (int tries = 0; tries < 400; ++tries) {
        std::ifstream in(m_readyFile);
        std::string address;
        if (in >> address) {
            // Without a colon, rfind gives npos and npos + 1 wraps to 0, so the whole text is
            // parsed as the port.
            m_port = static_cast<std::uint16_t>(std::atoi(address.c_str() + address.rfind(':') + 1));
            return true;
        }
        if (!Running()) {
            error = "the daemon ended at start";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    error = "the daemon did not start";
    return false;
}

// Blocks until the process has ended, so a signal that doesn't end the daemon would hang the test
// here. Resetting m_pid makes a second call do nothing.
void CDaemon::Kill(int signal)
{
    if (m_pid <= 0)
        return;
    kill(m_pid, signal);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
}

bool CDaemon::Running() const
{
    if (m_pid <= 0)
        return false;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child has not yet ended.
    return waitpid(m_pid, &status, WNOHANG) == 0;
}

std::string MakeTempFolder()
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char name[] = "/tmp/zeuk-vkey-test-XXXXXX";
    const char* made = mkdtemp(name);
    return made == nullptr ? std::string() : std::string(made);
}

// Gives bare names, not paths, in readdir's order. A folder that can't be opened looks the same as
// an empty one.
std::vector<std::string> FolderEntries(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

void RemoveTree(const std::string& path)
{
    if (path.empty())
        return;
    // The names are collected and the folder closed before anything is deleted, so no deletion
    // disturbs a running readdir.
    for (const std::string& name : FolderEntries(path)) {
        const std::string child = path + "/" + name;
        struct stat info {};
        // lstat doesn't follow links: a link to a folder is unlinked itself and the folder's
        // contents stay.
        if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            RemoveTree(child);
        else
            unlink(child.c_str());
    }
    rmdir(path.c_str());
}

std::uint32_t OpenPath(proto::CClient& c, const std::string& path, std::uint32_t& handle)
{
    Bytes result;
    const std::uint32_t status = c.Call(CWriter::Request(proto::Op::Open).Str(path).Take(), result);
    CReader r(result);
    // The handle must be the whole answer; bytes left over count as a bad format. On an error
    // status the handle is not touched.
    if (status == 0 && (!r.U32(handle) || !r.Done()))
        return proto::kStatusBadFormat;
    return status;
}

std::uint32_t ClosePath(proto::CClient& c, std::uint32_t handle)
{
    Bytes result;
    return c.Call(CWriter::Request(proto::Op::Close).U32(handle).Take(), result);
}

// Each report is preceded by a flush on the same handle; if that is refused, the report is not
// sent.
std::uint32_t HidWrite(proto::CClient& c, std::uint32_t handle, const Bytes& report)
{
    Bytes result;
    const std::uint32_t status = c.Call(CWriter::Request(proto::Op::HidFlush).U32(handle).Take(), result);
    if (status != 0)
        return status;
    return c.Call(CWriter::Request(proto::Op::HidWrite).U32(handle).Bytes(report).Take(), result);
}

// The answer carries a ready byte and a report field even when nothing is ready, so both are
// parsed on each try. After 2000 tries with 1 ms pauses, at least 2 seconds, it gives up with
// kStatusGenFailure.
std::uint32_t HidRead(proto::CClient& c, std::uint32_t handle, Bytes& report)
{
    for (int tries = 0; tries < 2000; ++tries) {
        Bytes result;
        const std::uint32_t status = c.Call(CWriter::Request(proto::Op::HidRead).U32(handle).U32(9).Take(), result);
        if (status != 0)
            return status;
        CReader r(result);
        std::uint8_t ready = 0;
        if (!r.U8(ready) || !r.Bytes(report, 64) || !r.Done())
            return proto::kStatusBadFormat;
        if (ready == 1)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return proto::kStatusGenFailure;
}

// A return of 0 means only that the exchange worked and its answer parsed; callers must still
// check scsiStatus. The callers here pass direction 1 to send out and 2 to fill in.
std::uint32_t Scsi(proto::CClient& c, std::uint32_t handle, const Bytes& cdb, std::uint8_t direction,
                   const Bytes& out, std::uint32_t inCapacity, std::uint8_t& scsiStatus, Bytes& in)
{
    Bytes result;
    const std::uint32_t status = c.Call(CWriter::Request(proto::Op::Scsi)
                                            .U32(handle)
                                            .U8(1)
                                            .U8(direction)
                                            .U32(100000)
                                            .Bytes(cdb)
                                            .Bytes(out)
                                            .U32(inCapacity)
                                            .Take(),
                                        result);
    if (status != 0)
        return status;
    CReader r(result);
    std::uint32_t transferred = 0;
    if (!r.U8(scsiStatus) || !r.U32(transferred) || !r.Bytes(in, proto::kMaxScsiData) || !r.Done())
        return proto::kStatusBadFormat;
    return 0;
}

// Needs at least the 4 header bytes. 00A40000023F00 becomes the frame 00A4000002000200 3F00, 10
// bytes, sent as two reports; 00F7000010 has no data and fits in one.
std::uint32_t HidApdu(proto::CClient& c, std::uint32_t handle, const Bytes& apdu, Bytes& answer)
{
    answer.clear();
    // Header CLA INS P1 P2 P3 Lhi Llo 00, then the data of a case-3 command.
    Bytes frame(apdu.begin(), apdu.begin() + 4);
    const std::uint8_t p3 = apdu.size() > 4 ? apdu[4] : 0;
    const std::size_t dataLength = apdu.size() > 5 ? apdu.size() - 5 : 0;
    frame.insert(frame.end(), {p3, static_cast<std::uint8_t>(dataLength >> 8), static_cast<std::uint8_t>(dataLength), 0});
    // A 4-byte command has no fifth byte to skip, so its range starts at the end and is empty.
    frame.insert(frame.end(), apdu.begin() + (apdu.size() > 5 ? 5 : static_cast<std::ptrdiff_t>(apdu.size())),
                 apdu.end());
    for (std::size_t at = 0; at < frame.size(); at += 8) {
        // Byte 0 stays 0 and the frame fills bytes 1 to 8; the last report is padded with zeros.
        Bytes report(9, 0);
        for (std::size_t i = 0; i < 8 && at + i < frame.size(); ++i)
            report[1 + i] = frame[at + i];
        if (const std::uint32_t status = HidWrite(c, handle, report))
            return status;
    }
    Bytes report;
    if (const std::uint32_t status = HidRead(c, handle, report))
        return status;
    if (report.size() != 9)
        return proto::kStatusBadFormat;
    // The first report holds SW1 SW2 and then the data length, high byte first: 00 67 00 00 00 is
    // status 6700 with no data to follow.
    const std::size_t length = std::size_t{report[3]} << 8 | report[4];
    const std::uint8_t sw1 = report[1], sw2 = report[2];
    // Data comes 8 bytes per report. A length of 10 takes two more reads, and the last 6 bytes of
    // the second are dropped as padding.
    while (answer.size() < length) {
        if (const std::uint32_t status = HidRead(c, handle, report))
            return status;
        for (std::size_t i = 1; i < 9 && answer.size() < length; ++i)
            answer.push_back(report[i]);
    }
    answer.push_back(sw1);
    answer.push_back(sw2);
    return 0;
}

// Takes two command blocks: one sends the frame, the next fetches the answer. The APDU must not be
// empty, and its size must fit the single length byte of the write block.
std::uint32_t MassApdu(proto::CClient& c, std::uint32_t handle, const Bytes& apdu, Bytes& answer)
{
    answer.clear();
    // 10X frame in clear: 00 INS P1 P2, then Lc and data, or Le.
    Bytes frame = apdu;
    // The class byte is overwritten whatever the caller gave.
    frame[0] = 0x00;
    const Bytes write = {0xFF, 'W', 'E', 'N', 'R', 'A', 2, 0, static_cast<std::uint8_t>(frame.size()), 0};
    // The bytes 04 00 ask for 1024, the same as the capacity passed with this block below.
    const Bytes read = {0xFF, 'W', 'E', 'N', 'R', 'A', 1, 0x04, 0x00, 0};
    std::uint8_t scsiStatus = 0xFF;
    Bytes in;
    if (const std::uint32_t status = Scsi(c, handle, write, 1, frame, 0, scsiStatus, in))
        return status;
    // A refused write stops here, before the read block is sent.
    if (scsiStatus != 0)
        return proto::kStatusInvalidParameter;
    if (const std::uint32_t status = Scsi(c, handle, read, 2, {}, 1024, scsiStatus, in))
        return status;
    if (scsiStatus != 0 || in.size() < 4)
        return proto::kStatusInvalidParameter;
    // The first 2 bytes are not part of the answer; the minimum of 4 checked above leaves room for
    // SW1 SW2.
    answer.assign(in.begin() + 2, in.end());
    return 0;
}

// A failed listing also gives an empty path. The serial is compared exactly, letter case included.
std::string PathOf(proto::CClient& c, const std::string& serial)
{
    std::vector<proto::KeyInfo> keys;
    if (c.ListKeys(keys) != 0)
        return std::string();
    for (const auto& k : keys)
        if (k.serial == serial)
            return k.path;
    return std::string();
}

}  // namespace vkeytest
