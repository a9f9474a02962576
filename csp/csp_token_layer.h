// The provider's token layer: every token call the provider makes goes through one of
// these functions, which first run the common prologue (connect, with the factory-PIN
// change on 0x69FA; the PKI DF; the container file). Each answers a token status or one
// of the provider's own codes. All expect the device mutex held.
#pragma once

#include "wnr_token.h"

#include <windows.h>

#include <cstdint>

enum class Prologue { ConnectAndDf, Full };
// Connect (changing a factory PIN first), select the PKI DF and, for the full prologue,
// the container-information EF; a failed EF selection reconnects and selects the DF
// again. reconnected tells the caller that the EF is no longer selected.
DWORD RunPrologue(WNR_DEVICE_INFO* device, Prologue steps, bool* reconnected = nullptr);

// The full prologue on its own (the container-information EF selected at its end), for
// the token-layer functions kept in files of their own.
DWORD CspRunTokenPrologue(WNR_DEVICE_INFO* device);
// The serial number (first 260 bytes of info) and the label (next 260 bytes).
DWORD wnrCspGetDeviceInfo(WNR_DEVICE_INFO* device, char* info);
// Up to *count records (4 by every caller).
DWORD wnrCspListContainers(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* containers, std::uint32_t* count);
// A name longer than 64 characters is cut to 64 first.
DWORD wnrCspNewContainer(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container);
DWORD wnrCspDeleteContainer(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container);
// Prologue steps 1 and 2, then the PIN given by the application verified and cached.
DWORD wnrCspSetProvPin(WNR_DEVICE_INFO* device, const char* pin, std::uint32_t length);
