// The records' cells and their handles (see csp_handle_table.h). A cell is a header and
// the record after it; the header says where the cell is and holds its state word. Each
// kind's space is reserved at its first record and released when the module unloads;
// cells given back are used again, most recent first.
#include "csp_handle_table.h"

#include "platform/secure_wipe.h"

#include <atomic>
#include <mutex>

namespace {

#ifdef _WIN64
constexpr std::uintptr_t kSpaceBytes = std::uintptr_t(4) << 30;
constexpr unsigned kAddressBits = 47;  // user addresses of 64-bit Windows are below 2^47
constexpr std::uint64_t kLastGeneration = (std::uint64_t(1) << (64 - kAddressBits)) - 1;
#else
constexpr std::uintptr_t kSpaceBytes = std::uintptr_t(32) << 20;
constexpr unsigned kCellBits = 19;
constexpr unsigned kKindBits = 2;
constexpr std::uint64_t kLastGeneration = (std::uint64_t(1) << (32 - kCellBits - kKindBits)) - 1;
#endif
constexpr std::uintptr_t kCommitStep = 64 * 1024;
constexpr std::uint32_t kNoCell = 0xFFFFFFFFu;

// A cell's state word: the generation in the high 32 bits (0 before the first hand-out, so
// no handle is 0), then whether a handle names the record, whether it was destroyed, and
// the number of calls using it.
constexpr std::uint64_t kPublished = std::uint64_t(1) << 31;
constexpr std::uint64_t kDestroyed = std::uint64_t(1) << 30;
constexpr std::uint64_t kUsers = kDestroyed - 1;

std::uint64_t GenerationOf(std::uint64_t state) { return state >> 32; }

struct CellHeader {
    std::atomic<std::uint64_t> state;
    std::atomic<void*> owner;
    std::atomic<std::uint32_t> index;  // the cell's number in its kind's space
    CspRecordKind kind;
};
constexpr std::uintptr_t kHeaderBytes = (sizeof(CellHeader) + 7) & ~std::uintptr_t(7);

struct Space {
    std::mutex lock;
    std::atomic<std::uintptr_t> base{0};
    std::uintptr_t cellBytes = 0;
    std::uintptr_t recordBytes = 0;
    std::atomic<std::uint32_t> made{0};  // cells carved, all committed
    std::uint32_t limit = 0;             // cells the space holds
    std::uintptr_t committed = 0;        // bytes committed from base
    std::uint32_t firstFree = kNoCell;   // a given-back cell; its record's first bytes name the next
};

struct Spaces {
    Spaces() = default;
    Spaces(const Spaces&) = delete;
    Spaces& operator=(const Spaces&) = delete;
    // The module unloads: no record can be used any more, and a host that loads the
    // provider again must not find the old spaces' address space gone.
    ~Spaces()
    {
        for (Space& space : kinds)
            if (space.base.load() != 0)
                VirtualFree(reinterpret_cast<void*>(space.base.load()), 0, MEM_RELEASE);
    }
    Space kinds[3];
};

Space& SpaceOf(CspRecordKind kind)
{
    static Spaces spaces;
    return spaces.kinds[static_cast<int>(kind)];
}

CellHeader* HeaderOf(const void* record)
{
    return reinterpret_cast<CellHeader*>(reinterpret_cast<std::uintptr_t>(record) - kHeaderBytes);
}

void* RecordOf(const Space& space, std::uint32_t index)
{
    return reinterpret_cast<void*>(space.base.load(std::memory_order_relaxed) + index * space.cellBytes +
                                   kHeaderBytes);
}

ULONG_PTR Encode(const CellHeader& header, std::uint64_t generation)
{
#ifdef _WIN64
    return static_cast<ULONG_PTR>((generation << kAddressBits) | (reinterpret_cast<std::uintptr_t>(&header) + kHeaderBytes));
#else
    return static_cast<ULONG_PTR>((generation << (kCellBits + kKindBits)) |
                                  (static_cast<std::uint64_t>(header.kind) << kCellBits) |
                                  header.index.load(std::memory_order_relaxed));
#endif
}

// The cell a handle's value would name in the kind's space, or null; its generation.
CellHeader* Decode(ULONG_PTR handle, CspRecordKind kind, std::uint64_t& generation)
{
    const Space& space = SpaceOf(kind);
    const std::uintptr_t base = space.base.load(std::memory_order_acquire);
    if (base == 0)
        return nullptr;
    const std::uint64_t value = handle;
#ifdef _WIN64
    generation = value >> kAddressBits;
    const std::uintptr_t address = static_cast<std::uintptr_t>(value & ((std::uint64_t(1) << kAddressBits) - 1));
    const std::uint32_t made = space.made.load(std::memory_order_acquire);
    if (address < base + kHeaderBytes || address >= base + made * space.cellBytes || address % 8 != 0)
        return nullptr;
    // Any aligned word of the carved cells may be read; only a cell's start holds the
    // number that leads back to it (no division on the way of every call).
    const std::uint32_t index = HeaderOf(reinterpret_cast<void*>(address))->index.load(std::memory_order_relaxed);
    if (index >= made || base + index * space.cellBytes + kHeaderBytes != address)
        return nullptr;
    return HeaderOf(reinterpret_cast<void*>(address));
#else
    generation = value >> (kCellBits + kKindBits);
    if (((value >> kCellBits) & ((1u << kKindBits) - 1)) != static_cast<std::uint64_t>(kind))
        return nullptr;
    const std::uint32_t index = static_cast<std::uint32_t>(value & ((1u << kCellBits) - 1));
    if (index >= space.made.load(std::memory_order_acquire))
        return nullptr;
    return HeaderOf(RecordOf(space, index));
#endif
}

// True when the state is of the handle's generation, handed out and not destroyed.
bool Names(std::uint64_t state, std::uint64_t generation)
{
    return GenerationOf(state) == generation && (state & kPublished) != 0 && (state & kDestroyed) == 0;
}

// Expects the space's lock held: reserves the space at its first record.
bool Reserve(Space& space, std::size_t size)
{
    if (space.base.load(std::memory_order_relaxed) != 0)
        return space.recordBytes == size;
    void* region = VirtualAlloc(nullptr, kSpaceBytes, MEM_RESERVE, PAGE_NOACCESS);
    if (region == nullptr)
        return false;
    space.recordBytes = size;
    space.cellBytes = (kHeaderBytes + size + 7) & ~std::uintptr_t(7);
    std::uintptr_t limit = kSpaceBytes / space.cellBytes;
#ifndef _WIN64
    if (limit > (std::uintptr_t(1) << kCellBits))
        limit = std::uintptr_t(1) << kCellBits;
#endif
    space.limit = static_cast<std::uint32_t>(limit);
    space.base.store(reinterpret_cast<std::uintptr_t>(region), std::memory_order_release);
    return true;
}

// Expects the space's lock held: a cell never used before, committed.
bool Carve(Space& space, std::uint32_t& index)
{
    if (space.made.load(std::memory_order_relaxed) == space.limit)
        return false;
    index = space.made.load(std::memory_order_relaxed);
    const std::uintptr_t end = (index + 1) * space.cellBytes;
    if (end > space.committed) {
        std::uintptr_t grow = ((end - space.committed + kCommitStep - 1) / kCommitStep) * kCommitStep;
        if (space.committed + grow > kSpaceBytes)
            grow = kSpaceBytes - space.committed;
        const std::uintptr_t at = space.base.load(std::memory_order_relaxed) + space.committed;
        if (VirtualAlloc(reinterpret_cast<void*>(at), grow, MEM_COMMIT, PAGE_READWRITE) == nullptr)
            return false;
        space.committed += grow;
    }
    space.made.store(index + 1, std::memory_order_release);
    return true;
}

std::uint32_t& NextFreeIn(void* record) { return *static_cast<std::uint32_t*>(record); }

}  // namespace

