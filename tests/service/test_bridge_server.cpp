// The bridge server (the service's request loop over its build of the mass-storage
// transport) against the virtual key, driven by raw requests as any process could write
// them: the listing with the service's model table, connect, frames written and read,
// the handle and length checks, the codes it leaves unanswered, session keys kept across
// listings, the holders of a key counted by connect and disconnect, release, the service
// log, and stopping the loop.
#include "bridge_server.h"
#include "service_test_support.h"
#include "service_transport.h"

#include "common/test_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace proto = vkey::protocol;
using srvtest::Bytes;
using testdata::FromHex;
using testdata::ToHex;

std::string Hex(const char* hex)
{
    return ToHex(FromHex(hex));
}

MASSKEY_REQUEST Request(std::uint32_t code, std::uint64_t handle = 0, std::uint32_t number = 0,
                      const std::uint8_t* data = nullptr, std::uint32_t timeout = 0, std::uint8_t flag = 0)
{
    MASSKEY_REQUEST r;
    r.code = code;
    r.handle = handle;
    r.number = number;
    r.data = data;
    r.timeout = timeout;
    r.flag = flag;
    return r;
}

// The server on a thread of its own, with names of this test process.
class CRunningServer {
public:
    explicit CRunningServer(const BridgeObjectNames& names) : m_server(names)
    {
        m_thread = std::thread([this] { m_server.Run(); });
        while (!m_server.LoopRunning() && !m_server.LoopExited())
            std::this_thread::yield();
    }
    ~CRunningServer() { Stop(); }
    void Stop()
    {
        m_server.Stop();
        if (m_thread.joinable())
            m_thread.join();
    }
    CBridgeServer& Server() { return m_server; }

private:
    CBridgeServer m_server;
    std::thread m_thread;
};

class BridgeServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(srvtest::ConnectControl(m_control, error)) << error;
    }
    void TearDown() override
    {
        m_server.Stop();
        for (const std::string& serial : m_inserted)
            m_control.Remove(serial);
        // The device table is the process's: the next test starts from no open key.
        wnrMassLocalRelease();
    }

    std::string Insert(std::uint8_t type, const std::string& model = "")
    {
        std::string serial;
        EXPECT_EQ(0u, m_control.Insert(type, model, "", true, serial)) << m_control.LastMessage();
        m_inserted.push_back(serial);
        return serial;
    }

    // A request of this test's client, or of another program's.
    MASSKEY_ANSWER Call(const MASSKEY_REQUEST& r) { return Call(m_client, r); }
    MASSKEY_ANSWER Call(srvtest::CRawClient& client, const MASSKEY_REQUEST& r)
    {
        MASSKEY_ANSWER a;
        EXPECT_TRUE(client.Exchange(r, a)) << "no answer to request " << r.code;
        EXPECT_EQ(kBridgeAnswerBase + r.code, a.code);
        return a;
    }

    std::vector<MassDeviceEntry> List()
    {
        const MASSKEY_ANSWER a = Call(Request(MASSKEY_REQ_LISTDEV, 0, 16));
        EXPECT_EQ(WNR_OK, a.result);
        std::vector<MassDeviceEntry> entries(a.dataLength / sizeof(MassDeviceEntry));
        for (std::size_t i = 0; i < entries.size(); ++i)
            wnrBridgeDecodeEntry(kBridgeHandleBytesNative, a.data + i * sizeof(MassDeviceEntry), entries[i]);
        EXPECT_EQ(a.count, entries.size());
        return entries;
    }

    std::uint64_t Connect(const std::string& serial) { return Connect(m_client, serial); }
    std::uint64_t Connect(srvtest::CRawClient& client, const std::string& serial)
    {
        const std::string path = srvtest::PathOf(m_control, serial);
        const MASSKEY_ANSWER a = Call(client, Request(MASSKEY_REQ_CONNECT, 0, static_cast<std::uint32_t>(path.size() + 1),
                                                    reinterpret_cast<const std::uint8_t*>(path.c_str())));
        EXPECT_EQ(WNR_OK, a.result);
        EXPECT_NE(0u, a.handle);
        return a.handle;
    }

    srvtest::CTestNames m_names{"server"};
    CRunningServer m_server{m_names.Names()};
    srvtest::CRawClient m_client{m_names.Names()};
    proto::CClient m_control;
    std::vector<std::string> m_inserted;
};

