// The key containers: four slots of the file AB99 (containers.h), read and written with
// READ and UPDATE BINARY after a SELECT of AB99 in the PKI DF that the caller selected.
// Both families keep the same 272-byte slots. A container operation writes in several
// commands, and a failure part-way leaves the slot as far as it was written; a caller's
// record is changed only once the key has taken what it mirrors.
#include "containers.h"

#include "card_family.h"
#include "card_files.h"
#include "export_guard.h"

#include <cstring>

namespace {

// Keeps a caller's WNR_CONTAINER_INFO and one slot of AB99 in step. The exported calls at the end
// run the helpers above them inside wnrGuard; a helper checks its arguments, selects AB99, reads
// or writes parts of a slot at its offset and then brings the record up to date where it has one
// to update. The in-use byte decides whether a slot counts, so creating sets it last and deleting
// clears it before the rest is zeroed. Flag changes start from the flags the caller passes, not
// from the slot's, so those must be current.
constexpr std::uint32_t kHead = 16;          // marker, "O", in-use byte, flags, identifiers
constexpr std::uint32_t kNameOffset = 16;
constexpr std::uint32_t kNameSize = 128;
constexpr std::uint32_t kIdOffset = 144;
constexpr std::uint32_t kIdSize = 126;
constexpr std::uint32_t kTailSize = 128;     // ID and the two stored key-size codes
constexpr std::uint32_t kMaxName = 127;      // with its NUL, the name fills the field
constexpr std::uint32_t kLongName = 124;     // longer names are marked at index 64
constexpr std::uint8_t kInUse = 'U';
// One bit each, so they combine freely: 0x31 is pair 1 with both certificates.
constexpr std::uint8_t kPair1 = 0x01, kPair2 = 0x02, kCert1 = 0x10, kCert2 = 0x20;

// Gives byte access for the block copies between slot and record. These hold only while the
// record's fields from flags on lie in slot order without padding; inserting or reordering a field
// would shift everything copied after it.
std::uint8_t* Bytes(WNR_CONTAINER_INFO* record)
{
    return reinterpret_cast<std::uint8_t*>(record);
}

// Slot 3 starts at 816 and ends at 1087. There is no range check here, so callers must have made
// sure that slot is below kWnrSlotCount.
std::uint32_t SlotOffset(std::uint32_t slot)
{
    return slot * kWnrSlotSize;
}

// A record's byte r mirrors slot byte r + 2 (from flags on).
constexpr std::uint32_t kMirror = 2;

// Stops at limit without reading text[limit], so fields with no NUL can be measured. A result
// equal to limit means that no NUL was found.
std::uint32_t NameLength(const char* text, std::uint32_t limit)
{
    std::uint32_t n = 0;
    while (n < limit && text[n] != '\0')
        ++n;
    return n;
}

// The lengths are compared first, so a stored "abc" does not match "ab" and memcmp stays within
// the 128-byte field. A stored name without a NUL counts as 128 long and cannot match a name of at
// most 127.
bool SameName(const std::uint8_t* stored, const char* name, std::uint32_t nameLength)
{
    const std::uint32_t storedLength = NameLength(reinterpret_cast<const char*>(stored), kNameSize);
    return storedLength == nameLength && std::memcmp(stored, name, nameLength) == 0;
}

// The stored code wins even when the pair's flag is clear; the flag is consulted only when the
// code is 0. Flags 0x01 with stored codes 0 and 2 give effective sizes 1 and 2.
void DeriveKeySizes(WNR_CONTAINER_INFO* record)
{
    record->keySize1 = record->storedKeySize1 != 0 ? record->storedKeySize1 : (record->flags & kPair1) ? 1 : 0;
    record->keySize2 = record->storedKeySize2 != 0 ? record->storedKeySize2 : (record->flags & kPair2) ? 1 : 0;
}

WNR_STATUS SelectSlots(WNR_DEVICE_INFO* device)
{
    return wnrTokenSelectContainerInfoEF(device);
}

// Needs record->index set and AB99 already selected. The slot is read as 144 + 128 bytes into
// local buffers, and the record is touched only when both reads have succeeded, so a failure
// leaves it as it was.
WNR_STATUS ReadRecord(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* record)
{
    if (record->index >= kWnrSlotCount)
        return WNR_NTE_NOT_FOUND;
    const std::uint32_t at = SlotOffset(record->index);
    std::uint8_t head[kIdOffset];
    WNR_STATUS status = wnrTokenReadBinary(device, at, sizeof head, head);
    if (status != WNR_OK)
        return status;
    std::uint8_t tail[kTailSize];
    status = wnrTokenReadBinary(device, at + kIdOffset, sizeof tail, tail);
    if (status != WNR_OK)
        return status;
    // Slot bytes 3 to 143 land at record bytes 1 to 141, and the tail from slot byte 144 follows
    // at 142. Starting at slot byte 3 leaves record byte 0, the index, alone.
    std::memcpy(Bytes(record) + 3 - kMirror, head + 3, kIdOffset - 3);
    std::memcpy(Bytes(record) + kIdOffset - kMirror, tail, sizeof tail);
    DeriveKeySizes(record);
    return WNR_OK;
}

// On entry *count is the array's capacity, on success the number of records filled. Records are
// packed in slot order, so an array position is not a slot number; record.index holds that.
WNR_STATUS List(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* containers, std::uint32_t* count)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    // A null array is accepted with a capacity of 0: the call then succeeds if no slot is in use
    // and returns WNR_ERROR_MORE_DATA at the first one that is.
    if (count == nullptr || (containers == nullptr && *count != 0))
        return kWnrNullArgument;
    WNR_STATUS status = SelectSlots(device);
    if (status != WNR_OK)
        return status;
    std::uint32_t filled = 0;
    for (std::uint32_t slot = 0; slot < kWnrSlotCount; ++slot) {
        std::uint8_t head[kHead];
        status = wnrTokenReadBinary(device, SlotOffset(slot), sizeof head, head);
        if (status != WNR_OK) {
            // If not even the first slot can be read, there is no list to give, so the error is
            // returned. A later failure ends the scan and the call still succeeds.
            if (slot == 0)
                return status;
            break;  // the slots found so far are the answer
        }
        if (head[2] != kInUse)
            continue;
        // Tested before the slot is read in full and stored. With a capacity of 2, a third
        // container in use ends the call here with two entries filled.
        if (*count < filled + 1)
            return WNR_ERROR_MORE_DATA;
        WNR_CONTAINER_INFO record;
        std::memset(&record, 0, sizeof record);
        record.index = static_cast<std::uint8_t>(slot);
        status = ReadRecord(device, &record);
        if (status != WNR_OK)
            return status;
        containers[filled++] = record;
    }
    *count = filled;
    return WNR_OK;
}

