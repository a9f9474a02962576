// The RSA private-key operation every signature of the module ends in, with the button
// confirmation that keys with a confirm button need: a dialog with a Cancel button (on
// Windows) while the calling thread polls the key every 100 ms until the user pressed the
// button on the key, pressed Cancel, or the key gave up.
#pragma once

#include "CI_interface.h"
#include "ci_pkcs11.h"
#include "wnr_token.h"

#include <cstdint>

// Signs data with the referenced key pair. The cached user PIN is verified first
// (CI_VerifyCachedPin). The signature is checked with the public key the reference
// records, without a command: one that does not check out is no answer, and the pair's
// public key is then read to tell another pair in its place (CKR_KEY_HANDLE_INVALID) from
// a bad signature of the same pair (NTE_BAD_SIGNATURE). Returns 0 with the signature in
// out and its length, 1 when the user cancelled, CKR_USER_NOT_LOGGED_IN without a cached
// PIN, CKR_GENERAL_ERROR without a container name, CKR_KEY_HANDLE_INVALID when the key no
// longer holds the pair, or the token library's status; out holds nothing on failure. out
// holds outLen bytes, at least the key's signature length.
std::uint32_t CI_RSA_PriKeyEnc(WNR_DEVICE_INFO* device, const CI_RSA_KEY_REF& key, const std::uint8_t* data,
                               std::uint32_t dataLen, std::uint8_t* out, std::uint32_t& outLen,
                               std::uint8_t confirmMode);

// ---- Shared with the dialog -------------------------------------------------------------

// What the Cancel button does: the polls cancel on the key at their next turn.
void CI_ConfirmCancel();
// True while a button confirmation waits for the user.
bool CI_ConfirmPending();
// The signature the polling thread receives (the display dialog shows text from it).
struct CI_CONFIRM_SIGNATURE {
    std::uint8_t bytes[256];
    std::uint32_t length;
};
extern CI_CONFIRM_SIGNATURE CI_ConfirmSignature;

// ---- The dialog, one implementation per platform ------------------------------------------

// Shows the confirmation dialog on a thread of its own; returns at once.
void CI_ConfirmDialogOpen();
// Closes the dialog of this confirmation once it exists (the key may answer before it is
// shown), telling it the key's status; does nothing when the user closed it with Cancel.
void CI_ConfirmDialogClose(std::uint32_t status);
