// The exchange under the bridge's per-request calls (mass_bridge.h), and what a test may
// change about it.
//
// Exchanges of different processes must never overlap in the one shared block, so the
// client holds the bridge's named mutex (created by the service with the other objects,
// one per width) from writing its request until it has copied the answer. It waits for
// the mutex and for the answer at most a fixed time, long enough for a user who types a
// PIN or confirms on a display key, and reports -1 when that runs out.
#pragma once

#include "bridge_codec.h"
#include "wnr_token.h"

#include <cstdint>

// 120 s: a PIN typed on the key or a transaction confirmed on its display.
constexpr std::uint32_t kBridgeWaitMilliseconds = 120000;

struct WnrBridgeSettings {
    BridgeObjectNames names;         // this build's names unless a test runs its own server
    std::uint32_t waitMilliseconds;  // for the mutex, and again for the answer
};
// nullptr restores this build's names and kBridgeWaitMilliseconds.
void wnrMassSrvSetSettings(const WnrBridgeSettings* settings) noexcept;

// One exchange: the request (code and payload) written into the block, the answer's
// bytes from offset 4 (answer code, result, data; as many as its length field says, at
// most kBridgeAnswerCopyMax) copied to answer, which holds kBridgeBlockSize bytes.
// 0, or -1 (WNR_STATUS_BRIDGE_FAILED) when an object cannot be opened or mapped, the
// payload does not fit, or a wait ends otherwise than by the mutex or the answer.
WNR_STATUS wnrMassSrvRequest(std::uint32_t code, const std::uint8_t* payload, std::uint32_t payloadLength,
                             std::uint8_t* answer, std::uint32_t* answerLength) noexcept;
