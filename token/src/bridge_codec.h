// The device service's bridge protocol: the names of its four objects and the layout of
// every request and answer in the 10240-byte shared block, for both record widths. The
// library's client (mass_bridge.cpp) and the service's server (service/) share this
// codec; the width is a parameter (the handle field H is 4 bytes in the 32-bit build
// and 8 in the 64-bit build), so either layout can be built and checked in any build.
//
// Request, at offset 0 of the block (little-endian):
//   u32 length (payload length + 4; the service does not use it), u32 code, payload.
// Answer, written by the service over the request:
//   u32 length, u32 answer code (0x10000 + request code), u32 result, data.
// The answer's length counts the bytes after the length field for LISTDEV, CONNECT,
// WRITE, DISCONNECT, ESTABLISH, RELEASE and SET_SESSION_KEY, and the whole answer,
// length field included, for READ, GET_SESSION_KEY and GET_CHANGED_DEVICE.
//
//   code  request               payload                        answer data
//   1     LISTDEV               u32 capacity                   u32 count; entries when result 0
//   2     CONNECT               u32 path length (NUL incl.),   H handle when result 0
//                               path with its NUL
//   3     WRITE                 H, u32 L, L bytes, u32         -
//                               time-out, u8 flag
//   4     READ                  H, u32 capacity, u32           u32 n; n bytes when result 0
//                               time-out, u8 flag
//   6     DISCONNECT            H                              -
//   7     ESTABLISH             -                              -
//   8     RELEASE               -                              -
//   9     SET_SESSION_KEY       H, u32 length, key             - (result 1 stored, 0 not)
//   10    GET_SESSION_KEY       H, u32 capacity                u32 n; key when result 1
//   11    GET_CHANGED_DEVICE    -                              u32 changed flag (0)
//   0xFFFF STOP_SERV            - (the service's own stop)     no answer
// Codes 0, 5, 12 to 0xFFFE and above 0xFFFF get no answer.
#pragma once

#include "mass_transport.h"

#include <cstddef>
#include <cstdint>

constexpr std::size_t kBridgeBlockSize = 10240;
// What a client copies of an answer: everything from offset 4 that the block holds.
constexpr std::size_t kBridgeAnswerCopyMax = kBridgeBlockSize - 4;
// Room for READ data behind the answer header (length, code, result, count).
constexpr std::uint32_t kBridgeReadMax = static_cast<std::uint32_t>(kBridgeBlockSize - 16);
constexpr std::uint32_t kBridgeAnswerBase = 0x10000;
constexpr std::uint32_t kBridgeHandleBytesNative = sizeof(void*);

constexpr std::uint32_t MASSKEY_REQ_LISTDEV = 1;
constexpr std::uint32_t MASSKEY_REQ_CONNECT = 2;
constexpr std::uint32_t MASSKEY_REQ_WRITE = 3;
constexpr std::uint32_t MASSKEY_REQ_READ = 4;
constexpr std::uint32_t MASSKEY_REQ_DISCONNECT = 6;
constexpr std::uint32_t MASSKEY_REQ_ESTABLISH = 7;
constexpr std::uint32_t MASSKEY_REQ_RELEASE = 8;
constexpr std::uint32_t MASSKEY_REQ_SET_SESSION_KEY = 9;
constexpr std::uint32_t MASSKEY_REQ_GET_SESSION_KEY = 10;
constexpr std::uint32_t MASSKEY_REQ_GET_CHANGED_DEVICE = 11;
constexpr std::uint32_t MASSKEY_REQ_STOP_SERV = 0xFFFF;

// The objects of one width: the 64-bit names end in "_X64".
struct BridgeObjectNames {
    const char* requestEvent;
    const char* answerEvent;
    const char* block;
    const char* mutex;
};
const BridgeObjectNames& wnrBridgeObjectNames(std::uint32_t handleBytes) noexcept;

// The size of a MassDeviceEntry on the wire: 552 bytes for 4-byte handles, 560 for 8.
std::size_t wnrBridgeEntrySize(std::uint32_t handleBytes) noexcept;
// One entry in the layout of the width (natural alignment of that build); a 4-byte
// handle keeps the low half of the handle.
void wnrBridgeEncodeEntry(std::uint32_t handleBytes, const MassDeviceEntry& entry, std::uint8_t* wire) noexcept;
// The inverse; path and name end at their last byte whatever the wire holds.
void wnrBridgeDecodeEntry(std::uint32_t handleBytes, const std::uint8_t* wire, MassDeviceEntry& entry) noexcept;

