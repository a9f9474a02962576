// The bridge server's loop and its request handlers. Each request is copied out of the
// shared block before it is read (the block is open to every process, which could change
// it under a reader's feet) and its answer is built privately, then written over the
// request, with the rest of the request's bytes wiped: frames may carry PINs and
// requests session keys.
#include "bridge_server.h"

#include "debug_output.h"
#include "service_log.h"
#include "service_transport.h"

#include "platform/secure_wipe.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

namespace {

// The destructor wipes the bytes on whichever path Run returns. They start uninitialised, so they
// must be filled before they are read.
struct CWipedBlock {
    std::uint8_t bytes[kBridgeBlockSize];
    ~CWipedBlock() { platform::SecureWipe(bytes, sizeof bytes); }
};

// Any code not listed gets the GET_CHANGED_DEVICE line, so a new request code needs its own case
// here as well as in Answer.
const char* RequestLine(std::uint32_t code)
{
    switch (code) {
    case MASSKEY_REQ_LISTDEV: return "In MASSKEY_REQ_LISTDEV.\n";
    case MASSKEY_REQ_CONNECT: return "In MASSKEY_REQ_CONNECT.\n";
    case MASSKEY_REQ_WRITE: return "In MASSKEY_REQ_WRITE.\n";
    case MASSKEY_REQ_READ: return "In MASSKEY_REQ_READ.\n";
    case MASSKEY_REQ_DISCONNECT: return "In MASSKEY_REQ_DISCONNECT.\n";
    case MASSKEY_REQ_ESTABLISH: return "In MASSKEY_REQ_ESTABLISH.\n";
    case MASSKEY_REQ_RELEASE: return "In MASSKEY_REQ_RELEASE.\n";
    case MASSKEY_REQ_SET_SESSION_KEY: return "In MASSKEY_REQ_SET_SESSION_KEY.\n";
    case MASSKEY_REQ_GET_SESSION_KEY: return "In MASSKEY_REQ_GET_SESSION_KEY.\n";
    default: return "In MASSKEY_REQ_GET_CHANGED_DEVICE.\n";
    }
}

// Only converts the number the client sent. Write, Read and the session-key handlers ask
// wnrMassLocalIsOpen about it before they use it.
platform::DeviceHandle DeviceOf(std::uint64_t handle)
{
    return static_cast<platform::DeviceHandle>(handle);
}

// The handlers. Each fills answer (result and data); buffers it points into must live
// until the answer is encoded, so the caller provides them.
struct CHandlerBuffers {
    MassDeviceEntry entries[kWnrMaxMassDevices];
    std::uint8_t key[kWnrSessionKeyLength];
    ~CHandlerBuffers()
    {
        platform::SecureWipe(entries, sizeof entries);
        platform::SecureWipe(key, sizeof key);
    }
};

void ListDevices(MASSKEY_ANSWER& answer, CHandlerBuffers& b)
{
    // Starts at 0 so that a call which leaves it alone lists nothing.
    std::uint32_t count = 0;
    answer.result = srv::wnrMassListDevices(b.entries, &count);
    // The longest line, with both numbers at eight hex digits, is 39 characters and a NUL, so it
    // fits.
    char line[64];
    std::snprintf(line, sizeof line, "dwRet = %x,deviceCount = %x", static_cast<unsigned>(answer.result),
                  static_cast<unsigned>(count));
    WriteDebugLine(line);
    // The session keys the service keeps are handed out by GET_SESSION_KEY alone, never
    // in a listing that every process reads.
    for (std::uint32_t i = 0; i < count; ++i) {
        platform::SecureWipe(b.entries[i].sessionKey, sizeof b.entries[i].sessionKey);
        // Cleared together with the key, or the entry would announce a key that is all zeros.
        b.entries[i].sessionKeySet = 0;
    }
    answer.count = count;
    answer.entries = b.entries;
}

// The number counts the NUL: a path of three characters comes with number 4, and data[3] must be
// 0. Zero is refused before number - 1 is used as an index, where it would wrap round.
void Connect(const MASSKEY_REQUEST& r, MASSKEY_ANSWER& answer)
{
    // The path with its NUL, inside the block and no longer than a table entry's path.
    if (!r.dataInBlock || r.number == 0 || r.number > sizeof(MassDeviceEntry::path) || r.data[r.number - 1] != 0) {
        answer.result = WNR_SCARD_E_UNKNOWN_READER;
        return;
    }
    platform::DeviceHandle handle = platform::kNoDevice;
    answer.result = srv::wnrMassLocalConnect(&handle, reinterpret_cast<const char*>(r.data));
    answer.handle = handle;
}

// The handle is tested first, so a closed device is reported as such even when the data is missing
// too.
void Write(const MASSKEY_REQUEST& r, MASSKEY_ANSWER& answer)
{
    if (!wnrMassLocalIsOpen(DeviceOf(r.handle)))
        answer.result = WNR_SCARD_E_INVALID_HANDLE;
    else if (!r.dataInBlock)
        answer.result = WNR_SCARD_E_INVALID_PARAMETER;
    else
        answer.result = srv::wnrMassWrite(DeviceOf(r.handle), r.data, r.number, r.timeout, r.flag);
}

// data: kBridgeReadMax bytes, allocated by the caller.
void Read(const MASSKEY_REQUEST& r, MASSKEY_ANSWER& answer, std::uint8_t* data)
{
    if (!wnrMassLocalIsOpen(DeviceOf(r.handle))) {
        answer.result = WNR_SCARD_E_INVALID_HANDLE;
        return;
    }
    // Null means that the allocation in Answer failed; the client gets a status and the loop goes
    // on.
    if (data == nullptr) {
        answer.result = WNR_STATUS_BRIDGE_FAILED;
        return;
    }
    // A request for more than kBridgeReadMax is cut to the size of the buffer, and the client
    // learns the length from count. The same variable takes the buffer's room into the read and
    // the answer's count out of it.
    std::uint32_t length = r.number < kBridgeReadMax ? r.number : kBridgeReadMax;
    answer.result = srv::wnrMassRead(DeviceOf(r.handle), data, &length, r.timeout, r.flag);
    answer.count = length;
    answer.data = data;
}

// Data that is not inside the block stores no key and answers 0, not the parameter error Write
// gives.
void SetSessionKey(const MASSKEY_REQUEST& r, MASSKEY_ANSWER& answer)
{
    if (!wnrMassLocalIsOpen(DeviceOf(r.handle)))
        answer.result = WNR_SCARD_E_INVALID_HANDLE;
    else if (!r.dataInBlock)
        answer.result = 0;
    else
        answer.result = wnrMassLocalSetSessionKey(DeviceOf(r.handle), r.data, r.number);
}

void GetSessionKey(const MASSKEY_REQUEST& r, MASSKEY_ANSWER& answer, CHandlerBuffers& b)
{
    if (!wnrMassLocalIsOpen(DeviceOf(r.handle))) {
        answer.result = WNR_SCARD_E_INVALID_HANDLE;
        return;
    }
    std::uint32_t length = r.number;
    answer.result = wnrMassLocalGetSessionKey(DeviceOf(r.handle), b.key, &length);
    // For this call 1 is success, unlike the handlers that answer WNR_OK. With any other result no
    // key bytes are attached to the answer.
    if (answer.result == 1) {
        answer.count = length;
        answer.data = b.key;
    }
}

// Read once, when ServiceBridge first builds the server; null selects the names for the native
// handle width.
const BridgeObjectNames* g_serviceNames = nullptr;

}  // namespace

