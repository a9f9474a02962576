// Outcome codes of the browser control and their texts. A page reads an outcome as a
// number (a method's result, the object's last error) and, on request, as the text of
// its row; the wrong-PIN codes carry the tries left in their low byte.
#pragma once
#include <cstdint>
#include <string>

struct ErrorTextRow {
    std::int32_t code;
    const char16_t* text;  // null in the end row
};

// 39 rows in their fixed order, then the end row.
extern const ErrorTextRow ErrorTextTable[40];

// Outcome codes the methods name in code (the table holds the rest).
enum : std::int32_t {
    kCtrlOk = 0x0,
    kCtrlCancelled = 0x100,
    kCtrlNoDevice = 0x200,
    kCtrlNotOpen = 0x300,
    kCtrlBadInput = 0x400,
    kCtrlBadPinLength = 0x500,
    kCtrlNoMemory = 0x600,
    kCtrlListFailed = 0x10000,
    kCtrlConnectFailed = 0x10100,
    kCtrlSelectPkiFailed = 0x10200,
    kCtrlLabelFailed = 0x10300,
    kCtrlDisconnectFailed = 0x10400,
    kCtrlUserPinBlocked = -1,
    kCtrlWrongUserPin = 0x10600,
    kCtrlUserPinFailed = 0x10700,
    kCtrlSerialFailed = 0x10800,
    kCtrlNoSerial = 0x10900,
    kCtrlSoPinBlocked = 0x11000,
    kCtrlWrongSoPin = 0x11100,
    kCtrlSoPinFailed = 0x11200,
    kCtrlContainersFailed = 0x11300,
    kCtrlNoCertificate = 0x11400,
    kCtrlReadCertFailed = 0x11500,
    kCtrlBadCertificate = 0x11600,
    kCtrlBadPublicKey = 0x11700,
    kCtrlInputTooLong = 0x11800,
    kCtrlSignFailed = 0x11900,
    kCtrlSignCancelled = 0x11A00,
    kCtrlButtonSignFailed = 0x11B00,
    kCtrlNoRandom = 0x12000,
    kCtrlUnlockFailed = 0x12300,
};

// The text of the code's row, or null. -1 is looked up as itself, every other code with
// its low byte cleared, so a wrong-PIN code finds its row whatever the tries left.
const char16_t* LookupErrorText(std::int32_t code);

// True for the wrong user PIN and wrong SO PIN codes (0x10600..0x106FF, 0x11100..0x111FF).
bool IsTriesCode(std::int32_t code);

// What GetLastErrorString gives for a last error: the row's text, followed for a
// wrong-PIN code by the retry sentence with the tries left. False when the code has
// no row (the retry sentence is never given alone).
bool LastErrorText(std::int32_t code, std::u16string& text);

// What GetTryTimes gives: the tries left of a wrong-PIN code (-1 when none are left),
// else the code itself.
std::int32_t TriesLeftOf(std::int32_t code);
