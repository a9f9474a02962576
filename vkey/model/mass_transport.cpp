// The mass-storage side of types 33 to 39: the drive's INQUIRY, the vendor command block
// FF "WENRA" dir lenHi lenLo flag that writes one frame to the key (dir 2) or reads its
// answer frame (dir 1), and the 10X frames of types 35 to 39. Types 33 and 34 carry
// session frames over the same command block (session_transport.cpp).
//
// 10X command frame: CLA' INS P1 P2, then either a length field (one byte 01..FF, or 00
// and two bytes) with that many data bytes, or only an Le field (one byte, or 00 and two
// bytes). CLA' 80 marks line encryption; the command block's flag byte is then 80 too,
// and a frame where the two disagree is refused with 6988. The APDU's own class byte does
// not travel: the card sees class 00. Answer frame: two leading bytes, which this key
// fills with the length of what follows, the body (data, or their ciphertext when the
// command was line-encrypted) and SW1 SW2 in clear.
//
// The drive's own answers: a command block it does not know, a data phase whose length
// disagrees with the block, a frame longer than the key's buffer, or a read with no
// answer waiting (or longer than the read allows) end in CHECK CONDITION with no data.
#include "key_state.h"
#include "model_table.h"

#include <algorithm>
#include <cstring>

namespace vkey::detail {

namespace {

constexpr size_t kInquiryLength = 192;

ScsiResult Inquiry(KeyState& k, const uint8_t* cdb, std::vector<uint8_t>& dataIn, size_t inCapacity)
{
    if (cdb[1] & 0x01)
        return ScsiResult::CheckCondition;   // no vital product data pages
    const size_t alloc = size_t(cdb[3]) << 8 | cdb[4];
    Bytes data(kInquiryLength, 0x00);
    data[0] = 0x00;   // direct-access device
    data[1] = 0x80;   // removable medium
    data[2] = 0x04;   // SPC-2
    data[3] = 0x02;   // response data format
    data[4] = uint8_t(kInquiryLength - 5);
    const std::string& text = k.identity.inquiryText;
    std::copy(text.begin(), text.begin() + std::min<size_t>(text.size(), 28), data.begin() + 8);
    data.resize(std::min({kInquiryLength, alloc, inCapacity}));
    dataIn = data;
    k.Trace("data-in", data);
    return ScsiResult::Good;
}

FrameAnswer StatusOnly(uint16_t sw)
{
    const Bytes frame = {0x00, 0x02, uint8_t(sw >> 8), uint8_t(sw)};
    return FrameAnswer{frame, frame};
}

}  // namespace

std::optional<FrameAnswer> TenXExchange(KeyState& k, const Bytes& f, uint8_t flag)
{
    k.Trace("frame-out", f);
    auto refuse = [&k](uint16_t sw) {
        FrameAnswer a = StatusOnly(sw);
        k.Trace("answer", Bytes(a.wire.begin() + 2, a.wire.end()));
        return a;
    };
    if (f.size() < 5)
        return refuse(0x6700);
    if (f[0] != 0x00 && f[0] != 0x80)
        return refuse(0x6E00);
    const bool line = f[0] == 0x80;
    if (line != (flag == 0x80))
        return refuse(0x6988);
    Apdu a;
    a.ins = f[1];
    a.p1 = f[2];
    a.p2 = f[3];
    const size_t rest = f.size() - 4;
    Bytes data;
    if (rest == 1) {
        a.le = f[4] != 0 ? f[4] : 256;
        a.leMax = f[4] == 0;
    } else if (f[4] != 0 && rest == size_t(1) + f[4]) {
        data.assign(f.begin() + 5, f.end());
    } else if (f[4] == 0 && rest == 3) {
        const uint32_t le = uint32_t(f[5]) << 8 | f[6];
        a.le = le != 0 ? le : 65536;
        a.leMax = le == 0;
    } else if (f[4] == 0 && rest > 3 && rest == 3 + (size_t(f[5]) << 8 | f[6])) {
        data.assign(f.begin() + 7, f.end());
    } else {
        return refuse(0x6700);
    }
    if (line && !data.empty()) {
        const uint16_t sw = LineOpen(k.settings.lineKey, data, a.data);
        if (sw != 0x9000)
            return refuse(sw);
    } else {
        a.data = data;
    }
    std::optional<Answer> r = k.Dispatch(a, f);
    Wipe(a.data.data(), a.data.size());
    if (!r)
        return std::nullopt;
    const Bytes body = line && !r->data.empty() ? LineSeal(k.settings.lineKey, r->data) : r->data;
    FrameAnswer out;
    for (auto [dst, src] : {std::pair<Bytes*, const Bytes*>{&out.wire, &body}, {&out.clear, &r->data}}) {
        const size_t follow = src->size() + 2;
        dst->push_back(uint8_t(follow >> 8));
        dst->push_back(uint8_t(follow));
        dst->insert(dst->end(), src->begin(), src->end());
        dst->push_back(uint8_t(r->sw >> 8));
        dst->push_back(uint8_t(r->sw));
    }
    k.Trace("answer", Bytes(out.wire.begin() + 2, out.wire.end()), Bytes(out.clear.begin() + 2, out.clear.end()));
    if (out.wire.size() > kMaxTenXFrame)
        return StatusOnly(0x6700);   // cannot happen within the card's answer limit
    return out;
}

ScsiResult ScsiCommand(KeyState& k, const uint8_t* cdb, size_t cdbLen, const uint8_t* dataOut,
                       size_t outLen, std::vector<uint8_t>& dataIn, size_t inCapacity)
{
    dataIn.clear();
    k.Trace("cdb", cdb != nullptr ? Bytes(cdb, cdb + cdbLen) : Bytes{});
    if (k.removed)
        return ScsiResult::Removed;
    if (cdb == nullptr || cdbLen < 6 || cdbLen > 16 || IsHidType(k.identity.deviceType))
        return ScsiResult::CheckCondition;
    if (cdb[0] == 0x12)
        return Inquiry(k, cdb, dataIn, inCapacity);
    if (cdb[0] != 0xFF || cdbLen < 10 || std::memcmp(cdb + 1, "WENRA", 5) != 0)
        return ScsiResult::CheckCondition;
    const size_t length = size_t(cdb[7]) << 8 | cdb[8];
    const uint8_t flag = cdb[9];
    const bool session = k.identity.deviceType == 33 || k.identity.deviceType == 34;
    if (cdb[6] == 0x02) {
        const size_t limit = session ? kMaxSessionFrame : kMaxTenXFrame;
        if (length != outLen || length == 0 || length > limit || dataOut == nullptr)
            return ScsiResult::CheckCondition;
        const Bytes frame(dataOut, dataOut + outLen);
        std::optional<FrameAnswer> answer =
            session ? SessionExchange(k, frame, flag) : TenXExchange(k, frame, flag);
        if (!answer) {
            k.scsiPending = false;
            return ScsiResult::Removed;
        }
        k.scsiPending = true;
        k.scsiAnswerWire = std::move(answer->wire);
        k.scsiAnswerClear = std::move(answer->clear);
        return ScsiResult::Good;
    }
    if (cdb[6] == 0x01) {
        if (!k.scsiPending || k.scsiAnswerWire.size() > std::min(length, inCapacity))
            return ScsiResult::CheckCondition;
        dataIn = k.scsiAnswerWire;
        k.Trace("frame-in", k.scsiAnswerWire, k.scsiAnswerClear);
        k.scsiPending = false;
        k.scsiAnswerWire.clear();
        Wipe(k.scsiAnswerClear.data(), k.scsiAnswerClear.size());
        k.scsiAnswerClear.clear();
        return ScsiResult::Good;
    }
    return ScsiResult::CheckCondition;
}

}  // namespace vkey::detail
