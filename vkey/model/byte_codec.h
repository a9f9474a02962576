// Bounded reading and plain writing of byte strings, for the frames the key receives and
// for its saved state. The reader never looks past its end: every read reports failure
// and leaves the position unchanged when the bytes are not there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vkey::detail {

using Bytes = std::vector<uint8_t>;

class CByteReader {
public:
    CByteReader(const uint8_t* p, size_t len) : m_p(p), m_end(p + len) {}
    explicit CByteReader(const Bytes& b) : CByteReader(b.data(), b.size()) {}

    size_t Left() const { return static_cast<size_t>(m_end - m_p); }
    bool AtEnd() const { return m_p == m_end; }

    bool U8(uint8_t& v)
    {
        if (Left() < 1)
            return false;
        v = *m_p++;
        return true;
    }
    bool U16(uint16_t& v)
    {
        if (Left() < 2)
            return false;
        v = static_cast<uint16_t>((m_p[0] << 8) | m_p[1]);
        m_p += 2;
        return true;
    }
    bool U32(uint32_t& v)
    {
        if (Left() < 4)
            return false;
        v = (uint32_t(m_p[0]) << 24) | (uint32_t(m_p[1]) << 16) | (uint32_t(m_p[2]) << 8) | m_p[3];
        m_p += 4;
        return true;
    }
    bool Raw(size_t n, Bytes& out)
    {
        if (Left() < n)
            return false;
        out.assign(m_p, m_p + n);
        m_p += n;
        return true;
    }
    bool Raw(size_t n, uint8_t* out)
    {
        if (Left() < n)
            return false;
        for (size_t i = 0; i < n; ++i)
            out[i] = m_p[i];
        m_p += n;
        return true;
    }
    // A 32-bit length, refused above maxLen, then that many bytes.
    bool Blob(Bytes& out, size_t maxLen)
    {
        const uint8_t* start = m_p;
        uint32_t n = 0;
        if (!U32(n) || n > maxLen || !Raw(n, out)) {
            m_p = start;
            return false;
        }
        return true;
    }
    bool Text(std::string& out, size_t maxLen)
    {
        Bytes b;
        if (!Blob(b, maxLen))
            return false;
        out.assign(b.begin(), b.end());
        return true;
    }

private:
    const uint8_t* m_p;
    const uint8_t* m_end;
};

class CByteWriter {
public:
    void U8(uint8_t v) { m_out.push_back(v); }
    void U16(uint16_t v)
    {
        m_out.push_back(static_cast<uint8_t>(v >> 8));
        m_out.push_back(static_cast<uint8_t>(v));
    }
    void U32(uint32_t v)
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            m_out.push_back(static_cast<uint8_t>(v >> shift));
    }
    void Raw(const uint8_t* p, size_t n) { m_out.insert(m_out.end(), p, p + n); }
    void Raw(const Bytes& b) { Raw(b.data(), b.size()); }
    void Blob(const Bytes& b)
    {
        U32(static_cast<uint32_t>(b.size()));
        Raw(b);
    }
    void Text(const std::string& s)
    {
        U32(static_cast<uint32_t>(s.size()));
        m_out.insert(m_out.end(), s.begin(), s.end());
    }
    Bytes& Out() { return m_out; }

private:
    Bytes m_out;
};

}  // namespace vkey::detail