WNR_STATUS FindByName(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const char* name)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (container == nullptr || name == nullptr)
        return kWnrNullArgument;
    // The limit is 128, one more than the longest allowed name, so a longer one shows as 128
    // without being read to its end.
    const std::uint32_t nameLength = NameLength(name, kMaxName + 1);
    if (nameLength > kMaxName)
        return kWnrNameTooLong;
    WNR_STATUS status = SelectSlots(device);
    if (status != WNR_OK)
        return status;
    // Unlike the listing, a read error at any slot ends the search, since an unread slot might
    // hold the name and "not found" would then be a false answer.
    for (std::uint32_t slot = 0; slot < kWnrSlotCount; ++slot) {
        std::uint8_t head[kIdOffset];
        status = wnrTokenReadBinary(device, SlotOffset(slot), sizeof head, head);
        if (status != WNR_OK)
            return status;
        // The in-use test comes first because a free slot may still carry an old name, for
        // instance after a deletion that stopped before the name was zeroed.
        if (head[2] != kInUse || !SameName(head + kNameOffset, name, nameLength))
            continue;
        WNR_CONTAINER_INFO record;
        std::memset(&record, 0, sizeof record);
        record.index = static_cast<std::uint8_t>(slot);
        status = ReadRecord(device, &record);
        // The match is read into a local record, so the caller's stays unchanged if the full read
        // fails or no slot matches.
        if (status == WNR_OK)
            *container = record;
        return status;
    }
    return WNR_NTE_NOT_FOUND;
}

