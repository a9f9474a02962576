// Where the handle records live and how a handle names one. Each kind of record (context,
// key, hash) has cells of one size in address space reserved for that kind, committed from
// its start as far as the most cells ever live at once; a cell is used again by the next
// record made. A cell keeps a generation that grows each time a record in it is handed
// out, and a handle carries it: in a 64-bit build a handle is the record's address with
// the generation in its top 17 bits, in a 32-bit build the generation (11 bits), the kind
// (2) and the cell's number (19). A handle of a record that is gone therefore never names
// a record made later while the provider is loaded; a cell whose generations are spent is
// not used again. Look-ups take no lock: a cell keeps its generation, whether its record
// is handed out or destroyed, and how many calls use it in one atomic word.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

enum class CspRecordKind : std::uint8_t { Context, Key, Hash };

// A zero-filled record of size bytes (one size for each kind), not yet named by any
// handle: 0, or ERROR_NOT_ENOUGH_MEMORY when the kind's space is full.
DWORD CspHandleTake(CspRecordKind kind, std::size_t size, void** record);
// The record went on the list of an open context (owner, null for a context): from now on
// a new handle names it.
void CspHandlePublish(void* record, void* owner);
// The record left its list: its handle names nothing any more.
void CspHandleUnpublish(void* record);
// The handle that names the record, 0 when none does.
ULONG_PTR CspHandleValue(const void* record);

// What a look-up found: the record and, for a key or hash, the context whose list holds it.
struct CspFoundRecord {
    void* record;
    void* owner;
};
// The record a handle names when it is handed out, of this kind and not destroyed. With
// use, a call's use of it is counted, so it stays allocated until CspHandleDrop.
bool CspHandleFind(ULONG_PTR handle, CspRecordKind kind, bool use, CspFoundRecord& found);
// One call's use ends. True when that call was the last user of a destroyed record: the
// caller frees what the record holds and then the record with CspHandleRelease.
bool CspHandleDrop(void* record, CspRecordKind& kind);
// The record is destroyed. True when no call uses it: the caller frees it now, as above;
// otherwise the last user's CspHandleDrop says so.
bool CspHandleDestroy(void* record);
// Wipes the record and gives its cell back.
void CspHandleRelease(void* record);