const std::uint8_t kSelectMf[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};

TEST_F(BridgeServer, ListsEveryModelOfItsTableWithRunningNumbers)
{
    Insert(35, "opTiva519");
    Insert(36, "opTiva518-5A36");
    Insert(39);
    Insert(33);
    Insert(34);
    Insert(20);  // HID: not the service's
    const std::vector<MassDeviceEntry> entries = List();
    ASSERT_EQ(5u, entries.size());
    const std::map<int, std::string> names = {
        {35, "ZE-UK 519:"}, {36, "ZE-UK 519:"}, {39, "ZE-UK 372:"}, {33, "ZE-UK 370:"}, {34, "ZE-UK 370:"}};
    std::vector<int> types;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const MassDeviceEntry& e = entries[i];
        types.push_back(e.type);
        ASSERT_EQ(1u, names.count(e.type));
        EXPECT_EQ(names.at(e.type) + " " + std::to_string(i), e.name);
        EXPECT_EQ(0u, e.opened);
        EXPECT_EQ(0u, static_cast<std::uint64_t>(e.handle));
        EXPECT_NE(std::string::npos, std::string(e.path).find("vkey-"));
    }
    std::sort(types.begin(), types.end());
    EXPECT_EQ((std::vector<int>{33, 34, 35, 36, 39}), types);
}

TEST_F(BridgeServer, FramesReachTheKeyAndItsAnswerComesBack)
{
    srvtest::CLogFolder log;
    const std::string serial = Insert(35, "opTiva519");
    List();
    const std::uint64_t handle = Connect(serial);
    EXPECT_EQ(handle, Connect(serial)) << "a second connect finds the key open";
    srvtest::Trace(m_control, serial, "");

    EXPECT_EQ(WNR_OK, Call(Request(MASSKEY_REQ_WRITE, handle, sizeof kSelectMf, kSelectMf, 90000, 0)).result);
    const MASSKEY_ANSWER read = Call(Request(MASSKEY_REQ_READ, handle, 1024, nullptr, 5000, 0));
    ASSERT_EQ(WNR_OK, read.result);
    ASSERT_GE(read.dataLength, 4u);
    const Bytes answer(read.data, read.data + read.dataLength);
    EXPECT_EQ("9000", ToHex(Bytes(answer.end() - 2, answer.end())));

    const std::vector<Bytes> out = srvtest::Trace(m_control, serial, "frame-out");
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(Hex("00A40000023F00"), ToHex(out[0]));

    // One line per transfer with its length, and no frame bytes.
    char expected[96];
    std::snprintf(expected, sizeof expected, "wnrMassWrite in 0x%08x\nwnrMassRead in 0x%08x\n", 7u,
                  static_cast<unsigned>(read.dataLength));
    EXPECT_EQ(expected, log.ServiceLog());
}

