// The HID transport of types 20 and 21, device side. The host writes a frame in output
// reports of 8 data bytes: the header CLA INS P1 P2 P3 Lhi Llo 00, then the data. With
// data, P3 is their length (short form) or 00 with the 16-bit length in Lhi Llo (long
// form, for more than 255 bytes); without data, P3 is Le. CLA bit 0x80 marks line
// encryption: the data are enciphered, and so are the answer's data. The key answers
// with a first report SW1 SW2 Lhi Llo (four zero bytes after them) and the answer's L
// bytes in further reports, zero-filled.
//
// A report that is not 8 bytes long, or a header whose lengths disagree, is answered
// 67 00 with no data. A refused header's announced data are still taken off the line, so
// they are not read as headers of further frames; a header announcing more than the key's
// buffer holds is refused at once instead, as no host sends such a frame and swallowing
// up to 64 KB would make the key deaf to everyone for thousands of reports. A frame
// whose writer goes away, or whose next report does not come within a second, is
// dropped, so a killed client cannot leave the key waiting for data that never come.
#include "key_state.h"

#include <algorithm>
#include <string>

namespace vkey::detail {

namespace {

void QueueAnswer(KeyState& k, const Bytes& body, uint16_t sw, const Bytes& clearBody)
{
    const size_t len = body.size();
    std::array<uint8_t, 8> first = {uint8_t(sw >> 8), uint8_t(sw), uint8_t(len >> 8), uint8_t(len), 0, 0, 0, 0};
    k.hid.input.push_back(first);
    for (size_t off = 0; off < len; off += 8) {
        std::array<uint8_t, 8> report{};
        std::copy(body.begin() + off, body.begin() + std::min(len, off + 8), report.begin());
        k.hid.input.push_back(report);
    }
    Bytes frameWire(first.begin(), first.begin() + 4);
    frameWire.insert(frameWire.end(), body.begin(), body.end());
    Bytes frameClear(first.begin(), first.begin() + 4);
    frameClear[2] = uint8_t(clearBody.size() >> 8);
    frameClear[3] = uint8_t(clearBody.size());
    frameClear.insert(frameClear.end(), clearBody.begin(), clearBody.end());
    Bytes answerWire = body, answerClear = clearBody;
    for (Bytes* b : {&answerWire, &answerClear}) {
        b->push_back(uint8_t(sw >> 8));
        b->push_back(uint8_t(sw));
    }
    k.Trace("answer", answerWire, answerClear);
    k.Trace("frame-in", frameWire, frameClear);
}

void ResetFrame(HidState& h)
{
    h.frame.clear();
    h.needed = 0;
    h.refused = false;
    h.writer = 0;
}

bool Gathering(const HidState& h)
{
    return !h.frame.empty() || h.refused;
}

void DropPartialFrame(KeyState& k, const char* why)
{
    k.Event(std::string("partial frame dropped: ") + why);
    ResetFrame(k.hid);
}

void QueueError(KeyState& k, uint16_t sw)
{
    QueueAnswer(k, {}, sw, {});
}

void RunFrame(KeyState& k, const Bytes& frame)
{
    k.Trace("frame-out", frame);
    const bool line = (frame[0] & 0x80) != 0;
    Apdu a;
    a.cla = frame[0] & 0x7F;
    a.ins = frame[1];
    a.p1 = frame[2];
    a.p2 = frame[3];
    Bytes wire(frame.begin(), frame.begin() + 4);
    const Bytes data(frame.begin() + 8, frame.end());
    if (data.empty()) {
        // P3 = 00 without data: a case-1 command or Le 256; the card reads it as "all".
        a.le = frame[4] != 0 ? frame[4] : 256;
        a.leMax = frame[4] == 0;
        wire.push_back(frame[4]);
    } else {
        Apdu w;
        w.data = data;
        Bytes lc = EncodeApdu(w);
        wire.insert(wire.end(), lc.begin() + 4, lc.end());
        if (line) {
            const uint16_t sw = LineOpen(k.settings.lineKey, data, a.data);
            if (sw != 0x9000) {
                QueueError(k, sw);
                return;
            }
        } else {
            a.data = data;
        }
    }
    std::optional<Answer> r = k.Dispatch(a, wire);
    if (!r)
        return;   // the key is gone: nothing comes back
    if (line && !r->data.empty())
        QueueAnswer(k, LineSeal(k.settings.lineKey, r->data), r->sw, r->data);
    else
        QueueAnswer(k, r->data, r->sw, r->data);
    Wipe(a.data.data(), a.data.size());
}

}  // namespace

void HidOutputReport(KeyState& k, const uint8_t* data, size_t len, uint64_t writer)
{
    k.Trace("hid-out", data != nullptr ? Bytes(data, data + len) : Bytes{});
    if (k.removed)
        return;
    HidState& h = k.hid;
    const auto now = std::chrono::steady_clock::now();
    if (Gathering(h) && now - h.lastReport >= kHidFramePause)
        DropPartialFrame(k, "no report within the pause");
    h.lastReport = now;
    if (data == nullptr || len != 8) {
        ResetFrame(h);
        QueueError(k, 0x6700);
        return;
    }
    if (h.frame.empty() && !h.refused) {
        const uint8_t p3 = data[4];
        const uint32_t dataLen = uint32_t(data[5]) << 8 | data[6];
        const bool lengthsAgree = dataLen == 0 || p3 == 0 || p3 == dataLen;
        if (dataLen > kMaxHidData) {
            QueueError(k, 0x6700);
            return;
        }
        h.needed = dataLen;
        h.writer = writer;
        if (!lengthsAgree) {
            h.refused = true;
        } else {
            h.frame.assign(data, data + 8);
        }
    } else {
        const uint32_t take = std::min<uint32_t>(8, h.needed);
        if (!h.refused)
            h.frame.insert(h.frame.end(), data, data + take);
        h.needed -= take;
    }
    if (h.needed != 0)
        return;
    if (h.refused) {
        ResetFrame(h);
        QueueError(k, 0x6700);
        return;
    }
    Bytes frame;
    frame.swap(h.frame);
    RunFrame(k, frame);
}

void HidWriterGone(KeyState& k, uint64_t writer)
{
    if (writer != 0 && Gathering(k.hid) && k.hid.writer == writer)
        DropPartialFrame(k, "its writer went away");
}

}  // namespace vkey::detail
