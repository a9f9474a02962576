// Symmetric keys of the maker family: the slot directory in AB88 (secret_keys.h) and the
// card commands that put keys into slots and read them out.
//   GENERATE   00 A8 alg slot 00
//   IMPORT     00 AA P1 slot Lc record: P1 03 (DES family) with a 28-byte record, P1 04
//              (AES) with a 36-byte one: the key zero-filled to 24 or 32 bytes, the key
//              length / 8, FF when the caller's flag is 0 (else 00), zeros
//   READ       00 FB P1 slot Le, Le the key length
// All three travel line-encrypted; the import's command and the read's answer carry the
// key and are marked secret, so the run log shows their lengths alone.
//
// The directory and the card change in separate commands. A slot is taken before the key
// goes to the card and given back (bit cleared, record zeroed) when the card refuses it,
// and a deleted slot's record is zeroed too, so the directory never names a key that is
// not there. Requests the card would refuse anyway (an algorithm outside the two families,
// a value whose length is not the algorithm's) are refused before any command.
#include "secret_keys.h"

#include "card_command.h"
#include "card_family.h"
#include "card_files.h"
#include "containers.h"
#include "export_guard.h"
#include "secret_buffer.h"

#include <cstring>

namespace {

constexpr WnrSymAlgorithm kAlgorithms[] = {
    {3, kWnrSymP1Des, 8},   {4, kWnrSymP1Des, 16},  {5, kWnrSymP1Des, 24},
    {20, kWnrSymP1Aes, 16}, {21, kWnrSymP1Aes, 24}, {22, kWnrSymP1Aes, 32},
};

constexpr std::uint8_t kDesRecord = 28, kAesRecord = 36;
constexpr std::uint8_t kNeverOut = 0xFF;   // an import's mark for a key the caller keeps on the card

bool Maker(const WNR_DEVICE_INFO* device)
{
    return wnrCardFamilyOf(device->type).maker;
}

std::uint32_t NameLength(const char* name)
{
    std::uint32_t n = 0;
    while (n < kWnrSymAreaSize && name[n] != '\0')
        ++n;
    return n;
}

// Writes length bytes of data zero-filled to a 128-byte area at offset.
WNR_STATUS WriteArea(WNR_DEVICE_INFO* device, std::uint32_t offset, const std::uint8_t* data, std::uint32_t length)
{
    std::uint8_t area[kWnrSymAreaSize] = {};
    if (length != 0)
        std::memcpy(area, data, length);
    return wnrTokenUpdateBinary(device, offset, sizeof area, area);
}

WNR_STATUS TakeSlot(WNR_DEVICE_INFO* device, std::uint8_t algorithm, const char* name, const std::uint8_t* value,
                    std::uint32_t valueLength, std::uint8_t flag, std::uint8_t* slot)
{
    if (name == nullptr || (value == nullptr && valueLength != 0) || slot == nullptr)
        return kWnrNullArgument;
    const std::uint32_t nameLength = NameLength(name);
    if (valueLength > kWnrSymAreaSize || nameLength >= kWnrSymAreaSize)
        return WNR_NTE_BAD_DATA;
    std::uint8_t bitmap = 0;
    WNR_STATUS status = wnrSymReadBitmap(device, &bitmap);
    if (status != WNR_OK)
        return status;
    std::uint32_t free = kWnrSymSlots;
    for (std::uint32_t i = kWnrSymSlots; i-- > 0;)
        if ((bitmap & (1u << i)) == 0)
            free = i;
    if (free == kWnrSymSlots)
        return WNR_ERROR_DISK_FULL;
    const std::uint8_t head[2] = {algorithm, static_cast<std::uint8_t>(flag != 0 ? 1 : 0)};
    status = wnrTokenUpdateBinary(device, wnrSymRecordOffset(free), sizeof head, head);
    if (status == WNR_OK)
        status = WriteArea(device, wnrSymNameOffset(free), reinterpret_cast<const std::uint8_t*>(name), nameLength);
    if (status == WNR_OK)
        status = WriteArea(device, wnrSymValueOffset(free), value, valueLength);
    if (status != WNR_OK)
        return status;
    const std::uint8_t taken = static_cast<std::uint8_t>(bitmap | (1u << free));
    status = wnrTokenUpdateBinary(device, 0, 1, &taken);
    if (status == WNR_OK)
        *slot = static_cast<std::uint8_t>(free);
    return status;
}

WNR_STATUS FreeSlot(WNR_DEVICE_INFO* device, std::uint8_t slot)
{
    if (slot >= kWnrSymSlots)
        return WNR_ERROR_BAD_ARGUMENTS;
    std::uint8_t bitmap = 0;
    WNR_STATUS status = wnrSymReadBitmap(device, &bitmap);
    if (status != WNR_OK)
        return status;
    const std::uint8_t cleared = static_cast<std::uint8_t>(bitmap & ~(1u << slot));
    status = wnrTokenUpdateBinary(device, 0, 1, &cleared);
    if (status != WNR_OK)
        return status;
    // The record after the bit: a failure part-way leaves a free slot, never a used one
    // with a half-erased record.
    const std::uint8_t zeros[kWnrSymRecordSize / 2] = {};
    status = wnrTokenUpdateBinary(device, wnrSymRecordOffset(slot), sizeof zeros, zeros);
    if (status != WNR_OK)
        return status;
    return wnrTokenUpdateBinary(device, wnrSymRecordOffset(slot) + sizeof zeros, sizeof zeros, zeros);
}

// Selects AB88 and says whether slot's bit is set.
WNR_STATUS SlotUsed(WNR_DEVICE_INFO* device, std::uint8_t slot, bool& used)
{
    std::uint8_t bitmap = 0;
    const WNR_STATUS status = wnrSymReadBitmap(device, &bitmap);
    used = (bitmap & (1u << slot)) != 0;
    return status;
}

WNR_STATUS WriteSlot(WNR_DEVICE_INFO* device, std::uint8_t slot, const std::uint8_t* data, std::uint32_t length,
                     std::uint8_t area)
{
    if (slot >= kWnrSymSlots)
        return WNR_ERROR_BAD_ARGUMENTS;
    bool used = false;
    const WNR_STATUS status = SlotUsed(device, slot, used);
    if (status != WNR_OK)
        return status;
    if (!used)
        return WNR_NTE_NOT_FOUND;
    if (area != 1 && area != 2)
        return WNR_ERROR_BAD_ARGUMENTS;
    if (length > kWnrSymAreaSize)
        return WNR_NTE_BAD_DATA;
    if (data == nullptr && length != 0)
        return kWnrNullArgument;
    return WriteArea(device, area == 1 ? wnrSymNameOffset(slot) : wnrSymValueOffset(slot), data, length);
}

WNR_STATUS List(WNR_DEVICE_INFO* device, WNR_SYMKEY_INFO* keys, std::uint32_t* count)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (count == nullptr || (keys == nullptr && *count != 0))
        return kWnrNullArgument;
    if (!Maker(device)) {
        *count = 0;
        return WNR_OK;
    }
    std::uint8_t bitmap = 0;
    WNR_STATUS status = wnrSymReadBitmap(device, &bitmap);
    if (status != WNR_OK)
        return status;
    std::uint32_t used = 0;
    for (std::uint32_t slot = 0; slot < kWnrSymSlots; ++slot)
        used += (bitmap >> slot) & 1u;
    // count is the array's room: a listing never writes past it.
    if (*count < used) {
        *count = used;
        return WNR_ERROR_MORE_DATA;
    }
    std::uint32_t filled = 0;
    for (std::uint32_t slot = 0; slot < kWnrSymSlots; ++slot) {
        if ((bitmap & (1u << slot)) == 0)
            continue;
        WNR_SYMKEY_INFO record;
        std::memset(&record, 0, sizeof record);
        record.slot = static_cast<std::uint8_t>(slot);
        std::uint8_t head[2] = {};
        status = wnrTokenReadBinary(device, wnrSymRecordOffset(slot), sizeof head, head);
        if (status == WNR_OK)
            status = wnrTokenReadBinary(device, wnrSymNameOffset(slot), kWnrSymAreaSize,
                                        reinterpret_cast<std::uint8_t*>(record.name));
        if (status == WNR_OK)
            status = wnrTokenReadBinary(device, wnrSymValueOffset(slot), kWnrSymAreaSize, record.value);
        if (status != WNR_OK)
            return status;
        record.algorithm = head[0];
        record.flag = head[1];
        keys[filled++] = record;
    }
    *count = filled;
    return WNR_OK;
}