TEST_F(BridgeServer, RequestsNamingNoOpenKeyOrRunningPastTheBlockAreRefused)
{
    const std::string serial = Insert(36, "opTiva518-5A36");
    List();
    const std::uint64_t handle = Connect(serial);
    srvtest::Trace(m_control, serial, "");
    const std::uint64_t stranger = handle + 0x1000;
    const std::uint8_t key[16] = {};
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, Call(Request(MASSKEY_REQ_WRITE, stranger, 7, kSelectMf, 1, 0)).result);
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, Call(Request(MASSKEY_REQ_WRITE, 0, 7, kSelectMf, 1, 0)).result);
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, Call(Request(MASSKEY_REQ_READ, stranger, 64, nullptr, 1, 0)).result);
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, Call(Request(MASSKEY_REQ_SET_SESSION_KEY, stranger, 16, key)).result);
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, Call(Request(MASSKEY_REQ_GET_SESSION_KEY, stranger, 16)).result);
    EXPECT_TRUE(srvtest::Trace(m_control, serial, "cdb").empty()) << "no device touched";

    // A frame whose declared length runs past the block.
    Bytes raw(kBridgeBlockSize, 0);
    std::size_t written = 0;
    ASSERT_TRUE(wnrBridgeEncodeRequest(kBridgeHandleBytesNative,
                                       Request(MASSKEY_REQ_WRITE, handle, 7, kSelectMf, 1, 0), raw.data(),
                                       raw.size(), written));
    const std::size_t lengthAt = 8 + kBridgeHandleBytesNative;
    raw[lengthAt + 1] = 0x40;  // 0x4007 bytes
    MASSKEY_ANSWER a;
    ASSERT_TRUE(m_client.ExchangeRaw(raw, MASSKEY_REQ_WRITE, a));
    EXPECT_EQ(WNR_SCARD_E_INVALID_PARAMETER, a.result);
    EXPECT_TRUE(srvtest::Trace(m_control, serial, "cdb").empty());

    // Paths: unknown, longer than a table entry's, without their NUL.
    const std::string unknown = "\\\\?\\usbstor#disk&ven_wenra&prod_none#x";
    const std::string longPath(300, 'p');
    const std::uint8_t noNul[3] = {'a', 'b', 'c'};
    for (const Bytes& path : {Bytes(unknown.c_str(), unknown.c_str() + unknown.size() + 1),
                              Bytes(longPath.c_str(), longPath.c_str() + longPath.size() + 1),
                              Bytes(noNul, noNul + 3), Bytes()}) {
        const MASSKEY_ANSWER c = Call(Request(MASSKEY_REQ_CONNECT, 0, static_cast<std::uint32_t>(path.size()),
                                            path.data()));
        EXPECT_EQ(WNR_SCARD_E_UNKNOWN_READER, c.result);
    }
}

TEST_F(BridgeServer, CodesWithoutAnAnswerLeaveTheLoopServing)
{
    for (std::uint32_t code : {0u, 5u, 12u, 0xFFFEu, 0xFFFFu, 0x10001u}) {
        Bytes raw = FromHex("04000000 00000000");
        for (int b = 0; b < 4; ++b)
            raw[4 + b] = static_cast<std::uint8_t>(code >> (8 * b));
        MASSKEY_ANSWER a;
        EXPECT_FALSE(m_client.ExchangeRaw(raw, code, a, 300)) << "code " << code;
    }
    // A STOP_SERV from another process stopped nothing.
    EXPECT_TRUE(m_server.Server().LoopRunning());
    EXPECT_EQ(WNR_OK, Call(Request(MASSKEY_REQ_ESTABLISH)).result);
    const MASSKEY_ANSWER changed = Call(Request(MASSKEY_REQ_GET_CHANGED_DEVICE));
    EXPECT_EQ(WNR_OK, changed.result);
    EXPECT_EQ(0u, changed.count);
}

