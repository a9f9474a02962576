// Where the handle records (context, key, hash) live. A handle is a record's address, so
// an address handed out once is never handed out again while the provider is loaded:
// a destroyed record's handle can then never name a record made later, in this context
// or another. Records are laid out one after another in address space reserved for
// them; the pages under records that are all gone go back to the system, their
// addresses stay spent.
#pragma once

#include <windows.h>

#include <cstddef>

// A zero-filled record of size bytes at an address never handed out before: 0, or
// ERROR_NOT_ENOUGH_MEMORY when no address space or memory is left.
DWORD CspRecordAlloc(std::size_t size, void** out);
// Wipes a record CspRecordAlloc gave (with the same size) and gives up its pages once
// no live record is left on them.
void CspRecordFree(void* record, std::size_t size);