// Takes the name, ID and stored key-size codes from the caller's record, picks the slot itself and
// returns its index and file identifiers in the same record.
WNR_STATUS NewContainer(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (container == nullptr)
        return kWnrNullArgument;
    const std::uint32_t nameLength = NameLength(container->name, kNameSize);
    if (nameLength > kMaxName)
        return WNR_NTE_BAD_LEN;  // no NUL within the field
    // A name of 125 to 127 characters gets '|' at index 64 in the caller's own record. This
    // happens before the slots are scanned, so the duplicate check and the stored name both use
    // the marked form.
    if (nameLength > kLongName)
        container->name[64] = '|';
    WNR_STATUS status = SelectSlots(device);
    if (status != WNR_OK)
        return status;
    std::uint32_t taken = kWnrSlotCount;
    // The scan goes on after a free slot has been found, because a later slot may already hold the
    // name. Only the first free slot is kept, and it must carry its own marker: slot 2 needs 0xF3
    // followed by 'O'.
    for (std::uint32_t slot = 0; slot < kWnrSlotCount; ++slot) {
        std::uint8_t head[kIdOffset];
        status = wnrTokenReadBinary(device, SlotOffset(slot), sizeof head, head);
        if (status != WNR_OK)
            return status;
        if (head[2] == kInUse) {
            if (SameName(head + kNameOffset, container->name, nameLength))
                return WNR_NTE_EXISTS;
        } else if (taken == kWnrSlotCount && head[0] == 0xF0 + slot + 1 && head[1] == 'O') {
            taken = slot;
        }
    }
    if (taken == kWnrSlotCount)
        return WNR_ERROR_DISK_FULL;
    const std::uint32_t at = SlotOffset(taken);
    std::uint8_t name[kNameSize] = {};
    std::memcpy(name, container->name, nameLength);
    // Writes only the name and its NUL, so "abc" takes 4 bytes. What lies beyond the NUL in the
    // field is ignored by the name comparison.
    status = wnrTokenUpdateBinary(device, at + kNameOffset, nameLength + 1, name);
    if (status != WNR_OK)
        return status;
    // One 128-byte write covers the ID and both stored key-size codes, which follow each other in
    // the slot and in the record alike.
    status = wnrTokenUpdateBinary(device, at + kIdOffset, kTailSize, Bytes(container) + kIdOffset - kMirror);
    if (status != WNR_OK)
        return status;
    // Marking the slot comes after the name and tail writes: if one of those fails, the slot still
    // reads as free and can be taken again. The second byte clears the flags, so a new container
    // has no pairs or certificates.
    const std::uint8_t inUse[2] = {kInUse, 0x00};
    status = wnrTokenUpdateBinary(device, at + 2, sizeof inUse, inUse);
    if (status != WNR_OK)
        return status;
    // The file identifiers belong to the slot and are not written by any code here, so they are
    // read back to tell the caller which files this container uses. The copy also brings in the
    // flags just cleared.
    std::uint8_t head[kHead];
    status = wnrTokenReadBinary(device, at, sizeof head, head);
    if (status != WNR_OK)
        return status;
    std::memcpy(Bytes(container) + 3 - kMirror, head + 3, kHead - 3);
    container->index = static_cast<std::uint8_t>(taken);
    container->keySize1 = 0;
    container->keySize2 = 0;
    return WNR_OK;
}

// The slot is found through container->index, and the record's old name serves as a check that the
// index still points at the same container.
WNR_STATUS Rename(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const char* newName)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (container == nullptr || newName == nullptr)
        return kWnrNullArgument;
    if (container->index >= kWnrSlotCount)
        return WNR_NTE_NOT_FOUND;
    WNR_STATUS status = SelectSlots(device);
    if (status != WNR_OK)
        return status;
    const std::uint32_t at = SlotOffset(container->index);
    std::uint8_t head[kIdOffset];
    status = wnrTokenReadBinary(device, at, sizeof head, head);
    if (status != WNR_OK)
        return status;
    if (head[2] == kInUse && !SameName(head + kNameOffset, container->name, NameLength(container->name, kNameSize)))
        return WNR_NTE_NOT_FOUND;  // the record no longer names what the slot holds
    const std::uint32_t newLength = NameLength(newName, kMaxName + 1);
    if (newLength > kMaxName)
        return WNR_NTE_BAD_LEN;
    std::uint8_t name[kNameSize] = {};
    std::memcpy(name, newName, newLength);
    // Writes all 128 bytes, so a shorter new name leaves nothing of the old one behind it.
    status = wnrTokenUpdateBinary(device, at + kNameOffset, kNameSize, name);
    if (status == WNR_OK)
        std::memcpy(container->name, name, kNameSize);
    return status;
}

// Stores the ID zero-padded to 126 bytes, so its length is not kept: an ID that ends in zero bytes
// cannot be told from a shorter one. An idLength of 0, with or without a pointer, clears it.
WNR_STATUS SetId(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, const std::uint8_t* id, std::uint32_t idLength)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (container == nullptr)
        return kWnrNullArgument;
    if (container->index >= kWnrSlotCount)
        return WNR_NTE_NOT_FOUND;
    WNR_STATUS status = SelectSlots(device);
    if (status != WNR_OK)
        return status;
    const std::uint32_t at = SlotOffset(container->index);
    std::uint8_t head[kHead];
    status = wnrTokenReadBinary(device, at, sizeof head, head);
    if (status != WNR_OK)
        return status;
    if (head[2] != kInUse)
        return WNR_NTE_NOT_FOUND;
    if (idLength > kIdSize)
        return WNR_NTE_BAD_LEN;
    if (id == nullptr && idLength != 0)
        return kWnrNullArgument;
    std::uint8_t value[kIdSize] = {};
    if (idLength != 0)
        std::memcpy(value, id, idLength);
    status = wnrTokenUpdateBinary(device, at + kIdOffset, kIdSize, value);
    if (status == WNR_OK)
        std::memcpy(container->id, value, kIdSize);
    return status;
}

