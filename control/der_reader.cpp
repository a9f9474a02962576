// DER element reader; see der_reader.h.
#include "control/der_reader.h"

bool CDerReader::PeekTag(std::uint8_t& tag) const
{
    if (m_p == m_end)
        return false;
    tag = *m_p;
    return true;
}

bool CDerReader::Read(DerElement& element)
{
    const std::uint8_t* p = m_p;
    if (m_end - p < 2)
        return false;
    const std::uint8_t tag = *p++;
    if ((tag & 0x1F) == 0x1F)
        return false;   // high tag numbers: nothing of a certificate's uses them
    std::size_t length = *p++;
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        // 80 is the indefinite form, which DER forbids; more than four bytes is no length
        // a certificate of ours can have.
        if (count == 0 || count > 4 || static_cast<std::size_t>(m_end - p) < count)
            return false;
        length = 0;
        for (std::size_t i = 0; i < count; ++i)
            length = (length << 8) | *p++;
    }
    if (length > static_cast<std::size_t>(m_end - p))
        return false;
    element.tag = tag;
    element.data = p;
    element.length = length;
    m_p = p + length;
    return true;
}

bool CDerReader::Read(std::uint8_t tag, DerElement& element)
{
    std::uint8_t next = 0;
    return PeekTag(next) && next == tag && Read(element);
}
