// Requests of one connection, mapped onto the keys. Every request is decoded completely
// before anything is done, so a malformed one changes nothing; device-side failures
// answer with the error numbers a Windows driver gives for the same mistake.
#include "vkey/daemon/session.h"

#include "vkey/protocol/vkey_protocol.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <mutex>

namespace vkey::daemon {

namespace {

namespace proto = vkey::protocol;
using proto::CReader;
using proto::CWriter;
using Answer = std::vector<std::uint8_t>;

// The keys' HID reports: report id 0 and 8 data bytes, both ways; no feature reports.
constexpr std::size_t kHidReportLength = 9;
constexpr std::size_t kMaxBufferedData = 4096;   // the buffered pass-through's data area
constexpr std::size_t kMaxHandles = 1024;        // per connection
constexpr std::uint32_t kStatusTooManyOpen = 4;  // ERROR_TOO_MANY_OPEN_FILES
constexpr std::uint8_t kScsiGood = 0x00;
constexpr std::uint8_t kScsiCheckCondition = 0x02;

std::atomic<std::uint32_t> g_nextHandle{1};

Answer Fail(std::uint32_t status, const std::string& why) { return proto::ErrorAnswer(status, why); }
Answer Ok() { return CWriter::Answer().Take(); }
Answer Malformed() { return Fail(proto::kStatusBadFormat, "malformed request"); }
Answer Gone() { return Fail(proto::kStatusNotConnected, "the key was removed"); }

std::string KeyName(const CVirtualKey& key)
{
    return "key " + key.Identity().serial + " (type " + std::to_string(unsigned{key.Identity().deviceType}) + ")";
}

// Why a person cannot do this on this key, or nothing when the key takes it: a press needs
// a button, confirm and cancel a display, a PIN typed a keypad, which has only digits.
std::string PersonRefusal(proto::Op op, const CVirtualKey& key, const std::string& pin)
{
    const std::string which = KeyName(key);
    if (op == proto::Op::Press && !key.HasButton())
        return which + " has no button to press";
    if ((op == proto::Op::Confirm || op == proto::Op::Cancel) && !key.HasDisplay())
        return which + " has no display to confirm or cancel on";
    if (op == proto::Op::Keypad && !key.HasKeypad())
        return which + " has no keypad";
    if (op == proto::Op::Keypad && (pin.empty() || pin.find_first_not_of("0123456789") != std::string::npos))
        return "a keypad has digits only: an entry is one or more of 0 to 9";
    return std::string();
}

std::uint32_t NewHandle()
{
    for (;;) {
        const std::uint32_t h = g_nextHandle.fetch_add(1);
        if (h != 0)
            return h;
    }
}

}  // namespace

CSession::~CSession()
{
    for (const auto& [handle, slot] : m_handles)
        CloseHandle(handle, *slot);
}

// A HID frame the handle's writer left half-written must not hold the key: a client
// killed between the reports of a frame would make it read the next client's header as
// data.
void CSession::CloseHandle(std::uint32_t handle, KeySlot& slot)
{
    if (slot.iface != Interface::Hid)
        return;
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (!slot.removed)
        slot.key->HidWriterGone(handle);
}

std::vector<std::uint8_t> CSession::Handle(const std::uint8_t* body, std::size_t length) noexcept
{
    try {
        return Dispatch(body, length);
    } catch (...) {
        try {
            return Fail(proto::kStatusGenFailure, "internal failure");
        } catch (...) {
            return {};  // out of memory: the connection closes
        }
    }
}

std::vector<std::uint8_t> CSession::Dispatch(const std::uint8_t* body, std::size_t length)
{
    CReader r(body, length);
    std::uint8_t opByte = 0;
    if (!r.U8(opByte))
        return Malformed();
    const auto op = static_cast<proto::Op>(opByte);

    // Device side: a handle of this connection and its key, locked, present.
    auto findHandle = [&](std::uint32_t handle) -> std::shared_ptr<KeySlot> {
        const auto it = m_handles.find(handle);
        return it == m_handles.end() ? nullptr : it->second;
    };

    switch (op) {
    case proto::Op::ListHid: {
        if (!r.Done())
            return Malformed();
        std::vector<std::shared_ptr<KeySlot>> hid;
        for (const auto& k : m_store.Present())
            if (k->iface == Interface::Hid)
                hid.push_back(k);
        CWriter w = CWriter::Answer();
        w.U16(static_cast<std::uint16_t>(hid.size()));
        for (const auto& k : hid)
            w.Str(k->path)
                .U16(k->identity.usbVendorId)
                .U16(k->identity.usbProductId)
                .U16(kHidReportLength)
                .U16(kHidReportLength)
                .U16(0);
        return w.Take();
    }

    case proto::Op::ListStorage: {
        std::uint8_t cls = 0;
        if (!r.U8(cls) || !r.Done())
            return Malformed();
        if (cls > 1)
            return Fail(proto::kStatusInvalidParameter, "interface class is 0 (disk) or 1 (CD-ROM)");
        const Interface wanted = cls == 0 ? Interface::Disk : Interface::CdRom;
        std::vector<std::shared_ptr<KeySlot>> drives;
        for (const auto& k : m_store.Present())
            if (k->iface == wanted)
                drives.push_back(k);
        CWriter w = CWriter::Answer();
        w.U16(static_cast<std::uint16_t>(drives.size()));
        for (const auto& k : drives)
            w.Str(k->path);
        return w.Take();
    }

    case proto::Op::Open: {
        std::string path;
        if (!r.Str(path, proto::kMaxPath) || !r.Done())
            return Malformed();
        std::shared_ptr<KeySlot> slot = m_store.ByPath(path);
        if (!slot)
            return Fail(proto::kStatusFileNotFound, "no present key has this path");
        if (m_handles.size() >= kMaxHandles)
            return Fail(kStatusTooManyOpen, "too many open handles on this connection");
        const std::uint32_t handle = NewHandle();
        m_handles[handle] = slot;
        return CWriter::Answer().U32(handle).Take();
    }

    case proto::Op::Close: {
        std::uint32_t handle = 0;
        if (!r.U32(handle) || !r.Done())
            return Malformed();
        const auto it = m_handles.find(handle);
        if (it == m_handles.end())
            return Fail(proto::kStatusInvalidHandle, "handle not open");
        CloseHandle(handle, *it->second);
        m_handles.erase(it);
        return Ok();
    }

    case proto::Op::HidWrite: {
        std::uint32_t handle = 0;
        std::vector<std::uint8_t> report;
        if (!r.U32(handle) || !r.Bytes(report, proto::kMaxReport) || !r.Done())
            return Malformed();
        std::shared_ptr<KeySlot> slot = findHandle(handle);
        if (!slot)
            return Fail(proto::kStatusInvalidHandle, "handle not open");
        if (slot->iface != Interface::Hid)
            return Fail(proto::kStatusInvalidFunction, "not a HID interface");
        std::lock_guard<std::mutex> lock(slot->mutex);
        if (slot->removed)
            return Gone();
        // The HID class driver takes exactly one output report, and the keys number none.
        if (report.size() != kHidReportLength)
            return Fail(proto::kStatusInvalidUserBuffer, "an output report is 9 bytes");
        if (report[0] != 0)
            return Fail(proto::kStatusInvalidParameter, "the key's reports have report id 0");
        slot->key->HidWrite(report.data() + 1, kHidReportLength - 1, handle);
        return m_store.AfterUse(*slot) ? Ok() : Gone();
    }

    case proto::Op::HidRead: {
        std::uint32_t handle = 0, capacity = 0;
        if (!r.U32(handle) || !r.U32(capacity) || !r.Done())
            return Malformed();
        std::shared_ptr<KeySlot> slot = findHandle(handle);
        if (!slot)
            return Fail(proto::kStatusInvalidHandle, "handle not open");
        if (slot->iface != Interface::Hid)
            return Fail(proto::kStatusInvalidFunction, "not a HID interface");
        std::lock_guard<std::mutex> lock(slot->mutex);
        if (slot->removed)
            return Gone();
        if (capacity < kHidReportLength)
            return Fail(proto::kStatusInvalidUserBuffer, "an input report is 9 bytes");
        std::array<std::uint8_t, 8> data{};
        const bool ready = slot->key->HidRead(data, handle);
        if (!m_store.AfterUse(*slot))
            return Gone();
        CWriter w = CWriter::Answer();
        if (!ready)
            return w.U8(0).Bytes(nullptr, 0).Take();
        std::uint8_t report[kHidReportLength] = {0};
        std::copy(data.begin(), data.end(), report + 1);
        return w.U8(1).Bytes(report, sizeof report).Take();
    }

    case proto::Op::HidFlush: {
        std::uint32_t handle = 0;
        if (!r.U32(handle) || !r.Done())
            return Malformed();
        std::shared_ptr<KeySlot> slot = findHandle(handle);
        if (!slot)
            return Fail(proto::kStatusInvalidHandle, "handle not open");
        if (slot->iface != Interface::Hid)
            return Fail(proto::kStatusInvalidFunction, "not a HID interface");
        std::lock_guard<std::mutex> lock(slot->mutex);
        if (slot->removed)
            return Gone();
        slot->key->HidFlush(handle);
        return m_store.AfterUse(*slot) ? Ok() : Gone();
    }

    case proto::Op::Scsi: {
        std::uint32_t handle = 0, timeout = 0, inCapacity = 0;
        std::uint8_t transfer = 0, direction = 0;
        std::vector<std::uint8_t> cdb, dataOut;
        if (!r.U32(handle) || !r.U8(transfer) || !r.U8(direction) || !r.U32(timeout) ||
            !r.Bytes(cdb, proto::kMaxCdb) || !r.Bytes(dataOut, proto::kMaxScsiData) || !r.U32(inCapacity) ||
            !r.Done())
            return Malformed();
        std::shared_ptr<KeySlot> slot = findHandle(handle);
        if (!slot)
            return Fail(proto::kStatusInvalidHandle, "handle not open");
        if (slot->iface == Interface::Hid)
            return Fail(proto::kStatusInvalidFunction, "not a disk or CD-ROM interface");
        // What the port driver refuses before the device sees anything.
        const std::size_t limit = transfer == 0 ? kMaxBufferedData : proto::kMaxScsiData;
        if (transfer > 1 || direction > 2 || cdb.empty() || (direction != 1 && !dataOut.empty()) ||
            (direction != 2 && inCapacity != 0) || dataOut.size() > limit || inCapacity > limit)
            return Fail(proto::kStatusInvalidParameter, "pass-through request refused");
        std::lock_guard<std::mutex> lock(slot->mutex);
        if (slot->removed)
            return Gone();
        // The time-out bounds how long the driver waits for the device; the model answers
        // at once, so it has nothing to bound.
        std::vector<std::uint8_t> dataIn;
        ScsiResult result = ScsiResult::CheckCondition;
        // Command blocks shorter than a 6-byte group-0 block name no command: a device
        // ends them with CHECK CONDITION (invalid command operation code).
        if (cdb.size() >= 6)
            result = slot->key->Scsi(cdb.data(), cdb.size(), dataOut.data(), dataOut.size(), dataIn, inCapacity);
        if (!m_store.AfterUse(*slot) || result == ScsiResult::Removed)
            return Gone();
        if (result != ScsiResult::Good)
            return CWriter::Answer().U8(kScsiCheckCondition).U32(0).Bytes(nullptr, 0).Take();
        if (dataIn.size() > inCapacity)
            dataIn.resize(inCapacity);
        const std::size_t transferred = direction == 1 ? dataOut.size() : dataIn.size();
        return CWriter::Answer()
            .U8(kScsiGood)
            .U32(static_cast<std::uint32_t>(transferred))
            .Bytes(dataIn)
            .Take();
    }

    case proto::Op::Insert: {
        std::uint8_t type = 0, layout = 0;
        std::string model, serial;
        if (!r.U8(type) || !r.Str(model, proto::kMaxText) || !r.Str(serial, proto::kMaxText) || !r.U8(layout) ||
            !r.Done())
            return Malformed();
        if (layout > static_cast<std::uint8_t>(proto::Layout::FactoryPin))
            return Fail(proto::kStatusInvalidParameter, "the layout is 0 (blank), 1 (formatted) or 2 (factory PIN)");
        std::string assigned, why;
        const std::uint32_t status = m_store.Insert(type, model, serial, static_cast<KeyLayout>(layout), assigned, why);
        if (status != proto::kStatusOk)
            return Fail(status, why);
        return CWriter::Answer().Str(assigned).Take();
    }

    case proto::Op::Remove: {
        std::string serial, why;
        if (!r.Str(serial, proto::kMaxText) || !r.Done())
            return Malformed();
        const std::uint32_t status = m_store.Remove(serial, why);
        return status == proto::kStatusOk ? Ok() : Fail(status, why);
    }

    case proto::Op::ListKeys: {
        if (!r.Done())
            return Malformed();
        const auto keys = m_store.Present();
        CWriter w = CWriter::Answer();
        w.U16(static_cast<std::uint16_t>(keys.size()));
        for (const auto& k : keys)
            w.Str(k->identity.serial)
                .U8(k->identity.deviceType)
                .Str(k->identity.model)
                .U16(k->identity.usbVendorId)
                .U16(k->identity.usbProductId)
                .Str(k->identity.inquiryText)
                .Str(k->path);
        return w.Take();
    }

    case proto::Op::Press:
    case proto::Op::Confirm:
    case proto::Op::Cancel:
    case proto::Op::Timeout:
    case proto::Op::Keypad:
    case proto::Op::Script:
    case proto::Op::Trace: {
        std::string serial, pin;
        std::uint8_t kind = 0, clear = 0;
        std::uint32_t n = 0;
        std::uint16_t sw = 0;
        bool ok = r.Str(serial, proto::kMaxText);
        if (op == proto::Op::Keypad)
            ok = ok && r.Str(pin, proto::kMaxText);
        if (op == proto::Op::Script)
            ok = ok && r.U8(kind) && r.U32(n) && r.U16(sw);
        if (op == proto::Op::Trace)
            ok = ok && r.U8(clear);
        if (!ok || !r.Done())
            return Malformed();
        if (op == proto::Op::Script &&
            (kind < 1 || kind > 5 || n > static_cast<std::uint32_t>(INT_MAX) || (kind != 1 && n == 0)))
            return Fail(proto::kStatusInvalidParameter, "script: kind 1 to 5, count up to 2^31-1, command from 1");
        if (op == proto::Op::Trace && clear > 1)
            return Fail(proto::kStatusInvalidParameter, "clear is 0 or 1");

        std::shared_ptr<KeySlot> slot = m_store.BySerial(serial);
        if (!slot)
            return Fail(proto::kStatusNotFound, "no key with serial " + serial);
        std::lock_guard<std::mutex> lock(slot->mutex);
        if (slot->removed)
            return Fail(proto::kStatusNotFound, "no key with serial " + serial);
        CVirtualKey& key = *slot->key;
        const std::string refusal = PersonRefusal(op, key, pin);
        if (!refusal.empty())
            return Fail(proto::kStatusInvalidFunction, refusal);
        CWriter w = CWriter::Answer();
        switch (op) {
        case proto::Op::Press:
            if (!key.PressButton())
                return Fail(proto::kStatusNotReady, "no signature waits for the button of " + KeyName(key) +
                                                        ": the press is not kept");
            break;
        case proto::Op::Confirm: key.DisplayConfirm(); break;
        case proto::Op::Cancel: key.DisplayCancel(); break;
        case proto::Op::Timeout: key.DisplayTimeout(); break;
        case proto::Op::Keypad: key.KeypadEnter(pin); break;
        case proto::Op::Script:
            switch (static_cast<proto::ScriptKind>(kind)) {
            case proto::ScriptKind::PressAfterPolls: key.ScriptPressAfterPolls(static_cast<int>(n)); break;
            case proto::ScriptKind::StatusWord: key.ScriptStatusWord(static_cast<int>(n), sw); break;
            case proto::ScriptKind::RemoveDuring: key.ScriptRemoveDuring(static_cast<int>(n)); break;
            case proto::ScriptKind::GetResponse: key.ScriptGetResponse(static_cast<int>(n)); break;
            case proto::ScriptKind::WrongLength: key.ScriptWrongLength(static_cast<int>(n)); break;
            }
            break;
        default: {  // Trace
            const auto& entries = key.Trace();
            std::size_t size = 8;
            for (const auto& e : entries)
                size += 10 + e.kind.size() + e.wire.size() + e.clear.size();
            if (size > proto::kMaxAnswerBody)
                return Fail(proto::kStatusGenFailure, "trace too large; clear it");
            w.U32(static_cast<std::uint32_t>(entries.size()));
            for (const auto& e : entries)
                w.Str(e.kind).Bytes(e.wire).Bytes(e.clear);
            if (clear == 1)
                key.ClearTrace();
            break;
        }
        }
        m_store.AfterUse(*slot);
        return w.Take();
    }
    }
    return Fail(proto::kStatusInvalidFunction, "unknown operation");
}

}  // namespace vkey::daemon
