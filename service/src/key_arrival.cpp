#include "key_arrival.h"

#include <cstddef>
#include <cstring>

namespace {

// Our own USB identifiers of the HID models of types 20 and 21.
const char* const kHidKeys[] = {"vid_5a45&pid_5a20", "vid_5a45&pid_5a21"};
const char* const kStorageVendors[] = {"ven_malvek", "ven_wenra", "ven_ulma"};

// The text between the first separator and the next one (or the end of the name).
bool Between(const char* name, char separator, const char*& begin, std::size_t& length)
{
    const char* first = std::strchr(name, separator);
    if (first == nullptr)
        return false;
    begin = first + 1;
    const char* second = std::strchr(begin, separator);
    length = second != nullptr ? static_cast<std::size_t>(second - begin) : std::strlen(begin);
    return true;
}

// Compares a piece of the name with a lower-case text, lower-casing ASCII letters only
// (bytes of a double-byte character are never letters).
bool EqualsLower(const char* piece, std::size_t length, const char* lower)
{
    if (std::strlen(lower) != length)
        return false;
    for (std::size_t i = 0; i < length; ++i) {
        char c = piece[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return true;
}

}  // namespace

bool IsKeyInterfaceText(bool hidClass, const char* name) noexcept
{
    if (name == nullptr)
        return false;
    const char* piece = nullptr;
    std::size_t length = 0;
    if (!Between(name, hidClass ? '#' : '&', piece, length))
        return false;
    if (hidClass) {
        for (const char* key : kHidKeys)
            if (EqualsLower(piece, length, key))
                return true;
        return false;
    }
    for (const char* vendor : kStorageVendors)
        if (EqualsLower(piece, length, vendor))
            return true;
    return false;
}
