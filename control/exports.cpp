// The server's exports: DllMain, the class factory of the one class COTVKeyCtrl, and
// registration. The dual interface is marshalled by the type-library marshaler, which
// registering the type library sets up, so there is no proxy/stub of our own to ask.
#include "control/ctrl_window.h"
#include "control/module.h"
#include "control/otvkey_ctrl.h"
#include "control/registrar.h"
#include "platform/device_mutex.h"

#include <string>
#include <vector>

namespace {

// Gives COM its way into the DLL: DllGetClassObject hands out one static factory, whose
// CreateInstance makes the control, and two further exports add or remove the registration.
// Factory references and server locks both go into CtrlModule's lock count, which DllCanUnloadNow
// reads to tell whether the DLL may go. DllMain has to set up the module first, since the factory
// and the registration work through it. Registration runs in steps, each taken only when the one
// before succeeded.
const UINT kModuleScript = 101;  // REGISTRY: the AppID
const UINT kClassScript = 103;   // REGISTRY: ProgIDs and the class key
const wchar_t kAppId[] = L"{33FC7D38-5972-42FF-8473-A8B81514B846}";
// The registry holds this as text, so it has to follow any change of kMiscStatus; otherwise a host
// reading the registry and one calling GetMiscStatus would see different flags.
const wchar_t kOleMisc[] = L"131473";  // kMiscStatus in decimal

// A class factory with static lifetime: its references only hold the module.
class CCtrlClassFactory : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory)
            return E_NOINTERFACE;
        *object = static_cast<IClassFactory*>(this);
        // The reference handed out is a module lock, so the DLL counts as in use for as long as a
        // client holds the factory.
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(CtrlModule().Lock()); }
    // Reaching zero deletes nothing, as the factory is a static object; the returned number is the
    // whole module's count, not the factory's own.
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(CtrlModule().Unlock()); }

    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        // An exception must not cross the COM boundary into the host, so it becomes a status here,
        // as in the two registration exports.
        try {
            return COTVKeyCtrl::Create(riid, object);
        } catch (...) {
            return E_UNEXPECTED;
        }
    }
    STDMETHODIMP LockServer(BOOL lock) override
    {
        if (lock)
            CtrlModule().Lock();
        else
            CtrlModule().Unlock();
        return S_OK;
    }
};

CCtrlClassFactory g_factory;

// Registration runs under the system's default locale, whatever the calling thread had.
class CSystemLocaleScope {
public:
    CSystemLocaleScope() : m_saved(GetThreadLocale()) { SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
    // Runs on each way out of the registration, exceptions included, so the caller's thread gets
    // its own locale back.
    ~CSystemLocaleScope() { SetThreadLocale(m_saved); }

private:
    LCID m_saved;
};

std::vector<RegistrarReplacement> ClassReplacements(const std::wstring& modulePath)
{
    return {{L"MODULE", modulePath}, {L"APPID", kAppId}, {L"OLEMISC", kOleMisc}};
}

HRESULT RegisterTypeLibrary(const std::wstring& modulePath)
{
    ITypeLib* library = nullptr;
    // REGKIND_NONE only loads the library; registering it is left to the explicit call below,
    // which also takes the help folder.
    HRESULT hr = LoadTypeLibEx(modulePath.c_str(), REGKIND_NONE, &library);
    if (FAILED(hr))
        return hr;
    // The registration API takes writable strings it does not write to.
    std::wstring path = modulePath;
    // For "C:\Ctl\a.dll" this is "C:\Ctl\". Without a separator npos + 1 wraps to 0, the folder is
    // empty and null is passed.
    std::wstring folder = modulePath.substr(0, modulePath.find_last_of(L"\\/") + 1);
    hr = RegisterTypeLib(library, &path[0], folder.empty() ? nullptr : &folder[0]);
    library->Release();
    return hr;
}

bool TypeLibraryRegistered(REFGUID libid)
{
    // The text form of a GUID takes 38 characters and a terminator, which fits in 40.
    wchar_t guid[40] = {};
    if (StringFromGUID2(libid, guid, 40) == 0)
        return true;
    HKEY key = nullptr;
    const LONG status = RegOpenKeyExW(HKEY_CLASSES_ROOT, (std::wstring(L"TypeLib\\") + guid).c_str(), 0, KEY_READ, &key);
    if (status == ERROR_SUCCESS)
        RegCloseKey(key);
    // Only a key that is surely absent counts as not registered. Another failure, such as a denied
    // access, answers true, so that the unregistration is tried and reports its own status.
    return status != ERROR_FILE_NOT_FOUND;
}

HRESULT UnregisterTypeLibrary(const std::wstring& modulePath)
{
    ITypeLib* library = nullptr;
    HRESULT hr = LoadTypeLibEx(modulePath.c_str(), REGKIND_NONE, &library);
    if (FAILED(hr))
        return hr;
    TLIBATTR* attributes = nullptr;
    hr = library->GetLibAttr(&attributes);
    if (SUCCEEDED(hr)) {
        // A type library that is not registered is what unregistration wants.
        if (TypeLibraryRegistered(attributes->guid))
            hr = UnRegisterTypeLib(attributes->guid, attributes->wMajorVerNum, attributes->wMinorVerNum,
                                   attributes->lcid, attributes->syskind);
        // The attributes belong to the library and have to be given back before it is released.
        // When nothing was registered, hr still holds the success of GetLibAttr.
        library->ReleaseTLibAttr(attributes);
    }
    library->Release();
    return hr;
}

HRESULT RegisterModule()
{
    CSystemLocaleScope locale;
    const std::wstring path = CtrlModule().ModulePath();
    if (path.empty())
        return HRESULT_FROM_WIN32(GetLastError());
    // The AppID goes in first here and comes out last in UnregisterModule.
    HRESULT hr = RunRegistrarScript(CtrlModule().Instance(), kModuleScript, {{L"APPID", kAppId}}, true);
    if (SUCCEEDED(hr))
        hr = RunRegistrarScript(CtrlModule().Instance(), kClassScript, ClassReplacements(path), true);
    if (SUCCEEDED(hr))
        hr = RegisterTypeLibrary(path);
    return hr;
}

HRESULT UnregisterModule()
{
    CSystemLocaleScope locale;
    const std::wstring path = CtrlModule().ModulePath();
    if (path.empty())
        return HRESULT_FROM_WIN32(GetLastError());
    HRESULT hr = RunRegistrarScript(CtrlModule().Instance(), kClassScript, ClassReplacements(path), false);
    if (SUCCEEDED(hr))
        hr = UnregisterTypeLibrary(path);
    if (SUCCEEDED(hr))
        hr = RunRegistrarScript(CtrlModule().Instance(), kModuleScript, {{L"APPID", kAppId}}, false);
    return hr;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        // Returning FALSE makes the load of the DLL fail, so no export runs without the module's
        // lock.
        return CtrlModule().Init(instance) ? TRUE : FALSE;
    }
    if (reason == DLL_PROCESS_DETACH) {
        // A null reserved means FreeLibrary: the process lives on, and a window class left behind
        // would point to a window procedure no longer in memory. At process exit the system drops
        // the class itself.
        if (reserved == nullptr)
            UnregisterControlClass(instance);
        CtrlModule().Term(reserved != nullptr);
        platform::CloseDeviceMutex();
    }
    return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow()
{
    return CtrlModule().LockCount() > 0 ? S_FALSE : S_OK;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_OTVKeyCtrl)
        return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, object);
}

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer()
{
    try {
        return RegisterModule();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer()
{
    try {
        return UnregisterModule();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}
