// What a key says about itself, and the small commands around it: serial number, card-OS
// version, PIN and card information, the display key's device data object and language,
// GET CHALLENGE, and the text the maker's keys take for their display.
//
// Maker family:
//   00 F0 00 00 Le   the serial area, 16 bytes: a text part and a number part, each a
//                    length byte and its bytes (the number in BCD, F-filled to a whole
//                    byte), then FF. Le 10 or 08 (the first 8 bytes, as older keys hold).
//   00 FA 00 00 0C   the card OS's version, 12 characters.
//   00 80 02 ref 00  entries (tag, length, value) of PIN reference ref in the current DF:
//                    82 set by its holder (00 factory value, 01 changed), 81 tries left,
//                    80 tries allowed.
//   00 80 01 00 00   80 02 and the card's capability word; a second byte above 3 would
//                    mean a certificate preset at the factory, which these keys have not.
//   00 84 00 00 08   eight random bytes.
//   00 72 00 00 00 Lh Ll 6F Th Tl text: a text for the key's display, taken and dropped.
// Display family:
//   D0 39 00 00      the device data object: entries "S" serial, "N" label (the PKI DF's
//                    EF01 up to its first 00), C3 card-OS version, "P" two bytes: the
//                    user PIN's state (high nibble 1 while it has its factory value, low
//                    nibble its tries left) and a certificate-preset flag (00).
//   D0 47 00 00 01 c the display language: 0 Simplified Chinese, 1 Traditional, 2 English.
//   00 84 00 00 n    n random bytes (1 to 255; the frame must carry them back).
#include "card.h"

#include <algorithm>
#include <cctype>

