// A bounds-checked reader of DER elements over (p, end), for the certificates a key hands
// back. Each read either takes one whole element (tag, definite length, contents inside
// the remaining bytes) and advances, or fails and leaves the reader where it was. Only
// low tag numbers and lengths of at most four length bytes are taken: a certificate of
// the 4096 bytes the control reads never needs more.
#pragma once

#include <cstddef>
#include <cstdint>

struct DerElement {
    std::uint8_t tag = 0;
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
};

class CDerReader {
public:
    CDerReader(const std::uint8_t* data, std::size_t length) : m_p(data), m_end(data + length) {}
    explicit CDerReader(const DerElement& element) : CDerReader(element.data, element.length) {}

    bool AtEnd() const { return m_p == m_end; }
    // The tag of the next element; false at the end.
    bool PeekTag(std::uint8_t& tag) const;
    // The next element, whatever its tag.
    bool Read(DerElement& element);
    // The next element when its tag is the one given.
    bool Read(std::uint8_t tag, DerElement& element);

private:
    const std::uint8_t* m_p;
    const std::uint8_t* m_end;
};

namespace der {
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kNull = 0x05;
constexpr std::uint8_t kOid = 0x06;
constexpr std::uint8_t kUtf8String = 0x0C;
constexpr std::uint8_t kUtcTime = 0x17;
constexpr std::uint8_t kGeneralizedTime = 0x18;
constexpr std::uint8_t kUniversalString = 0x1C;
constexpr std::uint8_t kBmpString = 0x1E;
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kSet = 0x31;
constexpr std::uint8_t kExplicit0 = 0xA0;
}  // namespace der