TEST_F(BridgeServer, SessionKeysStayWithOpenKeysAcrossListings)
{
    const std::string display = Insert(34);
    const std::string maker = Insert(38, "opTiva518-5A38");
    List();
    const std::uint64_t d = Connect(display);
    const std::uint64_t m = Connect(maker);
    const std::uint8_t key[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                  0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
    EXPECT_EQ(0u, Call(Request(MASSKEY_REQ_SET_SESSION_KEY, d, 15, key)).result) << "only 16-byte keys";
    EXPECT_EQ(1u, Call(Request(MASSKEY_REQ_SET_SESSION_KEY, d, 16, key)).result);
    EXPECT_EQ(0u, Call(Request(MASSKEY_REQ_GET_SESSION_KEY, m, 16)).result);
    EXPECT_EQ(0u, Call(Request(MASSKEY_REQ_GET_SESSION_KEY, d, 15)).result) << "capacity below 16";

    // Another process lists: the open keys keep their handles and the display key its
    // session key, which the listing itself never shows.
    for (const MassDeviceEntry& e : List()) {
        EXPECT_EQ(1u, e.opened);
        EXPECT_EQ(e.type == 34 ? d : m, static_cast<std::uint64_t>(e.handle));
        EXPECT_EQ(0u, e.sessionKeySet);
        for (std::uint8_t b : e.sessionKey)
            EXPECT_EQ(0, b);
    }
    EXPECT_EQ(d, Connect(display));
    MASSKEY_ANSWER kept = Call(Request(MASSKEY_REQ_GET_SESSION_KEY, d, 16));
    ASSERT_EQ(1u, kept.result);
    EXPECT_EQ(ToHex(key, 16), ToHex(kept.data, kept.dataLength));

    // A key that is gone takes its handle with it.
    m_control.Remove(maker);
    EXPECT_EQ(1u, List().size());
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, Call(Request(MASSKEY_REQ_WRITE, m, 7, kSelectMf, 1, 0)).result);

    // The display key was connected twice: the second disconnect closes it and forgets
    // its key; one more has nothing to do.
    {
        srvtest::CLogFolder log;
        EXPECT_EQ(WNR_OK, Call(Request(MASSKEY_REQ_DISCONNECT, d)).result);
        EXPECT_EQ("MASSKEY_REQ_DISCONNECT", log.ServiceLog());
    }
    EXPECT_EQ(1u, Call(Request(MASSKEY_REQ_GET_SESSION_KEY, d, 16)).result);
    EXPECT_EQ(WNR_OK, Call(Request(MASSKEY_REQ_DISCONNECT, d)).result);
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, Call(Request(MASSKEY_REQ_GET_SESSION_KEY, d, 16)).result);
    EXPECT_EQ(WNR_OK, Call(Request(MASSKEY_REQ_DISCONNECT, d)).result);
    EXPECT_EQ(WNR_OK, Call(Request(MASSKEY_REQ_DISCONNECT, 0)).result);
    const std::uint64_t again = Connect(display);
    EXPECT_EQ(0u, Call(Request(MASSKEY_REQ_GET_SESSION_KEY, again, 16)).result);
}

// Two programs hold one key, each through its own CONNECT. One gives it back and lists
// again: the other's commands still reach the key, with the session key kept for it. The
// last holder's DISCONNECT closes the key; a key opened again after a close, by the last
// disconnect or by RELEASE, starts from one holder.
TEST_F(BridgeServer, AKeyStaysOpenUntilItsLastHolderLetsGo)
{
    const std::string serial = Insert(34);
    List();
    srvtest::CRawClient other{m_names.Names()};
    const std::uint64_t handle = Connect(serial);
    ASSERT_EQ(handle, Connect(other, serial));
    const std::uint8_t key[16] = {0x5A};
    ASSERT_EQ(1u, Call(Request(MASSKEY_REQ_SET_SESSION_KEY, handle, 16, key)).result);

    EXPECT_EQ(WNR_OK, Call(other, Request(MASSKEY_REQ_DISCONNECT, handle)).result);
    EXPECT_EQ(WNR_OK, Call(other, Request(MASSKEY_REQ_LISTDEV, 0, 16)).result);
    EXPECT_EQ(WNR_OK, Call(Request(MASSKEY_REQ_WRITE, handle, sizeof kSelectMf, kSelectMf, 90000, 0)).result);
    const MASSKEY_ANSWER read = Call(Request(MASSKEY_REQ_READ, handle, 1024, nullptr, 5000, 0));
    ASSERT_EQ(WNR_OK, read.result);
    EXPECT_EQ(1u, Call(Request(MASSKEY_REQ_GET_SESSION_KEY, handle, 16)).result);

    EXPECT_EQ(WNR_OK, Call(Request(MASSKEY_REQ_DISCONNECT, handle)).result);
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, Call(Request(MASSKEY_REQ_READ, handle, 16, nullptr, 1, 0)).result);

    // Opened again: one holder, whose DISCONNECT closes it.
    const std::uint64_t again = Connect(serial);
    EXPECT_EQ(WNR_OK, Call(Request(MASSKEY_REQ_DISCONNECT, again)).result);
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, Call(Request(MASSKEY_REQ_READ, again, 16, nullptr, 1, 0)).result);

    // An older library's RELEASE closes the key whatever its holders; opened again, it
    // has one.
    Connect(serial);
    const std::uint64_t held = Connect(other, serial);
    EXPECT_EQ(WNR_OK, Call(other, Request(MASSKEY_REQ_RELEASE)).result);
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, Call(Request(MASSKEY_REQ_READ, held, 16, nullptr, 1, 0)).result);
    const std::uint64_t reopened = Connect(serial);
    EXPECT_EQ(WNR_OK, Call(Request(MASSKEY_REQ_DISCONNECT, reopened)).result);
    EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, Call(Request(MASSKEY_REQ_READ, reopened, 16, nullptr, 1, 0)).result);
}

