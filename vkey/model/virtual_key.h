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

struct TraceEntry {
    std::string kind;                // "hid-out", "hid-in", "cdb", "frame-out", "frame-in", "apdu", "answer", ...
    std::vector<uint8_t> wire;       // as it crossed the wire
    std::vector<uint8_t> clear;      // deciphered / unframed form (== wire when not enciphered)
};

enum class ScsiResult { Good, CheckCondition, Removed };

class CVirtualKey {
public:
    // type/model/serial as inserted; formatted = personalised layout, else blank card.
    static std::unique_ptr<CVirtualKey> Create(uint8_t deviceType, const std::string& model,
                                               const std::string& serial, bool formatted,
                                               const KeySettings& settings, std::string& error);
    static std::unique_ptr<CVirtualKey> Load(const std::vector<uint8_t>& state,
                                             const KeySettings& settings, std::string& error);
    std::vector<uint8_t> Save() const;       // whole card state; Load(Save()) is identical
    bool TakeDirty();                        // true once after a change that must be persisted

    const KeyIdentity& Identity() const;
    bool IsHid() const;

    // HID: one report's 8 data bytes (report id already stripped by the daemon).
    void HidWrite(const uint8_t* data, size_t len);
    // Next input report's 8 data bytes; false when none is pending (a real read would wait).
    bool HidRead(std::array<uint8_t, 8>& data);
    void HidFlush();                          // drops pending input reports

    // SCSI pass-through: cdb of 6..16 bytes; dataOut for writes; dataIn filled (at most inCapacity) for reads.
    ScsiResult Scsi(const uint8_t* cdb, size_t cdbLen, const uint8_t* dataOut, size_t outLen,
                    std::vector<uint8_t>& dataIn, size_t inCapacity);

    // Control side, as a person uses the key.
    void PressButton();
    void DisplayConfirm();
    void DisplayCancel();
    void DisplayTimeout();
    void KeypadEnter(const std::string& pin);
    void ScriptPressAfterPolls(int polls);                    // button pressed after N polls
    void ScriptStatusWord(int commandIndex, uint16_t sw);     // command K (1-based, counted from now) answers SW
    void ScriptRemoveDuring(int commandIndex);                // command K makes the key vanish
    bool Removed() const;                                     // true once a scripted removal fired

    const std::vector<TraceEntry>& Trace() const;
    void ClearTrace();

    ~CVirtualKey();
    CVirtualKey(const CVirtualKey&) = delete;
    CVirtualKey& operator=(const CVirtualKey&) = delete;

private:
    struct State;
    explicit CVirtualKey(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace vkey
