// CVirtualKey: one inserted key. It builds the key's identity from the model table, hands
// reports and command blocks to the transport of its type, runs decoded commands through
// the scripts a test set and then through the card, and keeps the trace.
//
// Commands are counted as they reach the card (after unframing; refused frames do not
// count). A scripted status word answers its command without running it, as a card that
// refuses a command leaves its state alone; a scripted removal makes the key vanish
// before the command runs, so the card never holds half of it.
#include "virtual_key.h"

#include "key_state.h"
#include "model_table.h"

#include <algorithm>
#include <cctype>

namespace vkey {

using detail::Bytes;

// Deriving from KeyState lets the header keep State opaque, while the detail functions take the
// same object as a plain KeyState&.
struct CVirtualKey::State : detail::KeyState {};

namespace detail {

// Wipes the typed PINs and the deciphered answer not yet fetched before their buffers go back to
// the heap.
KeyState::~KeyState()
{
    for (Bytes& entry : user.keypad)
        Wipe(entry.data(), entry.size());
    Wipe(scsiAnswerClear.data(), scsiAnswerClear.size());
}

void KeyState::Trace(const char* kind, const Bytes& wire, const Bytes& clear)
{
    // Drops the oldest tenth in one go when the trace is full, so the costly shift at the front of
    // the vector is not paid on each later append.
    if (trace.size() >= kMaxTrace)
        trace.erase(trace.begin(), trace.begin() + kMaxTrace / 10);
    trace.push_back(TraceEntry{kind, wire, clear});
}

void KeyState::Event(const std::string& text)
{
    Trace("event", Bytes(text.begin(), text.end()));
}

// Runs one decoded command: count it, collect the scripts aimed at it, then let the card execute
// it unless a script pre-empts that. No value means the key vanished, and the transports pass that
// on instead of framing an answer.
std::optional<Answer> KeyState::Dispatch(const Apdu& apdu, const Bytes& wire)
{
    Trace("apdu", wire, EncodeApdu(apdu));
    const uint32_t index = ++commandCount;
    bool remove = false, getResponse = false, wrongLength = false, statusWord = false;
    uint16_t sw = 0;
    // All scripts aimed at this command are used up in one pass, even those that end up with no
    // effect. Removal wins over a status word, a status word over both length scripts, and of
    // several status words the last one added counts.
    for (auto it = scripts.begin(); it != scripts.end();) {
        if (it->target != index) {
            ++it;
            continue;
        }
        remove = remove || it->kind == ScriptKind::Remove;
        getResponse = getResponse || it->kind == ScriptKind::GetResponse;
        wrongLength = wrongLength || it->kind == ScriptKind::WrongLength;
        if (it->kind == ScriptKind::StatusWord) {
            statusWord = true;
            sw = it->sw;
        }
        it = scripts.erase(it);
    }
    if (remove) {
        removed = true;
        Event("removed during command " + std::to_string(index));
        return std::nullopt;
    }
    if (statusWord) {
        card->pendingResponse.clear();   // a refused command still ends a pending GET RESPONSE
        return Answer{{}, sw};
    }
    Answer r = card->Execute(apdu);
    // The display text is logged and then cleared, so the next command does not report it again.
    if (!user.shown.empty()) {
        Event("display: " + user.shown);
        user.shown.clear();
    }
    const size_t n = r.data.size();
    // An Le of 00 (leMax) never counts as exact, even for a 256-byte answer. With 16 bytes of data
    // and Le 00 the answer becomes 6C10; with Le 16 it passes unchanged and a GET RESPONSE script
    // for the same command can still apply. The card has already run the command here and its data
    // is dropped, so a resend runs as a new command with its own count.
    if (wrongLength && n != 0 && (apdu.leMax || apdu.le != n)) {
        // T=0: the card refuses a wrong Le with the length it has (00 for 256).
        r = Answer{{}, uint16_t(0x6C00 | (n & 0xFF))};
    } else if (getResponse && n != 0) {
        // The data moves out of r before r is replaced; n was taken earlier because r.data can't
        // be relied on after the move. With 20 bytes of data the host sees 6114.
        card->pendingResponse = std::move(r.data);
        r = Answer{{}, uint16_t(0x6100 | (n >= 256 ? 0 : n))};
    }
    // TakeDirty looks only at the key's flag, so a change the card reports must be carried over
    // here or it would not be persisted.
    if (card->dirty) {
        dirty = true;
        card->dirty = false;
    }
    return r;
}

}  // namespace detail

namespace {

bool SerialOk(const std::string& s)
{
    // Where char is signed, bytes from 80 up are negative and fail the first comparison; where it
    // is unsigned they fail the second. Either way only 21 to 7E pass.
    return !s.empty() && s.size() <= 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// Builds the 16-byte model area: all FF without a probe text, else the text cut at 16 bytes and
// zero-filled. "KDM372-519" gives ten characters and six zero bytes.
std::array<uint8_t, 16> ModelArea(const detail::ModelRow& row)
{
    std::array<uint8_t, 16> area;
    area.fill(row.probeText == nullptr ? 0xFF : 0x00);
    if (row.probeText != nullptr) {
        const std::string text = row.probeText;
        std::copy(text.begin(), text.begin() + std::min<size_t>(text.size(), 16), area.begin());
    }
    return area;
}

}  // namespace

namespace detail {

// Identity and an empty card of the model; shared by Create and Load.
bool BuildKey(KeyState& k, uint8_t deviceType, const std::string& model, const std::string& serial,
              std::string& error)
{
    const ModelRow* row = FindModel(deviceType, model);
    if (row == nullptr) {
        error = "no model \"" + model + "\" of device type " + std::to_string(deviceType);
        return false;
    }
    if (!SerialOk(serial)) {
        error = "a serial number is 1 to 64 printable characters without blanks";
        return false;
    }
    k.identity = KeyIdentity{};
    k.identity.deviceType = deviceType;
    // The row's name is stored, not the argument, because an empty model selects the type's first
    // row.
    k.identity.model = row->name;
    k.identity.serial = serial;
    if (IsHidType(deviceType)) {
        k.identity.usbVendorId = row->usbVendorId;
        k.identity.usbProductId = row->usbProductId;
    } else {
        k.identity.inquiryText = row->inquiry;
    }
    k.card = std::make_unique<CCard>(IsMakerFamily(deviceType) ? Family::Maker : Family::Display,
                                     ModelArea(*row), serial);
    // The card keeps a pointer into this KeyState, so the state must stay at one address while the
    // card lives; the callers here hold it on the heap.
    k.card->person = &k.user;
    k.card->deviceType = deviceType;
    return true;
}

}  // namespace detail

CVirtualKey::CVirtualKey(std::unique_ptr<State> state) : m_state(std::move(state)) {}
// Defaulted here and not in the header because destroying the unique_ptr needs the complete State.
CVirtualKey::~CVirtualKey() = default;

std::unique_ptr<CVirtualKey> CVirtualKey::Create(uint8_t deviceType, const std::string& model,
                                                 const std::string& serial, bool formatted,
                                                 const KeySettings& settings, std::string& error)
{
    return Create(deviceType, model, serial, formatted ? KeyLayout::Formatted : KeyLayout::Blank, settings, error);
}

std::unique_ptr<CVirtualKey> CVirtualKey::Create(uint8_t deviceType, const std::string& model,
                                                 const std::string& serial, KeyLayout layout,
                                                 const KeySettings& settings, std::string& error)
{
    // An enum class can still hold a value cast from any number, so unknown layouts are turned
    // away before anything is built.
    if (layout != KeyLayout::Blank && layout != KeyLayout::Formatted && layout != KeyLayout::FactoryPin) {
        error = "no such layout of a key";
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->settings = settings;
    if (!detail::BuildKey(*state, deviceType, model, serial, error))
        return nullptr;
    detail::CCard& card = *state->card;
    // The family is known only once BuildKey has made the card, hence the check comes after it.
    if (layout == KeyLayout::FactoryPin && card.family != detail::Family::Display) {
        error = "the factory PIN state is a display key's (type 34): device type " + std::to_string(deviceType) +
                " has no secure session to refuse";
        return nullptr;
    }
    if (layout != KeyLayout::Blank) {
        if (!card.MakeFormatted(settings.lineKey)) {
            error = "the key pair of the session could not be generated";
            return nullptr;
        }
        card.sessionNeedsChangedPin = layout == KeyLayout::FactoryPin;
    } else {
        card.MakeBlank();
    }
    card.PowerUp();
    // Laying out the card is not a change made by a command, so its flag is reset. The key's own
    // flag is set instead, and the first TakeDirty reports the new key for saving.
    card.dirty = false;
    state->dirty = true;
    return std::unique_ptr<CVirtualKey>(new CVirtualKey(std::move(state)));
}

std::unique_ptr<CVirtualKey> CVirtualKey::Load(const std::vector<uint8_t>& saved,
                                               const KeySettings& settings, std::string& error)
{
    auto state = std::make_unique<State>();
    state->settings = settings;
    if (!detail::LoadState(saved, *state, error))
        return nullptr;
    return std::unique_ptr<CVirtualKey>(new CVirtualKey(std::move(state)));
}

std::vector<uint8_t> CVirtualKey::Save() const
{
    return detail::SaveState(*m_state);
}

// Reads and clears in one step: a caller that gets true must save, since the next call returns
// false until something changes again.
bool CVirtualKey::TakeDirty()
{
    const bool was = m_state->dirty;
    m_state->dirty = false;
    return was;
}

const KeyIdentity& CVirtualKey::Identity() const
{
    return m_state->identity;
}

bool CVirtualKey::IsHid() const
{
    return detail::IsHidType(m_state->identity.deviceType);
}

bool CVirtualKey::HasButton() const
{
    return detail::HasButton(m_state->identity.deviceType);
}

bool CVirtualKey::HasDisplay() const
{
    return detail::HasDisplay(m_state->identity.deviceType);
}

bool CVirtualKey::HasKeypad() const
{
    return detail::HasKeypad(m_state->identity.deviceType);
}

void CVirtualKey::HidWrite(const uint8_t* data, size_t len, uint64_t writer)
{
    if (!IsHid()) {
        m_state->Trace("hid-out", data != nullptr ? Bytes(data, data + len) : Bytes{});
        return;   // a mass-storage key has no HID interface: the report goes nowhere
    }
    detail::HidOutputReport(*m_state, data, len, writer);
}

void CVirtualKey::HidWriterGone(uint64_t writer)
{
    if (!IsHid())
        return;
    detail::HidWriterGone(*m_state, writer);
    // One handle number names both writer and reader. Without the erase, ReaderQueue would go on
    // filling a queue that nobody reads.
    m_state->hid.readers.erase(writer);
}

namespace {

// The reader's queue, after the reports the key sent since the last read or flush of any
// reader were handed to every reader.
std::deque<std::array<uint8_t, 8>>& ReaderQueue(detail::HidState& hid, uint64_t reader)
{
    // The entry is created before the loop, so a reader seen for the first time also receives the
    // reports still waiting in hid.input.
    auto& mine = hid.readers[reader];
    for (auto& entry : hid.readers) {
        auto& queue = entry.second;
        queue.insert(queue.end(), hid.input.begin(), hid.input.end());
        // A reader that lags loses its own oldest reports; the other queues are not affected.
        while (queue.size() > detail::kMaxQueuedReports)
            queue.pop_front();
    }
    // Every queue has its copy by now; leaving the reports here would deliver them twice.
    hid.input.clear();
    return mine;
}

}  // namespace

bool CVirtualKey::HidRead(std::array<uint8_t, 8>& data, uint64_t reader)
{
    auto& input = ReaderQueue(m_state->hid, reader);
    // Queued reports are withheld once the key is removed. On false, data is left untouched.
    if (m_state->removed || input.empty())
        return false;
    data = input.front();
    input.pop_front();
    m_state->Trace("hid-in", Bytes(data.begin(), data.end()));
    return true;
}

void CVirtualKey::HidFlush(uint64_t reader)
{
    // Waiting reports are handed out first, then only this reader's queue is emptied. Other
    // readers keep theirs, and this one does not meet old reports at its next read.
    ReaderQueue(m_state->hid, reader).clear();
    m_state->Trace("hid-flush", {});
}

ScsiResult CVirtualKey::Scsi(const uint8_t* cdb, size_t cdbLen, const uint8_t* dataOut, size_t outLen,
                             std::vector<uint8_t>& dataIn, size_t inCapacity)
{
    return detail::ScsiCommand(*m_state, cdb, cdbLen, dataOut, outLen, dataIn, inCapacity);
}

bool CVirtualKey::PressButton()
{
    if (m_state->card->signing.pending != 1)
        return false;
    m_state->user.buttonPressed = true;
    // No command runs here, so Dispatch cannot pass a change on; the press has to mark the key
    // itself.
    m_state->dirty = true;
    m_state->Event("button pressed");
    return true;
}

// The three display calls share one slot: a later event replaces one that is still there.
void CVirtualKey::DisplayConfirm()
{
    m_state->user.display = detail::DisplayEvent::Confirm;
    m_state->Event("display confirmed");
}

void CVirtualKey::DisplayCancel()
{
    m_state->user.display = detail::DisplayEvent::Cancel;
    m_state->Event("display cancelled");
}

void CVirtualKey::DisplayTimeout()
{
    m_state->user.display = detail::DisplayEvent::Timeout;
    m_state->Event("display timed out");
}

void CVirtualKey::KeypadEnter(const std::string& pin)
{
    auto& keypad = m_state->user.keypad;
    // A full queue gives up its oldest entry, wiped before it is popped because it holds a PIN.
    if (keypad.size() >= detail::kMaxKeypadEntries) {
        detail::Wipe(keypad.front().data(), keypad.front().size());
        keypad.pop_front();
    }
    // Digits beyond kMaxKeypadDigits are cut off without an error.
    keypad.emplace_back(pin.begin(), pin.begin() + std::min(pin.size(), detail::kMaxKeypadDigits));
    m_state->dirty = true;
    // Only the length goes into the trace, which callers can read; the digits stay out.
    m_state->Event("keypad entry of " + std::to_string(keypad.back().size()) + " digits");
}

void CVirtualKey::ScriptPressAfterPolls(int polls)
{
    // Any negative count is stored as -1, while 0 is kept as a count of its own.
    m_state->user.pressAfterPolls = polls < 0 ? -1 : polls;
}

namespace {

void AddScript(detail::KeyState& k, int commandIndex, detail::ScriptKind kind, uint16_t sw)
{
    // An index below 1, or a script beyond 1024 waiting ones, is dropped silently.
    if (commandIndex < 1 || k.scripts.size() >= 1024)
        return;
    // The relative index becomes an absolute one. After 4 commands, index 2 gives target 6:
    // Dispatch counts before it compares, so the next command is 5 and the one after it matches.
    k.scripts.push_back(detail::ScriptEntry{k.commandCount + uint32_t(commandIndex), kind, sw});
}

}  // namespace

void CVirtualKey::ScriptStatusWord(int commandIndex, uint16_t sw)
{
    AddScript(*m_state, commandIndex, detail::ScriptKind::StatusWord, sw);
}

void CVirtualKey::ScriptRemoveDuring(int commandIndex)
{
    AddScript(*m_state, commandIndex, detail::ScriptKind::Remove, 0);
}

void CVirtualKey::ScriptGetResponse(int commandIndex)
{
    AddScript(*m_state, commandIndex, detail::ScriptKind::GetResponse, 0);
}

void CVirtualKey::ScriptWrongLength(int commandIndex)
{
    AddScript(*m_state, commandIndex, detail::ScriptKind::WrongLength, 0);
}

bool CVirtualKey::Removed() const
{
    return m_state->removed;
}

// This is the live vector, not a copy: further activity on the key can reallocate it or drop old
// entries, so copy what must outlast the next call.
const std::vector<TraceEntry>& CVirtualKey::Trace() const
{
    return m_state->trace;
}

void CVirtualKey::ClearTrace()
{
    m_state->trace.clear();
}

// An unknown device type gives an empty list. For a known type the first name is the one Create
// takes for an empty model.
std::vector<std::string> CVirtualKey::ModelNames(uint8_t deviceType)
{
    std::vector<std::string> names;
    for (const detail::ModelRow* row : detail::ModelsOfType(deviceType))
        names.push_back(row->name);
    return names;
}

}  // namespace vkey