TEST_F(BridgeServer, ReleaseClosesEveryOpenKey)
{
    const std::string a = Insert(35, "opTiva519");
    const std::string b = Insert(37, "opTiva518-5A37");
    const std::string c = Insert(39);
    List();
    const std::uint64_t handles[] = {Connect(a), Connect(b), Connect(c)};
    EXPECT_EQ(WNR_OK, Call(Request(MASSKEY_REQ_RELEASE)).result);
    for (std::uint64_t h : handles)
        EXPECT_EQ(WNR_SCARD_E_INVALID_HANDLE, Call(Request(MASSKEY_REQ_READ, h, 16, nullptr, 1, 0)).result);
    for (const MassDeviceEntry& e : List())
        EXPECT_EQ(0u, e.opened);
    EXPECT_NE(0u, Connect(b));
}

TEST_F(BridgeServer, ARemovedKeyFailsItsTransferWithTheSystemsError)
{
    const std::string serial = Insert(36, "opTiva518-5A36");
    List();
    const std::uint64_t handle = Connect(serial);
    m_control.Remove(serial);
    EXPECT_EQ(platform::kDeviceNotConnected,
              Call(Request(MASSKEY_REQ_WRITE, handle, sizeof kSelectMf, kSelectMf, 90000, 0)).result);
}

TEST_F(BridgeServer, ProbeKeyIdentityComparesTheModelText)
{
    const std::string serial = Insert(35, "opTiva519");
    const std::string path = srvtest::PathOf(m_control, serial);
    EXPECT_EQ(0u, ProbeKeyIdentity(path.c_str(), "KDM372-519"));
    EXPECT_EQ(5u, ProbeKeyIdentity(path.c_str(), "KDM372-518"));
    EXPECT_EQ(1u, ProbeKeyIdentity((path + "x").c_str(), "KDM372-519"));
}

TEST_F(BridgeServer, StopEndsTheWaitingLoopAndTakesTheObjectsAway)
{
    EXPECT_TRUE(m_server.Server().LoopRunning());
    m_server.Stop();
    EXPECT_TRUE(m_server.Server().LoopExited());
    EXPECT_FALSE(m_server.Server().LoopRunning());
    platform::KernelObject o = platform::kNoObject;
    EXPECT_NE(0u, platform::OpenNamedEvent(m_names.Names().requestEvent, o));
    MASSKEY_ANSWER a;
    EXPECT_FALSE(m_client.Exchange(Request(MASSKEY_REQ_ESTABLISH), a, 100));
}

TEST(BridgeServerStart, AStopBeforeTheLoopAndObjectsThatCannotBeMadeNeverHang)
{
    srvtest::CTestNames names("early");
    CBridgeServer early(names.Names());
    early.Stop();
    early.Run();  // returns at once
    EXPECT_FALSE(early.LoopRunning());
    EXPECT_FALSE(early.LoopExited());

    // A block name the system refuses: an event holds it on Windows; on Linux the name
    // is longer than a shared-memory name may be.
    srvtest::CTestNames other("blocked");
    BridgeObjectNames blocked = other.Names();
#ifdef _WIN32
    platform::KernelObject squatter = platform::kNoObject;
    ASSERT_EQ(0u, platform::CreateNamedEvent(blocked.block, platform::ObjectAccess::Default, squatter));
#else
    const std::string tooLong = std::string(blocked.block) + std::string(300, 'x');
    blocked.block = tooLong.c_str();
#endif
    CBridgeServer server(blocked);
    server.Run();  // returns after the failed creation
    EXPECT_FALSE(server.LoopRunning());
    server.Stop();  // nothing to write into, nothing to wait for
    platform::KernelObject o = platform::kNoObject;
    EXPECT_NE(0u, platform::OpenNamedEvent(blocked.requestEvent, o)) << "objects made so far are closed again";
#ifdef _WIN32
    platform::CloseObject(squatter);
#endif
}

}  // namespace
