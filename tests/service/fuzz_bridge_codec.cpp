// Fuzz target over the bridge's decoders, which read a block that every process may
// write: the server's request decoder and the client's answer decoder, for both handle
// widths. The first input byte picks the width, the side and (for answers) the request
// code; the rest is the block, in a buffer of exactly its size. Whatever a decoder
// reports must lie inside that buffer, and what the server decodes must encode again
// within a block.
#include "bridge_codec.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

bool Inside(const std::uint8_t* p, std::size_t n, const std::uint8_t* begin, std::size_t size)
{
    return p >= begin && n <= size && static_cast<std::size_t>(p - begin) <= size - n;
}

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t pick = data[0];
    const std::uint32_t width = (pick & 1) != 0 ? 8 : 4;
    const std::size_t n = size - 1;
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[n == 0 ? 1 : n]);
    if (n != 0)
        std::memcpy(block.get(), data + 1, n);

    if ((pick & 2) == 0) {
        MASSKEY_REQUEST r;
        const BridgeRequestKind kind = wnrBridgeDecodeRequest(width, block.get(), n, r);
        if (kind != BridgeRequestKind::Answered)
            return 0;
        Check(wnrBridgeKindOf(r.code) == BridgeRequestKind::Answered);
        if (r.data != nullptr)
            Check(r.dataInBlock && Inside(r.data, r.number, block.get(), n));
        // The request, as decoded, encodes again into a block of the shared size when
        // its data lay inside the input.
        if (r.dataInBlock && n <= kBridgeBlockSize) {
            std::unique_ptr<std::uint8_t[]> again(new std::uint8_t[kBridgeBlockSize]);
            std::size_t written = 0;
            Check(wnrBridgeEncodeRequest(width, r, again.get(), kBridgeBlockSize, written));
            Check(written <= n);
        }
        return 0;
    }
    static const std::uint32_t kCodes[] = {MASSKEY_REQ_LISTDEV, MASSKEY_REQ_CONNECT, MASSKEY_REQ_WRITE,
                                           MASSKEY_REQ_READ, MASSKEY_REQ_DISCONNECT, MASSKEY_REQ_ESTABLISH,
                                           MASSKEY_REQ_RELEASE, MASSKEY_REQ_SET_SESSION_KEY,
                                           MASSKEY_REQ_GET_SESSION_KEY, MASSKEY_REQ_GET_CHANGED_DEVICE};
    const std::uint32_t code = kCodes[(pick >> 2) % (sizeof kCodes / sizeof kCodes[0])];
    MASSKEY_ANSWER a;
    if (!wnrBridgeDecodeAnswer(width, code, block.get(), n, a))
        return 0;
    if (a.dataLength != 0)
        Check(Inside(a.data, a.dataLength, block.get(), n));
    if (code == MASSKEY_REQ_LISTDEV) {
        const std::size_t entry = wnrBridgeEntrySize(width);
        Check(a.dataLength % entry == 0 && a.dataLength / entry <= kWnrMaxMassDevices);
        for (std::uint32_t i = 0; i < a.dataLength / entry; ++i) {
            MassDeviceEntry e;
            wnrBridgeDecodeEntry(width, a.data + i * entry, e);
            Check(e.path[sizeof e.path - 1] == 0 && e.name[sizeof e.name - 1] == 0);
        }
    }
    return 0;
}