WNR_STATUS Generate(WNR_DEVICE_INFO* device, WNR_SYMKEY_INFO* key)
{
    WNR_STATUS status = wnrSymCheckCall(device, key, false);
    if (status != WNR_OK)
        return status;
    if (wnrSymAlgorithmOf(key->algorithm) == nullptr)
        return WNR_STATUS_SYMKEY_ALGORITHM;
    char name[kWnrSymAreaSize + 1] = {};
    std::memcpy(name, key->name, kWnrSymAreaSize);
    std::uint8_t slot = 0;
    status = TakeSlot(device, key->algorithm, name, key->value, kWnrSymAreaSize, key->flag, &slot);
    if (status != WNR_OK)
        return status;
    const std::uint8_t apdu[5] = {0x00, 0xA8, key->algorithm, slot, 0x00};
    WnrCardCall call;
    call.lineFlag = kWnrLineFlag;
    CCardAnswer answer;
    status = wnrCardSend(device, apdu, sizeof apdu, call, answer);
    if (status != WNR_OK)
        FreeSlot(device, slot);   // the card's refusal is the result, not the clean-up's
    key->slot = slot;
    return status;
}

WNR_STATUS Import(WNR_DEVICE_INFO* device, WNR_SYMKEY_INFO* key, const std::uint8_t* value, std::uint8_t valueLength)
{
    WNR_STATUS status = wnrSymCheckCall(device, key, false);
    if (status != WNR_OK)
        return status;
    if (value == nullptr)
        return kWnrNullArgument;
    const WnrSymAlgorithm* algorithm = wnrSymAlgorithmOf(key->algorithm);
    if (algorithm == nullptr)
        return WNR_STATUS_SYMKEY_ALGORITHM;
    // A value of another length would leave the card holding a key other than the one
    // the directory names (or one it cannot hold at all).
    if (valueLength != algorithm->length)
        return WNR_NTE_BAD_DATA;
    char name[kWnrSymAreaSize + 1] = {};
    std::memcpy(name, key->name, kWnrSymAreaSize);
    std::uint8_t slot = 0;
    status = TakeSlot(device, key->algorithm, name, key->value, kWnrSymAreaSize, key->flag, &slot);
    if (status != WNR_OK)
        return status;
    const bool des = algorithm->p1 == kWnrSymP1Des;
    const std::uint8_t recordLength = des ? kDesRecord : kAesRecord;
    const std::uint32_t keyField = recordLength - 4u;
    CWipedBuffer<5 + kAesRecord> apdu;
    std::uint8_t* a = apdu.data();
    std::memset(a, 0, apdu.size());
    a[0] = 0x00;
    a[1] = 0xAA;
    a[2] = algorithm->p1;
    a[3] = slot;
    a[4] = recordLength;
    std::memcpy(a + 5, value, valueLength);
    a[5 + keyField] = static_cast<std::uint8_t>(valueLength / 8);
    a[5 + keyField + 1] = key->flag == 0 ? kNeverOut : 0x00;
    WnrCardCall call;
    call.lineFlag = kWnrLineFlag;
    call.secrets = kWnrSecretCommand;
    CCardAnswer answer;
    status = wnrCardSend(device, a, 5u + recordLength, call, answer);
    if (status != WNR_OK)
        FreeSlot(device, slot);
    key->slot = slot;
    return status;
}

