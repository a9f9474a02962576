// The library's client of the service bridge against a scripted stand-in for the service
// (a thread of this test that owns the four objects under names of its own): each
// request's bytes as the service sees them, the use made of each answer, answers that
// lie about their sizes or name another request, a service that is missing, of the other
// width, silent or late, and many threads exchanging at once without one answer reaching
// another thread.
#include "bridge_client.h"
#include "mass_bridge.h"

#include "platform/named_objects.h"

#include "common/test_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;
using testdata::FromHex;
using testdata::ToHex;

// Handle width of this build, 4 or 8 bytes. It drives the codec calls, the expected bytes and the
// choice of the "_X64" suffix, so the same tests hold in a 32-bit and a 64-bit build.
constexpr std::uint32_t W = kBridgeHandleBytesNative;

// Turns a spaced literal into the unspaced form ToHex gives for received bytes, so expected values
// can be written in groups and still compare as strings.
std::string Hex(const char* hex)
{
    return ToHex(FromHex(hex));
}

// The process id goes into the object names, so two test processes running at once do not open
// each other's events, block and mutex.
unsigned long Pid()
{
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

// Names of this test process: "<base>-<what>-<pid>", with "_X64" where wide.
struct CNames {
    // These strings own the characters View() points to, so a CNames must outlive any
    // BridgeObjectNames taken from it.
    std::string request, answer, block, mutex;
    explicit CNames(const char* suffix)
    {
        // Process 1234 with suffix "_X64" gives "Global\ZEUK-TEST-REQ-1234_X64" for the request
        // event; an empty suffix gives the narrow build's name.
        const std::string tail = "-" + std::to_string(Pid()) + suffix;
        request = "Global\\ZEUK-TEST-REQ" + tail;
        answer = "Global\\ZEUK-TEST-ANS" + tail;
        block = "Global\\ZEUK-TEST-MAP" + tail;
        // Unlike the other three, the mutex name carries no "Global\" prefix, which matches the
        // shape of the library's own names.
        mutex = "ZEUK-TEST-MUTEX" + tail;
    }
    BridgeObjectNames View() const { return {request.c_str(), answer.c_str(), block.c_str(), mutex.c_str()}; }
};

// What the stand-in does with one request: the bytes it writes at the start of the block
// (nothing: no answer), after an optional delay.
struct Reply {
    Bytes bytes;
    // Slept after the request was recorded and the script has run, but before the block is
    // written, so a delay longer than the client's wait yields a late answer.
    std::chrono::milliseconds delay{0};
};
using Script = std::function<Reply(const MASSKEY_REQUEST& request, const Bytes& raw)>;

Bytes Encode(std::uint32_t code, const MASSKEY_ANSWER& a)
{
    Bytes block(kBridgeBlockSize);
    std::size_t n = 0;
    EXPECT_TRUE(wnrBridgeEncodeAnswer(W, code, a, block.data(), block.size(), n));
    block.resize(n);
    return block;
}

// An answer that carries nothing but a result. Passing a code other than the request's own is how
// tests forge an answer that names another request.
Reply Result(std::uint32_t code, std::uint32_t result)
{
    MASSKEY_ANSWER a;
    a.result = result;
    return {Encode(code, a)};
}

// Plays the service: it owns the two events, the block and the mutex, and one thread answers
// requests through the script. The script runs on that thread, so state it shares with a test body
// has to be atomic or fixed before the first request.
class CStandIn {
public:
    CStandIn(const CNames& names, Script script) : m_script(std::move(script))
    {
        using platform::ObjectAccess;
        // The chain stops at the first failure, leaving later objects at kNoObject and m_ok false.
        // Tests therefore assert ok() before their first exchange.
        m_ok = platform::CreateNamedEvent(names.request.c_str(), ObjectAccess::Everyone, m_request) == 0 &&
               platform::CreateNamedEvent(names.answer.c_str(), ObjectAccess::Everyone, m_answer) == 0 &&
               platform::CreateSharedBlock(names.block.c_str(), kBridgeBlockSize, ObjectAccess::Everyone, m_block) == 0 &&
               platform::CreateNamedMutex(names.mutex.c_str(), ObjectAccess::Everyone, m_mutex) == 0 &&
               platform::MapSharedBlock(m_block, kBridgeBlockSize, m_view) == 0;
        // Started last, from the constructor body: the loop uses the mapped view at once, and by
        // now all members are constructed, including m_lock and m_seen, which are declared after
        // m_thread.
        if (m_ok)
            m_thread = std::thread([this] { Loop(); });
    }
    ~CStandIn()
    {
        // Set before the signal below, so the loop, once woken, sees the stop flag instead of
        // treating the wake-up as a request.
        m_stop = true;
        if (m_thread.joinable()) {
            // The loop waits without a time limit, so without this signal the join would never
            // return. The join has to come before the unmapping, because the loop may still be
            // reading or writing the view.
            platform::SignalEvent(m_request);
            m_thread.join();
        }
        platform::UnmapSharedBlock(m_view, kBridgeBlockSize);
        for (platform::KernelObject o : {m_request, m_answer, m_block, m_mutex})
            platform::CloseObject(o);
    }
    bool ok() const { return m_ok; }
    std::uint8_t* Block() { return static_cast<std::uint8_t*>(m_view); }
    platform::KernelObject Mutex() const { return m_mutex; }
    // The requests seen so far, as raw bytes (length field's count + 4).
    std::vector<Bytes> Seen()
    {
        // Returns a copy made under the lock, since the service thread may append while the test
        // examines the list.
        std::lock_guard<std::mutex> g(m_lock);
        return m_seen;
    }
    int Answered() const { return m_answered.load(); }

private:
    void Loop()
    {
        auto* block = static_cast<std::uint8_t*>(m_view);
        while (true) {
            // A wait that ends in any way but a signal also ends the thread, so a broken event
            // cannot turn this into a busy loop.
            if (platform::WaitForObject(m_request, platform::kWaitForever) != platform::WaitResult::Signalled || m_stop)
                return;
            // Works on a private copy, so the request that is decoded and recorded stays the same
            // if the client wipes or reuses the shared block meanwhile.
            Bytes raw(block, block + kBridgeBlockSize);
            MASSKEY_REQUEST r;
            wnrBridgeDecodeRequest(W, raw.data(), raw.size(), r);
            // The little-endian length leaves out its own four bytes: 04000000 gives 4, and 8
            // bytes are recorded. The minimum below keeps a length beyond the block from reading
            // past the copy.
            std::size_t length = raw[0] | raw[1] << 8 | raw[2] << 16 | raw[3] << 24;
            Bytes request(raw.begin(), raw.begin() + std::min<std::size_t>(length + 4, raw.size()));
            {
                std::lock_guard<std::mutex> g(m_lock);
                // Recorded before the script runs, so Seen() also counts requests that get no
                // answer; the tests of a silent service rely on that.
                m_seen.push_back(request);
            }
            Reply reply = m_script(r, raw);
            if (reply.bytes.empty())
                continue;
            std::this_thread::sleep_for(reply.delay);
            // The answer must be complete in the block before the signal, because the client reads
            // the block as soon as it wakes.
            std::memcpy(block, reply.bytes.data(), reply.bytes.size());
            // Counted before the signal, so a client that has received its answer finds it already
            // included in Answered().
            ++m_answered;
            platform::SignalEvent(m_answer);
        }
    }

    Script m_script;
    bool m_ok = false;
    // Written by the destructor on the test's thread and read by the loop on its own, hence
    // atomic.
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_answered{0};
    platform::KernelObject m_request = platform::kNoObject;
    platform::KernelObject m_answer = platform::kNoObject;
    platform::KernelObject m_block = platform::kNoObject;
    platform::KernelObject m_mutex = platform::kNoObject;
    void* m_view = nullptr;
    std::thread m_thread;
    std::mutex m_lock;
    // Filled by the service thread and copied out by Seen(), in both places under m_lock.
    std::vector<Bytes> m_seen;
};

// Points the library's process-wide bridge settings at this test's object names before each test
// and resets them afterwards, so the tests share no objects with a real service and leave no
// connections to one another.
class BridgeClient : public ::testing::Test {
protected:
    // Ten seconds is the upper limit for an answer, not a delay. Tests that expect silence call
    // Use again with 300 ms so that the expected time-out comes quickly.
    void SetUp() override { Use(m_names, 10000); }
    void TearDown() override
    {
        // Forgets what a test connected (its service is gone by now: no wait).
        wnrMassSrvGiveBack();
        wnrMassSrvSetSettings(nullptr);
    }
    void Use(const CNames& names, std::uint32_t waitMs)
    {
        // The view is made of pointers into the strings of names, so names has to stay alive while
        // these settings are in use. The tests pass m_names, which lives as long as the fixture.
        m_view = names.View();
        WnrBridgeSettings s{m_view, waitMs};
        wnrMassSrvSetSettings(&s);
    }
    CNames m_names{W == 8 ? "_X64" : ""};
    BridgeObjectNames m_view{};
};

// ---- without a service ------------------------------------------------------------------

TEST_F(BridgeClient, EveryRequestFailsWhileNoServiceRuns)
{
    EXPECT_EQ(WNR_STATUS_BRIDGE_FAILED, wnrMassSrvEstablish());
    EXPECT_EQ(WNR_STATUS_BRIDGE_FAILED, wnrMassSrvRelease());
    MassDeviceEntry entries[16];
    // Capacity on the way in and number of entries on the way out; a failed listing has to report
    // 0, not leave the 16 standing.
    std::uint32_t count = 16;
    EXPECT_EQ(WNR_STATUS_BRIDGE_FAILED, wnrMassSrvListDevices(entries, &count));
    EXPECT_EQ(0u, count);
    // Starts at a value that is not kNoDevice, so the check below proves that a failed connect
    // overwrites the caller's handle.
    platform::DeviceHandle h = 7;
    EXPECT_EQ(WNR_STATUS_BRIDGE_FAILED, wnrMassSrvConnect(&h, "\\\\?\\x"));
    EXPECT_EQ(platform::kNoDevice, h);
    const std::uint8_t frame[5] = {0, 0xB0, 0, 0, 4};
    EXPECT_EQ(WNR_STATUS_BRIDGE_FAILED, wnrMassSrvWrite(1, frame, 5, 1, 0));
    std::uint8_t buffer[16];
    std::uint32_t length = sizeof buffer;
    EXPECT_EQ(WNR_STATUS_BRIDGE_FAILED, wnrMassSrvRead(1, buffer, &length, 1, 0));
    EXPECT_EQ(WNR_STATUS_BRIDGE_FAILED, wnrMassSrvSetSessionKey(1, buffer, 16));
    std::uint8_t key[16];
    std::memset(key, 0x5C, sizeof key);
    std::uint32_t keyLength = sizeof key;
    // Failure here is 0 and not a bridge status, because this call answers 1 for a kept key and 0
    // otherwise. A missing service thus looks to the caller like no key kept, and the 0x5C fill
    // shows that the buffer stays untouched.
    EXPECT_EQ(0u, wnrMassSrvGetSessionKey(1, key, &keyLength));
    for (std::uint8_t b : key)
        EXPECT_EQ(0x5C, b);
}

TEST_F(BridgeClient, AServiceOfTheOtherWidthIsNeverReached)
{
    // The other build's objects: the same names with or without "_X64".
    CNames other(W == 8 ? "" : "_X64");
    CStandIn service(other, [](const MASSKEY_REQUEST& r, const Bytes&) { return Result(r.code, 0); });
    ASSERT_TRUE(service.ok());
    EXPECT_EQ(WNR_STATUS_BRIDGE_FAILED, wnrMassSrvEstablish());
    EXPECT_EQ(0, service.Answered());
}

// ---- each request, as sent and as answered ------------------------------------------

TEST_F(BridgeClient, RequestsCarryTheirPayloadsAndAnswersReachTheCaller)
{
    const std::uint8_t kData[] = {0x02, 0x00, 0x6A, 0x82, 0xAB};
    CStandIn service(m_names, [&](const MASSKEY_REQUEST& r, const Bytes&) -> Reply {
        MASSKEY_ANSWER a;
        switch (r.code) {
        case MASSKEY_REQ_CONNECT:
            // Checked again in the later requests, where 0x4321 travels little-endian as 21430000,
            // followed by four more zero bytes in a 64-bit build.
            a.handle = 0x4321;
            break;
        case MASSKEY_REQ_READ:
            a.count = sizeof kData;
            a.data = kData;
            break;
        default:
            break;
        }
        return {Encode(r.code, a)};
    });
    ASSERT_TRUE(service.ok());

    EXPECT_EQ(WNR_OK, wnrMassSrvEstablish());
    platform::DeviceHandle h = 0;
    EXPECT_EQ(WNR_OK, wnrMassSrvConnect(&h, "ab"));
    EXPECT_EQ(0x4321u, static_cast<std::uint64_t>(h));
    const std::uint8_t frame[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
    EXPECT_EQ(WNR_OK, wnrMassSrvWrite(h, frame, sizeof frame, 90000, 0x80));
    std::uint8_t buffer[1024];
    // The fill makes an overrun visible: after five bytes of data, buffer[5] must still be 0xEE.
    std::memset(buffer, 0xEE, sizeof buffer);
    // Sent as the capacity, 1024 or 00040000 on the wire, and replaced by the 5 bytes received.
    std::uint32_t length = sizeof buffer;
    EXPECT_EQ(WNR_OK, wnrMassSrvRead(h, buffer, &length, 5000, 0x80));
    EXPECT_EQ(Hex("02006A82AB"), ToHex(buffer, length));
    EXPECT_EQ(0xEE, buffer[length]);
    EXPECT_EQ(WNR_OK, wnrMassSrvRelease());

    const std::vector<Bytes> seen = service.Seen();
    ASSERT_EQ(5u, seen.size());
    const std::string handle = W == 8 ? "2143000000000000" : "21430000";
    EXPECT_EQ(Hex("04000000 07000000"), ToHex(seen[0]));
    // Length 0x0B is 11: code 4, path length 4 and three path bytes. The path is sent with its
    // terminating zero, which the length counts.
    EXPECT_EQ(Hex("0B000000 02000000 03000000 616200"), ToHex(seen[1]));
    // With 8-byte handles 0x1C is 28: code 4, handle 8, frame length 4, frame 7, time-out 4 and
    // flag 1. Four-byte handles make it 24, or 0x18. The time-out 90000 is 0x15F90, sent as
    // 905F0100.
    EXPECT_EQ(Hex(((W == 8 ? "1C000000" : "18000000") + std::string("03000000") + handle +
                   "07000000 00A40000023F00 905F0100 80").c_str()),
              ToHex(seen[2]));
    // A read sends its capacity where a write sends its frame length, and no data: 4 + 8 + 4 + 4 +
    // 1 is 21, or 0x15, and 17 with the narrow handle.
    EXPECT_EQ(Hex(((W == 8 ? "15000000" : "11000000") + std::string("04000000") + handle + "00040000 88130000 80")
                      .c_str()),
              ToHex(seen[3]));
    EXPECT_EQ(Hex("04000000 08000000"), ToHex(seen[4]));
}

// A release gives back what this process connected, one DISCONNECT per connection the
// service answered with a handle, and never sends RELEASE, which would close every other
// process's keys too.
TEST_F(BridgeClient, GiveBackDisconnectsEachConnectionOfThisProcessOnly)
{
    std::atomic<bool> silent{false};
    CStandIn service(m_names, [&](const MASSKEY_REQUEST& r, const Bytes&) -> Reply {
        MASSKEY_ANSWER a;
        if (r.code == MASSKEY_REQ_CONNECT) {
            // Can be read as a C string because the client sends the path's terminating zero
            // along.
            const std::string path(reinterpret_cast<const char*>(r.data));
            // A refused connect brings no handle, so nothing may be disconnected for it later.
            if (path == "zz")
                a.result = WNR_SCARD_E_UNKNOWN_READER;
            else
                a.handle = path == "ab" ? 0x11 : 0x22;
        } else if (silent) {
            return Reply{};
        }
        return {Encode(r.code, a)};
    });
    ASSERT_TRUE(service.ok());
    platform::DeviceHandle h = 0;
    // "ab" is connected twice and gets handle 0x11 both times. The library has to count
    // connections, not distinct handles, or one of the two would stay open in the service.
    for (const char* path : {"ab", "cd", "ab", "zz"})
        wnrMassSrvConnect(&h, path);
    const std::size_t connects = service.Seen().size();
    EXPECT_EQ(WNR_OK, wnrMassSrvGiveBack());
    const std::vector<Bytes> seen = service.Seen();
    const std::string head = W == 8 ? "0C000000 06000000" : "08000000 06000000";
    const std::string ab = head + (W == 8 ? "1100000000000000" : "11000000");
    const std::string cd = head + (W == 8 ? "2200000000000000" : "22000000");
    std::vector<std::string> sent;
    for (std::size_t i = connects; i < seen.size(); ++i)
        sent.push_back(ToHex(seen[i]));
    // Connected as ab, cd, ab but released as 0x11, 0x11, 0x22: equal handles go together. The
    // comparison fixes this order as well as the number of messages.
    EXPECT_EQ((std::vector<std::string>{Hex(ab.c_str()), Hex(ab.c_str()), Hex(cd.c_str())}), sent);
    EXPECT_EQ(WNR_OK, wnrMassSrvGiveBack()) << "nothing left";
    EXPECT_EQ(seen.size(), service.Seen().size());

    // A service that stops answering ends the give-back at its first DISCONNECT.
    Use(m_names, 300);
    wnrMassSrvConnect(&h, "ab");
    wnrMassSrvConnect(&h, "cd");
    // From here on the script still answers connects but no disconnects.
    silent = true;
    EXPECT_EQ(WNR_STATUS_BRIDGE_FAILED, wnrMassSrvGiveBack());
    // The three are two connects and one unanswered DISCONNECT. A second DISCONNECT would mean
    // waiting out the time limit once per connection.
    EXPECT_EQ(seen.size() + 3, service.Seen().size());
}

TEST_F(BridgeClient, ReadAnswersAreTakenOnlyWhenTheyFit)
{
    std::atomic<std::uint32_t> result{0};
    std::atomic<std::uint32_t> count{3};
    // Large enough for the counts used here; the script copies count bytes from it, so count must
    // not exceed 64.
    const std::uint8_t kData[64] = {0x90, 0x00, 0x01};
    CStandIn service(m_names, [&](const MASSKEY_REQUEST& r, const Bytes&) -> Reply {
        // Written by hand, so that it can claim more than was asked for.
        Bytes b = FromHex("00000000 04000100");
        for (std::uint32_t v : {result.load(), count.load()})
            for (int i = 0; i < 4; ++i)
                b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        b.insert(b.end(), kData, kData + count.load());
        // A READ answer's length includes the length field itself: 16 bytes of header plus 3 of
        // data give 19, or 0x13. One byte is enough, since the largest possible size here is 80.
        b[0] = static_cast<std::uint8_t>(b.size());
        return {b};
    });
    ASSERT_TRUE(service.ok());
    std::uint8_t buffer[8];

    // A failing read copies nothing and leaves the length as it was.
    result = 0x1F;
    std::memset(buffer, 0xEE, sizeof buffer);
    std::uint32_t length = 4;
    EXPECT_EQ(0x1Fu, wnrMassSrvRead(1, buffer, &length, 1, 0));
    EXPECT_EQ(4u, length);
    EXPECT_EQ(0xEE, buffer[0]);

    // More than the capacity sent: refused, nothing copied.
    result = 0;
    // Eight bytes would fit the array, but the request offered a capacity of 4. The offered
    // capacity is the limit that counts.
    count = 8;
    length = 4;
    EXPECT_EQ(WNR_STATUS_BRIDGE_FAILED, wnrMassSrvRead(1, buffer, &length, 1, 0));
    EXPECT_EQ(0xEE, buffer[0]);

    count = 3;
    length = 4;
    EXPECT_EQ(WNR_OK, wnrMassSrvRead(1, buffer, &length, 1, 0));
    EXPECT_EQ(3u, length);
    // The fourth byte is still the 0xEE fill, so exactly the three bytes announced were copied.
    EXPECT_EQ(Hex("900001EE"), ToHex(buffer, 4));
}

TEST_F(BridgeClient, ListingTakesAtMostSixteenEntriesAndNoMoreThanTheCallerHolds)
{
    std::atomic<std::uint32_t> claimed{20};
    CStandIn service(m_names, [&](const MASSKEY_REQUEST& r, const Bytes&) -> Reply {
        MassDeviceEntry entries[16];
        std::memset(entries, 0, sizeof entries);
        for (std::uint32_t i = 0; i < 16; ++i) {
            // Handle and path number each entry, so the last one, handle 16 with "path 15", proves
            // that all sixteen arrived in order.
            entries[i].handle = i + 1;
            std::snprintf(entries[i].path, sizeof entries[i].path, "path %u", static_cast<unsigned>(i));
            entries[i].type = 35;
        }
        MASSKEY_ANSWER a;
        a.count = 16;
        a.entries = entries;
        Bytes b = Encode(r.code, a);
        // Offset 12 is the count, behind length, code and result. Patching it after encoding
        // yields a count that disagrees with the sixteen entries really present.
        b[12] = static_cast<std::uint8_t>(claimed.load());
        // An answer code of another request: a listing is taken all the same.
        b[4] = 0x09;
        return {b};
    });
    ASSERT_TRUE(service.ok());

    MassDeviceEntry out[16];
    std::uint32_t count = 16;
    ASSERT_EQ(WNR_OK, wnrMassSrvListDevices(out, &count));
    EXPECT_EQ(16u, count);
    EXPECT_STREQ("path 15", out[15].path);
    EXPECT_EQ(16u, static_cast<std::uint64_t>(out[15].handle));

    // The result is the smallest of the claimed count, sixteen and the caller's capacity: here 3
    // out of 20 claimed.
    count = 3;
    ASSERT_EQ(WNR_OK, wnrMassSrvListDevices(out, &count));
    EXPECT_EQ(3u, count);
    // The capacity travels to the service, which ignores it.
    EXPECT_EQ(Hex("08000000 01000000 03000000"), ToHex(service.Seen().back()));

    // A count below the entries present is believed, so five are taken although sixteen lie in the
    // block.
    claimed = 5;
    count = 16;
    ASSERT_EQ(WNR_OK, wnrMassSrvListDevices(out, &count));
    EXPECT_EQ(5u, count);
}

TEST_F(BridgeClient, SessionKeyFetchAnswersOneOnlyForAKeptKey)
{
    const std::uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::atomic<int> mode{0};
    CStandIn service(m_names, [&](const MASSKEY_REQUEST& r, const Bytes&) -> Reply {
        MASSKEY_ANSWER a;
        if (r.code == MASSKEY_REQ_SET_SESSION_KEY) {
            // Answers 1 only if the key arrived whole, with its length in number and its bytes in
            // data, so the caller's 1 also proves the payload.
            a.result = r.number == 16 && std::memcmp(r.data, kKey, 16) == 0 ? 1 : 0;
            return {Encode(r.code, a)};
        }
        switch (mode.load()) {
        case 0:  // kept
            a.result = 1;
            a.count = 16;
            a.data = kKey;
            return {Encode(r.code, a)};
        case 1:  // none kept
            return {Encode(r.code, a)};
        case 2:  // an answer naming another request
            a.result = 1;
            a.count = 16;
            a.data = kKey;
            // Everything but the code is a valid kept key, so the code alone has to cause the
            // refusal.
            return {Encode(MASSKEY_REQ_READ, a)};
        default:  // a key longer than the capacity sent
            a.result = 1;
            a.count = 16;
            a.data = kKey;
            Bytes b = Encode(r.code, a);
            // Claims 17 bytes and really supplies the seventeenth, so the answer is not cut short;
            // what it exceeds is the capacity of 16 sent with the request.
            b[12] = 17;
            b.push_back(0);
            return {b};
        }
    });
    ASSERT_TRUE(service.ok());
    EXPECT_EQ(1u, wnrMassSrvSetSessionKey(5, kKey, 16));
    const std::uint8_t wrong[16] = {};
    EXPECT_EQ(0u, wnrMassSrvSetSessionKey(5, wrong, 16));

    for (int m : {0, 1, 2, 3}) {
        SCOPED_TRACE(m);
        mode = m;
        // One byte more than the capacity passed in, so that key[16] reveals a write past the
        // sixteen bytes.
        std::uint8_t key[17];
        std::memset(key, 0x5C, sizeof key);
        std::uint32_t length = 16;
        const std::uint32_t got = wnrMassSrvGetSessionKey(5, key, &length);
        if (m == 0) {
            EXPECT_EQ(1u, got);
            EXPECT_EQ(16u, length);
            EXPECT_EQ(0, std::memcmp(key, kKey, 16));
        } else {
            EXPECT_EQ(0u, got);
            EXPECT_EQ(16u, length);
            for (std::uint8_t b : key)
                EXPECT_EQ(0x5C, b);
        }
        EXPECT_EQ(0x5C, key[16]);
    }
}

TEST_F(BridgeClient, AnswersNamingAnotherRequestFail)
{
    // The first five calls are all answered as ESTABLISH, which is wrong for each of them. Each
    // must fail even though the result field says success.
    std::atomic<std::uint32_t> answerAs{MASSKEY_REQ_ESTABLISH};
    CStandIn service(m_names, [&](const MASSKEY_REQUEST& r, const Bytes&) { return Result(answerAs.load(), 0); });
    ASSERT_TRUE(service.ok());
    platform::DeviceHandle h = 1;
    std::uint8_t b[4] = {};
    std::uint32_t length = 4;
    EXPECT_EQ(WNR_STATUS_BRIDGE_FAILED, wnrMassSrvConnect(&h, "x"));
    EXPECT_EQ(WNR_STATUS_BRIDGE_FAILED, wnrMassSrvWrite(1, b, 4, 1, 0));
    EXPECT_EQ(WNR_STATUS_BRIDGE_FAILED, wnrMassSrvRead(1, b, &length, 1, 0));
    EXPECT_EQ(WNR_STATUS_BRIDGE_FAILED, wnrMassSrvRelease());
    EXPECT_EQ(WNR_STATUS_BRIDGE_FAILED, wnrMassSrvSetSessionKey(1, b, 4));
    answerAs = MASSKEY_REQ_RELEASE;
    // Establishment sends again while the answer names another request, a bounded
    // number of times.
    EXPECT_EQ(WNR_STATUS_BRIDGE_FAILED, wnrMassSrvEstablish());
    // Five requests came from the calls above, one each, so more than six means that establishment
    // was sent at least twice.
    EXPECT_GT(service.Seen().size(), 6u);
}

TEST_F(BridgeClient, EstablishmentSendsAgainUntilItsOwnAnswerComes)
{
    std::atomic<int> n{0};
    CStandIn service(m_names, [&](const MASSKEY_REQUEST& r, const Bytes&) {
        // The first two sends are answered as LISTDEV and the third correctly, so success has to
        // come after exactly three requests.
        return ++n < 3 ? Result(MASSKEY_REQ_LISTDEV, 0) : Result(r.code, 0);
    });
    ASSERT_TRUE(service.ok());
    EXPECT_EQ(WNR_OK, wnrMassSrvEstablish());
    EXPECT_EQ(3u, service.Seen().size());
}

TEST_F(BridgeClient, BadArgumentsNeverReachTheService)
{
    CStandIn service(m_names, [](const MASSKEY_REQUEST& r, const Bytes&) { return Result(r.code, 0); });
    ASSERT_TRUE(service.ok());
    platform::DeviceHandle h = 3;
    EXPECT_EQ(WNR_SCARD_E_UNKNOWN_READER, wnrMassSrvConnect(&h, nullptr));
    EXPECT_EQ(platform::kNoDevice, h);
    // With its terminator this path needs 261 bytes, one more than the 260 a device entry has for
    // a path.
    EXPECT_EQ(WNR_SCARD_E_UNKNOWN_READER, wnrMassSrvConnect(&h, std::string(260, 'p').c_str()));
    const Bytes big(kBridgeBlockSize, 0);
    // The request adds length 4, code 4, handle W, frame length 4, time-out 4 and flag 1 around
    // the frame, so the largest frame is the block size less 8 + W + 9. This one is a byte longer.
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER,
              wnrMassSrvWrite(1, big.data(), static_cast<std::uint32_t>(kBridgeBlockSize - 8 - W - 8), 1, 0));
    std::uint32_t count = 1;
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, wnrMassSrvListDevices(nullptr, &count));
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, wnrMassSrvRead(1, nullptr, &count, 1, 0));
    EXPECT_TRUE(service.Seen().empty());
    // The largest frame that fits goes through.
    EXPECT_EQ(WNR_OK, wnrMassSrvWrite(1, big.data(), static_cast<std::uint32_t>(kBridgeBlockSize - 8 - W - 9), 1, 0));
}