namespace vkey::detail {

namespace {

constexpr size_t kSerialArea = 16;
constexpr char kMakerCosVersion[] = "ZE-COS V3.12";   // 12 characters, no NUL
constexpr char kDisplayCosVersion[] = "ZE-PKI V2.06";
constexpr uint8_t kCapabilityWord[2] = {0x01, 0x02};
constexpr size_t kMaxChallenge = 255;

// The serial number in the maker's serial area: the text up to its last non-digit, then
// the digits after it in BCD. What does not fit is cut, from the text's end first.
Bytes SerialArea(const std::string& serial)
{
    size_t split = serial.size();
    while (split > 0 && std::isdigit(static_cast<unsigned char>(serial[split - 1])))
        --split;
    Bytes text(serial.begin(), serial.begin() + split);
    Bytes number;
    for (size_t i = split; i < serial.size(); i += 2) {
        const uint8_t hi = uint8_t(serial[i] - '0');
        const uint8_t lo = i + 1 < serial.size() ? uint8_t(serial[i + 1] - '0') : 0x0F;
        number.push_back(uint8_t(hi << 4 | lo));
    }
    const size_t numberRoom = kSerialArea - 2;   // both length bytes
    if (number.size() > numberRoom)
        number.resize(numberRoom);
    if (text.size() + number.size() > numberRoom)
        text.resize(numberRoom - number.size());
    Bytes area;
    area.push_back(uint8_t(text.size()));
    area.insert(area.end(), text.begin(), text.end());
    if (!number.empty()) {
        area.push_back(uint8_t(number.size()));
        area.insert(area.end(), number.begin(), number.end());
    }
    area.resize(kSerialArea, 0xFF);
    return area;
}

void Entry(Bytes& out, uint8_t tag, const Bytes& value)
{
    out.push_back(tag);
    out.push_back(uint8_t(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

bool NoParameters(const Apdu& a, Answer& r)
{
    if (a.p1 != 0 || a.p2 != 0) {
        r.sw = 0x6A86;
        return false;
    }
    if (!a.data.empty()) {
        r.sw = 0x6700;
        return false;
    }
    return true;
}

}  // namespace

void CCard::GetSerial(const Apdu& a, Answer& r)
{
    if (!NoParameters(a, r))
        return;
    if (a.leMax || (a.le != kSerialArea && a.le != 8)) {
        r.sw = 0x6700;
        return;
    }
    const Bytes area = SerialArea(serial);
    r.data.assign(area.begin(), area.begin() + a.le);
}

void CCard::GetCosVersion(const Apdu& a, Answer& r)
{
    if (!NoParameters(a, r))
        return;
    size_t n = sizeof kMakerCosVersion - 1;
    if (a.le != 0 && !a.leMax && a.le < n)
        n = a.le;
    r.data.assign(kMakerCosVersion, kMakerCosVersion + n);
}

void CCard::GetMakerInfo(const Apdu& a, Answer& r)
{
    if (!a.data.empty()) {
        r.sw = 0x6700;
        return;
    }
    if (a.p1 == 0x01 && a.p2 == 0x00) {
        Entry(r.data, 0x80, Bytes(kCapabilityWord, kCapabilityWord + 2));
        return;
    }
    if (a.p1 != 0x02) {
        r.sw = 0x6A86;
        return;
    }
    const uint8_t* rec = MakerPinRecord(curDf, a.p2);
    if (rec == nullptr) {
        r.sw = 0x6A88;
        return;
    }
    Entry(r.data, 0x82, {uint8_t(rec[21] != 0 ? 1 : 0)});
    Entry(r.data, 0x81, {rec[17]});
    Entry(r.data, 0x80, {rec[16]});
}

void CCard::GetDeviceData(const Apdu& a, Answer& r)
{
    if (!NoParameters(a, r))
        return;
    Entry(r.data, 'S', Bytes(serial.begin(), serial.begin() + std::min<size_t>(serial.size(), 127)));
    const FileNode* pki = root ? root->Child(0xABAB) : nullptr;
    const FileNode* label = pki != nullptr ? pki->Child(0xEF01) : nullptr;
    if (label != nullptr && !label->isDf) {
        const auto end = std::find(label->content.begin(), label->content.end(), 0x00);
        Entry(r.data, 'N', Bytes(label->content.begin(), label->content.begin() +
                                 std::min<size_t>(size_t(end - label->content.begin()), 128)));
    }
    Entry(r.data, 0xC3, Bytes(kDisplayCosVersion, kDisplayCosVersion + sizeof kDisplayCosVersion - 1));
    for (const PinObject& p : pins)
        if (p.ref == 0x01 && root)
            Entry(r.data, 'P', {uint8_t((p.changed ? 0x00 : 0x10) | (p.triesLeft & 0x0F)), 0x00});
}

void CCard::SetLanguage(const Apdu& a, Answer& r)
{
    if (a.p1 != 0 || a.p2 != 0) {
        r.sw = 0x6A86;
        return;
    }
    if (a.data.size() != 1) {
        r.sw = 0x6700;
        return;
    }
    if (a.data[0] > 2) {
        r.sw = 0x6A80;
        return;
    }
    if (language != a.data[0]) {
        language = a.data[0];
        dirty = true;
    }
}

void CCard::GetChallenge(const Apdu& a, Answer& r)
{
    if (!NoParameters(a, r))
        return;
    // The maker's OS draws eight bytes a command; the display applet what Le asks for.
    const bool fits = family == Family::Maker ? (!a.leMax && a.le == 8)
                                              : (!a.leMax && a.le >= 1 && a.le <= kMaxChallenge);
    if (!fits) {
        r.sw = 0x6700;
        return;
    }
    r.data.assign(a.le, 0);
    if (!RandomBytes(r.data.data(), r.data.size())) {
        r.data.clear();
        r.sw = 0x6F00;
        return;
    }
    if (family == Family::Maker) {   // the management key's authentication answers it (card_erase.cpp)
        std::copy(r.data.begin(), r.data.end(), perso.management.challenge.begin());
        perso.management.challengeSet = true;
    }
}

// The text travels as one item 6F with a two-byte length.
void CCard::ShowText(const Apdu& a, Answer& r)
{
    if (a.p1 != 0 || a.p2 != 0) {
        r.sw = 0x6A86;
        return;
    }
    const Bytes& d = a.data;
    if (d.size() < 3 || d[0] != 0x6F || (size_t(d[1]) << 8 | d[2]) != d.size() - 3)
        r.sw = 0x6A80;
}

}  // namespace vkey::detail