// Stops at the first failure and leaves what it has already created open; Run then calls
// CloseObjects, which copes with a partial set.
bool CBridgeServer::CreateObjects() noexcept
{
    // Labels are applied after creation; one that cannot be set leaves the object to
    // processes of medium integrity and above, which the loop does not hold against it.
    const platform::ObjectAccess everyone = platform::ObjectAccess::Everyone;
    if (platform::CreateNamedEvent(m_names.requestEvent, everyone, m_request) != 0) {
        WriteDebugLine("BeginReqAnsCircle.Create req Event Error \n");
        return false;
    }
    platform::SetLowIntegrityLabel(m_request);
    if (platform::CreateNamedEvent(m_names.answerEvent, everyone, m_answer) != 0) {
        WriteDebugLine("BeginReqAnsCircle.Create ans Event Error \n");
        return false;
    }
    platform::SetLowIntegrityLabel(m_answer);
    if (platform::CreateSharedBlock(m_names.block, kBridgeBlockSize, everyone, m_block) != 0) {
        WriteDebugLine("BeginReqAnsCircle.Create FileMapping Error \n");
        return false;
    }
    platform::SetLowIntegrityLabel(m_block);
    if (platform::CreateNamedMutex(m_names.mutex, everyone, m_mutex) != 0) {
        WriteDebugLine("BeginReqAnsCircle.Create g_hDevActionMutex Error \n");
        return false;
    }
    platform::SetLowIntegrityLabel(m_mutex);
    void* view = nullptr;
    if (platform::MapSharedBlock(m_block, kBridgeBlockSize, view) != 0) {
        WriteDebugLine("BeginReqAnsCircle.MapViewOfFile Error \n");
        return false;
    }
    // Set without the lock, which holds because Stop does not touch the view until Run has set
    // m_loopEntered under it.
    m_view = static_cast<std::uint8_t*>(view);
    return true;
}