// ---- waiting, turns and leftovers ---------------------------------------------------------

TEST_F(BridgeClient, ASilentServiceOrAHeldMutexEndsTheWaitWithMinusOne)
{
    Use(m_names, 300);
    CStandIn service(m_names, [](const MASSKEY_REQUEST&, const Bytes&) { return Reply{}; });
    ASSERT_TRUE(service.ok());
    EXPECT_EQ(WNR_STATUS_BRIDGE_FAILED, wnrMassSrvEstablish());
    // One request only: establishment repeats after an answer that names another request, but not
    // after silence.
    EXPECT_EQ(1u, service.Seen().size());

    // Another exchange holds the mutex for longer than this one waits: nothing is sent.
    std::atomic<bool> held{false}, release{false};
    // The mutex is held by a second thread because a thread that already owns a Windows mutex can
    // acquire it again, so holding it on the test's own thread would not block the exchange.
    std::thread holder([&] {
        platform::KernelObject m = platform::kNoObject;
        ASSERT_EQ(0u, platform::OpenNamedMutex(m_names.mutex.c_str(), m));
        ASSERT_EQ(platform::WaitResult::Signalled, platform::WaitForObject(m, 0));
        held = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        platform::ReleaseNamedMutex(m);
        platform::CloseObject(m);
    });
    // The exchange may start only once the mutex is really taken; otherwise it could win the race
    // and send its request.
    while (!held)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(WNR_STATUS_BRIDGE_FAILED, wnrMassSrvRelease());
    release = true;
    holder.join();
    // Still the one request from before: a client that cannot get its turn must leave the block
    // and the request event alone.
    EXPECT_EQ(1u, service.Seen().size());
}

