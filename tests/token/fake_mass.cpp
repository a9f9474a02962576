// The fake disk and CD-ROM calls behind CFakeMass.
#include "fake_mass.h"

#include <algorithm>
#include <cstring>

namespace faketest {

namespace {

// Answers the library's disk and CD-ROM calls from the drives of the living CFakeMass, reached
// through this pointer. Scsi records each command block, lets a vendor write compute an answer,
// and holds that answer by handle until a vendor read fetches it. Pin fixes what the library
// learns about the system, which steers its choice of transport. Unlike the HID fake, the
// destructor installs a second table without drives instead of removing the first, and that table
// needs no fake object.
CFakeMass* g_current = nullptr;

platform::OsVersion g_version;
bool g_versionKnown = true;
bool g_administrator = true;

bool FakeVersion(platform::OsVersion& version)
{
    version = g_version;
    return g_versionKnown;
}

bool FakeAdministrator()
{
    return g_administrator;
}

const WnrOsQueries kFakeQueries = {FakeVersion, FakeAdministrator};

// Stores the values first and installs the queries last, so the library cannot read a half-set
// answer. Major 5 gets minor 1, which is Windows XP; any other major gets minor 0.
void Pin(std::uint32_t platformId, std::uint32_t major, bool administrator, bool versionKnown)
{
    g_version.platformId = platformId;
    g_version.major = major;
    g_version.minor = major == 5 ? 1 : 0;
    g_administrator = administrator;
    g_versionKnown = versionKnown;
    wnrMassSetOsQueries(&kFakeQueries);
}

// Both frames carry the command 00 F7 00 00 with Le 10: bare for a disk, and with B, the zero
// bytes and Lc for a CD-ROM drive.
bool IsProbe(const Bytes& frame, bool session)
{
    static const Bytes tenx = {0x00, 0xF7, 0x00, 0x00, 0x10};
    static const Bytes framed = {0x00, 0x0A, 0x00, 0xF7, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    return frame == (session ? framed : tenx);
}

platform::DeviceStatus List(platform::StorageClass storageClass, std::size_t maxInterfaces,
                            std::vector<std::string>& paths)
{
    CFakeMass& f = *g_current;
    const bool cdrom = storageClass == platform::StorageClass::CdRom;
    f.calls.push_back(cdrom ? "list cdrom" : "list disk");
    paths.clear();
    if (f.listStatus[cdrom ? 1 : 0] != 0)
        return f.listStatus[cdrom ? 1 : 0];
    // The limit counts only drives of the wanted class, so disks take no room from CD-ROM drives.
    for (const FakeDrive& d : f.drives)
        if (d.storageClass == storageClass && paths.size() < maxInterfaces)
            paths.push_back(d.path);
    return 0;
}

platform::DeviceStatus Open(const std::string& path, platform::DeviceHandle& handle)
{
    CFakeMass& f = *g_current;
    f.calls.push_back("open " + path);
    // Counts failed attempts too, since openFailsFrom is measured in attempts: with 2 the first
    // open can succeed and the second and later ones fail.
    const int n = ++f.opens[path];
    const auto failure = f.openStatus.find(path);
    if (failure != f.openStatus.end() && failure->second != 0)
        return failure->second;
    const auto from = f.openFailsFrom.find(path);
    if (from != f.openFailsFrom.end() && n >= from->second)
        return platform::kDeviceFileNotFound;
    if (f.DriveOf(path) == nullptr)
        return platform::kDeviceFileNotFound;
    handle = f.nextHandle++;
    f.openHandles[handle] = path;
    return 0;
}

platform::DeviceStatus Close(platform::DeviceHandle handle)
{
    CFakeMass& f = *g_current;
    const auto it = f.openHandles.find(handle);
    f.calls.push_back("close " + (it != f.openHandles.end() ? it->second : std::string("?")));
    // Checked before the handle is removed, so a failed close leaves it in openHandles.
    if (f.closeStatus != 0)
        return f.closeStatus;
    if (it == f.openHandles.end())
        return platform::kDeviceInvalidHandle;
    f.openHandles.erase(it);
    return 0;
}

platform::DeviceStatus Scsi(platform::DeviceHandle handle, const platform::ScsiRequest& request,
                            platform::ScsiOutcome& outcome)
{
    CFakeMass& f = *g_current;
    outcome = platform::ScsiOutcome{};
    const auto it = f.openHandles.find(handle);
    ScsiCall call;
    call.path = it != f.openHandles.end() ? it->second : std::string();
    call.cdb.assign(request.cdb, request.cdb + request.cdbLength);
    call.direction = request.direction;
    call.transfer = request.transfer;
    call.dataLength = request.dataLength;
    call.timeout = request.timeoutValue;
    if (request.direction == platform::ScsiDirection::Out && request.dataOut != nullptr)
        call.dataOut.assign(request.dataOut, request.dataOut + request.dataLength);
    // Recorded before any failure is returned, so tests also see the commands that were refused. A
    // call on an unknown handle is listed with an empty path.
    f.scsi.push_back(call);
    if (it == f.openHandles.end())
        return platform::kDeviceInvalidHandle;
    const auto failure = f.scsiStatus.find(call.path);
    if (failure != f.scsiStatus.end() && failure->second != 0)
        return failure->second;
    // Looked up anew for each command, so a test can take a drive out of the set while its handle
    // is open and have it report as not connected.
    const FakeDrive* drive = f.DriveOf(call.path);
    if (drive == nullptr)
        return platform::kDeviceNotConnected;

    // The INQUIRY answer is 8 header bytes, with the removable-medium bit set in byte 1, then the
    // drive's text. It is cut to the room the caller gives.
    if (call.cdb.size() == 12 && call.cdb[0] == 0x12) {
        Bytes data(8, 0);
        data[1] = 0x80;
        data.insert(data.end(), drive->inquiry.begin(), drive->inquiry.end());
        const std::size_t n = std::min(data.size(), request.dataLength);
        std::memcpy(request.dataIn, data.data(), n);
        outcome.transferred = n;
        return 0;
    }
    // An unknown command succeeds as a device call and fails as a SCSI command: status 2 is CHECK
    // CONDITION, so the caller has to look at the outcome as well as the return value.
    if (call.cdb.size() != 10 || call.cdb[0] != 0xFF || std::memcmp(call.cdb.data() + 1, "WENRA", 5) != 0) {
        outcome.scsiStatus = 2;
        return 0;
    }
    const std::uint8_t flag = call.cdb[9];
    // Byte 6 gives the direction: 02 writes a frame to the drive, 01 reads the answer back.
    if (call.cdb[6] == 0x02) {
        const bool session = drive->storageClass == platform::StorageClass::CdRom;
        Bytes answer;
        if (drive->responder)
            answer = drive->responder(call.dataOut, flag);
        else if (IsProbe(call.dataOut, session))
            answer = session ? SessionAnswer(drive->modelText, 0x9000) : TenXAnswer(drive->modelText, 0x9000);
        else
            answer = session ? SessionAnswer({}, 0x9000) : TenXAnswer({}, 0x9000);
        // A second write before the read replaces the answer still waiting.
        f.pendingAnswer[handle] = answer;
        return 0;
    }
    if (call.cdb[6] == 0x01) {
        const auto pending = f.pendingAnswer.find(handle);
        // An answer that is too long stays pending, so a read with more room can still fetch it.
        if (pending == f.pendingAnswer.end() || pending->second.size() > request.dataLength) {
            outcome.scsiStatus = 2;  // nothing waiting, or more than the read allows
            return 0;
        }
        std::memcpy(request.dataIn, pending->second.data(), pending->second.size());
        // Only the reported count grows with overstateRead; the bytes copied stay the same. This
        // drives the caller's check of a count it cannot have received.
        outcome.transferred = pending->second.size() + f.overstateRead;
        // Each answer can be read once; another read without a new write gets status 2.
        f.pendingAnswer.erase(pending);
        return 0;
    }
    outcome.scsiStatus = 2;
    return 0;
}

const WnrMassIo kFakeIo = {List, Open, Scsi, Close};

// What the library sees once a fake is gone: no drives at all. The mass-storage side,
// once a test has made it ready, stays ready for the life of the process (nothing clears
// the flag); later tests then list and release on the local road over no drives, and
// never reach the machine's own disks or the (absent) device service.
platform::DeviceStatus NoDrives(platform::StorageClass, std::size_t, std::vector<std::string>& paths)
{
    paths.clear();
    return 0;
}
platform::DeviceStatus NoOpen(const std::string&, platform::DeviceHandle&)
{
    return platform::kDeviceFileNotFound;
}
platform::DeviceStatus NoScsi(platform::DeviceHandle, const platform::ScsiRequest&, platform::ScsiOutcome&)
{
    return platform::kDeviceInvalidHandle;
}
platform::DeviceStatus NoClose(platform::DeviceHandle)
{
    return platform::kDeviceInvalidHandle;
}
// None of these four functions touches g_current, so the table can stay installed when no fake
// exists.
const WnrMassIo kNoDrivesIo = {NoDrives, NoOpen, NoScsi, NoClose};

}  // namespace

Bytes ModelText(const std::string& text)
{
    // Text longer than 16 bytes is cut and shorter text keeps zeros behind it: a 10-character name
    // is followed by six.
    Bytes b(16, 0);
    std::memcpy(b.data(), text.data(), std::min<std::size_t>(text.size(), 16));
    return b;
}

Bytes ErasedModelText()
{
    return Bytes(16, 0xFF);
}

Bytes TenXAnswer(const Bytes& data, std::uint16_t sw)
{
    // The count covers the data and the status word but not itself: AA BB with 90 00 becomes 00 04
    // AA BB 90 00.
    const std::size_t follow = data.size() + 2;
    Bytes f(data.size() + 4);
    f[0] = static_cast<std::uint8_t>(follow >> 8);
    f[1] = static_cast<std::uint8_t>(follow);
    std::copy(data.begin(), data.end(), f.begin() + 2);
    f[f.size() - 2] = static_cast<std::uint8_t>(sw >> 8);
    f[f.size() - 1] = static_cast<std::uint8_t>(sw);
    return f;
}

Bytes SessionAnswer(const Bytes& data, std::uint16_t sw)
{
    return TenXAnswer(data, sw);  // the same bytes: L counts the data and the status word
}

CFakeMass::CFakeMass()
{
    // Has to come before the listing below, which runs through calls that dereference it.
    g_current = this;
    wnrMassSetIo(&kFakeIo);
    Pin(2, 5, true, true);
    // An empty enumeration empties the library's table.
    MassDeviceEntry none[kWnrMaxMassDevices];
    std::uint32_t count = 0;
    wnrMassListDevices(none, kWnrMaxMassDevices, &count);
    // Drops the list calls this enumeration recorded, so a test's counts start from zero.
    calls.clear();
}

CFakeMass::~CFakeMass()
{
    // With the drives gone, the listing that follows finds nothing and the library's table does
    // not carry this test's drives into the next.
    drives.clear();
    MassDeviceEntry none[kWnrMaxMassDevices];
    std::uint32_t count = 0;
    wnrMassListDevices(none, kWnrMaxMassDevices, &count);
    // The table without drives goes in before g_current is cleared, so the library is never left
    // with calls that need a fake.
    wnrMassSetIo(&kNoDrivesIo);
    Pin(2, 5, true, true);
    g_current = nullptr;
}

CFakeMass* CFakeMass::Current()
{
    return g_current;
}

std::size_t CFakeMass::Count(const std::string& call) const
{
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

std::vector<Bytes> CFakeMass::FramesTo(const std::string& path) const
{
    std::vector<Bytes> out;
    // Picks frames from the record, so a write that failed through scsiStatus is included.
    for (const ScsiCall& c : scsi)
        if (c.path == path && c.cdb.size() == 10 && c.cdb[0] == 0xFF && c.cdb[6] == 0x02)
            out.push_back(c.dataOut);
    return out;
}

const FakeDrive* CFakeMass::DriveOf(const std::string& path) const
{
    for (const FakeDrive& d : drives)
        if (d.path == path)
            return &d;
    return nullptr;
}

CServiceChoice::CServiceChoice(std::uint32_t platformId, std::uint32_t major, bool administrator, bool versionKnown)
{
    Pin(platformId, major, administrator, versionKnown);
}

CServiceChoice::~CServiceChoice()
{
    // Returns to fixed values and not to the earlier ones, so when two of these objects are
    // nested, the end of the inner one also ends the outer one's choice.
    Pin(2, 5, true, true);  // back to local access (see kNoDrivesIo)
}

}  // namespace faketest
