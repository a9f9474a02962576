// Runs the mass-storage fuzz target without libFuzzer, as an ordinary test: over the files
// of the corpus folders named on the command line, then over inputs drawn from a fixed
// seed (well-formed 10X and session answers, set-up answers, commands, their mutations
// and plain noise), so every build exercises the parsers the fuzzer explores.
#include "common/fuzz_corpus.h"
#include "token_test_support.h"

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Noise(std::mt19937& random, std::size_t n)
{
    Bytes b(n);
    for (auto& v : b)
        v = static_cast<std::uint8_t>(random());
    return b;
}

void Append(Bytes& a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
}

std::uint16_t StatusWord(std::mt19937& random)
{
    const std::uint16_t sws[] = {0x9000, 0x6104, 0x6C08, 0x6A82, 0x9000};
    return sws[random() % 5];
}

// A 10X answer frame: two leading bytes, the body (enciphered when line), SW1 SW2.
Bytes TenXFrame(std::mt19937& random, bool line)
{
    Bytes data = Noise(random, random() % 300);
    Bytes frame = {0x00, 0x00};
    Append(frame, line && !data.empty() ? tokentest::EncipherBody(data) : data);
    const std::uint16_t sw = StatusWord(random);
    frame.push_back(static_cast<std::uint8_t>(sw >> 8));
    frame.push_back(static_cast<std::uint8_t>(sw));
    return frame;
}

// A session answer frame: L, the data, SW1 SW2.
Bytes SessionFrame(std::mt19937& random, const Bytes& data)
{
    const std::uint16_t sw = StatusWord(random);
    const std::size_t l = data.size() + 2;
    Bytes frame = {static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l)};
    Append(frame, data);
    frame.push_back(static_cast<std::uint8_t>(sw >> 8));
    frame.push_back(static_cast<std::uint8_t>(sw));
    return frame;
}

// The set-up's answer data: 'R' and 'K' items, now and then of the wrong length or tag.
Bytes SetupItems(std::mt19937& random)
{
    Bytes items;
    if (random() % 2 == 0) {
        items = {'R', static_cast<std::uint8_t>(random() % 4 == 0 ? 7 : 8)};
        Append(items, Noise(random, 8));
    }
    if (random() % 8 != 0) {
        items.push_back(random() % 8 == 0 ? 'X' : 'K');
        items.push_back(static_cast<std::uint8_t>(random() % 4 == 0 ? 127 : 128));
        Append(items, Noise(random, 128));
    }
    return items;
}

// Answers as the fake device hands them out: each with a two-byte length.
void AppendAnswer(Bytes& stream, const Bytes& answer)
{
    stream.push_back(static_cast<std::uint8_t>(answer.size() >> 8));
    stream.push_back(static_cast<std::uint8_t>(answer.size()));
    Append(stream, answer);
}

}  // namespace

int main(int argc, char** argv)
{
    std::size_t count = testdata::ReplayCorpusArguments(argc, argv, LLVMFuzzerTestOneInput);
    std::mt19937 random(20240611);
    for (int i = 0; i < 3000; ++i) {
        const bool line = (i & 1) != 0;
        const std::uint8_t target = static_cast<std::uint8_t>(random() % 6);
        Bytes input = {static_cast<std::uint8_t>(target | (line ? 0x08 : 0) | ((random() % 8) << 4))};
        if (target == 0) {
            Append(input, TenXFrame(random, line));
        } else if (target == 1) {
            input[0] |= 0x80;  // with the session key
            Bytes frame = SessionFrame(random, Noise(random, random() % 250));
            if (line) {
                frame.push_back(0x80);
                while (frame.size() % 8 != 0)
                    frame.push_back(0);
                frame = tokentest::TripleDesEcb(Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC,
                                                      0xBA, 0x98, 0x76, 0x54, 0x32, 0x10},
                                                frame, true);
            }
            Append(input, frame);
        } else if (target == 2) {
            Append(input, Noise(random, 4 + random() % 300));
            if (input.size() > 6 && random() % 2 == 0)
                input[5] = static_cast<std::uint8_t>(input.size() - 6);  // a consistent short Lc
        } else if (target <= 4) {
            AppendAnswer(input, TenXFrame(random, line));
            AppendAnswer(input, TenXFrame(random, line));
        } else {
            // The display key: the set-up (D0 41, D0 43) and the command.
            AppendAnswer(input, SessionFrame(random, SetupItems(random)));
            AppendAnswer(input, SessionFrame(random, {}));
            AppendAnswer(input, SessionFrame(random, Noise(random, random() % 40)));
        }
        // Mutations: a flipped byte, a cut.
        if (random() % 3 == 0 && input.size() > 1)
            input[1 + random() % (input.size() - 1)] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        if (random() % 4 == 0)
            input.resize(1 + random() % input.size());
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ++count;
    }
    std::printf("%zu inputs replayed\n", count);
    return 0;
}