TEST_F(BridgeClient, ALateAnswerDoesNotWakeTheNextExchange)
{
    Use(m_names, 300);
    std::atomic<int> n{0};
    CStandIn service(m_names, [&](const MASSKEY_REQUEST& r, const Bytes&) {
        Reply reply = Result(r.code, 0);
        // Twice the client's wait, so the first exchange has given up before its answer is
        // written. Later requests are answered without delay.
        if (++n == 1)
            reply.delay = std::chrono::milliseconds(600);  // past the client's wait
        return reply;
    });
    ASSERT_TRUE(service.ok());
    EXPECT_EQ(WNR_STATUS_BRIDGE_FAILED, wnrMassSrvEstablish());
    while (service.Answered() < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The late answer's signal is still set; the next exchange must wait for its own.
    EXPECT_EQ(WNR_OK, wnrMassSrvRelease());
    // The second exchange succeeded with a single request, so it neither took the leftover
    // ESTABLISH signal for its own answer nor sent again.
    EXPECT_EQ(2u, service.Seen().size());
}

TEST_F(BridgeClient, WhatAnExchangeLeavesInTheBlockIsWiped)
{
    const std::uint8_t kKey[16] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8,
                                   0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0};
    // The key crosses the block in both directions: in the request when it is set and in the
    // answer when it is fetched.
    CStandIn service(m_names, [&](const MASSKEY_REQUEST& r, const Bytes&) {
        MASSKEY_ANSWER a;
        a.result = 1;
        a.count = 16;
        a.data = kKey;
        return Reply{Encode(r.code, a)};
    });
    ASSERT_TRUE(service.ok());
    EXPECT_EQ(1u, wnrMassSrvSetSessionKey(9, kKey, 16));
    std::uint8_t key[16];
    std::uint32_t length = 16;
    EXPECT_EQ(1u, wnrMassSrvGetSessionKey(9, key, &length));
    const Bytes zero(kBridgeBlockSize, 0);
    EXPECT_EQ(0, std::memcmp(service.Block(), zero.data(), zero.size())) << "request and answer wiped";
}

