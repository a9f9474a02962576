// The control's outcome codes: each method's result and the object's last error, with
// the texts of the error table.
#pragma once

#include <cstdint>

namespace outcome {
// Zero is the one success value, so callers compare with it and not with the sign: nearly all the
// failures below are positive.
constexpr std::int32_t kOk = 0x0;
constexpr std::int32_t kCancelled = 0x100;
constexpr std::int32_t kNoDevice = 0x200;
constexpr std::int32_t kNotOpen = 0x300;
constexpr std::int32_t kBadInput = 0x400;
constexpr std::int32_t kPinLength = 0x500;
constexpr std::int32_t kNoMemory = 0x600;
// From here on the values lie above 0xFFFF, apart from kUserPinBlocked. The steps are hexadecimal
// and have gaps, so a neighbour cannot be worked out by adding 0x100.
constexpr std::int32_t kListFailed = 0x10000;
constexpr std::int32_t kConnectFailed = 0x10100;
constexpr std::int32_t kSelectPkiFailed = 0x10200;
constexpr std::int32_t kDisconnectFailed = 0x10400;
// The only negative code, and the only one whose low byte is not zero. A test such as code > 0
// would miss it, and masking or shifting the code would spoil it.
constexpr std::int32_t kUserPinBlocked = -1;
constexpr std::int32_t kWrongUserPin = 0x10600;
constexpr std::int32_t kUserPinFailed = 0x10700;
constexpr std::int32_t kSerialFailed = 0x10800;
constexpr std::int32_t kNoSerial = 0x10900;
constexpr std::int32_t kSoPinBlocked = 0x11000;
constexpr std::int32_t kWrongSoPin = 0x11100;
constexpr std::int32_t kSoPinFailed = 0x11200;
constexpr std::int32_t kContainersFailed = 0x11300;
constexpr std::int32_t kNoCertificate = 0x11400;
constexpr std::int32_t kCertReadFailed = 0x11500;
constexpr std::int32_t kBadCertificate = 0x11600;
constexpr std::int32_t kBadPublicKey = 0x11700;
constexpr std::int32_t kDataTooLong = 0x11800;
constexpr std::int32_t kSignFailed = 0x11900;
constexpr std::int32_t kSignCancelled = 0x11A00;
constexpr std::int32_t kConfirmedSignFailed = 0x11B00;
constexpr std::int32_t kRandomFailed = 0x12000;
constexpr std::int32_t kUnblockFailed = 0x12300;
}  // namespace outcome
