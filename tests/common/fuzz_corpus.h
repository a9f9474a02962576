// Replays a fuzz target's corpus as an ordinary test, without libFuzzer: every file of the
// folders (or the single files) named on the command line goes through the target once.
#pragma once
#include <cstddef>
#include <cstdint>

namespace testdata {

using FuzzTarget = int (*)(const std::uint8_t* data, std::size_t size);

// The number of inputs replayed.
std::size_t ReplayCorpusArguments(int argc, char** argv, FuzzTarget target);

}  // namespace testdata
