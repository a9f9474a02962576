// A fake of the platform's disk and CD-ROM calls for the unit tests of the mass-storage
// transport: a set of drives, each answering the INQUIRY with its text and the vendor
// command block with frames a test's responder gives. Every command block is recorded,
// and failures can be injected. The transport choice is pinned to local access (as on
// Windows XP for an administrator) from the first fake on, so the tests run alike
// natively and under Wine, whatever version Wine reports; once a fake is gone the
// library sees no drives.
#pragma once

#include "mass_route.h"
#include "mass_transport.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace faketest {

using Bytes = std::vector<std::uint8_t>;

// The 16-byte model text of the probe 00 F7 (zero-filled), or an erased area (FF).
Bytes ModelText(const std::string& text);
Bytes ErasedModelText();

// Answer frames: 10X (two leading bytes, data, SW1 SW2) and session (L, data, SW1 SW2).
Bytes TenXAnswer(const Bytes& data, std::uint16_t sw);
Bytes SessionAnswer(const Bytes& data, std::uint16_t sw);

struct FakeDrive {
    std::string path;
    platform::StorageClass storageClass = platform::StorageClass::Disk;
    std::string inquiry;            // INQUIRY bytes 8 on
    // Answers each frame written to the drive (flag: byte 9 of the command block). The
    // default answers the model probe with modelText (10X frames on disks, session
    // frames on CD-ROM drives) and everything else with 90 00.
    std::function<Bytes(const Bytes& frame, std::uint8_t flag)> responder;
    Bytes modelText = ModelText("KDM372-519");
};

// One command block as the transport sent it.
struct ScsiCall {
    std::string path;
    Bytes cdb;
    platform::ScsiDirection direction = platform::ScsiDirection::None;
    platform::ScsiTransfer transfer = platform::ScsiTransfer::Direct;
    Bytes dataOut;
    std::size_t dataLength = 0;
    std::uint32_t timeout = 0;
};

class CFakeMass {
public:
    CFakeMass();
    ~CFakeMass();
    CFakeMass(const CFakeMass&) = delete;
    CFakeMass& operator=(const CFakeMass&) = delete;

    std::vector<FakeDrive> drives;

    // What happened.
    std::vector<ScsiCall> scsi;
    std::vector<std::string> calls;          // "list disk", "list cdrom", "open <path>", "close <path>"
    std::size_t Count(const std::string& call) const;
    // The frames written to one drive (vendor writes), in order.
    std::vector<Bytes> FramesTo(const std::string& path) const;
    // The handles open now, by path.
    std::map<platform::DeviceHandle, std::string> openHandles;

    // Injected failures.
    platform::DeviceStatus listStatus[2] = {0, 0};          // disk, CD-ROM
    std::map<std::string, platform::DeviceStatus> openStatus;
    std::map<std::string, int> openFailsFrom;               // path: opens from the n-th on (1-based) fail
    std::map<std::string, platform::DeviceStatus> scsiStatus;
    platform::DeviceStatus closeStatus = 0;
    std::size_t overstateRead = 0;                          // a read reports this many bytes more

    // Internal state, used by the fake's device calls.
    static CFakeMass* Current();
    std::map<std::string, int> opens;
    std::map<platform::DeviceHandle, Bytes> pendingAnswer;
    platform::DeviceHandle nextHandle = 0x500;
    const FakeDrive* DriveOf(const std::string& path) const;
};

// The transport choice pinned to one answer for the life of the object (then back to
// local access).
class CServiceChoice {
public:
    CServiceChoice(std::uint32_t platformId, std::uint32_t major, bool administrator, bool versionKnown = true);
    ~CServiceChoice();
    CServiceChoice(const CServiceChoice&) = delete;
    CServiceChoice& operator=(const CServiceChoice&) = delete;
};

}  // namespace faketest