DWORD CspHandleTake(CspRecordKind kind, std::size_t size, void** record)
{
    *record = nullptr;
    Space& space = SpaceOf(kind);
    std::lock_guard<std::mutex> guard(space.lock);
    if (!Reserve(space, size))
        return ERROR_NOT_ENOUGH_MEMORY;
    std::uint32_t index = space.firstFree;
    if (index != kNoCell) {
        space.firstFree = NextFreeIn(RecordOf(space, index));
        NextFreeIn(RecordOf(space, index)) = 0;
    } else if (!Carve(space, index)) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    void* taken = RecordOf(space, index);
    CellHeader* header = HeaderOf(taken);
    header->index.store(index, std::memory_order_relaxed);
    header->kind = kind;
    header->owner.store(nullptr, std::memory_order_relaxed);
    *record = taken;
    return 0;
}

void CspHandlePublish(void* record, void* owner)
{
    CellHeader* header = HeaderOf(record);
    const std::uint64_t state = header->state.load(std::memory_order_relaxed);
    if ((state & (kPublished | kDestroyed)) != 0 || GenerationOf(state) >= kLastGeneration)
        return;
    header->owner.store(owner, std::memory_order_relaxed);
    // The record and its owner are seen by every look-up that sees the generation.
    header->state.store(((GenerationOf(state) + 1) << 32) | kPublished | (state & kUsers), std::memory_order_release);
}

