// The data-object file AB77 under the PKI DF: 64 blocks of 128 bytes.
//   block 0, bytes 0..63    allocation table: byte i (1..63) 0 while block i is free,
//                           else the next block of its chain (bits 0..6, 7F for the
//                           last) with 80 set on an object's first block; byte 0
//                           belongs to no block
//   block 0, bytes 64..88   the marker "This's not Init....by kvt" once initialised
//   blocks 1..63            object data: a two-byte big-endian length L, then L bytes,
//                           along the chain, 128 bytes a block
// An object's content is a sequence of items: tag, two-byte big-endian length, value;
// 'L' the label, 'O' the object identifier, 'P' the private flag, others skipped.
#pragma once

#include "wnr_token.h"

#include <cstdint>

constexpr std::uint32_t kWnrObjectBlockSize = 128;
constexpr std::uint32_t kWnrObjectBlocks = 64;
constexpr std::uint32_t kWnrObjectTableSize = 64;
constexpr std::uint32_t kWnrObjectMarkerOffset = 64;
constexpr char kWnrObjectMarker[] = "This's not Init....by kvt";   // 25 bytes, no NUL on the card
constexpr std::uint8_t kWnrObjectLast = 0x7F;
constexpr std::uint8_t kWnrObjectFirst = 0x80;
// The longest content a write takes: with its two length bytes it fits one byte.
constexpr std::uint32_t kWnrObjectMaxWrite = 253;
// The longest content a read follows: 32 blocks with the length bytes.
constexpr std::uint32_t kWnrObjectMaxRead = 32 * kWnrObjectBlockSize - 2;

// Parses content's items into the record's label, identifier and private flag (the
// private flag is cleared first); 1 when they fill length exactly, or when a 'P' item
// marks the object private (the walk ends there), else 0.
int wnrCheckDataObject(WNR_DATA_OBJECT* record, const std::uint8_t* content, std::uint32_t length) noexcept;