TEST_F(BridgeClient, ManyThreadsExchangingAtOnceEachGetTheirOwnAnswers)
{
    // The stand-in answers a READ with the handle and the time-out it names, which each
    // thread sets to its own values; without the mutex one thread's request would
    // overwrite another's in the block, and one answer would reach two threads.
    CStandIn service(m_names, [&](const MASSKEY_REQUEST& r, const Bytes&) {
        std::uint8_t data[12];
        for (int i = 0; i < 8; ++i)
            data[i] = static_cast<std::uint8_t>(r.handle >> (8 * i));
        std::memcpy(data + 8, &r.timeout, 4);
        MASSKEY_ANSWER a;
        a.count = sizeof data;
        a.data = data;
        return Reply{Encode(r.code, a)};
    });
    ASSERT_TRUE(service.ok());
    constexpr int kThreads = 6;
    constexpr int kRounds = 150;
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (std::uint32_t i = 0; i < kRounds; ++i) {
                // The handle identifies the thread and the time-out the round, so an answer meant
                // for another thread or left from an earlier round differs in at least one of the
                // two.
                const platform::DeviceHandle h = 0x1000 + t;
                std::uint8_t buffer[12];
                std::uint32_t length = sizeof buffer;
                if (wnrMassSrvRead(h, buffer, &length, i, 0) != WNR_OK) {
                    ++failed;
                    continue;
                }
                std::uint64_t handle = 0;
                for (int b = 0; b < 8; ++b)
                    handle |= static_cast<std::uint64_t>(buffer[b]) << (8 * b);
                std::uint32_t round = 0;
                std::memcpy(&round, buffer + 8, 4);
                if (length != 12 || handle != h || round != i)
                    ++wrong;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(0, failed.load());
    EXPECT_EQ(0, wrong.load());
    // 6 threads by 150 rounds make 900. An exact match shows that no request was lost, overwritten
    // or sent twice.
    EXPECT_EQ(kThreads * kRounds, service.Answered());
}

}  // namespace
