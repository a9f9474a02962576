// Runs the bridge codec's fuzz target without libFuzzer, as an ordinary test: over inputs
// drawn from a fixed seed (well-formed requests and answers of every code and both
// widths, every prefix of each, their mutations, and plain noise).
#include "bridge_codec.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

// Blocks built in memory go one at a time to the fuzz target, which aborts the process when a
// check fails, so reaching the end of main is the pass. The bridge's own encoders make the valid
// blocks; main then shortens and alters them, and Run puts the selector byte in front. One
// generator is handed through by reference, so an added or moved draw changes the inputs that
// follow it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

// Must keep the order of the target's own table, since main passes a code as its index here.
const std::uint32_t kCodes[] = {MASSKEY_REQ_LISTDEV, MASSKEY_REQ_CONNECT, MASSKEY_REQ_WRITE,
                                MASSKEY_REQ_READ, MASSKEY_REQ_DISCONNECT, MASSKEY_REQ_ESTABLISH,
                                MASSKEY_REQ_RELEASE, MASSKEY_REQ_SET_SESSION_KEY,
                                MASSKEY_REQ_GET_SESSION_KEY, MASSKEY_REQ_GET_CHANGED_DEVICE};

std::size_t g_count = 0;

// An empty block still gives one byte of input, the selector, so the target gets as far as its
// decoders.
void Run(std::uint8_t pick, const Bytes& block)
{
    Bytes input(block.size() + 1);
    input[0] = pick;
    std::copy(block.begin(), block.end(), input.begin() + 1);
    LLVMFuzzerTestOneInput(input.data(), input.size());
    ++g_count;
}

// A well-formed request of this code, with data of random length and content.
Bytes RandomRequest(std::mt19937& random, std::uint32_t width, std::uint32_t code)
{
    Bytes data(random() % 64 + 1);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(random());
    data.back() = 0;
    MASSKEY_REQUEST r;
    r.code = code;
    r.handle = random();
    // For these three codes number is drawn freely; for the others it must be the length of the
    // data.
    r.number = code == MASSKEY_REQ_LISTDEV || code == MASSKEY_REQ_READ || code == MASSKEY_REQ_GET_SESSION_KEY
                   ? static_cast<std::uint32_t>(random())
                   : static_cast<std::uint32_t>(data.size());
    r.data = data.data();
    r.timeout = random();
    r.flag = static_cast<std::uint8_t>(random());
    Bytes block(kBridgeBlockSize);
    std::size_t written = 0;
    // A refused request becomes an empty block, which main still runs but does not mutate.
    if (!wnrBridgeEncodeRequest(width, r, block.data(), block.size(), written))
        return Bytes();
    block.resize(written);
    return block;
}

// A well-formed answer to this code, as the client copies it (from offset 4).
Bytes RandomAnswer(std::mt19937& random, std::uint32_t width, std::uint32_t code)
{
    MassDeviceEntry entries[kWnrMaxMassDevices] = {};
    Bytes data(random() % 64);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(random());
    MASSKEY_ANSWER a;
    // About one answer in three carries a random result; the rest carry 1 for
    // MASSKEY_REQ_GET_SESSION_KEY and 0 for other codes.
    a.result = random() % 3 == 0 ? static_cast<std::uint32_t>(random()) : (code == MASSKEY_REQ_GET_SESSION_KEY ? 1 : 0);
    a.handle = random();
    // A device list may have from 0 up to and including kWnrMaxMassDevices entries, all of them
    // zeroed.
    a.count = code == MASSKEY_REQ_LISTDEV ? random() % (kWnrMaxMassDevices + 1) : static_cast<std::uint32_t>(data.size());
    a.entries = entries;
    a.data = data.data();
    Bytes block(kBridgeBlockSize);
    std::size_t written = 0;
    if (!wnrBridgeEncodeAnswer(width, code, a, block.data(), block.size(), written))
        return Bytes();
    return Bytes(block.begin() + 4, block.begin() + 4 + wnrBridgeAnswerCopyLength(block.data(), written));
}

}  // namespace

int main()
{
    std::mt19937 random(20261217);
    for (std::uint32_t width : {4u, 8u}) {
        const std::uint8_t widthBit = width == 8 ? 1 : 0;
        for (std::size_t c = 0; c < sizeof kCodes / sizeof kCodes[0]; ++c) {
            for (int i = 0; i < 20; ++i) {
                const Bytes request = RandomRequest(random, width, kCodes[c]);
                const Bytes answer = RandomAnswer(random, width, kCodes[c]);
                // Bit 0 is the width, bit 1 the answer side, the rest the code's index. Width 8
                // and index 3 give 1 | 2 | 12 = 15, which the target reads back as
                // MASSKEY_REQ_READ.
                const std::uint8_t answerPick = static_cast<std::uint8_t>(widthBit | 2 | (c << 2));
                // Runs from the empty block to the whole one: 40 bytes give 41 inputs.
                for (std::size_t n = 0; n <= request.size(); ++n)
                    Run(widthBit, Bytes(request.begin(), request.begin() + n));
                for (std::size_t n = 0; n <= answer.size(); ++n)
                    Run(answerPick, Bytes(answer.begin(), answer.begin() + n));
                for (int m = 0; m < 20; ++m) {
                    // Fresh copies each round, so a mutation changes at most one byte of a valid
                    // block.
                    Bytes r = request, a = answer;
                    if (!r.empty())
                        r[random() % r.size()] = static_cast<std::uint8_t>(random());
                    if (!a.empty())
                        a[random() % a.size()] = static_cast<std::uint8_t>(random());
                    Run(widthBit, r);
                    Run(answerPick, a);
                }
            }
        }
    }
    for (int i = 0; i < 2000; ++i) {
        Bytes noise(random() % 700);
        for (auto& b : noise)
            b = static_cast<std::uint8_t>(random());
        // A random selector spreads the noise over both widths, both sides and the codes.
        Run(static_cast<std::uint8_t>(random()), noise);
    }
    std::printf("%zu inputs, no finding\n", g_count);
    return 0;
}
