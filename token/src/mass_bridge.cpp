// The library's client of the device service's bridge. No object is kept between
// exchanges: each one opens the four objects, maps the block, and closes everything
// again, so a service that stops or starts between two calls is simply met or missed.
// What the client keeps is the list of connections this process holds, to give them
// back when it releases its context.
//
// An exchange takes the bridge mutex before it touches the block and gives it up only
// after it has copied the answer, so another process's request can never overwrite a
// request in flight or take its answer. Before writing, it takes any answer signal left
// behind by an exchange that gave up waiting, so that a late answer to that exchange
// does not wake this one. After copying, it wipes what the exchange left in the block
// (frames may carry PINs, answers a session key) and its own buffers.
#include "bridge_client.h"
#include "mass_bridge.h"

#include "secret_buffer.h"

#include "platform/named_objects.h"
#include "platform/secure_wipe.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace {

WnrBridgeSettings DefaultSettings()
{
    return WnrBridgeSettings{wnrBridgeObjectNames(kBridgeHandleBytesNative), kBridgeWaitMilliseconds};
}

WnrBridgeSettings g_settings = DefaultSettings();

// Set while this thread holds a command's turn (CBridgeTurn): its requests must not wait
// for the mutex they already hold (on Linux it is a semaphore, not a recursive mutex).
thread_local bool t_turnHeld = false;

// The open objects of one exchange, closed in any case.
struct CExchangeObjects {
    platform::KernelObject request = platform::kNoObject;
    platform::KernelObject answer = platform::kNoObject;
    platform::KernelObject mutex = platform::kNoObject;
    platform::KernelObject block = platform::kNoObject;
    void* view = nullptr;
    bool held = false;
    ~CExchangeObjects()
    {
        if (held)
            platform::ReleaseNamedMutex(mutex);
        platform::UnmapSharedBlock(view, kBridgeBlockSize);
        platform::CloseObject(block);
        platform::CloseObject(mutex);
        platform::CloseObject(answer);
        platform::CloseObject(request);
    }
};

bool Opened(const WnrBridgeSettings& s, CExchangeObjects& o)
{
    return platform::OpenNamedEvent(s.names.requestEvent, o.request) == 0 &&
           platform::OpenNamedEvent(s.names.answerEvent, o.answer) == 0 &&
           (t_turnHeld || platform::OpenNamedMutex(s.names.mutex, o.mutex) == 0) &&
           platform::OpenSharedBlock(s.names.block, o.block) == 0 &&
           platform::MapSharedBlock(o.block, kBridgeBlockSize, o.view) == 0;
}

bool Took(platform::WaitResult r)
{
    // An abandoned mutex is held all the same; the block holds whatever its last holder
    // left, which this exchange overwrites.
    return r == platform::WaitResult::Signalled || r == platform::WaitResult::Abandoned;
}

// A request sent and its answer read, decoded in the layout of this build.
struct CCall {
    CWipedBuffer<kBridgeBlockSize> payload;
    CWipedBuffer<kBridgeBlockSize> copied;
    std::uint32_t copiedLength = 0;
    MASSKEY_ANSWER answer;

    // False when the exchange fails or the answer does not hold what its code needs.
    bool Run(const MASSKEY_REQUEST& request)
    {
        std::uint32_t payloadLength = 0;
        if (!wnrBridgeEncodePayload(kBridgeHandleBytesNative, request, payload.data(), payload.size(), payloadLength))
            return false;
        if (wnrMassSrvRequest(request.code, payload.data(), payloadLength, copied.data(), &copiedLength) != WNR_OK)
            return false;
        return wnrBridgeDecodeAnswer(kBridgeHandleBytesNative, request.code, copied.data(), copiedLength, answer);
    }
    bool CodeIs(std::uint32_t requestCode) const { return answer.code == kBridgeAnswerBase + requestCode; }
};

