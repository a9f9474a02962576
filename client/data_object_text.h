// The texts of a data object's value: its elements (a tag byte, a two-byte big-endian
// length, the value) read for the object identifier ('O') and the value proper, each
// shown as a hexadecimal dump.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct DataObjectTexts {
    std::wstring objectId;
    std::wstring value;
};

// Walks the whole value read from the key. 'A' and 'L' elements are passed over, a later
// element replaces an earlier one's text, a 'P' element whose first byte is not 0 ends the
// walk, and so does an element that runs past the bytes read.
DataObjectTexts WalkDataObjectValue(const std::uint8_t* value, std::size_t length);

// "%02X " per byte, a line feed before each group of 16, at most 1023 characters.
std::wstring HexDump(const std::uint8_t* bytes, std::size_t length);