// Call with m_lock held, since Stop uses the view and the request event under the same lock. The
// fields are reset, so a second call finds nothing to close.
void CBridgeServer::CloseObjects() noexcept
{
    platform::UnmapSharedBlock(m_view, kBridgeBlockSize);
    m_view = nullptr;
    platform::CloseObject(m_mutex);
    platform::CloseObject(m_block);
    platform::CloseObject(m_answer);
    platform::CloseObject(m_request);
    m_mutex = m_block = m_answer = m_request = platform::kNoObject;
}

// False means that there is nothing to send: Run then neither writes to the block nor signals the
// answer event. When it returns true, outLength tells Run how much of out to copy.
bool CBridgeServer::Answer(const std::uint8_t* block, std::uint8_t* out, std::size_t& outLength) noexcept
{
    MASSKEY_REQUEST request;
    const BridgeRequestKind kind = wnrBridgeDecodeRequest(kBridgeHandleBytesNative, block, kBridgeBlockSize, request);
    // A stop request in the block does not end the loop by itself. While m_run is still set, Run
    // just goes back to waiting.
    if (kind == BridgeRequestKind::Stop) {
        WriteDebugLine("In MASSKEY_REQ_STOP_SERV.\n");
        return false;
    }
    if (kind != BridgeRequestKind::Answered) {
        WriteDebugLine("Error req type.\n");
        return false;
    }
    WriteDebugLine(RequestLine(request.code));

    // Declared outside the switch because answer may point into it until the encoding is done; its
    // destructor then wipes the entries and the key.
    CHandlerBuffers buffers;
    std::unique_ptr<std::uint8_t[]> readData;
    MASSKEY_ANSWER answer;
    switch (request.code) {
    case MASSKEY_REQ_LISTDEV:
        ListDevices(answer, buffers);
        break;
    case MASSKEY_REQ_CONNECT:
        Connect(request, answer);
        break;
    case MASSKEY_REQ_WRITE:
        Write(request, answer);
        break;
    case MASSKEY_REQ_READ:
        // Must not throw, as an exception leaving a noexcept function would end the whole service.
        // Read handles the null.
        readData.reset(new (std::nothrow) std::uint8_t[kBridgeReadMax]);
        Read(request, answer, readData.get());
        break;
    case MASSKEY_REQ_DISCONNECT:
        WriteServiceLog("MASSKEY_REQ_DISCONNECT");
        answer.result = srv::wnrMassLocalDisconnect(DeviceOf(request.handle));
        break;
    case MASSKEY_REQ_ESTABLISH:
        answer.result = WNR_OK;
        break;
    case MASSKEY_REQ_RELEASE:
        answer.result = wnrMassLocalRelease();
        break;
    case MASSKEY_REQ_SET_SESSION_KEY:
        SetSessionKey(request, answer);
        break;
    case MASSKEY_REQ_GET_SESSION_KEY:
        GetSessionKey(request, answer, buffers);
        break;
    default:  // GET_CHANGED_DEVICE: no change is ever reported
        answer.result = WNR_OK;
        answer.count = 0;
        break;
    }
    // Copies what answer points at into out, so it has to come before the read buffer is wiped.
    const bool encoded =
        wnrBridgeEncodeAnswer(kBridgeHandleBytesNative, request.code, answer, out, kBridgeBlockSize, outLength);
    // Unlike buffers, the heap block has no destructor that wipes it, and it may hold a device's
    // reply.
    if (readData)
        platform::SecureWipe(readData.get(), kBridgeReadMax);
    return encoded;
}

