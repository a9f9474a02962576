// PINs and the security state they open, on both families.
//
// Maker family: the PINs and keys of a DF are 24-byte records of its file FF02, written
// by the personalisation; reference n is record n - 1:
//   0..15  the value, padded with FF       16  tries allowed   17  tries left
//   18     the reference that may reset it (FF: none)   19  kept as written
//   20     5A, a record in use            21  00 as personalised, 01 once its holder set it
// VERIFY 00 20 00 ref, CHANGE 00 28 00 ref (old, one FF byte, new) and RESET RETRY
// COUNTER 00 2C 00 ref (new) work on the records of the current DF, so the counters live
// in the file and survive everything but a new personalisation; 00 2A 00 ref 00 gives a
// PIN its tries back without changing it.
//
// Display family: PIN objects of the applet, the user PIN (reference 1, 64-byte field)
// and the SO PIN (reference 4, 16-byte field). VERIFY 00 20 00 8r, CHANGE 00 24 00 r
// (old, new) and RESET RETRY COUNTER 00 2C 00 01 (SO PIN, new user PIN), and 80 2E 00 2r
// to forget a verification. A field of FF bytes only asks the person to type that PIN on
// the key's keypad; a cancel on the key answers 69F0, a key left alone 69F5. The user
// PIN's factory value verifies with 69FA and opens nothing until it has been changed.
//
// Wrong values count down (63Cx, 63C0 at the last try), a PIN without tries answers 6983,
// and a right one restores its tries. A verification holds until the key is removed (or,
// on the display key, the applet is left or asked to forget it); a failed one ends it.
#include "card.h"

#include "key_state.h"

#include <algorithm>

namespace vkey::detail {

namespace {

constexpr uint16_t kPinFile = 0xFF02;
constexpr size_t kRecordSize = 24;
constexpr size_t kMakerField = 16;
constexpr uint8_t kRecordInUse = 0x5A;
constexpr uint8_t kUserRef = 0x01;
constexpr uint8_t kSoRef = 0x04;

enum Record : size_t { kMaxTries = 16, kTriesLeft = 17, kResetBy = 18, kMark = 20, kChanged = 21 };

bool AllFf(const uint8_t* p, size_t n)
{
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0xFF; });
}

// The outcome of a wrong value: one try less, and the verification gone.
uint16_t CountDown(uint8_t& triesLeft)
{
    if (triesLeft > 0)
        --triesLeft;
    return uint16_t(0x63C0 | (triesLeft & 0x0F));
}

}  // namespace

bool CCard::IsVerified(uint16_t df, uint8_t ref) const
{
    return std::any_of(verified.begin(), verified.end(),
                       [&](const Verified& v) { return v.df == df && v.ref == ref; });
}

void CCard::SetVerified(uint16_t df, uint8_t ref, bool on)
{
    verified.erase(std::remove_if(verified.begin(), verified.end(),
                                  [&](const Verified& v) { return v.df == df && v.ref == ref; }),
                   verified.end());
    if (on && verified.size() < 16)
        verified.push_back(Verified{df, ref});
    dirty = true;
}

bool CCard::ConditionMet(const FileNode& f, uint8_t condition) const
{
    if (condition == 0x00)
        return true;
    if (condition == 0xFF)
        return false;
    if (family == Family::Maker) {
        for (const FileNode* n = f.isDf ? &f : f.parent; n != nullptr; n = n->parent)
            if (IsVerified(n->fid, condition))
                return true;
        return false;
    }
    if ((condition & 0xF0) != 0x20)
        return false;
    const uint16_t applet = root ? root->fid : 0;
    return ((condition & kUserRef) != 0 && IsVerified(applet, kUserRef)) ||
           ((condition & kSoRef) != 0 && IsVerified(applet, kSoRef));
}

uint8_t* CCard::MakerPinRecord(FileNode* df, uint8_t ref) const
{
    if (df == nullptr || ref == 0)
        return nullptr;
    FileNode* file = df->Child(kPinFile);
    if (file == nullptr || file->isDf || file->content.size() < size_t(ref) * kRecordSize)
        return nullptr;
    uint8_t* rec = file->content.data() + (ref - 1) * kRecordSize;
    return rec[kMark] == kRecordInUse ? rec : nullptr;
}

uint8_t* CCard::MakerPinOfCommand(const Apdu& a, Answer& r) const
{
    if (a.p1 != 0x00) {
        r.sw = 0x6A86;
        return nullptr;
    }
    uint8_t* rec = MakerPinRecord(curDf, a.p2);
    if (rec == nullptr)
        r.sw = 0x6A88;
    return rec;
}

PinObject* CCard::DisplayPin(uint8_t ref)
{
    for (PinObject& p : pins)
        if (p.ref == ref)
            return &p;
    return nullptr;
}

bool CCard::DisplayUserPinFactory() const
{
    if (family != Family::Display || !root)
        return false;
    return std::any_of(pins.begin(), pins.end(), [](const PinObject& p) { return p.ref == kUserRef && !p.changed; });
}