// The connections this process holds through the service: per handle, the CONNECTs
// answered with it and not yet given back.
struct CHeldKey {
    platform::DeviceHandle handle;
    std::uint32_t connects;
};
std::mutex g_heldLock;
std::vector<CHeldKey> g_held;

void CountConnect(platform::DeviceHandle handle) noexcept
{
    std::lock_guard<std::mutex> guard(g_heldLock);
    for (CHeldKey& k : g_held)
        if (k.handle == handle) {
            ++k.connects;
            return;
        }
    try {
        g_held.push_back(CHeldKey{handle, 1});
    } catch (...) {
        // Not counted, never given back: the service keeps the key open, as it would
        // for a process that ended without releasing.
    }
}

// The service's result for a request whose answer carries nothing else: -1 when the
// exchange fails or the answer names another request.
WNR_STATUS ResultOf(const MASSKEY_REQUEST& request)
{
    CCall call;
    if (!call.Run(request) || !call.CodeIs(request.code))
        return WNR_STATUS_BRIDGE_FAILED;
    return call.answer.result;
}

WNR_STATUS Disconnect(platform::DeviceHandle handle) noexcept
{
    MASSKEY_REQUEST request;
    request.code = MASSKEY_REQ_DISCONNECT;
    request.handle = handle;
    return ResultOf(request);
}

}  // namespace

void wnrMassSrvSetSettings(const WnrBridgeSettings* settings) noexcept
{
    g_settings = settings != nullptr ? *settings : DefaultSettings();
}

WNR_STATUS wnrMassSrvRequest(std::uint32_t code, const std::uint8_t* payload, std::uint32_t payloadLength,
                             std::uint8_t* answer, std::uint32_t* answerLength) noexcept
{
    if (answerLength != nullptr)
        *answerLength = 0;
    if (answer == nullptr || answerLength == nullptr || payloadLength > kBridgeBlockSize - 8 ||
        (payload == nullptr && payloadLength != 0))
        return WNR_STATUS_BRIDGE_FAILED;
    const WnrBridgeSettings settings = g_settings;
    CExchangeObjects o;
    if (!Opened(settings, o))
        return WNR_STATUS_BRIDGE_FAILED;
    if (!t_turnHeld) {
        if (!Took(platform::WaitForObject(o.mutex, settings.waitMilliseconds)))
            return WNR_STATUS_BRIDGE_FAILED;
        o.held = true;
    }
    platform::WaitForObject(o.answer, 0);

    auto* block = static_cast<std::uint8_t*>(o.view);
    const std::uint32_t header[2] = {payloadLength + 4, code};
    for (int i = 0; i < 2; ++i)
        for (int b = 0; b < 4; ++b)
            block[4 * i + b] = static_cast<std::uint8_t>(header[i] >> (8 * b));
    if (payloadLength != 0)
        std::memcpy(block + 8, payload, payloadLength);
    if (platform::SignalEvent(o.request) != 0 ||
        platform::WaitForObject(o.answer, settings.waitMilliseconds) != platform::WaitResult::Signalled) {
        platform::SecureWipe(block, 8 + payloadLength);
        return WNR_STATUS_BRIDGE_FAILED;
    }
    const std::size_t n = wnrBridgeAnswerCopyLength(block, kBridgeBlockSize);
    std::memcpy(answer, block + 4, n);
    platform::SecureWipe(block, 8 + payloadLength > 4 + n ? 8 + payloadLength : 4 + n);
    *answerLength = static_cast<std::uint32_t>(n);
    return WNR_OK;
}

CBridgeTurn::CBridgeTurn() noexcept
{
    if (t_turnHeld) {
        m_held = true;   // an outer turn of this thread covers this command too
        return;
    }
    const WnrBridgeSettings settings = g_settings;
    platform::KernelObject mutex = platform::kNoObject;
    if (platform::OpenNamedMutex(settings.names.mutex, mutex) != 0)
        return;
    if (!Took(platform::WaitForObject(mutex, settings.waitMilliseconds))) {
        platform::CloseObject(mutex);
        return;
    }
    m_mutex = mutex;
    m_owner = true;
    m_held = true;
    t_turnHeld = true;
}

