// The wire protocol between the virtual key's daemon (zeuk-vkeyd) and its clients: the
// platform layer's virtual side (device side), the CLI and the tests (control side).
//
// Every message travels as a 4-byte big-endian body length followed by the body. A
// request body is one operation byte and its fields; an answer body is a 4-byte status
// and, for status 0, the operation's result fields, otherwise a text saying why. All
// integers are big-endian. Field kinds:
//   u8, u16, u32   unsigned integers
//   str            u16 length, then that many bytes (8-bit text, no NUL)
//   bytes          u32 length, then that many bytes
// A request whose body is not exactly its operation's fields (short, or with bytes left
// over) is answered kStatusBadFormat; an unknown operation kStatusInvalidFunction; a
// body length of 0 or above kMaxRequestBody ends the connection after an error answer.
//
// Device side (what a process does with an interface; statuses are the Windows error
// numbers a real device gives, which the platform layer passes on unchanged):
//   ListHid       -                                 -> u16 n, n x { str path, u16 vendorId,
//                                                      u16 productId, u16 inputLength,
//                                                      u16 outputLength, u16 featureLength }
//   ListStorage   u8 class (0 disk, 1 CD-ROM)       -> u16 n, n x { str path }
//   Open          str path                          -> u32 handle
//   Close         u32 handle                        -> -
//   HidWrite      u32 handle, bytes report          -> -
//   HidRead       u32 handle, u32 capacity          -> u8 ready, bytes report (empty unless ready)
//   HidFlush      u32 handle                        -> -
//   Scsi          u32 handle, u8 transfer (0 buffered, 1 direct), u8 direction (0 none,
//                 1 out, 2 in), u32 timeout, bytes cdb, bytes dataOut, u32 inCapacity
//                                                   -> u8 scsiStatus, u32 transferred, bytes dataIn
// Handles belong to the connection that opened them and close with it.
//
// Control side (what a person or a test does with a key):
//   Insert        u8 type, str model (empty: the type's first model), str serial (empty:
//                 the daemon picks one), u8 layout (0 blank, 1 formatted, 2 formatted in
//                 the factory state: a display key whose user PIN still has its factory
//                 value and which refuses the secure session until it is changed)
//                                                   -> str serial
//   Remove        str serial                        -> -
//   ListKeys      -                                 -> u16 n, n x { str serial, u8 type,
//                                                      str model, u16 vendorId, u16 productId,
//                                                      str inquiryText, str path }
//   Press, Confirm, Cancel, Timeout   str serial    -> -
//                 Press: kStatusNotReady when no signature waits for the button (the
//                 press is not kept)
//   Keypad        str serial, str pin               -> -
//   Script        str serial, u8 kind, u32 n, u16 sw -> -
//                 kind 1: press the button after n polls; 2: command n answers sw;
//                 3: the key vanishes during command n; 4: command n answers 61xx and
//                 leaves its data for GET RESPONSE; 5: command n answers 6Cxx (sw unused
//                 for kinds other than 2)
//   Trace         str serial, u8 clear (1: empty it after reading)
//                                                   -> u32 n, n x { str kind, bytes wire, bytes clear }
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vkey::protocol {

constexpr std::uint32_t kMaxRequestBody = 256 * 1024;
constexpr std::uint32_t kMaxAnswerBody = 64 * 1024 * 1024;
constexpr std::size_t kMaxPath = 260;
constexpr std::size_t kMaxText = 255;
constexpr std::size_t kMaxReport = 64;
constexpr std::size_t kMaxCdb = 16;
constexpr std::size_t kMaxScsiData = 65536;

enum class Op : std::uint8_t {
    ListHid = 0x01,
    ListStorage = 0x02,
    Open = 0x03,
    Close = 0x04,
    HidWrite = 0x05,
    HidRead = 0x06,
    HidFlush = 0x07,
    Scsi = 0x08,

    Insert = 0x20,
    Remove = 0x21,
    ListKeys = 0x22,
    Press = 0x23,
    Confirm = 0x24,
    Cancel = 0x25,
    Timeout = 0x26,
    Keypad = 0x27,
    Script = 0x28,
    Trace = 0x29,
};

// Windows error numbers, on every build.
constexpr std::uint32_t kStatusOk = 0;
constexpr std::uint32_t kStatusInvalidFunction = 1;      // unknown operation, or not for this kind of handle
constexpr std::uint32_t kStatusFileNotFound = 2;         // no present key has this path
constexpr std::uint32_t kStatusInvalidHandle = 6;        // handle not open on this connection
constexpr std::uint32_t kStatusBadFormat = 11;           // malformed request body
constexpr std::uint32_t kStatusNotReady = 21;            // no signature waits for the button pressed
constexpr std::uint32_t kStatusGenFailure = 31;          // the daemon failed internally
constexpr std::uint32_t kStatusInvalidParameter = 87;    // a field's value is refused
constexpr std::uint32_t kStatusAlreadyExists = 183;      // a key with this serial is present
constexpr std::uint32_t kStatusNotConnected = 1167;      // the key was removed
constexpr std::uint32_t kStatusNotFound = 1168;          // no key has this serial
constexpr std::uint32_t kStatusInvalidUserBuffer = 1784; // buffer length differs from the report length

// What an inserted key holds (the Insert request's layout byte).
enum class Layout : std::uint8_t {
    Blank = 0,
    Formatted = 1,
    FactoryPin = 2,   // display keys (type 34) only
};

enum class ScriptKind : std::uint8_t {
    PressAfterPolls = 1,
    StatusWord = 2,
    RemoveDuring = 3,
    GetResponse = 4,
    WrongLength = 5,
};

// Appends fields to a body.
class CWriter {
public:
    static CWriter Request(Op op)
    {
        CWriter w;
        w.U8(static_cast<std::uint8_t>(op));
        return w;
    }
    static CWriter Answer(std::uint32_t status = kStatusOk)
    {
        CWriter w;
        w.U32(status);
        return w;
    }

    CWriter& U8(std::uint8_t v)
    {
        m_body.push_back(v);
        return *this;
    }
    CWriter& U16(std::uint16_t v)
    {
        m_body.push_back(static_cast<std::uint8_t>(v >> 8));
        m_body.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    CWriter& U32(std::uint32_t v)
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            m_body.push_back(static_cast<std::uint8_t>(v >> shift));
        return *this;
    }
    // Text longer than a u16 length can say is cut; callers keep to kMaxText and kMaxPath.
    CWriter& Str(const std::string& s)
    {
        const std::size_t n = s.size() > 0xFFFF ? 0xFFFF : s.size();
        U16(static_cast<std::uint16_t>(n));
        m_body.insert(m_body.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
        return *this;
    }
    CWriter& Bytes(const std::uint8_t* p, std::size_t n)
    {
        U32(static_cast<std::uint32_t>(n));
        if (n != 0)
            m_body.insert(m_body.end(), p, p + n);
        return *this;
    }
    CWriter& Bytes(const std::vector<std::uint8_t>& v) { return Bytes(v.data(), v.size()); }

    const std::vector<std::uint8_t>& Body() const { return m_body; }
    std::vector<std::uint8_t> Take() { return std::move(m_body); }

private:
    std::vector<std::uint8_t> m_body;
};

// Reads fields from a body. Each read checks the remaining length and its own limit;
// after the first failure every read fails and the outputs keep their previous values.
class CReader {
public:
    CReader(const std::uint8_t* p, std::size_t n) : m_p(p), m_end(p + n) {}
    explicit CReader(const std::vector<std::uint8_t>& v) : CReader(v.data(), v.size()) {}

    bool U8(std::uint8_t& v)
    {
        if (!Need(1))
            return false;
        v = *m_p++;
        return true;
    }
    bool U16(std::uint16_t& v)
    {
        if (!Need(2))
            return false;
        v = static_cast<std::uint16_t>((m_p[0] << 8) | m_p[1]);
        m_p += 2;
        return true;
    }
    bool U32(std::uint32_t& v)
    {
        if (!Need(4))
            return false;
        v = (std::uint32_t{m_p[0]} << 24) | (std::uint32_t{m_p[1]} << 16) |
            (std::uint32_t{m_p[2]} << 8) | std::uint32_t{m_p[3]};
        m_p += 4;
        return true;
    }
    bool Str(std::string& s, std::size_t maxLength)
    {
        std::uint16_t n = 0;
        const std::uint8_t* start = m_p;
        if (!U16(n))
            return false;
        if (n > maxLength || !Need(n)) {
            m_p = start;
            m_ok = false;
            return false;
        }
        s.assign(reinterpret_cast<const char*>(m_p), n);
        m_p += n;
        return true;
    }
    bool Bytes(std::vector<std::uint8_t>& v, std::size_t maxLength)
    {
        std::uint32_t n = 0;
        const std::uint8_t* start = m_p;
        if (!U32(n))
            return false;
        if (n > maxLength || !Need(n)) {
            m_p = start;
            m_ok = false;
            return false;
        }
        v.assign(m_p, m_p + n);
        m_p += n;
        return true;
    }
    // True when every read succeeded and nothing is left over.
    bool Done() const { return m_ok && m_p == m_end; }
    bool Ok() const { return m_ok; }
    std::size_t Remaining() const { return m_ok ? static_cast<std::size_t>(m_end - m_p) : 0; }

private:
    bool Need(std::size_t n)
    {
        if (!m_ok || static_cast<std::size_t>(m_end - m_p) < n) {
            m_ok = false;
            return false;
        }
        return true;
    }

    const std::uint8_t* m_p;
    const std::uint8_t* m_end;
    bool m_ok = true;
};

// The 4-byte length that precedes a body on the wire.
inline void PutLength(std::uint32_t n, std::uint8_t out[4])
{
    out[0] = static_cast<std::uint8_t>(n >> 24);
    out[1] = static_cast<std::uint8_t>(n >> 16);
    out[2] = static_cast<std::uint8_t>(n >> 8);
    out[3] = static_cast<std::uint8_t>(n);
}

inline std::uint32_t GetLength(const std::uint8_t in[4])
{
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
           (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
}

// An error answer: the status and a text for people.
inline std::vector<std::uint8_t> ErrorAnswer(std::uint32_t status, const std::string& why)
{
    CWriter w = CWriter::Answer(status);
    w.Str(why.size() > kMaxText ? why.substr(0, kMaxText) : why);
    return w.Take();
}

}  // namespace vkey::protocol
