// Fuzz target of the daemon's request handling: a session over a store with one HID key
// and one mass-storage key takes a run of request bodies cut from the input. Each chunk
// is a selector byte, a 2-byte length and the body; selector bit 0 puts a handle this
// session really holds into the body's first handle field (bit 1: the drive's, else the
// HID key's), so the device-side paths are reached, not only the handle check.
// Invariants: every request gets an answer, and an error answer is exactly a status and
// a non-empty text.
#include "vkey/daemon/session.h"
#include "vkey/protocol/vkey_protocol.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

namespace proto = vkey::protocol;

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

std::uint32_t OpenFirst(vkey::daemon::CSession& session, const std::string& path)
{
    const auto request = proto::CWriter::Request(proto::Op::Open).Str(path).Take();
    const auto answer = session.Handle(request.data(), request.size());
    proto::CReader r(answer);
    std::uint32_t status = 1, handle = 0;
    Check(r.U32(status) && status == 0 && r.U32(handle) && r.Done());
    return handle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    vkey::KeySettings settings{};
    settings.lineKey = {0x94, 0xF0, 0x27, 0x3B, 0x6A, 0xD1, 0x8C, 0x5E, 0x41, 0xB9, 0xE7, 0x2D, 0x08, 0xC3, 0x6A, 0xF5};
    vkey::daemon::CKeyStore store("", settings);  // nothing persisted
    std::string serial, why;
    Check(store.Insert(20, "", "FUZZ-HID", true, serial, why) == 0);
    Check(store.Insert(35, "", "FUZZ-MASS", true, serial, why) == 0);
    vkey::daemon::CSession session(store);
    const std::uint32_t handles[2] = {OpenFirst(session, store.BySerial("FUZZ-HID")->path),
                                      OpenFirst(session, store.BySerial("FUZZ-MASS")->path)};

    std::size_t at = 0;
    while (size - at >= 3) {
        const std::uint8_t selector = data[at];
        std::size_t length = std::size_t{data[at + 1]} << 8 | data[at + 2];
        at += 3;
        if (length > size - at)
            length = size - at;
        std::vector<std::uint8_t> body(data + at, data + at + length);
        at += length;
        if ((selector & 1) != 0 && body.size() >= 5) {
            const std::uint32_t h = handles[(selector >> 1) & 1];
            for (int i = 0; i < 4; ++i)
                body[1 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
        }
        const std::vector<std::uint8_t> answer = session.Handle(body.data(), body.size());
        proto::CReader r(answer);
        std::uint32_t status = 0;
        Check(r.U32(status));
        if (status != 0) {
            std::string text;
            Check(r.Str(text, proto::kMaxText) && !text.empty() && r.Done());
        }
    }
    return 0;
}