// Writes a slot's flags byte; the record takes the new flags once the key has them.
WNR_STATUS WriteFlags(WNR_DEVICE_INFO* device, std::uint32_t slot, std::uint8_t flags)
{
    return wnrTokenUpdateBinary(device, SlotOffset(slot) + 3, 1, &flags);
}

// Shared step for setting and clearing flag bits; it leaves AB99 selected, which the key-pair
// functions rely on for their second write.
WNR_STATUS ChangeFlags(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, std::uint8_t clear, std::uint8_t set)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (container == nullptr)
        return kWnrNullArgument;
    if (container->index >= kWnrSlotCount)
        return WNR_NTE_NOT_FOUND;
    WNR_STATUS status = SelectSlots(device);
    if (status != WNR_OK)
        return status;
    // Worked out from the record's flags without reading the slot: 0x31 with clear 0x10 gives
    // 0x21. A stale record would therefore overwrite bits that were changed on the key since it
    // was read.
    const std::uint8_t flags = static_cast<std::uint8_t>((container->flags & ~clear) | set);
    status = WriteFlags(device, container->index, flags);
    if (status == WNR_OK)
        container->flags = flags;
    return status;
}

// Drops only the flag bit and leaves the certificate's file alone. A which other than 1 means
// certificate 2.
WNR_STATUS DeleteCert(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, std::uint32_t which)
{
    return ChangeFlags(device, container, which == 1 ? kCert1 : kCert2, 0);
}

// The stored size code has to go as well as the flag: DeriveKeySizes prefers a non-zero code, so a
// leftover 2 would still be reported as a key size on the next read.
WNR_STATUS DeleteKeyPair(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, std::uint32_t keyPair)
{
    const bool first = keyPair == 1;
    WNR_STATUS status = ChangeFlags(device, container, first ? kPair1 : kPair2, 0);
    if (status != WNR_OK)
        return status;
    const std::uint8_t none = 0;
    status = wnrTokenUpdateBinary(device, SlotOffset(container->index) + (first ? 270 : 271), 1, &none);
    if (status != WNR_OK)
        return status;
    (first ? container->storedKeySize1 : container->storedKeySize2) = 0;
    (first ? container->keySize1 : container->keySize2) = 0;
    return WNR_OK;
}

// Frees the slot but leaves the caller's record as it was, so the record must not be used as a
// live container afterwards. The marker and file identifiers stay in the slot, which lets
// NewContainer take it again.
WNR_STATUS Delete(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (container == nullptr)
        return kWnrNullArgument;
    if (container->index >= kWnrSlotCount)
        return WNR_NTE_NOT_FOUND;
    WNR_STATUS status = SelectSlots(device);
    if (status != WNR_OK)
        return status;
    if (!wnrCardFamilyOf(device->type).maker) {
        // The display key's key and certificate files exist only once a key operation has
        // created them; those never created are passed over.
        const std::uint8_t* files[6] = {container->certFid1, container->priFid1, container->pubFid1,
                                        container->certFid2, container->priFid2, container->pubFid2};
        for (const std::uint8_t* fid : files) {
            // 0x6A82 is the card's "file not found" status. Any other failure stops here while the
            // slot is still marked in use, so the deletion can be repeated.
            status = wnrTokenDeleteEF(device, fid);
            if (status != WNR_OK && status != 0x6A82)
                return status;
        }
        // The deletions address other files, so AB99 is selected again before the slot is written
        // at offsets within it.
        status = SelectSlots(device);
        if (status != WNR_OK)
            return status;
    }
    const std::uint32_t at = SlotOffset(container->index);
    const std::uint8_t freeSlot[2] = {0x00, 0x00};
    // Clears the in-use byte and the flags together. If a later write fails, the slot already
    // counts as free and its remains are skipped by listing and lookup.
    status = wnrTokenUpdateBinary(device, at + 2, sizeof freeSlot, freeSlot);
    if (status != WNR_OK)
        return status;
    // The same 128 zeros serve twice: slot bytes 16 to 143 for the name, then 144 to 271 for the
    // ID and both size codes.
    const std::uint8_t zeros[128] = {};
    status = wnrTokenUpdateBinary(device, at + kNameOffset, sizeof zeros, zeros);
    if (status != WNR_OK)
        return status;
    return wnrTokenUpdateBinary(device, at + kIdOffset, sizeof zeros, zeros);
}

