// The virtual key's device model: everything a key does with the bytes it receives.
// One CVirtualKey is one inserted key: its identity (device type, USB ids or INQUIRY
// text), the transport framing of its family (HID reports, vendor SCSI command blocks,
// 10X and session frames, line encryption), its card with the file system, the person's
// side (button, display, keypad), scripted answers for tests, and a trace of every
// command block, report, frame and APDU. It has no sockets, files or threads: the
// daemon locks, persists and serves it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vkey {

// Identities of the virtual key's models, shared with the token library's model tables.
// HID keys (types 20, 21) enumerate with our own USB vendor id "ZE" and one product id per
// model. Mass-storage keys report INQUIRY texts whose product field ends in one of four
// product identifiers, four upper-case hex digits: A for type 38, B for types 37 and 39,
// C for type 36, D for type 35 (in the rows "Wenra opTiva 518 " + identifier and
// "MalVekZE-UK372   " + identifier). The other rows' texts are "Wenra   opTiva519" (35),
// "Wenra   opTiva376" (34) and "Wenra   opTiva374" (33).
constexpr uint16_t kUsbVendorId = 0x5A45;
constexpr uint16_t kHidProductPlain = 0x5A20;    // type 20, signs at once
constexpr uint16_t kHidProductButton = 0x5A21;   // type 21, confirm button
constexpr char kMassProductA[] = "5A38";
constexpr char kMassProductB[] = "5A37";
constexpr char kMassProductC[] = "5A36";
constexpr char kMassProductD[] = "5A35";
// The management key a formatted maker-family key holds in its MF key file FF02; the
// personalisation authenticates with it before it wipes a file system.
constexpr uint8_t kManagementKey[16] = {0x3C, 0x8E, 0x51, 0xA0, 0x9F, 0x27, 0xD4, 0x6B,
                                        0x0E, 0x73, 0xC2, 0x5A, 0x98, 0xB1, 0xF0, 0x4D};
// Model texts answered to the model probe 00 F7 00 00 10 (16 bytes, zero-filled): the
// maker family's keys "KDM372-" and their hardware (e.g. "KDM372-519"), type 39
// "ZE-UK372 V1", the display family's keys an erased area (16 bytes FF, an empty text);
// the model "opTiva519-retail" of type 35 answers "RTL519" and is refused by the filter.

struct KeyIdentity {
    uint8_t deviceType = 0;          // 20, 21 (HID) or 33..39 (mass storage)
    std::string model;               // model name as the CLI shows it
    std::string serial;              // the key's serial number
    uint16_t usbVendorId = 0;        // HID keys: our own ids (never 0x845E)
    uint16_t usbProductId = 0;
    std::string inquiryText;         // mass storage: INQUIRY bytes 8.. (vendor id + product id + revision)
};

struct KeySettings {                 // daemon-wide settings handed to every key
    std::array<uint8_t, 16> lineKey; // default: the library's line key 94F0273B6AD18C5E41B9E72D08C36AF5
};

// Trace kinds: "hid-out" (an output report's data), "hid-in" (an input report read),
// "hid-flush", "cdb" (a SCSI command block), "data-in" (INQUIRY data), "frame-out" (a
// whole command frame; clear: deciphered session frame), "apdu" (the command inside it;
// clear: line encryption removed), "answer" (data and status word; wire: as enciphered),
// "frame-in" (the whole answer frame), "event" (clear: text, e.g. a scripted removal).
struct TraceEntry {
    std::string kind;                // "hid-out", "hid-in", "cdb", "frame-out", "frame-in", "apdu", "answer", ...
    std::vector<uint8_t> wire;       // as it crossed the wire
    std::vector<uint8_t> clear;      // deciphered / unframed form (== wire when not enciphered)
};

enum class ScsiResult { Good, CheckCondition, Removed };

// What a key holds when it is inserted. Blank: no file system (the display key: no PKI
// applet). Formatted: the personalisation's layout with the default PINs; the display
// key's user PIN is still the one the personalisation gave it (verification answers 69FA
// until it is changed) but the key sets up its secure session all the same. FactoryPin
// (display family only): formatted as it leaves the factory, whose firmware refuses the
// secure session (D0 41 answers 69FA) for as long as the user PIN has its factory value;
// the holder changes it on the keypad (00 24 00 01 80 with both fields FF, in clear).
enum class KeyLayout : uint8_t { Blank = 0, Formatted = 1, FactoryPin = 2 };

