// The daemon's keys: each inserted key with its device model, its device-interface path,
// its lock and its file in the state folder.
//
// Locking: every operation on one key holds that key's mutex, so a key does one thing at
// a time as a real device does. The store's own mutex guards only the list of keys; it
// may be taken while a key's mutex is held, never the other way round.
//
// Persistence: one file per key, "<serial>.key", holding a short header (magic and the
// insertion number that keeps the listing order across restarts) and the model's saved
// state. Every write goes to "<serial>.key.tmp", is flushed to disk, renamed over the
// key's file and the folder is flushed, so a daemon killed at any moment leaves either
// the old or the new state, never a torn one.
#pragma once

#include "vkey/model/virtual_key.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace vkey::daemon {

enum class Interface : std::uint8_t { Hid, Disk, CdRom };

struct KeySlot {
    KeySlot(std::unique_ptr<CVirtualKey> model, std::uint64_t sequence);

    // Fixed at insertion; read without the lock.
    const KeyIdentity identity;
    const Interface iface;
    const std::string path;
    const std::uint64_t sequence;

    std::mutex mutex;
    std::unique_ptr<CVirtualKey> key;   // guarded by mutex
    std::atomic<bool> removed{false};   // set once, under mutex; a removed key never returns
};

class CKeyStore {
public:
    // stateDir empty: nothing is persisted (fuzzing, unit use).
    CKeyStore(std::string stateDir, const KeySettings& settings);

    // Loads every key file of the state folder and deletes temporary files left by a
    // daemon that was killed while writing. Files that do not load are reported and left.
    void LoadAll(std::ostream& log);

    // Statuses are the protocol's (vkey_protocol.h); why explains a failure.
    std::uint32_t Insert(std::uint8_t type, const std::string& model, const std::string& serial,
                         KeyLayout layout, std::string& assigned, std::string& why);
    std::uint32_t Insert(std::uint8_t type, const std::string& model, const std::string& serial, bool formatted,
                         std::string& assigned, std::string& why)
    {
        return Insert(type, model, serial, formatted ? KeyLayout::Formatted : KeyLayout::Blank, assigned, why);
    }
    std::uint32_t Remove(const std::string& serial, std::string& why);

    // Present keys only.
    std::shared_ptr<KeySlot> BySerial(const std::string& serial) const;
    std::shared_ptr<KeySlot> ByPath(const std::string& path) const;
    std::vector<std::shared_ptr<KeySlot>> Present() const;

    // Expects slot.mutex held. After every use of a key: writes its state when it changed,
    // and unplugs it when a scripted removal fired. Returns false when the key is gone.
    bool AfterUse(KeySlot& slot);

private:
    bool Persist(KeySlot& slot, std::string& why);       // expects slot.mutex held
    void Unplug(KeySlot& slot);                          // expects slot.mutex held
    void Forget(const KeySlot* slot);
    std::string FilePath(const std::string& serial) const;

    const std::string m_stateDir;
    const KeySettings m_settings;
    std::mutex m_insertMutex;                            // one insertion at a time
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<KeySlot>> m_keys;        // guarded by m_mutex, insertion order
    std::uint64_t m_nextSequence = 1;                    // guarded by m_mutex
    unsigned m_nextAutoSerial = 1;                       // guarded by m_mutex
    // Six digits a daemon draws at its start and puts before the numbers it gives: real
    // keys' serials are unique, and the programs of a user tell keys apart by them (a PIN
    // changed on one key must not touch another's cached PIN), also between daemons.
    const unsigned m_autoSerialTag;
};

// Serial numbers become file names and parts of device paths: 1 to 32 letters, digits,
// '-' or '_'.
bool ValidSerial(const std::string& serial);

// The device-interface path a key shows, shaped as Windows names such interfaces.
std::string InterfacePath(const KeyIdentity& identity);
Interface InterfaceOf(std::uint8_t deviceType);

}  // namespace vkey::daemon