WNR_STATUS Delete(WNR_DEVICE_INFO* device, WNR_SYMKEY_INFO* key)
{
    WNR_STATUS status = wnrSymCheckCall(device, key, true);
    if (status != WNR_OK)
        return status;
    return FreeSlot(device, key->slot);
}

WNR_STATUS Modify(WNR_DEVICE_INFO* device, WNR_SYMKEY_INFO* key, const std::uint8_t* data, std::uint8_t length,
                  std::uint8_t area)
{
    WNR_STATUS status = wnrSymCheckCall(device, key, true);
    if (status != WNR_OK)
        return status;
    status = WriteSlot(device, key->slot, data, length, area);
    if (status != WNR_OK)
        return status;
    std::uint8_t* target = area == 1 ? reinterpret_cast<std::uint8_t*>(key->name) : key->value;
    std::memset(target, 0, kWnrSymAreaSize);
    if (length != 0)
        std::memcpy(target, data, length);
    return WNR_OK;
}

WNR_STATUS Read(WNR_DEVICE_INFO* device, WNR_SYMKEY_INFO* key, std::uint8_t* value, std::uint8_t* valueLength)
{
    WNR_STATUS status = wnrSymCheckCall(device, key, true);
    if (status != WNR_OK)
        return status;
    if (valueLength == nullptr)
        return kWnrNullArgument;
    const WnrSymAlgorithm* algorithm = wnrSymAlgorithmOf(key->algorithm);
    if (algorithm == nullptr)
        return WNR_STATUS_SYMKEY_ALGORITHM;
    // A deleted slot's key may still sit on the card: only a used slot is read.
    bool used = false;
    status = SlotUsed(device, key->slot, used);
    if (status != WNR_OK)
        return status;
    if (!used)
        return WNR_NTE_NOT_FOUND;
    // The needed length is the algorithm's: a key that would not fit is not fetched at all.
    if (*valueLength < algorithm->length) {
        *valueLength = algorithm->length;
        return WNR_NTE_BAD_KEY;
    }
    if (value == nullptr)
        return kWnrNullArgument;
    const std::uint8_t apdu[5] = {0x00, 0xFB, algorithm->p1, key->slot, algorithm->length};
    WnrCardCall call;
    call.lineFlag = kWnrLineFlag;
    call.secrets = kWnrSecretAnswer;
    CCardAnswer answer;
    status = wnrCardSend(device, apdu, sizeof apdu, call, answer);
    if (status != WNR_OK)
        return status;
    if (answer.dataLength() != algorithm->length)
        return WNR_SCARD_E_UNEXPECTED;   // not the key the directory names
    std::memcpy(value, answer.data(), algorithm->length);
    *valueLength = algorithm->length;
    return WNR_OK;
}

}  // namespace

