// The fake HID device calls behind CFakeHid.
#include "fake_hid.h"

#include <algorithm>
#include <cstring>

namespace faketest {

namespace {

// Stands in for the HID device calls with free functions that reach the living CFakeHid through
// this pointer, so one fake serves at a time. Write gathers slices into a frame, hands it to the
// responder and queues the reports it gives; Read takes them off the same handle's queue one by
// one. The constructor installs the call table and the destructor takes it out again, and the
// calls may run only between the two.
CFakeHid* g_current = nullptr;

platform::DeviceStatus List(std::size_t maxInterfaces, std::vector<platform::HidInterface>& found)
{
    CFakeHid& f = *g_current;
    f.calls.push_back("list");
    f.lastListLimit = maxInterfaces;
    found.clear();
    // The list is already cleared, so an injected failure leaves the caller with no interfaces.
    if (f.listStatus != 0)
        return f.listStatus;
    // Like the platform: at most maxInterfaces of the enumeration.
    for (std::size_t i = 0; i < f.interfaces.size() && i < maxInterfaces; ++i) {
        const FakeInterface& in = f.interfaces[i];
        platform::HidInterface h;
        h.path = in.path;
        h.vendorId = in.vendorId;
        h.productId = in.productId;
        h.inputReportLength = in.inputReportLength;
        h.outputReportLength = in.outputReportLength;
        h.featureReportLength = in.featureReportLength;
        found.push_back(h);
    }
    return 0;
}

platform::DeviceStatus Open(const std::string& path, platform::DeviceHandle& handle)
{
    CFakeHid& f = *g_current;
    f.calls.push_back("open " + path);
    const auto failure = f.openStatus.find(path);
    if (failure != f.openStatus.end() && failure->second != 0)
        return failure->second;
    // Handles count up from 0x100 and are not reused, so a stale one cannot reach a later opening.
    // The path need not be among the listed interfaces.
    handle = f.nextHandle++;
    f.openHandles[handle] = path;
    return 0;
}

platform::DeviceStatus Write(platform::DeviceHandle handle, const std::uint8_t* report, std::size_t length)
{
    CFakeHid& f = *g_current;
    f.calls.push_back("write");
    // The count starts at 1 for the first write, so failWriteAt 0 injects nothing. A write failed
    // here leaves no trace in reportsWritten.
    if (++f.writes == f.failWriteAt)
        return f.failStatus;
    if (f.openHandles.count(handle) == 0)
        return platform::kDeviceInvalidHandle;
    f.reportsWritten.emplace_back(report, report + length);
    if (length < 9)
        return platform::kDeviceInvalidUserBuffer;
    // Byte 0 is the report id and is left out; the next 8 bytes are the slice. The fake has one
    // pending buffer for all its handles, so frames sent on two handles must not interleave.
    f.pending.insert(f.pending.end(), report + 1, report + 9);
    if (f.pending.size() < 8)
        return 0;
    // The 8-byte header is not counted in its own length field: 00 05 there makes a frame of 13
    // bytes, complete after two slices.
    const std::size_t frameLength = 8 + (std::size_t{f.pending[5]} << 8 | f.pending[6]);
    if (f.pending.size() < frameLength)
        return 0;
    Bytes frame(f.pending.begin(), f.pending.begin() + static_cast<std::ptrdiff_t>(frameLength));
    // Also drops the filler of the last slice, 3 bytes in that example, so that the next frame
    // starts on a clean buffer.
    f.pending.clear();
    f.frames.push_back(frame);
    std::vector<Bytes> answer = f.responder ? f.responder(frame) : AnswerReports({}, 0x9000);
    auto& queue = f.inputQueue[handle];
    queue.insert(queue.end(), answer.begin(), answer.end());
    return 0;
}

platform::DeviceStatus Read(platform::DeviceHandle handle, std::uint8_t* buffer, std::size_t capacity,
                            std::size_t& length)
{
    CFakeHid& f = *g_current;
    f.calls.push_back("read");
    length = 0;
    if (++f.reads == f.failReadAt)
        return f.failStatus;
    auto& queue = f.inputQueue[handle];
    if (queue.empty())
        return platform::kDeviceSemTimeout;  // a real read would wait; the fake has nothing more
    Bytes report = queue.front();
    // Taken off the queue before the size check, so a report too long for the buffer is lost and
    // not offered again.
    queue.erase(queue.begin());
    if (report.size() > capacity)
        return platform::kDeviceInvalidUserBuffer;
    std::memcpy(buffer, report.data(), report.size());
    length = report.size();
    return 0;
}

platform::DeviceStatus Flush(platform::DeviceHandle handle)
{
    CFakeHid& f = *g_current;
    f.calls.push_back("flush");
    f.inputQueue[handle].clear();
    return 0;
}

platform::DeviceStatus Close(platform::DeviceHandle handle)
{
    CFakeHid& f = *g_current;
    f.calls.push_back("close " + std::to_string(handle));
    // An injected failure keeps the handle in openHandles, where a test can see it was not closed.
    if (f.closeStatus != 0)
        return f.closeStatus;
    f.openHandles.erase(handle);
    return 0;
}

const WnrHidIo kFakeIo = {List, Open, Write, Read, Flush, Close};

}  // namespace

// Ten data bytes give three reports: one with the status word and 00 0A, one with 8 bytes and one
// with 2 bytes and zeros. reportLength must be at least 9 when there is data, since each data
// report fills bytes 1 to 8.
std::vector<Bytes> AnswerReports(const Bytes& data, std::uint16_t sw, std::size_t reportLength)
{
    std::vector<Bytes> reports;
    Bytes first(reportLength, 0);
    first[1] = static_cast<std::uint8_t>(sw >> 8);
    first[2] = static_cast<std::uint8_t>(sw);
    first[3] = static_cast<std::uint8_t>(data.size() >> 8);
    first[4] = static_cast<std::uint8_t>(data.size());
    reports.push_back(first);
    for (std::size_t offset = 0; offset < data.size(); offset += 8) {
        Bytes r(reportLength, 0);
        std::copy(data.begin() + static_cast<std::ptrdiff_t>(offset),
                  data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), offset + 8)), r.begin() + 1);
        reports.push_back(r);
    }
    return reports;
}

CFakeHid::CFakeHid()
{
    // Set before the calls are installed, because each of them dereferences it.
    g_current = this;
    wnrHidSetIo(&kFakeIo);
    wnrHidReset();
}

CFakeHid::~CFakeHid()
{
    // The reset comes while the fake is still installed and g_current still valid, so any device
    // call it makes lands here.
    wnrHidReset();
    wnrHidSetIo(nullptr);
    g_current = nullptr;
}

CFakeHid* CFakeHid::Current()
{
    return g_current;
}

std::size_t CFakeHid::Count(const std::string& call) const
{
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

}  // namespace faketest
