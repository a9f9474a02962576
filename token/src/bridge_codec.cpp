// The bridge's request and answer layouts. Every read goes through a cursor over
// (bytes, end) that fails instead of reading past the end, since the block is open to
// every process and its contents are never trusted.
#include "bridge_codec.h"

#include <cstring>

namespace {

// The four strings of a width belong together. The two sets differ because the handle field, and
// with it most layouts, differs by width, so both sides of one exchange must use the same set.
const BridgeObjectNames kNames32 = {
    "Global\\MASSKEY-REQ-EVENT-ZEMV",
    "Global\\MASSKEY-ANS-EVENT-ZEMV",
    "Global\\MASSKEY-MAPFILE-ZEMV",
    "MUTEX_FOR_DEVICE_EXCLUSIVE_ZEMV",
};
const BridgeObjectNames kNames64 = {
    "Global\\MASSKEY-REQ-EVENT-ZEMV_X64",
    "Global\\MASSKEY-ANS-EVENT-ZEMV_X64",
    "Global\\MASSKEY-MAPFILE-ZEMV_X64",
    "MUTEX_FOR_DEVICE_EXCLUSIVE_ZEMV_X64",
};

// Taken from the struct, so the entry offsets below follow a change of these arrays. The fixed
// sizes in wnrBridgeEntrySize do not follow and must be changed with them.
constexpr std::size_t kPathField = sizeof(MassDeviceEntry::path);
constexpr std::size_t kNameField = sizeof(MassDeviceEntry::name);

// The one test of the width: 8 means the 64-bit layout, and any other value falls back to the
// 4-byte layout instead of failing.
bool Wide(std::uint32_t handleBytes)
{
    return handleBytes == 8;
}

std::uint32_t HandleBytes(std::uint32_t handleBytes)
{
    return Wide(handleBytes) ? 8 : 4;
}

// Writes the low byte first by shifting, so the result depends neither on the host's byte order
// nor on the alignment of p. Fields behind variable-length data can start at any offset. 0x10003
// becomes 03 00 01 00.
void PutU32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t GetU32(const std::uint8_t* p)
{
    // Each byte is widened before its shift; otherwise it would be promoted to int, and a top byte
    // of 0x80 or more would shift into the sign bit.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The low half goes first, so in the wide form the two halves together are one little-endian
// 64-bit value. In the narrow form the high half is dropped.
void PutHandle(std::uint8_t* p, std::uint32_t handleBytes, std::uint64_t v)
{
    PutU32(p, static_cast<std::uint32_t>(v));
    if (Wide(handleBytes))
        PutU32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// A 4-byte handle comes back zero-extended, so one whose high half was set before encoding does
// not compare equal to the original.
std::uint64_t GetHandle(const std::uint8_t* p, std::uint32_t handleBytes)
{
    std::uint64_t v = GetU32(p);
    if (Wide(handleBytes))
        v |= static_cast<std::uint64_t>(GetU32(p + 4)) << 32;
    return v;
}

// Appends fields to an output area; after the first field that does not fit, every
// later one is refused too and ok() stays false.
class CWriter {
public:
    CWriter(std::uint8_t* out, std::size_t capacity) : m_out(out), m_capacity(capacity) {}
    void U32(std::uint32_t v)
    {
        if (std::uint8_t* p = Take(4))
            PutU32(p, v);
    }
    void U8(std::uint8_t v)
    {
        if (std::uint8_t* p = Take(1))
            *p = v;
    }
    void Handle(std::uint32_t handleBytes, std::uint64_t v)
    {
        if (std::uint8_t* p = Take(HandleBytes(handleBytes)))
            PutHandle(p, handleBytes, v);
    }
    void Bytes(const std::uint8_t* data, std::size_t n)
    {
        // Zero bytes succeed even with a null pointer, so an empty field needs no buffer. This
        // test must stay ahead of the null check, which marks the whole output as failed.
        if (n == 0)
            return;
        if (data == nullptr) {
            m_ok = false;
            return;
        }
        if (std::uint8_t* p = Take(n))
            std::memcpy(p, data, n);
    }
    // Reserves n bytes and returns where they start, or null once anything has failed. The other
    // methods that write go through here, so callers can append a whole layout and test ok() once
    // at the end.
    std::uint8_t* Take(std::size_t n)
    {
        // m_used stays at or below m_capacity, so the subtraction cannot wrap. Testing m_used + n
        // against the capacity instead could overflow for a huge n and let it through.
        if (!m_ok || n > m_capacity - m_used) {
            m_ok = false;
            return nullptr;
        }
        std::uint8_t* p = m_out + m_used;
        m_used += n;
        return p;
    }
    bool ok() const { return m_ok; }
    std::size_t used() const { return m_used; }

private:
    std::uint8_t* m_out;
    std::size_t m_capacity;
    std::size_t m_used = 0;
    bool m_ok = true;
};

// Reads fields in order; a read past the end fails and leaves its output untouched.
class CReader {
public:
    CReader(const std::uint8_t* in, std::size_t length) : m_in(in), m_length(length) {}
    bool U32(std::uint32_t& v)
    {
        const std::uint8_t* p = Take(4);
        if (p != nullptr)
            v = GetU32(p);
        return p != nullptr;
    }
    bool U8(std::uint8_t& v)
    {
        const std::uint8_t* p = Take(1);
        if (p != nullptr)
            v = *p;
        return p != nullptr;
    }
    bool Handle(std::uint32_t handleBytes, std::uint64_t& v)
    {
        const std::uint8_t* p = Take(HandleBytes(handleBytes));
        if (p != nullptr)
            v = GetHandle(p, handleBytes);
        return p != nullptr;
    }
    // Returns a pointer into the input, not a copy, so it is good for as long as the input is.
    // Unlike the writer, a failed read is not remembered: the cursor stays put and a later,
    // smaller read could succeed, so callers must stop at the first failure. Taking 0 bytes at the
    // very end succeeds.
    const std::uint8_t* Take(std::size_t n)
    {
        // The same wrap-free form as in the writer; n may be a length straight from the block, up
        // to 0xFFFFFFFF.
        if (n > m_length - m_used)
            return nullptr;
        const std::uint8_t* p = m_in + m_used;
        m_used += n;
        return p;
    }

private:
    const std::uint8_t* m_in;
    std::size_t m_length;
    std::size_t m_used = 0;
};

// The answers whose length field counts the length field itself.
bool LengthCountsItself(std::uint32_t requestCode)
{
    return requestCode == MASSKEY_REQ_READ || requestCode == MASSKEY_REQ_GET_SESSION_KEY ||
           requestCode == MASSKEY_REQ_GET_CHANGED_DEVICE;
}

// Appends the payload in the field order that wnrBridgeDecodeRequest reads back, so the two
// switches must change together. A 64-byte WRITE with 4-byte handles takes 4 + 4 + 64 + 4 + 1 = 77
// bytes. Failures are left in the writer for the caller to test.
void PayloadFields(std::uint32_t handleBytes, const MASSKEY_REQUEST& r, CWriter& w)
{
    switch (r.code) {
    case MASSKEY_REQ_LISTDEV:
        w.U32(r.number);
        break;
    case MASSKEY_REQ_CONNECT:
        w.U32(r.number);
        w.Bytes(r.data, r.number);
        break;
    case MASSKEY_REQ_WRITE:
        w.Handle(handleBytes, r.handle);
        w.U32(r.number);
        w.Bytes(r.data, r.number);
        w.U32(r.timeout);
        w.U8(r.flag);
        break;
    case MASSKEY_REQ_READ:
        w.Handle(handleBytes, r.handle);
        w.U32(r.number);
        w.U32(r.timeout);
        w.U8(r.flag);
        break;
    case MASSKEY_REQ_DISCONNECT:
        w.Handle(handleBytes, r.handle);
        break;
    case MASSKEY_REQ_SET_SESSION_KEY:
        w.Handle(handleBytes, r.handle);
        w.U32(r.number);
        w.Bytes(r.data, r.number);
        break;
    case MASSKEY_REQ_GET_SESSION_KEY:
        w.Handle(handleBytes, r.handle);
        w.U32(r.number);
        break;
    default:  // ESTABLISH, RELEASE, GET_CHANGED_DEVICE: no payload
        break;
    }
}

}  // namespace

const BridgeObjectNames& wnrBridgeObjectNames(std::uint32_t handleBytes) noexcept
{
    return Wide(handleBytes) ? kNames64 : kNames32;
}

// With path and name taking 520 bytes together, the sum is 8 + 520 + 24 = 552 for narrow handles
// and 16 + 520 + 24 = 560 for wide ones. The 24 covers type, key, padding and the last flag.
std::size_t wnrBridgeEntrySize(std::uint32_t handleBytes) noexcept
{
    // opened flag, handle (aligned to its width), path, name, type, key, flag aligned to 4.
    return Wide(handleBytes) ? 560 : 552;
}

// The caller provides wnrBridgeEntrySize bytes at wire. The fields are placed one by one instead
// of copying the struct, so a build of one width can produce the layout of the other.
void wnrBridgeEncodeEntry(std::uint32_t handleBytes, const MassDeviceEntry& entry, std::uint8_t* wire) noexcept
{
    const std::size_t h = HandleBytes(handleBytes);
    // Clears the padding too: the gap before the key flag and, for 8-byte handles, the four bytes
    // behind the opened flag. Without this, old contents of the block would go out with the entry.
    std::memset(wire, 0, wnrBridgeEntrySize(handleBytes));
    PutU32(wire, entry.opened);
    // The handle sits at its own width, offset 4 or 8, because it is aligned to its size; the path
    // therefore starts at 8 or 16.
    PutHandle(wire + h, handleBytes, entry.handle);
    std::uint8_t* p = wire + 2 * h;
    std::memcpy(p, entry.path, kPathField);
    std::memcpy(p + kPathField, entry.name, kNameField);
    p[kPathField + kNameField] = entry.type;
    std::memcpy(p + kPathField + kNameField + 1, entry.sessionKey, sizeof entry.sessionKey);
    // Type and key start at offset 0 of this tail, and the flag is aligned up to offset 20.
    PutU32(p + kPathField + kNameField + 20, entry.sessionKeySet);
}

void wnrBridgeDecodeEntry(std::uint32_t handleBytes, const std::uint8_t* wire, MassDeviceEntry& entry) noexcept
{
    const std::size_t h = HandleBytes(handleBytes);
    std::memset(&entry, 0, sizeof entry);
    entry.opened = GetU32(wire);
    entry.handle = static_cast<platform::DeviceHandle>(GetHandle(wire + h, handleBytes));
    const std::uint8_t* p = wire + 2 * h;
    std::memcpy(entry.path, p, kPathField);
    std::memcpy(entry.name, p + kPathField, kNameField);
    // The wire may hold no NUL at all, so the last byte of each string is overwritten; string
    // functions on the entry then stop inside the array.
    entry.path[kPathField - 1] = '\0';
    entry.name[kNameField - 1] = '\0';
    entry.type = p[kPathField + kNameField];
    std::memcpy(entry.sessionKey, p + kPathField + kNameField + 1, sizeof entry.sessionKey);
    entry.sessionKeySet = GetU32(p + kPathField + kNameField + 20);
}

BridgeRequestKind wnrBridgeKindOf(std::uint32_t code) noexcept
{
    if (code == MASSKEY_REQ_STOP_SERV)
        return BridgeRequestKind::Stop;
    // Code 5 lies inside the range but has no request, so it must be excluded by hand.
    if (code >= MASSKEY_REQ_LISTDEV && code <= MASSKEY_REQ_GET_CHANGED_DEVICE && code != 5)
        return BridgeRequestKind::Answered;
    return BridgeRequestKind::Unanswered;
}

// A null out is accepted with capacity 0, which lets a request without a payload succeed with
// length 0. On failure length is 0, but out may already hold the fields that did fit.
bool wnrBridgeEncodePayload(std::uint32_t handleBytes, const MASSKEY_REQUEST& request, std::uint8_t* out,
                            std::size_t capacity, std::uint32_t& length) noexcept
{
    length = 0;
    if (wnrBridgeKindOf(request.code) != BridgeRequestKind::Answered || (out == nullptr && capacity != 0))
        return false;
    CWriter w(out, capacity);
    PayloadFields(handleBytes, request, w);
    if (!w.ok())
        return false;
    length = static_cast<std::uint32_t>(w.used());
    return true;
}

bool wnrBridgeEncodeRequest(std::uint32_t handleBytes, const MASSKEY_REQUEST& request, std::uint8_t* block,
                            std::size_t blockSize, std::size_t& written) noexcept
{
    written = 0;
    // Also keeps blockSize - 8 below from wrapping to a huge capacity.
    if (block == nullptr || blockSize < 8)
        return false;
    std::uint32_t payload = 0;
    if (!wnrBridgeEncodePayload(handleBytes, request, block + 8, blockSize - 8, payload))
        return false;
    // The length counts the code but not itself. CONNECT with a 10-byte path has a payload of 14,
    // so the field says 18 and 22 bytes are written.
    PutU32(block, payload + 4);
    PutU32(block + 4, request.code);
    written = 8 + payload;
    return true;
}

// Bounds come from blockSize alone; the length field is read just to step over it. Answered does
// not mean the data is there: the caller must also check dataInBlock before using request.data.
BridgeRequestKind wnrBridgeDecodeRequest(std::uint32_t handleBytes, const std::uint8_t* block, std::size_t blockSize,
                                         MASSKEY_REQUEST& request) noexcept
{
    request = MASSKEY_REQUEST{};
    CReader r(block, block != nullptr ? blockSize : 0);
    std::uint32_t length = 0;
    if (!r.U32(length) || !r.U32(request.code))
        return BridgeRequestKind::Unanswered;
    // Stop and unknown codes leave here with request.code set and the other fields at their
    // defaults.
    const BridgeRequestKind kind = wnrBridgeKindOf(request.code);
    if (kind != BridgeRequestKind::Answered)
        return kind;
    bool ok = true;
    switch (request.code) {
    case MASSKEY_REQ_LISTDEV:
        ok = r.U32(request.number);
        break;
    case MASSKEY_REQ_CONNECT:
        ok = r.U32(request.number);
        if (ok) {
            // A length past the block gives a null pointer while number keeps the declared value,
            // so number must not be used as a size unless dataInBlock is true.
            request.data = r.Take(request.number);
            request.dataInBlock = request.data != nullptr;
        }
        break;
    case MASSKEY_REQ_WRITE:
        ok = r.Handle(handleBytes, request.handle) && r.U32(request.number);
        if (ok) {
            request.data = r.Take(request.number);
            // Time-out and flag lie behind the data, so their place depends on the declared length
            // and they can be read only once the data was found to fit.
            request.dataInBlock = request.data != nullptr && r.U32(request.timeout) && r.U8(request.flag);
            // All or nothing: if the data fits but the flag does not, the time-out may already
            // have been read, so all three are reset.
            if (!request.dataInBlock) {
                request.data = nullptr;
                request.timeout = 0;
                request.flag = 0;
            }
        }
        break;
    case MASSKEY_REQ_READ:
        ok = r.Handle(handleBytes, request.handle) && r.U32(request.number) && r.U32(request.timeout) &&
             r.U8(request.flag);
        break;
    case MASSKEY_REQ_DISCONNECT:
        ok = r.Handle(handleBytes, request.handle);
        break;
    case MASSKEY_REQ_SET_SESSION_KEY:
        ok = r.Handle(handleBytes, request.handle) && r.U32(request.number);
        if (ok) {
            request.data = r.Take(request.number);
            request.dataInBlock = request.data != nullptr;
        }
        break;
    case MASSKEY_REQ_GET_SESSION_KEY:
        ok = r.Handle(handleBytes, request.handle) && r.U32(request.number);
        break;
    default:
        break;
    }
    // Only a block shorter than the shared block can cut a fixed field off; such a
    // request is treated as one the service does not know.
    return ok ? BridgeRequestKind::Answered : BridgeRequestKind::Unanswered;
}

// On failure written is 0, but the block may already be partly overwritten. As the answer goes
// over the request, data still pointing into the same block can be destroyed by the header before
// it is copied.
bool wnrBridgeEncodeAnswer(std::uint32_t handleBytes, std::uint32_t requestCode, const MASSKEY_ANSWER& answer,
                           std::uint8_t* block, std::size_t blockSize, std::size_t& written) noexcept
{
    written = 0;
    if (wnrBridgeKindOf(requestCode) != BridgeRequestKind::Answered || block == nullptr)
        return false;
    CWriter w(block, blockSize);
    // Reserved now and filled last, when the total is known. It is null for a block under 4 bytes,
    // but then ok() is false and the function returns before using it.
    std::uint8_t* lengthField = w.Take(4);
    w.U32(kBridgeAnswerBase + requestCode);
    w.U32(answer.result);
    switch (requestCode) {
    case MASSKEY_REQ_LISTDEV: {
        // A failed listing reports no entries, whatever count the caller left in the answer.
        const std::uint32_t count = answer.result == 0 ? answer.count : 0;
        w.U32(count);
        if (count != 0 && answer.entries == nullptr)
            return false;
        const std::size_t size = wnrBridgeEntrySize(handleBytes);
        // The 16-byte header leaves room for 18 entries of either width in a 10240-byte block; a
        // 19th makes the writer fail, and the whole answer is refused instead of being cut short.
        for (std::uint32_t i = 0; i < count; ++i)
            if (std::uint8_t* p = w.Take(size))
                wnrBridgeEncodeEntry(handleBytes, answer.entries[i], p);
        break;
    }
    case MASSKEY_REQ_CONNECT:
        if (answer.result == 0)
            w.Handle(handleBytes, answer.handle);
        break;
    case MASSKEY_REQ_READ: {
        const std::uint32_t n = answer.result == 0 ? answer.count : 0;
        w.U32(n);
        w.Bytes(answer.data, n);
        break;
    }
    case MASSKEY_REQ_GET_SESSION_KEY: {
        // The result is the other way round from READ: here nonzero means success and brings the
        // key.
        const std::uint32_t n = answer.result != 0 ? answer.count : 0;
        w.U32(n);
        w.Bytes(answer.data, n);
        break;
    }
    case MASSKEY_REQ_GET_CHANGED_DEVICE:
        w.U32(answer.count);
        break;
    default:  // WRITE, DISCONNECT, ESTABLISH, RELEASE, SET_SESSION_KEY: the result alone
        break;
    }
    if (!w.ok())
        return false;
    const std::size_t total = w.used();
    // A READ answer with 3 data bytes totals 19 and its field says 19, while a WRITE answer totals
    // 12 and says 8.
    PutU32(lengthField, static_cast<std::uint32_t>(LengthCountsItself(requestCode) ? total : total - 4));
    written = total;
    return true;
}

std::size_t wnrBridgeAnswerCopyLength(const std::uint8_t* block, std::size_t blockSize) noexcept
{
    if (block == nullptr || blockSize < 4)
        return 0;
    // Read once into a local, so the value compared is the value returned even if another process
    // changes the block meanwhile.
    const std::size_t declared = GetU32(block);
    const std::size_t room = blockSize - 4;
    // For answers that count their length field, this can take in up to four bytes behind the
    // answer. The decoder goes by the count field, so they are ignored.
    return declared < room ? declared : room;
}

// answer.data points into copied, which must outlive its use. On false, the fields read before the
// failure stay filled in, so the caller must not take the answer as complete.
bool wnrBridgeDecodeAnswer(std::uint32_t handleBytes, std::uint32_t requestCode, const std::uint8_t* copied,
                           std::size_t copiedLength, MASSKEY_ANSWER& answer) noexcept
{
    answer = MASSKEY_ANSWER{};
    CReader r(copied, copied != nullptr ? copiedLength : 0);
    if (!r.U32(answer.code) || !r.U32(answer.result))
        return false;
    switch (requestCode) {
    case MASSKEY_REQ_LISTDEV: {
        if (!r.U32(answer.count))
            return false;
        if (answer.result != 0)
            return true;
        // Limiting the count before the multiplication also keeps the product small. answer.count
        // keeps the number the service declared, so the entries to decode must be counted from
        // dataLength: 1104 bytes are two narrow entries.
        const std::uint32_t taken = answer.count < kWnrMaxMassDevices ? answer.count : kWnrMaxMassDevices;
        const std::size_t bytes = taken * wnrBridgeEntrySize(handleBytes);
        answer.data = r.Take(bytes);
        if (answer.data == nullptr && bytes != 0)
            return false;
        answer.dataLength = static_cast<std::uint32_t>(bytes);
        return true;
    }
    case MASSKEY_REQ_CONNECT:
        // A failed connect carries no handle, so none is demanded and answer.handle stays 0.
        return answer.result != 0 || r.Handle(handleBytes, answer.handle);
    case MASSKEY_REQ_READ:
    case MASSKEY_REQ_GET_SESSION_KEY: {
        if (!r.U32(answer.count))
            return false;
        // Mirrors the encoder: READ brings data on result 0, GET_SESSION_KEY on a nonzero result.
        // Without data, count may still be set while dataLength stays 0.
        const bool carriesData = requestCode == MASSKEY_REQ_READ ? answer.result == 0 : answer.result != 0;
        if (!carriesData)
            return true;
        answer.data = r.Take(answer.count);
        // A declared count beyond the copied bytes fails the whole answer; the data is not
        // shortened to what is there.
        if (answer.data == nullptr && answer.count != 0)
            return false;
        answer.dataLength = answer.count;
        return true;
    }
    case MASSKEY_REQ_GET_CHANGED_DEVICE:
        return r.U32(answer.count);
    default:
        return true;
    }
}
