// How the card keeps RSA keys, shared by the maker family's RSA commands (card_keys.cpp),
// the display applet's (card_display_keys.cpp) and the saved state (key_persist.cpp).
//
// A key lives with its key file: FileNode::key holds it, apart from the file's content,
// which READ BINARY sees. Deleting the file therefore deletes the key. Which file:
//   maker family    the private-key file FF x1 of the current DF for key reference x0 or
//                   x1 (x1: a 2048-bit pair); public-key operations use the same file, as
//                   the maker's key references of a pair's two files are equal
//   display applet  the file the command names (00 46) or the MANAGE SECURITY ENVIRONMENT
//                   named, in the current DF or the applet's root DF
// The record: one state byte (1 parts of an import so far, 2 a whole pair, 3 a public key
// alone), then entries of a tag byte, a two-byte length and the value, the tags those of
// the maker's import: 6E n, 65 e, 70 p, 71 q, 50 dp, 51 dq, 49 qinv.
#pragma once

#include "card.h"
#include "card_rsa.h"

#include <memory>

namespace vkey::detail {

enum : uint8_t { kKeyPartial = 1, kKeyPair = 2, kKeyPublic = 3 };

enum : uint8_t {
    kTagModulus = 0x6E,
    kTagExponent = 0x65,
    kTagPrime1 = 0x70,
    kTagPrime2 = 0x71,
    kTagExponent1 = 0x50,
    kTagExponent2 = 0x51,
    kTagCoefficient = 0x49,
};

Bytes EncodeKeyRecord(uint8_t state, const RsaParts& parts);
// False for a record that is not well formed (unknown tag, a part twice, a length past the
// end, a value longer than 256 bytes).
bool DecodeKeyRecord(const Bytes& record, uint8_t& state, RsaParts& parts);
// The usable key of a record (a whole pair or a public key), or nullptr.
std::unique_ptr<CCardRsa> KeyOfRecord(const Bytes& record);
// What a saved state may hold: nothing, an import under way, or a key that can be used.
bool KeyRecordLoadable(const Bytes& record);
// The part of RsaParts a tag names, or nullptr.
Bytes* KeyPart(RsaParts& parts, uint8_t tag);

// PKCS#1 v1.5 blocks of k bytes: type 1 (FF filler) and type 2 (random non-zero filler).
// False when the data do not fit (more than k - 11 bytes).
bool PadPkcs1(uint8_t type, const uint8_t* data, size_t len, size_t k, Bytes& block);
// The message of a type-1 or type-2 block; false for any bad block.
bool UnpadPkcs1(uint8_t type, const Bytes& block, Bytes& message);

// The person's answer to a key that waits for its user: 0x9000 confirmed (button pressed,
// or the display confirmed), 0x69F0 cancelled, 0x69F5 the key's own time-out passed, 0
// nothing yet. Taking an answer clears it.
uint16_t TakeUserDecision(UserSide* person);

}  // namespace vkey::detail

namespace vkey::detail {

// The keys kept with key files and the signing state, as a section of the saved state
// (key_persist.cpp). Load refuses a key on a file that is not there, a record that does
// not hold a usable key or an import under way, and out-of-range signing state.
void SaveKeys(CByteWriter& w, const CCard& card);
bool LoadKeys(CByteReader& r, CCard& card);

}  // namespace vkey::detail
