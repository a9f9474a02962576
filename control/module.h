// The control's module object: the DLL's instance, its lock and lock count (which keep
// the DLL loaded while objects, class factory references or server locks exist), and
// the type information of the module's own type library, which IDispatch answers from.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <string>

class CCtrlModule {
public:
    // At process attach; false when the lock could not be set up (attach refused).
    bool Init(HINSTANCE instance);
    // At process detach. Type information is let go only on FreeLibrary: at process
    // exit the COM libraries may already be gone.
    void Term(bool processExit);

    HINSTANCE Instance() const { return m_instance; }
    std::wstring ModulePath() const;

    LONG Lock();
    LONG Unlock();
    LONG LockCount() const;

    // The type information of IOTVKeyCtrl (interface) or of the coclass OTVKeyCtrl
    // from TYPELIB 1, loaded once and kept; the caller gets its own reference.
    HRESULT GetInterfaceTypeInfo(ITypeInfo** info);
    HRESULT GetClassTypeInfo(ITypeInfo** info);

    // Serialises the module's own shared state (type information, the object list).
    void EnterLock() { EnterCriticalSection(&m_section); }
    void LeaveLock() { LeaveCriticalSection(&m_section); }

private:
    HRESULT LoadTypeInfo(REFGUID guid, ITypeInfo** slot, ITypeInfo** info);

    HINSTANCE m_instance = nullptr;
    CRITICAL_SECTION m_section{};
    bool m_lockReady = false;
    volatile LONG m_lockCount = 0;
    ITypeInfo* m_interfaceInfo = nullptr;
    ITypeInfo* m_classInfo = nullptr;
};

CCtrlModule& CtrlModule();

// Holds the module's lock for a scope.
class CModuleLockGuard {
public:
    CModuleLockGuard() { CtrlModule().EnterLock(); }
    ~CModuleLockGuard() { CtrlModule().LeaveLock(); }
    CModuleLockGuard(const CModuleLockGuard&) = delete;
    CModuleLockGuard& operator=(const CModuleLockGuard&) = delete;
};
