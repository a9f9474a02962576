// Fixed-size stack buffers for commands, frames and answers that may carry a PIN, key
// material or deciphered data: not copyable, and wiped when they go out of scope.
#pragma once

#include "platform/secure_wipe.h"

#include <cstddef>
#include <cstdint>

template <std::size_t N>
class CWipedBuffer {
public:
    CWipedBuffer() = default;
    CWipedBuffer(const CWipedBuffer&) = delete;
    CWipedBuffer& operator=(const CWipedBuffer&) = delete;
    ~CWipedBuffer() { platform::SecureWipe(m_bytes, N); }

    std::uint8_t* data() { return m_bytes; }
    const std::uint8_t* data() const { return m_bytes; }
    static constexpr std::size_t size() { return N; }

private:
    std::uint8_t m_bytes[N];
};