void CspHandleUnpublish(void* record)
{
    HeaderOf(record)->state.fetch_and(~kPublished, std::memory_order_acq_rel);
}

ULONG_PTR CspHandleValue(const void* record)
{
    const CellHeader* header = HeaderOf(record);
    const std::uint64_t state = header->state.load(std::memory_order_acquire);
    return Names(state, GenerationOf(state)) ? Encode(*header, GenerationOf(state)) : 0;
}

bool CspHandleFind(ULONG_PTR handle, CspRecordKind kind, bool use, CspFoundRecord& found)
{
    std::uint64_t generation = 0;
    CellHeader* header = Decode(handle, kind, generation);
    if (header == nullptr)
        return false;
    std::uint64_t state = header->state.load(std::memory_order_acquire);
    for (;;) {
        if (!Names(state, generation))
            return false;
        // Read before the use is counted: if the cell went to another record meanwhile,
        // its generation moved on and the count below fails.
        found.owner = header->owner.load(std::memory_order_relaxed);
        found.record = reinterpret_cast<std::uint8_t*>(header) + kHeaderBytes;
        if (!use) {
            std::atomic_thread_fence(std::memory_order_acquire);
            const std::uint64_t again = header->state.load(std::memory_order_relaxed);
            if (again == state)
                return true;
            state = again;
            continue;
        }
        if (header->state.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel,
                                                std::memory_order_acquire))
            return true;
    }
}

bool CspHandleDrop(void* record, CspRecordKind& kind)
{
    CellHeader* header = HeaderOf(record);
    const std::uint64_t before = header->state.fetch_sub(1, std::memory_order_acq_rel);
    kind = header->kind;
    return (before & kDestroyed) != 0 && (before & kUsers) == 1;
}

bool CspHandleDestroy(void* record)
{
    CellHeader* header = HeaderOf(record);
    std::uint64_t state = header->state.load(std::memory_order_acquire);
    do {
        if ((state & kDestroyed) != 0)
            return false;  // already destroyed: its last user frees it
    } while (!header->state.compare_exchange_weak(state, state | kDestroyed, std::memory_order_acq_rel,
                                                  std::memory_order_acquire));
    return (state & kUsers) == 0;
}

void CspHandleRelease(void* record)
{
    CellHeader* header = HeaderOf(record);
    Space& space = SpaceOf(header->kind);
    platform::SecureWipe(record, space.recordBytes);
    std::lock_guard<std::mutex> guard(space.lock);
    const std::uint64_t generation = GenerationOf(header->state.load(std::memory_order_relaxed));
    header->owner.store(nullptr, std::memory_order_relaxed);
    header->state.store(generation << 32, std::memory_order_release);
    if (generation >= kLastGeneration)
        return;  // every handle of this cell is spent
    NextFreeIn(record) = space.firstFree;
    space.firstFree = header->index.load(std::memory_order_relaxed);
}
