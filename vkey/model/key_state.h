// Everything one key holds besides its card: identity and settings, the transports'
// half-done work (a HID frame being gathered, input reports waiting, a mass-storage answer
// frame waiting for its read), the scripts a test set, the person's side (button,
// display, keypad) and the trace. The transports work on this state; CVirtualKey wraps it.
#pragma once

#include "byte_codec.h"
#include "card.h"
#include "virtual_key.h"

#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vkey::detail {

enum class ScriptKind : uint8_t { StatusWord = 1, Remove = 2, GetResponse = 3, WrongLength = 4 };

struct ScriptEntry {
    uint32_t target = 0;   // the number of the command it acts on
    ScriptKind kind = ScriptKind::StatusWord;
    uint16_t sw = 0;
};

// Frame data a HID key takes at most, and frame sizes of the mass-storage transports
// (the library's buffers: 1024 bytes for 10X frames, 255 for session frames).
constexpr size_t kMaxHidData = 1024;
constexpr size_t kMaxTenXFrame = 1024;
constexpr size_t kMaxSessionFrame = 255;
// The trace keeps this many entries; older ones go first (tests clear it before use).
constexpr size_t kMaxTrace = 20000;

// A frame whose next report does not come within this pause is dropped: the writer is
// gone, and the next report starts a frame of its own.
constexpr std::chrono::milliseconds kHidFramePause{1000};

struct HidState {
    Bytes frame;            // the frame being gathered, header first
    uint32_t needed = 0;    // data bytes still to come
    bool refused = false;   // header refused: the announced data are swallowed, then 6700
    uint64_t writer = 0;    // who wrote the frame being gathered (0: nobody in particular)
    std::chrono::steady_clock::time_point lastReport{};
    std::deque<std::array<uint8_t, 8>> input;   // answer reports no reader has been given yet
    // Each reader's own input queue (Windows gives every open handle of a HID device each
    // input report): a reader is a handle that has read or flushed, until it closes.
    std::map<uint64_t, std::deque<std::array<uint8_t, 8>>> readers;
};

// A reader that never reads keeps at most this many reports, the oldest dropped, as the
// HID class driver's ring buffer does.
constexpr size_t kMaxQueuedReports = 1024;

enum class DisplayEvent : uint8_t { None = 0, Confirm = 1, Cancel = 2, Timeout = 3 };

// The keypad holds PINs typed and confirmed on it, oldest first, until commands take
// them (a PIN change on the key takes two); at most kMaxKeypadEntries wait.
constexpr size_t kMaxKeypadEntries = 4;
constexpr size_t kMaxKeypadDigits = 64;

struct UserSide {
    bool buttonPressed = false;
    int32_t pressAfterPolls = -1;   // -1: no press scripted
    DisplayEvent display = DisplayEvent::None;
    std::deque<Bytes> keypad;       // PINs typed on the keypad, not taken yet
    std::string shown;              // what the display showed for a signature, until the trace takes it
};

struct KeyState {
    KeyIdentity identity;
    KeySettings settings{};
    std::unique_ptr<CCard> card;
    HidState hid;
    bool scsiPending = false;
    Bytes scsiAnswerWire;           // the answer frame waiting for the read
    Bytes scsiAnswerClear;
    uint32_t commandCount = 0;
    std::vector<ScriptEntry> scripts;
    bool removed = false;
    UserSide user;
    std::vector<TraceEntry> trace;
    bool dirty = false;

    ~KeyState();
    void Trace(const char* kind, const Bytes& wire, const Bytes& clear);
    void Trace(const char* kind, const Bytes& wire) { Trace(kind, wire, wire); }
    void Event(const std::string& text);
    // One decoded command through the scripts and the card. No value: the key vanished.
    // wire is the command as it arrived inside its frame, for the trace.
    std::optional<Answer> Dispatch(const Apdu& apdu, const Bytes& wire);
};

// The transports (hid_transport.cpp, mass_transport.cpp, session_transport.cpp).
void HidOutputReport(KeyState& k, const uint8_t* data, size_t len, uint64_t writer);
void HidWriterGone(KeyState& k, uint64_t writer);
ScsiResult ScsiCommand(KeyState& k, const uint8_t* cdb, size_t cdbLen, const uint8_t* dataOut,
                       size_t outLen, std::vector<uint8_t>& dataIn, size_t inCapacity);
struct FrameAnswer {
    Bytes wire;
    Bytes clear;
};
std::optional<FrameAnswer> TenXExchange(KeyState& k, const Bytes& frame, uint8_t flag);
std::optional<FrameAnswer> SessionExchange(KeyState& k, const Bytes& frame, uint8_t flag);

// Line encryption of the maker family (two-key triple DES, ECB, line key): the plaintext
// is a length field (one byte up to 254, else 00 and two bytes), the data and 80 00..
// padding. Open returns the status word of a refused ciphertext (0x9000 when good).
Bytes LineSeal(const std::array<uint8_t, 16>& key, const Bytes& data);
uint16_t LineOpen(const std::array<uint8_t, 16>& key, const Bytes& cipher, Bytes& data);

// Identity of the model and an empty card of its family (virtual_key.cpp).
bool BuildKey(KeyState& k, uint8_t deviceType, const std::string& model, const std::string& serial,
              std::string& error);

// key_persist.cpp
Bytes SaveState(const KeyState& k);
bool LoadState(const Bytes& in, KeyState& k, std::string& error);

}  // namespace vkey::detail
