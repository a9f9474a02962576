// A fake of the platform's HID calls for the unit tests of the token library: a set of
// HID interfaces, each a small key that collects the 8-byte slices of a frame (its length
// read from the frame header, bytes 5 and 6) and, once the frame is whole, queues the
// input reports a test's responder gives for it. Flush drops queued input reports as a
// real device does. Every call is recorded, and failures can be injected.
#pragma once

#include "hid_transport.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace faketest {

using Bytes = std::vector<std::uint8_t>;

// The input reports (each with its report-id byte) of an answer: SW1 SW2 Lh Ll, then the
// data 8 bytes a report; reportLength includes the report id.
std::vector<Bytes> AnswerReports(const Bytes& data, std::uint16_t sw, std::size_t reportLength = 9);

struct FakeInterface {
    std::string path;
    std::uint16_t vendorId = 0x5A45;
    std::uint16_t productId = 0x5A20;
    std::uint16_t inputReportLength = 9;
    std::uint16_t outputReportLength = 9;
    std::uint16_t featureReportLength = 0;
};

class CFakeHid {
public:
    // Installs the fake as the HID transport's device I/O (and removes it on destruction),
    // and empties the library's HID table.
    CFakeHid();
    ~CFakeHid();
    CFakeHid(const CFakeHid&) = delete;
    CFakeHid& operator=(const CFakeHid&) = delete;

    // Interfaces the enumeration reports, in order.
    std::vector<FakeInterface> interfaces;
    // Answers each whole frame with input reports; the default answers 90 00.
    std::function<std::vector<Bytes>(const Bytes& frame)> responder;

    // What happened.
    std::vector<Bytes> frames;                  // whole frames received, header included
    std::vector<Bytes> reportsWritten;          // output reports as written (report id first)
    std::vector<std::string> calls;             // "list", "open <path>", "write", "read", "flush", "close <handle>"
    std::size_t lastListLimit = 0;
    std::size_t ReportsWritten() const { return reportsWritten.size(); }
    std::size_t Count(const std::string& call) const;

    // Injected failures.
    platform::DeviceStatus listStatus = 0;
    std::map<std::string, platform::DeviceStatus> openStatus;    // by path
    platform::DeviceStatus closeStatus = 0;
    int failWriteAt = 0;            // the n-th write (1-based) fails with failStatus
    int failReadAt = 0;             // the n-th read fails with failStatus
    platform::DeviceStatus failStatus = 1167;

    std::map<platform::DeviceHandle, std::string> openHandles;

    // Internal state, used by the fake's device calls.
    static CFakeHid* Current();
    Bytes pending;                                  // slices of the frame being received
    std::map<platform::DeviceHandle, std::vector<Bytes>> inputQueue;
    int writes = 0;
    int reads = 0;
    platform::DeviceHandle nextHandle = 0x100;
};

}  // namespace faketest