CBridgeTurn::~CBridgeTurn()
{
    if (!m_owner)
        return;
    t_turnHeld = false;
    platform::ReleaseNamedMutex(m_mutex);
    platform::CloseObject(m_mutex);
}

WNR_STATUS wnrMassSrvEstablish() noexcept
{
    // Repeated while the answer names another request: a stale answer is taken before
    // the request is written, so a repetition is rare, and a bounded number of them
    // keeps a misbehaving service from holding the caller for ever.
    constexpr int kTries = 8;
    MASSKEY_REQUEST request;
    request.code = MASSKEY_REQ_ESTABLISH;
    for (int i = 0; i < kTries; ++i) {
        CCall call;
        if (!call.Run(request))
            return WNR_STATUS_BRIDGE_FAILED;
        if (call.CodeIs(MASSKEY_REQ_ESTABLISH))
            return call.answer.result;
    }
    return WNR_STATUS_BRIDGE_FAILED;
}

WNR_STATUS wnrMassSrvRelease() noexcept
{
    MASSKEY_REQUEST request;
    request.code = MASSKEY_REQ_RELEASE;
    return ResultOf(request);
}

WNR_STATUS wnrMassSrvGiveBack() noexcept
{
    std::vector<CHeldKey> held;
    {
        std::lock_guard<std::mutex> guard(g_heldLock);
        held.swap(g_held);
    }
    // A service that cannot be reached, or does not answer, ends the give-back at its
    // first exchange instead of making the caller wait once per connection.
    WNR_STATUS first = WNR_OK;
    for (const CHeldKey& k : held)
        for (std::uint32_t i = 0; i < k.connects; ++i) {
            const WNR_STATUS status = Disconnect(k.handle);
            if (status == WNR_STATUS_BRIDGE_FAILED)
                return status;
            if (first == WNR_OK)
                first = status;
        }
    return first;
}

bool wnrMassSrvHolds(platform::DeviceHandle handle) noexcept
{
    std::lock_guard<std::mutex> guard(g_heldLock);
    for (const CHeldKey& k : g_held)
        if (k.handle == handle)
            return true;
    return false;
}

WNR_STATUS wnrMassSrvListDevices(MassDeviceEntry* entries, std::uint32_t* count) noexcept
{
    if (count == nullptr || (entries == nullptr && *count != 0))
        return WNR_SCARD_E_INVALID_PARAMETER;
    const std::uint32_t capacity = *count;
    *count = 0;
    MASSKEY_REQUEST request;
    request.code = MASSKEY_REQ_LISTDEV;
    request.number = capacity;
    CCall call;
    // The answer code of a listing is not judged: its layout is read as it stands.
    if (!call.Run(request))
        return WNR_STATUS_BRIDGE_FAILED;
    if (call.answer.result != WNR_OK)
        return call.answer.result;
    const std::size_t size = wnrBridgeEntrySize(kBridgeHandleBytesNative);
    std::uint32_t n = static_cast<std::uint32_t>(call.answer.dataLength / size);
    if (n > capacity)
        n = capacity;
    for (std::uint32_t i = 0; i < n; ++i)
        wnrBridgeDecodeEntry(kBridgeHandleBytesNative, call.answer.data + i * size, entries[i]);
    *count = n;
    return WNR_OK;
}

