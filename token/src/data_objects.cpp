// Data objects of the maker family: listing (which initialises the file AB77 when its
// marker is missing), reading, writing and deleting objects as block chains
// (data_objects.h). Everything is READ and UPDATE BINARY at 128 x block after a SELECT of
// AB77 in the PKI DF that the caller selected.
//
// The file's bytes come from the key and may be damaged: walking a chain is bounded (at
// most 63 links, none to block 0, to a free block or to another object's first block) and
// a content length must lie within its chain; anything else is NTE_BAD_DATA, never a loop
// or block 0 read as data. A write allocates in a copy of the table and writes the table
// last, so a failure leaves the old table; a listing and a read never write past the
// caller's array or buffer. Object contents may be private: they pass through wiped buffers.
#include "data_objects.h"

#include "card_family.h"
#include "containers.h"
#include "export_guard.h"
#include "secret_buffer.h"

#include <cstring>

namespace {

constexpr std::uint32_t kMarkerLength = sizeof kWnrObjectMarker - 1;
constexpr std::uint32_t kMaxLinks = kWnrObjectBlocks - 1;
constexpr std::uint8_t kTagLabel = 'L', kTagIdentifier = 'O', kTagPrivate = 'P';

bool Maker(const WNR_DEVICE_INFO* device)
{
    return wnrCardFamilyOf(device->type).maker;
}

std::uint32_t BlockOffset(std::uint32_t block)
{
    return block * kWnrObjectBlockSize;
}

bool HasMarker(const std::uint8_t* block0)
{
    return std::memcmp(block0 + kWnrObjectMarkerOffset, kWnrObjectMarker, kMarkerLength) == 0;
}

// A block an object's chain may continue with: a data block that is in use and is no
// object's first block.
bool Continues(const std::uint8_t* table, std::uint32_t block)
{
    return block >= 1 && block < kWnrObjectBlocks && table[block] != 0 && (table[block] & kWnrObjectFirst) == 0;
}

bool StartsObject(const std::uint8_t* table, std::uint32_t block)
{
    return block >= 1 && block < kWnrObjectBlocks && table[block] != 0;
}

std::uint32_t Next(const std::uint8_t* table, std::uint32_t block)
{
    return table[block] & kWnrObjectLast;
}

WNR_STATUS ReadTable(WNR_DEVICE_INFO* device, std::uint8_t* block0)
{
    const WNR_STATUS status = wnrTokenSelectObjectEF(device);
    if (status != WNR_OK)
        return status;
    return wnrTokenReadBinary(device, 0, kWnrObjectBlockSize, block0);
}

WNR_STATUS List(WNR_DEVICE_INFO* device, WNR_DATA_OBJECT* objects, std::uint32_t* count)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (count == nullptr || (objects == nullptr && *count != 0))
        return kWnrNullArgument;
    if (!Maker(device)) {
        *count = 0;
        return WNR_OK;
    }
    std::uint8_t block0[kWnrObjectBlockSize];
    const WNR_STATUS status = ReadTable(device, block0);
    if (status != WNR_OK)
        return status;
    if (!HasMarker(block0)) {
        std::uint8_t fresh[kWnrObjectBlockSize] = {};
        std::memcpy(fresh + kWnrObjectMarkerOffset, kWnrObjectMarker, kMarkerLength);
        *count = 0;
        return wnrTokenUpdateBinary(device, 0, sizeof fresh, fresh);
    }
    std::uint32_t found = 0;
    for (std::uint32_t block = 1; block < kWnrObjectBlocks; ++block)
        found += (block0[block] & kWnrObjectFirst) != 0 ? 1 : 0;
    // count is the array's room: a listing never writes past it.
    if (*count < found) {
        *count = found;
        return WNR_ERROR_MORE_DATA;
    }
    std::uint32_t filled = 0;
    for (std::uint32_t block = 1; block < kWnrObjectBlocks; ++block)
        if ((block0[block] & kWnrObjectFirst) != 0)
            objects[filled++].startBlock = static_cast<std::uint8_t>(block);
    *count = filled;
    return WNR_OK;
}