// Blocks its thread until Stop. If the objects cannot be created, or Stop came first, it returns
// without setting m_loopEntered, so LoopRunning stays false.
void CBridgeServer::Run() noexcept
{
    if (!CreateObjects()) {
        // Clients then fail at once instead of waiting for answers that never come.
        std::lock_guard<std::mutex> guard(m_lock);
        CloseObjects();
        return;
    }
    {
        // The lock orders this against Stop. Either Stop came first and the objects are closed
        // here, or it will find m_loopEntered set and wake the wait below.
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopRequested.load()) {
            CloseObjects();
            return;
        }
        m_loopEntered = 1;
    }
    // Both blocks are reused for every request and wiped only when Run returns.
    CWipedBlock request;
    CWipedBlock answer;
    while (m_run.load() != 0) {
        const platform::WaitResult woken = platform::WaitForObject(m_request, platform::kWaitForever);
        if (woken != platform::WaitResult::Signalled) {
            WriteDebugLine("WaitForSingleObject for g_hReqEvent return ,but not WAIT_OBJECT_0.\n");
            // A wait that fails at once would otherwise spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // Only the stop control clears the flag; whatever the block holds then is left.
        if (m_run.load() == 0)
            break;
        std::memcpy(request.bytes, m_view, kBridgeBlockSize);
        std::size_t answerLength = 0;
        // The block keeps the request as it was and the client gets no signal.
        if (!Answer(request.bytes, answer.bytes, answerLength))
            continue;
        // The block must be complete before the event is signalled, as the client may read it at
        // once. An answer of 12 bytes overwrites offsets 0 to 11, and the wipe clears everything
        // from offset 12 to the end.
        std::memcpy(m_view, answer.bytes, answerLength);
        platform::SecureWipe(m_view + answerLength, kBridgeBlockSize - answerLength);
        platform::SignalEvent(m_answer);
    }
    {
        // Closing and m_loopExited change under one lock, so Stop sees either open objects or a
        // finished loop and never signals a closed event.
        std::lock_guard<std::mutex> guard(m_lock);
        CloseObjects();
        m_loopExited = 1;
    }
    WriteDebugLine(" Exit service loop and quit.\n");
}

// Does not wait for the loop to end; LoopRunning tells when it has. Called before Run, it makes
// Run return without serving a request.
void CBridgeServer::Stop() noexcept
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopRequested = true;
    // Cleared before the event is signalled, or the woken loop could find it still set and go back
    // to waiting.
    m_run = 0;
    if (m_loopEntered.load() == 0 || m_loopExited.load() != 0)
        return;
    if (m_view != nullptr) {
        // The loop tests m_run before it copies the block, so it is the flag that ends it and not
        // these bytes.
        const std::uint8_t stop[8] = {4, 0, 0, 0, 0xFF, 0xFF, 0, 0};
        std::memcpy(m_view, stop, sizeof stop);
    }
    platform::SignalEvent(m_request);
}

// False before the loop is entered as well as after it has ended. It takes no lock, so the answer
// may be out of date by the time it is used.
bool CBridgeServer::LoopRunning() const noexcept
{
    return m_loopEntered.load() != 0 && m_loopExited.load() == 0;
}

// Keeps the pointer, not a copy: the names must stay alive until the first ServiceBridge call. A
// call after that changes nothing.
void SetServiceBridgeNames(const BridgeObjectNames* names) noexcept
{
    g_serviceNames = names;
}

// The server is built on the first call, which C++ makes safe between threads, and lives until the
// process ends.
CBridgeServer& ServiceBridge() noexcept
{
    static CBridgeServer server(g_serviceNames != nullptr ? *g_serviceNames
                                                          : wnrBridgeObjectNames(kBridgeHandleBytesNative));
    return server;
}

// Returns only when the loop has ended or could not start, so it needs a thread of its own.
void BeginReqAnsCircle() noexcept
{
    ServiceBridge().Run();
}