namespace {

// What the person did at the keypad for a command that waits for a PIN: the digits typed
// (padded with FF to the field), or the status word of a cancel or a time-out.
uint16_t TakeKeypadEntry(UserSide* person, size_t field, Bytes& entry)
{
    if (person == nullptr)
        return 0x69F5;
    if (person->display == DisplayEvent::Cancel || person->display == DisplayEvent::Timeout) {
        const uint16_t sw = person->display == DisplayEvent::Cancel ? 0x69F0 : 0x69F5;
        person->display = DisplayEvent::None;
        return sw;
    }
    if (person->keypad.empty())
        return 0x69F5;   // nobody typed anything before the key gave up waiting
    Bytes typed = std::move(person->keypad.front());
    person->keypad.pop_front();
    if (typed.size() > field) {
        Wipe(typed.data(), typed.size());
        return 0x6A80;
    }
    entry = typed;
    entry.resize(field, 0xFF);
    Wipe(typed.data(), typed.size());
    return 0x9000;
}

// A PIN field as sent, or, when it is FF only, as typed on the keypad.
uint16_t FieldOrKeypad(UserSide* person, const uint8_t* p, size_t field, Bytes& value)
{
    if (AllFf(p, field))
        return TakeKeypadEntry(person, field, value);
    value.assign(p, p + field);
    return 0x9000;
}

struct WipeOnExit {
    Bytes& b;
    ~WipeOnExit() { Wipe(b.data(), b.size()); }
};

}  // namespace

// 00 20 00 ref (maker) or 00 20 00 8r (display), the PIN in its field.
void CCard::Verify(const Apdu& a, Answer& r)
{
    if (family == Family::Maker) {
        uint8_t* rec = MakerPinOfCommand(a, r);
        if (rec == nullptr)
            return;
        if (a.data.size() != kMakerField) {
            r.sw = 0x6700;
            return;
        }
        if (rec[kTriesLeft] == 0) {
            r.sw = 0x6983;
            return;
        }
        dirty = true;
        if (!std::equal(a.data.begin(), a.data.end(), rec)) {
            SetVerified(curDf->fid, a.p2, false);
            r.sw = CountDown(rec[kTriesLeft]);
            return;
        }
        rec[kTriesLeft] = rec[kMaxTries];
        SetVerified(curDf->fid, a.p2, true);
        return;
    }

    if (!FileSystemReachable(r))
        return;
    if (a.p1 != 0x00 || (a.p2 & 0x80) == 0) {
        r.sw = 0x6A86;
        return;
    }
    const uint8_t ref = a.p2 & 0x7F;
    PinObject* pin = DisplayPin(ref);
    if (pin == nullptr) {
        r.sw = 0x6A88;
        return;
    }
    if (a.data.size() != pin->value.size()) {
        r.sw = 0x6700;
        return;
    }
    if (pin->triesLeft == 0) {
        r.sw = 0x6983;
        return;
    }
    Bytes value;
    WipeOnExit wipe{value};
    if ((r.sw = FieldOrKeypad(person, a.data.data(), a.data.size(), value)) != 0x9000)
        return;
    dirty = true;
    if (value != pin->value) {
        SetVerified(root->fid, ref, false);
        r.sw = CountDown(pin->triesLeft);
        return;
    }
    pin->triesLeft = pin->maxTries;
    if (ref == kUserRef && !pin->changed) {
        r.sw = 0x69FA;   // right, but the factory value must be replaced before it opens anything
        return;
    }
    SetVerified(root->fid, ref, true);
}

// Maker: 00 28 00 ref 21, the old value, one FF byte, the new value.
void CCard::ChangeMakerPin(const Apdu& a, Answer& r)
{
    uint8_t* rec = MakerPinOfCommand(a, r);
    if (rec == nullptr)
        return;
    if (a.data.size() != 2 * kMakerField + 1) {
        r.sw = 0x6700;
        return;
    }
    if (a.data[kMakerField] != 0xFF) {
        r.sw = 0x6A80;
        return;
    }
    if (rec[kTriesLeft] == 0) {
        r.sw = 0x6983;
        return;
    }
    dirty = true;
    if (!std::equal(a.data.begin(), a.data.begin() + kMakerField, rec)) {
        SetVerified(curDf->fid, a.p2, false);
        r.sw = CountDown(rec[kTriesLeft]);
        return;
    }
    std::copy(a.data.begin() + kMakerField + 1, a.data.end(), rec);
    rec[kTriesLeft] = rec[kMaxTries];
    rec[kChanged] = 0x01;
    SetVerified(curDf->fid, a.p2, true);
}

