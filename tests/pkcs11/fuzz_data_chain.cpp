// Fuzz target over the data-object chain walker: an index block of 64 chain bytes, a
// start block and a content length, as a key's data-object file may hold them. Whatever
// the index says, the walk stays inside blocks 1 to 63, never visits a block twice, never
// follows a free block, and covers the bytes asked for whenever it succeeds.
#include "CI_interface.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < CI_DATA_BLOCKS + 3)
        return 0;
    std::uint8_t index[CI_DATA_BLOCKS];
    std::memcpy(index, data, CI_DATA_BLOCKS);
    const std::uint32_t start = data[CI_DATA_BLOCKS];
    const std::uint32_t length = (std::uint32_t{data[CI_DATA_BLOCKS + 1]} << 8) | data[CI_DATA_BLOCKS + 2];
    std::uint8_t blocks[CI_DATA_BLOCKS - 1];
    std::uint32_t count = 0;
    const bool ok = CI_DataChain(index, start, length, blocks, count);
    if (count > CI_DATA_BLOCKS - 1)
        std::abort();
    bool seen[CI_DATA_BLOCKS] = {};
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t b = blocks[i];
        if (b == 0 || b >= CI_DATA_BLOCKS || seen[b] || index[b] == 0)
            std::abort();
        seen[b] = true;
    }
    if (ok && (count == 0 || count * CI_DATA_BLOCK < length || blocks[0] != start))
        std::abort();
    return 0;
}
