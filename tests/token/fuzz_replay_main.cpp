// Runs the fuzz target without libFuzzer, as an ordinary test: over the files of the
// corpus folders named on the command line, then over inputs drawn from a fixed seed
// (well-formed answers and their mutations, and plain noise), so every build exercises
// the parsers the fuzzer explores.
#include "common/fuzz_corpus.h"
#include "token_test_support.h"

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

// The input reports of an answer whose data are data (enciphered when line is set).
Bytes AnswerStream(std::mt19937& random, bool line)
{
    Bytes data(random() % 300);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(random());
    if (line)
        data = tokentest::EncipherBody(data);
    const std::uint16_t sws[] = {0x9000, 0x6110, 0x6C20, 0x6A82, 0x9000};
    const std::uint16_t sw = sws[random() % 5];
    Bytes stream = {0x00, static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw),
                    static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size()), 0, 0, 0, 0};
    for (std::size_t i = 0; i < data.size(); i += 8) {
        stream.push_back(0);
        for (std::size_t j = 0; j < 8; ++j)
            stream.push_back(i + j < data.size() ? data[i + j] : 0);
    }
    return stream;
}

}  // namespace

int main(int argc, char** argv)
{
    std::size_t count = testdata::ReplayCorpusArguments(argc, argv, LLVMFuzzerTestOneInput);
    std::mt19937 random(20240601);
    for (int i = 0; i < 4000; ++i) {
        const bool line = (i & 1) != 0;
        Bytes input;
        const std::uint8_t target = static_cast<std::uint8_t>(random() % 3);
        input.push_back(static_cast<std::uint8_t>(target | (line ? 0x04 : 0) | ((random() % 8) << 3) | ((random() % 4) << 6)));
        if (target == 2) {  // report streams: two answers back to back (for GET RESPONSE or a resend)
            Bytes a = AnswerStream(random, line);
            Bytes b = AnswerStream(random, line);
            input.insert(input.end(), a.begin(), a.end());
            input.insert(input.end(), b.begin(), b.end());
        } else if (target == 0) {  // an answer as the line carries it: body and status word
            Bytes body(random() % 300);
            for (auto& b : body)
                b = static_cast<std::uint8_t>(random());
            if (line)
                body = tokentest::EncipherBody(body);
            input.insert(input.end(), body.begin(), body.end());
            input.push_back(0x90);
            input.push_back(0x00);
        } else {
            input.resize(1 + random() % 300);
            for (std::size_t j = 1; j < input.size(); ++j)
                input[j] = static_cast<std::uint8_t>(random());
            if (input.size() > 5 && random() % 2 == 0)
                input[5] = static_cast<std::uint8_t>(input.size() - 6);  // a consistent short Lc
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