// A request's fields; which of them a code carries is in the table above.
struct MASSKEY_REQUEST {
    std::uint32_t code = 0;
    std::uint64_t handle = 0;
    // LISTDEV, READ, GET_SESSION_KEY: the capacity; CONNECT: the path length with its
    // NUL; WRITE: the data length; SET_SESSION_KEY: the key length.
    std::uint32_t number = 0;
    // CONNECT: the path; WRITE: the frame; SET_SESSION_KEY: the key. When decoding, it
    // points into the decoded block.
    const std::uint8_t* data = nullptr;
    std::uint32_t timeout = 0;   // WRITE, READ
    std::uint8_t flag = 0;       // WRITE, READ
    // Decoding: false when the declared data (and what follows it) run past the block.
    bool dataInBlock = true;
};

enum class BridgeRequestKind : std::uint8_t {
    Answered = 0,   // codes 1 to 4 and 6 to 11
    Stop = 1,       // 0xFFFF
    Unanswered = 2, // every other code
};

// Which requests the service answers.
BridgeRequestKind wnrBridgeKindOf(std::uint32_t code) noexcept;

// The payload of a request (what follows its code) into out; false when the code is not
// one of the answered requests or the payload does not fit capacity.
bool wnrBridgeEncodePayload(std::uint32_t handleBytes, const MASSKEY_REQUEST& request, std::uint8_t* out,
                            std::size_t capacity, std::uint32_t& length) noexcept;
// A whole request (length, code, payload) at block; false as above.
bool wnrBridgeEncodeRequest(std::uint32_t handleBytes, const MASSKEY_REQUEST& request, std::uint8_t* block,
                            std::size_t blockSize, std::size_t& written) noexcept;
// Reads the request at the start of block (blockSize bytes). The fixed fields of every
// answered code fit any block of kBridgeBlockSize; data that runs past the block leaves
// dataInBlock false (and the fields behind it zero).
BridgeRequestKind wnrBridgeDecodeRequest(std::uint32_t handleBytes, const std::uint8_t* block,
                                         std::size_t blockSize, MASSKEY_REQUEST& request) noexcept;

// An answer's fields.
struct MASSKEY_ANSWER {
    std::uint32_t code = 0;     // the answer code
    std::uint32_t result = 0;
    std::uint64_t handle = 0;   // CONNECT with result 0
    // LISTDEV: the count; READ and GET_SESSION_KEY: the data length n;
    // GET_CHANGED_DEVICE: the changed flag.
    std::uint32_t count = 0;
    // Encoding LISTDEV: count entries in this build's form.
    const MassDeviceEntry* entries = nullptr;
    // Encoding: READ data or the session key (count bytes). Decoding: the READ data, the
    // key, or the LISTDEV entries in wire form; dataLength bytes of them lie inside what
    // was decoded.
    const std::uint8_t* data = nullptr;
    std::uint32_t dataLength = 0;
};

// The answer to a request of the given code at the start of block; its answer code is
// 0x10000 + requestCode. Data go in only where the table says (LISTDEV entries and READ
// data on result 0, the key on result 1). False when the code has no answer or the
// answer does not fit.
bool wnrBridgeEncodeAnswer(std::uint32_t handleBytes, std::uint32_t requestCode, const MASSKEY_ANSWER& answer,
                           std::uint8_t* block, std::size_t blockSize, std::size_t& written) noexcept;

// How many bytes a client copies from offset 4 of the block for this answer: its length
// field, at most what the block holds behind it.
std::size_t wnrBridgeAnswerCopyLength(const std::uint8_t* block, std::size_t blockSize) noexcept;

// Reads an answer as the client holds it: the bytes from offset 4 of the block (answer
// code, result, data), copied bytes of them. The fields are read as the request's code
// lays them out, whatever answer code the service wrote (the caller judges the code).
// False when a field that the code and result call for lies beyond the copied bytes;
// LISTDEV entries are reported up to kWnrMaxMassDevices of them.
bool wnrBridgeDecodeAnswer(std::uint32_t handleBytes, std::uint32_t requestCode, const std::uint8_t* copied,
                           std::size_t copiedLength, MASSKEY_ANSWER& answer) noexcept;