// Display: 00 24 00 ref, the old and the new value, each in the PIN's field.
void CCard::ChangeDisplayPin(const Apdu& a, Answer& r)
{
    if (!FileSystemReachable(r))
        return;
    if (a.p1 == 0x01) {
        CreatePinObject(a, r);   // the personalisation's (card_manager.cpp)
        return;
    }
    if (a.p1 != 0x00) {
        r.sw = 0x6A86;
        return;
    }
    PinObject* pin = DisplayPin(a.p2);
    if (pin == nullptr) {
        r.sw = 0x6A88;
        return;
    }
    const size_t field = pin->value.size();
    if (a.data.size() != 2 * field) {
        r.sw = 0x6700;
        return;
    }
    if (pin->triesLeft == 0) {
        r.sw = 0x6983;
        return;
    }
    Bytes oldValue, newValue;
    WipeOnExit wipeOld{oldValue}, wipeNew{newValue};
    if ((r.sw = FieldOrKeypad(person, a.data.data(), field, oldValue)) != 0x9000 ||
        (r.sw = FieldOrKeypad(person, a.data.data() + field, field, newValue)) != 0x9000)
        return;
    dirty = true;
    if (oldValue != pin->value) {
        SetVerified(root->fid, a.p2, false);
        r.sw = CountDown(pin->triesLeft);
        return;
    }
    if (AllFf(newValue.data(), field)) {
        r.sw = 0x6A80;   // an empty new PIN
        return;
    }
    pin->value = newValue;
    pin->triesLeft = pin->maxTries;
    pin->changed = true;
    SetVerified(root->fid, a.p2, true);
}

// Maker: 00 2C 00 ref 10 with the new value, once the reference that may reset it is
// verified. Display: 00 2C 00 01 50 with the SO PIN (16 bytes) and the new user PIN (64).
void CCard::ResetRetryCounter(const Apdu& a, Answer& r)
{
    if (a.p1 != 0x00) {
        r.sw = 0x6A86;
        return;
    }
    if (family == Family::Maker) {
        uint8_t* rec = MakerPinOfCommand(a, r);
        if (rec == nullptr)
            return;
        if (a.data.size() != kMakerField) {
            r.sw = 0x6700;
            return;
        }
        if (!MakerResetAllowed(rec)) {
            r.sw = 0x6982;
            return;
        }
        std::copy(a.data.begin(), a.data.end(), rec);
        rec[kTriesLeft] = rec[kMaxTries];
        rec[kChanged] = 0x01;
        SetVerified(curDf->fid, a.p2, false);
        return;
    }

    if (!FileSystemReachable(r))
        return;
    PinObject* user = DisplayPin(a.p2);
    PinObject* so = DisplayPin(kSoRef);
    if (user == nullptr || so == nullptr || a.p2 == kSoRef) {
        r.sw = 0x6A88;
        return;
    }
    const size_t soField = so->value.size();
    const size_t userField = user->value.size();
    if (a.data.size() != soField + userField) {
        r.sw = 0x6700;
        return;
    }
    if (so->triesLeft == 0) {
        r.sw = 0x6983;
        return;
    }
    Bytes soValue, newValue;
    WipeOnExit wipeSo{soValue}, wipeNew{newValue};
    if ((r.sw = FieldOrKeypad(person, a.data.data(), soField, soValue)) != 0x9000 ||
        (r.sw = FieldOrKeypad(person, a.data.data() + soField, userField, newValue)) != 0x9000)
        return;
    dirty = true;
    if (soValue != so->value) {
        SetVerified(root->fid, kSoRef, false);
        r.sw = CountDown(so->triesLeft);
        return;
    }
    so->triesLeft = so->maxTries;
    SetVerified(root->fid, kSoRef, true);
    if (AllFf(newValue.data(), userField)) {
        r.sw = 0x6A80;
        return;
    }
    user->value = newValue;
    user->triesLeft = user->maxTries;
    user->changed = true;
    SetVerified(root->fid, user->ref, false);
}

// Maker: 00 2A 00 ref 00 unblocks a PIN where it stands: its tries come back and its
// value stays, once the reference that may reset it (the SO PIN for the user PIN) is
// verified. The browser control sends it after its own SO PIN verification. The display
// family has no such command: 2A is its PERFORM SECURITY OPERATION, which refuses this
// P1-P2 (6A86).
void CCard::UnblockMakerPin(const Apdu& a, Answer& r)
{
    uint8_t* rec = MakerPinOfCommand(a, r);
    if (rec == nullptr)
        return;
    if (!a.data.empty()) {
        r.sw = 0x6700;
        return;
    }
    if (!MakerResetAllowed(rec)) {
        r.sw = 0x6982;
        return;
    }
    rec[kTriesLeft] = rec[kMaxTries];
    SetVerified(curDf->fid, a.p2, false);
}

bool CCard::MakerResetAllowed(const uint8_t* rec) const
{
    const uint8_t resetBy = rec[kResetBy];
    if (resetBy == 0x00)
        return true;
    for (const FileNode* n = curDf; n != nullptr && resetBy != 0xFF; n = n->parent)
        if (IsVerified(n->fid, resetBy))
            return true;
    return false;
}

// Display: 80 2E 00 2r ends the verification of PIN r.
void CCard::ForgetVerification(const Apdu& a, Answer& r)
{
    if (!FileSystemReachable(r))
        return;
    if (a.p1 != 0x00 || (a.p2 & 0xF0) != 0x20 || DisplayPin(a.p2 & 0x0F) == nullptr) {
        r.sw = 0x6A86;
        return;
    }
    if (!a.data.empty()) {
        r.sw = 0x6700;
        return;
    }
    SetVerified(root->fid, a.p2 & 0x0F, false);
}

}  // namespace vkey::detail