// Reads an object's length bytes and content along its chain into content (room for
// kWnrObjectMaxRead + 2 bytes); total receives L + 2.
WNR_STATUS ReadChain(WNR_DEVICE_INFO* device, const std::uint8_t* table, std::uint32_t start, std::uint8_t* content,
                     std::uint32_t& total)
{
    if (!StartsObject(table, start))
        return WNR_NTE_BAD_DATA;
    WNR_STATUS status = wnrTokenReadBinary(device, BlockOffset(start), kWnrObjectBlockSize, content);
    if (status != WNR_OK)
        return status;
    const std::uint32_t length = std::uint32_t{content[0]} << 8 | content[1];
    if (length > kWnrObjectMaxRead)
        return WNR_NTE_BAD_DATA;
    total = length + 2;
    std::uint32_t read = kWnrObjectBlockSize;
    std::uint32_t block = start;
    std::uint64_t visited = std::uint64_t{1} << start;
    for (std::uint32_t links = 0; read < total; ++links) {
        const std::uint32_t next = Next(table, block);
        // The chain ends, breaks or comes round again before the content does.
        if (links == kMaxLinks || !Continues(table, next) || (visited >> next & 1u) != 0)
            return WNR_NTE_BAD_DATA;
        visited |= std::uint64_t{1} << next;
        block = next;
        const std::uint32_t n = total - read < kWnrObjectBlockSize ? total - read : kWnrObjectBlockSize;
        status = wnrTokenReadBinary(device, BlockOffset(block), n, content + read);
        if (status != WNR_OK)
            return status;
        read += n;
    }
    return WNR_OK;
}

WNR_STATUS Read(WNR_DEVICE_INFO* device, WNR_DATA_OBJECT* object, std::uint8_t* content, std::uint32_t* contentLength)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (object == nullptr || contentLength == nullptr)
        return kWnrNullArgument;
    if (!Maker(device))
        return WNR_SCARD_E_UNSUPPORTED_FEATURE;
    std::uint8_t block0[kWnrObjectBlockSize];
    WNR_STATUS status = ReadTable(device, block0);
    if (status != WNR_OK)
        return status;
    CWipedBuffer<kWnrObjectMaxRead + 2 + kWnrObjectBlockSize> data;
    std::uint32_t total = 0;
    status = ReadChain(device, block0, object->startBlock, data.data(), total);
    if (status != WNR_OK)
        return status;
    const std::uint32_t length = total - 2;
    WNR_DATA_OBJECT parsed;
    std::memset(&parsed, 0, sizeof parsed);
    if (wnrCheckDataObject(&parsed, data.data() + 2, length) != 1)
        return WNR_NTE_BAD_DATA;
    if (content != nullptr) {
        if (*contentLength < length) {
            *contentLength = length;
            return WNR_ERROR_MORE_DATA;
        }
        if (length != 0)
            std::memcpy(content, data.data() + 2, length);
    }
    std::memcpy(object->label, parsed.label, sizeof parsed.label);
    std::memcpy(object->objectId, parsed.objectId, sizeof parsed.objectId);
    object->isPrivate = parsed.isPrivate;
    *contentLength = length;
    return WNR_OK;
}

WNR_STATUS Write(WNR_DEVICE_INFO* device, std::uint8_t* startBlock, const std::uint8_t* content, std::uint8_t length)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (startBlock == nullptr || (content == nullptr && length != 0))
        return kWnrNullArgument;
    if (!Maker(device))
        return WNR_SCARD_E_UNSUPPORTED_FEATURE;
    // With its length bytes the content must fit the one byte the block count is taken
    // from; a longer one is refused before a block is taken.
    if (length > kWnrObjectMaxWrite)
        return WNR_NTE_BAD_DATA;
    std::uint8_t block0[kWnrObjectBlockSize];
    WNR_STATUS status = ReadTable(device, block0);
    if (status != WNR_OK)
        return status;
    const std::uint32_t total = length + 2u;
    const std::uint32_t needed = total / kWnrObjectBlockSize + 1;
    std::uint8_t table[kWnrObjectTableSize];
    std::memcpy(table, block0, sizeof table);
    std::uint8_t chain[kWnrObjectBlocks] = {};
    std::uint32_t taken = 0;
    for (std::uint32_t block = 1; block < kWnrObjectBlocks && taken < needed; ++block)
        if (table[block] == 0)
            chain[taken++] = static_cast<std::uint8_t>(block);
    if (taken < needed)
        return WNR_ERROR_NOT_ENOUGH_MEMORY;
    for (std::uint32_t i = 0; i < taken; ++i)
        table[chain[i]] = i + 1 < taken ? chain[i + 1] : kWnrObjectLast;
    table[chain[0]] |= kWnrObjectFirst;
    table[0] = 0;

    CWipedBuffer<2 * kWnrObjectBlockSize> data;
    data.data()[0] = 0;
    data.data()[1] = length;
    if (length != 0)
        std::memcpy(data.data() + 2, content, length);
    for (std::uint32_t i = 0, written = 0; written < total; ++i) {
        const std::uint32_t n = total - written < kWnrObjectBlockSize ? total - written : kWnrObjectBlockSize;
        status = wnrTokenUpdateBinary(device, BlockOffset(chain[i]), n, data.data() + written);
        if (status != WNR_OK)
            return status;
        written += n;
    }
    status = wnrTokenUpdateBinary(device, 0, sizeof table, table);
    if (status == WNR_OK)
        *startBlock = chain[0];
    return status;
}

