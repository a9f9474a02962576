// Byte-string to word conversions in both byte orders (see byte_order.h).
#include "crypto/byte_order.h"

// Converts buffers one whole word at a time, in ascending order, through the shift-based loads and
// stores, so the byte side needs no alignment; a length of 10 gives 10 / 4 = 2 words and leaves
// bytes 8 and 9 alone.
void wnrBytesToWordsLE(uint32_t* words, const uint8_t* bytes, uint32_t length)
{
    for (uint32_t i = 0; i < length / 4; ++i)
        words[i] = byteorder::Load32LE(bytes + 4 * i);
}

void wnrWordsToBytesLE(uint8_t* bytes, const uint32_t* words, uint32_t length)
{
    for (uint32_t i = 0; i < length / 4; ++i)
        byteorder::Store32LE(bytes + 4 * i, words[i]);
}

void wnrBytesToWordsBE(uint32_t* words, const uint8_t* bytes, uint32_t length)
{
    for (uint32_t i = 0; i < length / 4; ++i)
        words[i] = byteorder::Load32BE(bytes + 4 * i);
}

void wnrWordsToBytesBE(uint8_t* bytes, const uint32_t* words, uint32_t length)
{
    for (uint32_t i = 0; i < length / 4; ++i)
        byteorder::Store32BE(bytes + 4 * i, words[i]);
}
