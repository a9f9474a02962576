// The PIN commands' building blocks, for the PIN calls and their tests: the hex templates
// the commands are made from, and the mapping of the key's PIN status words.
#pragma once

#include "wnr_token.h"

#include <cstdint>

// Turns a command template of hex text into bytes (at most capacity of them):
//   - a text shorter than 3 characters is refused; a line feed ends it;
//   - characters other than hex digits, blanks and "," are refused wherever they occur;
//   - when the second character is ",", the first four are a prefix that is skipped and
//     the byte count is (length - 4) / 2, otherwise length / 2;
//   - leading blanks are skipped, then hex digits are packed two to a byte, high nibble
//     first, up to the first character that is not a hex digit (bytes not reached stay 0).
// 1 with the byte count in *count, or 0 for a refused text (or one that does not fit).
int wnrParsePinTemplate(const char* text, std::uint8_t* out, std::uint32_t capacity, std::uint32_t* count) noexcept;

// The status of a PIN verification or change as the callers read it:
//   6983        SCARD_W_CHV_BLOCKED (tries not written)
//   63Cx        x to *tries; SCARD_W_WRONG_CHV, or SCARD_W_CHV_BLOCKED for x = 0
//   69F0, 69F5  SCARD_W_CANCELLED_BY_USER, SCARD_E_TIMEOUT, when the family takes PINs on
//               the key (keyEntryStatuses)
// and anything else unchanged (69FA, the factory user PIN, among them). tries may be null.
WNR_STATUS wnrMapPinStatus(WNR_STATUS status, bool keyEntryStatuses, std::uint8_t* tries) noexcept;