WNR_STATUS Delete(WNR_DEVICE_INFO* device, const std::uint8_t* startBlock)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (startBlock == nullptr)
        return kWnrNullArgument;
    if (!Maker(device))
        return WNR_SCARD_E_UNSUPPORTED_FEATURE;
    std::uint8_t block0[kWnrObjectBlockSize];
    const WNR_STATUS status = ReadTable(device, block0);
    if (status != WNR_OK)
        return status;
    if (!HasMarker(block0))
        return WNR_OK;
    std::uint8_t table[kWnrObjectTableSize];
    std::memcpy(table, block0, sizeof table);
    std::uint32_t block = *startBlock;
    if (!StartsObject(table, block))
        return WNR_NTE_BAD_DATA;
    for (std::uint32_t links = 0;; ++links) {
        const std::uint32_t next = Next(table, block);
        table[block] = 0;
        if (next == kWnrObjectLast)
            break;
        // A cleared block reads as free from here on, so a loop shows as a broken link.
        if (links == kMaxLinks || !Continues(table, next))
            return WNR_NTE_BAD_DATA;
        block = next;
    }
    table[0] = kWnrObjectLast;
    return wnrTokenUpdateBinary(device, 0, sizeof table, table);
}

}  // namespace

int wnrCheckDataObject(WNR_DATA_OBJECT* record, const std::uint8_t* content, std::uint32_t length) noexcept
{
    if (record == nullptr || (content == nullptr && length != 0))
        return 0;
    record->isPrivate = 0;
    std::uint32_t used = 0;
    while (used < length) {
        if (length - used < 3)
            return 0;
        const std::uint8_t tag = content[used];
        const std::uint32_t size = std::uint32_t{content[used + 1]} << 8 | content[used + 2];
        const std::uint8_t* value = content + used + 3;
        if (length - used - 3 < size)
            return 0;
        const std::uint32_t copied = size < 128 ? size : 128;
        if (tag == kTagLabel) {
            std::memset(record->label, 0, sizeof record->label);
            std::memcpy(record->label, value, copied);
        } else if (tag == kTagIdentifier) {
            std::memset(record->objectId, 0, sizeof record->objectId);
            std::memcpy(record->objectId, value, copied);
        } else if (tag == kTagPrivate && size != 0 && value[0] != 0) {
            record->isPrivate = 1;
            return 1;
        }
        used += 3 + size;
    }
    return used == length ? 1 : 0;
}

extern "C" WNR_STATUS wnrTokenListDataObject(WNR_DEVICE_INFO* device, WNR_DATA_OBJECT* objects,
                                             uint32_t* count) noexcept
{
    return wnrGuard([&] { return List(device, objects, count); });
}

extern "C" WNR_STATUS wnrTokenReadDataObject(WNR_DEVICE_INFO* device, WNR_DATA_OBJECT* object, uint8_t* content,
                                             uint32_t* contentLen) noexcept
{
    return wnrGuard([&] { return Read(device, object, content, contentLen); });
}

extern "C" WNR_STATUS wnrTokenWriteDataObject(WNR_DEVICE_INFO* device, uint8_t* startBlock, const uint8_t* content,
                                              uint8_t contentLen) noexcept
{
    return wnrGuard([&] { return Write(device, startBlock, content, contentLen); });
}

extern "C" WNR_STATUS wnrTokenDeleteDataObject(WNR_DEVICE_INFO* device, const uint8_t* startBlock) noexcept
{
    return wnrGuard([&] { return Delete(device, startBlock); });
}