class CVirtualKey {
public:
    // type/model/serial as inserted, in the layout given (FactoryPin: display types only).
    static std::unique_ptr<CVirtualKey> Create(uint8_t deviceType, const std::string& model,
                                               const std::string& serial, KeyLayout layout,
                                               const KeySettings& settings, std::string& error);
    // formatted: KeyLayout::Formatted, else KeyLayout::Blank.
    static std::unique_ptr<CVirtualKey> Create(uint8_t deviceType, const std::string& model,
                                               const std::string& serial, bool formatted,
                                               const KeySettings& settings, std::string& error);
    static std::unique_ptr<CVirtualKey> Load(const std::vector<uint8_t>& state,
                                             const KeySettings& settings, std::string& error);
    std::vector<uint8_t> Save() const;       // whole card state; Load(Save()) is identical
    bool TakeDirty();                        // true once after a change that must be persisted

    const KeyIdentity& Identity() const;
    bool IsHid() const;
    bool HasDisplay() const;   // confirm and cancel reach only a key with a display
    bool HasKeypad() const;    // and keypad entries one with a keypad
    bool HasButton() const;    // and a press one with a button

    // HID: one report's 8 data bytes (report id already stripped by the daemon). writer
    // names who sent it (the daemon's handle), so that a frame left half-written by a
    // writer that went away can be dropped.
    void HidWrite(const uint8_t* data, size_t len, uint64_t writer = 0);
    // The writer's handle closed: a frame it left half-written is dropped, and its input
    // queue goes.
    void HidWriterGone(uint64_t writer);
    // Every reader (the daemon's handle) has an input queue of its own that receives each
    // report the key sends from the reader's first read or flush on, as every open handle
    // of a HID device does on Windows.
    // Next input report's 8 data bytes; false when none is pending (a real read would wait).
    bool HidRead(std::array<uint8_t, 8>& data, uint64_t reader = 0);
    void HidFlush(uint64_t reader = 0);       // drops the reader's pending input reports

    // SCSI pass-through: cdb of 6..16 bytes; dataOut for writes; dataIn filled (at most inCapacity) for reads.
    ScsiResult Scsi(const uint8_t* cdb, size_t cdbLen, const uint8_t* dataOut, size_t outLen,
                    std::vector<uint8_t>& dataIn, size_t inCapacity);

    // Control side, as a person uses the key. A press decides the signature that waits for
    // the button; with none waiting it is not kept (false), so it cannot let a later
    // signature through unasked.
    bool PressButton();
    void DisplayConfirm();
    void DisplayCancel();
    void DisplayTimeout();
    // A PIN typed on the keypad and confirmed; it waits for the command that asks for
    // it (a PIN change on the key takes two entries, the old PIN first).
    void KeypadEnter(const std::string& pin);
    void ScriptPressAfterPolls(int polls);                    // button pressed after N polls
    // Scripts count commands as they reach the card, after their frame was taken apart (the
    // GET RESPONSE and resend of the host count too); frames a transport refuses do not.
    void ScriptStatusWord(int commandIndex, uint16_t sw);     // command K (1-based, counted from now) answers SW
    void ScriptRemoveDuring(int commandIndex);                // command K makes the key vanish
    // Command K answers 61xx (xx its answer length, 00 for 256); a GET RESPONSE fetches the data.
    void ScriptGetResponse(int commandIndex);
    // Command K answers 6Cxx (xx the length it has) unless its Le already asks for exactly that.
    void ScriptWrongLength(int commandIndex);
    bool Removed() const;                                     // true once a scripted removal fired

    const std::vector<TraceEntry>& Trace() const;
    void ClearTrace();

    // The models of a device type, as Create takes them (an empty model picks the first).
    static std::vector<std::string> ModelNames(uint8_t deviceType);

    ~CVirtualKey();
    CVirtualKey(const CVirtualKey&) = delete;
    CVirtualKey& operator=(const CVirtualKey&) = delete;

private:
    struct State;
    explicit CVirtualKey(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace vkey
