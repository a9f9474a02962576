// Runs the fuzz target over the files of a corpus folder (and over any files named on the
// command line), so the corpus is an ordinary test in every build, without libFuzzer.
#include "common/fuzz_corpus.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv)
{
    const size_t count = testdata::ReplayCorpusArguments(argc, argv, LLVMFuzzerTestOneInput);
    std::printf("%zu inputs replayed\n", count);
    return count == 0 ? 1 : 0;
}
