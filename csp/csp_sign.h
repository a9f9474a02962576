// Signing: the confirmation counter an application sets per context and the token
// layer's signature with each model's confirmation flow.
#pragma once

#include "csp_objects.h"

#include <windows.h>

#include <cstdint>

constexpr DWORD PP_CONFIRM_COUNTER = 0x4253;

// PP_CONFIRM_COUNTER: the flags carry the setting, pbData the count for 0x80000003.
// 0 or NTE_BAD_FLAGS (nothing changed).
DWORD CspSetConfirmCounter(CSP_CONTEXT* context, const BYTE* pbData, DWORD dwFlags);

// Expects the device mutex held. Signs data with a pair of the container by the flow of
// the key's model: at once, after the key's button, with the display model's list of
// the transaction's lines (only when displayFrame: the data is a frame built from
// collected text), or with the display family's own confirmation. The signature comes
// back big-endian. The token status, a PIN status, or NTE_BAD_SIGNATURE.
DWORD wnrCspRSASign(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const BYTE* data, DWORD length,
                    BYTE* out, DWORD* outLen, DWORD pair, BYTE mode, bool displayFrame);
