// The control's module object (see module.h).
#include "control/module.h"

#include "control/zeukCtrl_h.h"

// Keeps the DLL's one module object: its instance handle, its lock count and the type information
// read from its own file. Init has to succeed before the type information is asked for, since
// LoadTypeInfo enters the critical section that Init creates and Term deletes. The lock count
// needs no such section, as it changes by interlocked operations.
CCtrlModule& CtrlModule()
{
    static CCtrlModule module;
    return module;
}

bool CCtrlModule::Init(HINSTANCE instance)
{
    m_instance = instance;
    m_lockReady = InitializeCriticalSectionAndSpinCount(&m_section, 0) != FALSE;
    return m_lockReady;
}

void CCtrlModule::Term(bool processExit)
{
    // A refused attach is followed by a detach, which must not delete a section that was never set
    // up.
    if (!m_lockReady)
        return;
    if (!processExit) {
        if (m_interfaceInfo != nullptr)
            m_interfaceInfo->Release();
        if (m_classInfo != nullptr)
            m_classInfo->Release();
    }
    m_interfaceInfo = nullptr;
    m_classInfo = nullptr;
    DeleteCriticalSection(&m_section);
    m_lockReady = false;
}

std::wstring CCtrlModule::ModulePath() const
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(m_instance, &path[0], static_cast<DWORD>(path.size()));
        if (length == 0)
            return std::wstring();
        // A result equal to the buffer size means the path was cut, so the buffer doubles from 260
        // to 520 and on; the last try is made with 33280 characters.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        if (path.size() >= 32768)
            return std::wstring();
        path.resize(path.size() * 2);
    }
}

LONG CCtrlModule::Lock()
{
    return InterlockedIncrement(&m_lockCount);
}

LONG CCtrlModule::Unlock()
{
    return InterlockedDecrement(&m_lockCount);
}

LONG CCtrlModule::LockCount() const
{
    return m_lockCount;
}

HRESULT CCtrlModule::GetInterfaceTypeInfo(ITypeInfo** info)
{
    return LoadTypeInfo(IID_IOTVKeyCtrl, &m_interfaceInfo, info);
}

HRESULT CCtrlModule::GetClassTypeInfo(ITypeInfo** info)
{
    return LoadTypeInfo(CLSID_OTVKeyCtrl, &m_classInfo, info);
}

HRESULT CCtrlModule::LoadTypeInfo(REFGUID guid, ITypeInfo** slot, ITypeInfo** info)
{
    if (info == nullptr)
        return E_POINTER;
    *info = nullptr;
    // Two threads asking at once would otherwise both load and one reference would be lost.
    CModuleLockGuard guard;
    if (*slot == nullptr) {
        // The type library is TYPELIB 1 of this DLL: loaded from the file, never from
        // the registration, so an object works before and without registration.
        ITypeLib* library = nullptr;
        HRESULT hr = LoadTypeLibEx(ModulePath().c_str(), REGKIND_NONE, &library);
        // The slot is still null here, so a later call tries the load again.
        if (FAILED(hr))
            return hr;
        hr = library->GetTypeInfoOfGuid(guid, slot);
        library->Release();
        if (FAILED(hr))
            return hr;
    }
    (*slot)->AddRef();
    *info = *slot;
    return S_OK;
}