WNR_STATUS wnrMassSrvConnect(platform::DeviceHandle* handle, const char* path) noexcept
{
    if (handle != nullptr)
        *handle = platform::kNoDevice;
    if (handle == nullptr || path == nullptr)
        return WNR_SCARD_E_UNKNOWN_READER;
    const std::size_t length = std::strlen(path) + 1;
    // The service knows no path longer than its table's field.
    if (length > sizeof(MassDeviceEntry::path))
        return WNR_SCARD_E_UNKNOWN_READER;
    MASSKEY_REQUEST request;
    request.code = MASSKEY_REQ_CONNECT;
    request.number = static_cast<std::uint32_t>(length);
    request.data = reinterpret_cast<const std::uint8_t*>(path);
    CCall call;
    if (!call.Run(request) || !call.CodeIs(MASSKEY_REQ_CONNECT))
        return WNR_STATUS_BRIDGE_FAILED;
    if (call.answer.result == WNR_OK) {
        *handle = static_cast<platform::DeviceHandle>(call.answer.handle);
        CountConnect(*handle);
    }
    return call.answer.result;
}

WNR_STATUS wnrMassSrvWrite(platform::DeviceHandle handle, const std::uint8_t* frame, std::uint32_t length,
                           std::uint32_t timeout, std::uint8_t flag) noexcept
{
    if (frame == nullptr && length != 0)
        return WNR_SCARD_E_INVALID_PARAMETER;
    MASSKEY_REQUEST request;
    request.code = MASSKEY_REQ_WRITE;
    request.handle = handle;
    request.number = length;
    request.data = frame;
    request.timeout = timeout;
    request.flag = flag;
    // A frame that cannot fit the block is refused here, as the service would refuse it:
    // request header, handle, length, frame, time-out and flag byte.
    if (length > kBridgeBlockSize - 8 - kBridgeHandleBytesNative - 4 - 4 - 1)
        return WNR_SCARD_E_INVALID_PARAMETER;
    return ResultOf(request);
}

WNR_STATUS wnrMassSrvRead(platform::DeviceHandle handle, std::uint8_t* buffer, std::uint32_t* length,
                          std::uint32_t timeout, std::uint8_t flag) noexcept
{
    if (length == nullptr || (buffer == nullptr && *length != 0))
        return WNR_SCARD_E_INVALID_PARAMETER;
    MASSKEY_REQUEST request;
    request.code = MASSKEY_REQ_READ;
    request.handle = handle;
    request.number = *length;
    request.timeout = timeout;
    request.flag = flag;
    CCall call;
    if (!call.Run(request) || !call.CodeIs(MASSKEY_REQ_READ))
        return WNR_STATUS_BRIDGE_FAILED;
    if (call.answer.result != WNR_OK)
        return call.answer.result;
    // The service never answers more than was asked for; an answer that does is not
    // copied, as it would run past the caller's buffer.
    if (call.answer.dataLength > *length)
        return WNR_STATUS_BRIDGE_FAILED;
    if (call.answer.dataLength != 0)
        std::memcpy(buffer, call.answer.data, call.answer.dataLength);
    *length = call.answer.dataLength;
    return WNR_OK;
}

WNR_STATUS wnrMassSrvSetSessionKey(platform::DeviceHandle handle, const std::uint8_t* key,
                                   std::uint32_t length) noexcept
{
    if (key == nullptr && length != 0)
        return 0;
    MASSKEY_REQUEST request;
    request.code = MASSKEY_REQ_SET_SESSION_KEY;
    request.handle = handle;
    request.number = length;
    request.data = key;
    return ResultOf(request);
}

std::uint32_t wnrMassSrvGetSessionKey(platform::DeviceHandle handle, std::uint8_t* key,
                                      std::uint32_t* length) noexcept
{
    if (key == nullptr || length == nullptr)
        return 0;
    MASSKEY_REQUEST request;
    request.code = MASSKEY_REQ_GET_SESSION_KEY;
    request.handle = handle;
    request.number = *length;
    CCall call;
    if (!call.Run(request) || !call.CodeIs(MASSKEY_REQ_GET_SESSION_KEY) || call.answer.result != 1)
        return 0;
    if (call.answer.dataLength > *length)
        return 0;
    if (call.answer.dataLength != 0)
        std::memcpy(key, call.answer.data, call.answer.dataLength);
    *length = call.answer.dataLength;
    return 1;
}