WNR_STATUS wnrSymCheckCall(const WNR_DEVICE_INFO* device, const WNR_SYMKEY_INFO* key, bool namesSlot) noexcept
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (key == nullptr)
        return kWnrNullArgument;
    if (namesSlot && key->slot >= kWnrSymSlots)
        return WNR_ERROR_BAD_ARGUMENTS;
    return Maker(device) ? WNR_OK : WNR_SCARD_E_UNSUPPORTED_FEATURE;
}

const WnrSymAlgorithm* wnrSymAlgorithmOf(std::uint8_t code) noexcept
{
    for (const WnrSymAlgorithm& a : kAlgorithms)
        if (a.code == code)
            return &a;
    return nullptr;
}

WNR_STATUS wnrSymReadBitmap(WNR_DEVICE_INFO* device, std::uint8_t* bitmap) noexcept
{
    return wnrGuard([&] {
        const WNR_STATUS status = wnrSelectSymKeyEF(device);
        return status != WNR_OK ? status : wnrTokenReadBinary(device, 0, 1, bitmap);
    });
}

WNR_STATUS wnrSymSlotTake(WNR_DEVICE_INFO* device, std::uint8_t algorithm, const char* name, const std::uint8_t* value,
                          std::uint32_t valueLength, std::uint8_t flag, std::uint8_t* slot) noexcept
{
    return wnrGuard([&] { return TakeSlot(device, algorithm, name, value, valueLength, flag, slot); });
}

WNR_STATUS wnrSymSlotFree(WNR_DEVICE_INFO* device, std::uint8_t slot) noexcept
{
    return wnrGuard([&] { return FreeSlot(device, slot); });
}

WNR_STATUS wnrSymSlotWrite(WNR_DEVICE_INFO* device, std::uint8_t slot, const std::uint8_t* data, std::uint32_t length,
                           std::uint8_t area) noexcept
{
    return wnrGuard([&] { return WriteSlot(device, slot, data, length, area); });
}

extern "C" WNR_STATUS wnrTokenListSymKey(WNR_DEVICE_INFO* device, WNR_SYMKEY_INFO* symKeys, uint32_t* count) noexcept
{
    return wnrGuard([&] { return List(device, symKeys, count); });
}

extern "C" WNR_STATUS wnrTokenGenSymKey(WNR_DEVICE_INFO* device, WNR_SYMKEY_INFO* symKey) noexcept
{
    return wnrGuard([&] { return Generate(device, symKey); });
}

extern "C" WNR_STATUS wnrTokenWriteSymKey(WNR_DEVICE_INFO* device, WNR_SYMKEY_INFO* symKey, const uint8_t* value,
                                          uint8_t valueLen) noexcept
{
    return wnrGuard([&] { return Import(device, symKey, value, valueLen); });
}

extern "C" WNR_STATUS wnrTokenDeleteSymKey(WNR_DEVICE_INFO* device, WNR_SYMKEY_INFO* symKey) noexcept
{
    return wnrGuard([&] { return Delete(device, symKey); });
}

extern "C" WNR_STATUS wnrTokenModifySymKey(WNR_DEVICE_INFO* device, WNR_SYMKEY_INFO* symKey, const uint8_t* data,
                                           uint8_t dataLen, uint8_t area) noexcept
{
    return wnrGuard([&] { return Modify(device, symKey, data, dataLen, area); });
}

extern "C" WNR_STATUS wnrTokenReadSymKey(WNR_DEVICE_INFO* device, WNR_SYMKEY_INFO* symKey, uint8_t* value,
                                         uint8_t* valueLen) noexcept
{
    return wnrGuard([&] { return Read(device, symKey, value, valueLen); });
}