// Works from a slot number and a flags byte, for callers that hold no whole record. Flags 0x01
// with which 1 become 0x11, and *flags changes only if the write succeeds.
WNR_STATUS MarkCert(WNR_DEVICE_INFO* device, std::uint8_t slot, std::uint32_t which, std::uint8_t* flags)
{
    if (device == nullptr)
        return WNR_SCARD_E_INVALID_HANDLE;
    if (flags == nullptr)
        return kWnrNullArgument;
    if (slot >= kWnrSlotCount)
        return WNR_NTE_NOT_FOUND;
    WNR_STATUS status = SelectSlots(device);
    if (status != WNR_OK)
        return status;
    const std::uint8_t marked = static_cast<std::uint8_t>(*flags | (which == 1 ? kCert1 : kCert2));
    status = WriteFlags(device, slot, marked);
    if (status == WNR_OK)
        *flags = marked;
    return status;
}

// The caller must have put the new key's size code in keySize1 or keySize2 beforehand, as that is
// the value stored. If the second write fails, the flag is already set and the slot keeps its
// former code; a former 0 then reads back as 1.
WNR_STATUS MarkKeyPair(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container, std::uint32_t keyPair)
{
    const bool first = keyPair == 1;
    WNR_STATUS status = ChangeFlags(device, container, 0, first ? kPair1 : kPair2);
    if (status != WNR_OK)
        return status;
    const std::uint8_t code = first ? container->keySize1 : container->keySize2;
    status = wnrTokenUpdateBinary(device, SlotOffset(container->index) + (first ? 270 : 271), 1, &code);
    if (status == WNR_OK)
        (first ? container->storedKeySize1 : container->storedKeySize2) = code;
    return status;
}

}  // namespace

// Checks both pointers here because ReadRecord uses them unchecked. It is the one call in this
// group that does not select AB99 itself.
WNR_STATUS wnrReadContainerRecord(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* record) noexcept
{
    return wnrGuard([&]() -> WNR_STATUS {
        if (device == nullptr)
            return WNR_SCARD_E_INVALID_HANDLE;
        if (record == nullptr)
            return kWnrNullArgument;
        return ReadRecord(device, record);
    });
}

WNR_STATUS wnrSetContainerCertFlag(WNR_DEVICE_INFO* device, std::uint8_t slot, std::uint32_t which,
                                   std::uint8_t* flags) noexcept
{
    return wnrGuard([&] { return MarkCert(device, slot, which, flags); });
}

WNR_STATUS wnrSetContainerKeyPairFlag(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* record,
                                      std::uint32_t keyPair) noexcept
{
    return wnrGuard([&] { return MarkKeyPair(device, record, keyPair); });
}

extern "C" WNR_STATUS wnrTokenListContainers(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* containers,
                                             uint32_t* count) noexcept
{
    return wnrGuard([&] { return List(device, containers, count); });
}

extern "C" WNR_STATUS wnrTokenNewContainer(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container) noexcept
{
    return wnrGuard([&] { return NewContainer(device, container); });
}

extern "C" WNR_STATUS wnrTokenGetContainerByName(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container,
                                                 const char* name) noexcept
{
    return wnrGuard([&] { return FindByName(device, container, name); });
}

extern "C" WNR_STATUS wnrTokenModifyContainerName(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container,
                                                  const char* newName) noexcept
{
    return wnrGuard([&] { return Rename(device, container, newName); });
}

extern "C" WNR_STATUS wnrTokenModifyContainerID(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container,
                                                const uint8_t* id, uint32_t idLen) noexcept
{
    return wnrGuard([&] { return SetId(device, container, id, idLen); });
}

extern "C" WNR_STATUS wnrTokenDeleteContainer(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container) noexcept
{
    return wnrGuard([&] { return Delete(device, container); });
}

// Removes the pair from the slot's bookkeeping only; no key file is deleted. A keyPair other than
// 1 means pair 2.
extern "C" WNR_STATUS wnrTokenDeleteContainerKeyPair(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container,
                                                     uint32_t keyPair) noexcept
{
    return wnrGuard([&] { return DeleteKeyPair(device, container, keyPair); });
}

extern "C" WNR_STATUS wnrTokenDeleteContainerCert(WNR_DEVICE_INFO* device, WNR_CONTAINER_INFO* container,
                                                  uint32_t certNumber) noexcept
{
    return wnrGuard([&] { return DeleteCert(device, container, certNumber); });
}
