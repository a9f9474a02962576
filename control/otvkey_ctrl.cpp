// COTVKeyCtrl's life, its IUnknown and IDispatch, and the interfaces that tell a host
// about it (error info, safety for scripting, class info).
//
// The token library's context is one per process: establishing it again drops the
// handles of keys that other objects hold open, and releasing it closes them. So an
// object establishes it only while no other live object has a key open, and only the
// last object to go releases it.
#include "control/otvkey_ctrl.h"

#include "control/ctrl_log.h"
#include "control/module.h"

#include <new>
#include <vector>

namespace {

std::vector<COTVKeyCtrl*>& LiveObjects()
{
    static std::vector<COTVKeyCtrl*> objects;
    return objects;
}

// Whether a live object other than self has a key open; under the module lock.
bool KeyOpenElsewhere(const COTVKeyCtrl* self)
{
    for (const COTVKeyCtrl* other : LiveObjects())
        if (other != self && other->IsKeyOpen())
            return true;
    return false;
}

const char kLogRule[] = "=====================================\n";

}  // namespace

HRESULT COTVKeyCtrl::Create(REFIID riid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    COTVKeyCtrl* created = new (std::nothrow) COTVKeyCtrl();
    if (created == nullptr)
        return E_OUTOFMEMORY;
    const HRESULT hr = created->QueryInterface(riid, object);
    created->Release();
    return hr;
}

COTVKeyCtrl::COTVKeyCtrl()
{
    CtrlModule().Lock();
    LogText(kLogRule);
    LogText("    Create COTVKeyCtrl\n");
    bool otherKeyOpen = false;
    {
        CModuleLockGuard guard;
        otherKeyOpen = KeyOpenElsewhere(this);
        try {
            LiveObjects().push_back(this);
        } catch (...) {
            // Unlisted, the object only counts as neither open nor last; it still works.
        }
    }
    if (!otherKeyOpen) {
        // Setting the context up empties the library's table of open keys, which a thread
        // of this process that holds the device (the provider in the same browser) may be
        // using: without the mutex it is left to this object's first method.
        platform::CDeviceSequence sequence;
        if (sequence.Held()) {
            EstablishContext();
        } else {
            LogLine(sequence.Failure());
            m_contextPending = true;
        }
    }
}

void COTVKeyCtrl::EstablishPendingContext()
{
    bool otherKeyOpen = false;
    {
        CModuleLockGuard guard;
        otherKeyOpen = KeyOpenElsewhere(this);
    }
    m_contextPending = false;
    if (!otherKeyOpen)
        EstablishContext();
}

void COTVKeyCtrl::EstablishContext()
{
    const WNR_STATUS status = wnrTokenEstablishContext();
    if (status != WNR_OK) {
        LogText("--->wnrTokenEstablishContext.ret is ");
        LogCode(static_cast<std::int32_t>(status));
    }
}

COTVKeyCtrl::~COTVKeyCtrl()
{
    // A host that lets go without closing the control leaves it active in place.
    DestroyControlWindow();
    if (m_inPlaceSite != nullptr)
        m_inPlaceSite->Release();
    {
        // One sequence, given up before the host's objects are released. The records are
        // let go even when another program held the device all through the wait (that
        // only clears them); the context is then left set up, since releasing it closes
        // the handles of the keys that the holder may be using in this process.
        platform::CDeviceSequence sequence;
        if (!sequence.Held())
            LogLine(sequence.Failure());
        for (std::uint32_t row = 0; row < m_deviceCount && row < kTableRows; ++row) {
            if (m_devices[row].connected != 1)
                continue;
            const WNR_STATUS status = wnrTokenDisconnect(&m_devices[row]);
            if (status != WNR_OK) {
                LogText("--->wnrTokenDisconnect.ret is ");
                LogCode(static_cast<std::int32_t>(status));
            }
        }
        bool last = false;
        {
            CModuleLockGuard guard;
            std::vector<COTVKeyCtrl*>& objects = LiveObjects();
            for (auto it = objects.begin(); it != objects.end(); ++it) {
                if (*it == this) {
                    objects.erase(it);
                    break;
                }
            }
            last = objects.empty();
        }
        if (last && sequence.Held()) {
            const WNR_STATUS status = wnrTokenReleaseContext();
            if (status != WNR_OK) {
                LogText("--->wnrTokenReleaseContext.ret is ");
                LogCode(static_cast<std::int32_t>(status));
            }
        }
    }
    LogText("    Destroy COTVKeyCtrl\n");
    LogText(kLogRule);
    // The cached PIN lives in the device table.
    SecureZeroMemory(m_devices, sizeof m_devices);
    if (m_clientSite != nullptr)
        m_clientSite->Release();
    if (m_objectSite != nullptr)
        m_objectSite->Release();
    if (m_oleAdvise != nullptr)
        m_oleAdvise->Release();
    if (m_viewSink != nullptr)
        m_viewSink->Release();
    CtrlModule().Unlock();
}

STDMETHODIMP COTVKeyCtrl::QueryInterface(REFIID riid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IOTVKeyCtrl)
        *object = static_cast<IOTVKeyCtrl*>(this);
    else if (riid == IID_ISupportErrorInfo)
        *object = static_cast<ISupportErrorInfo*>(this);
    else if (riid == IID_IObjectSafety)
        *object = static_cast<IObjectSafety*>(this);
    else if (riid == IID_IProvideClassInfo || riid == IID_IProvideClassInfo2)
        *object = static_cast<IProvideClassInfo2*>(this);
    else if (riid == IID_IOleObject)
        *object = static_cast<IOleObject*>(this);
    else if (riid == IID_IOleWindow || riid == IID_IOleInPlaceObject || riid == IID_IOleInPlaceObjectWindowless)
        *object = static_cast<IOleInPlaceObjectWindowless*>(this);
    else if (riid == IID_IOleInPlaceActiveObject)
        *object = static_cast<IOleInPlaceActiveObject*>(this);
    else if (riid == IID_IOleControl)
        *object = static_cast<IOleControl*>(this);
    else if (riid == IID_IViewObject || riid == IID_IViewObject2 || riid == IID_IViewObjectEx)
        *object = static_cast<IViewObjectEx*>(this);
    else if (riid == IID_IPersist || riid == IID_IPersistStreamInit)
        *object = static_cast<IPersistStreamInit*>(this);
    else if (riid == IID_IPersistStorage)
        *object = static_cast<IPersistStorage*>(this);
    else if (riid == IID_IQuickActivate)
        *object = static_cast<IQuickActivate*>(this);
    else if (riid == IID_ISpecifyPropertyPages)
        *object = static_cast<ISpecifyPropertyPages*>(this);
    else if (riid == IID_IDataObject)
        *object = static_cast<IDataObject*>(this);
    else if (riid == IID_IObjectWithSite)
        *object = static_cast<IObjectWithSite*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) COTVKeyCtrl::AddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_refs));
}

STDMETHODIMP_(ULONG) COTVKeyCtrl::Release()
{
    const LONG refs = InterlockedDecrement(&m_refs);
    if (refs == 0)
        delete this;
    return static_cast<ULONG>(refs);
}

STDMETHODIMP COTVKeyCtrl::GetTypeInfoCount(UINT* count)
{
    if (count == nullptr)
        return E_POINTER;
    *count = 1;
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info)
{
    if (info == nullptr)
        return E_POINTER;
    *info = nullptr;
    if (index != 0)
        return DISP_E_BADINDEX;
    return CtrlModule().GetInterfaceTypeInfo(info);
}

STDMETHODIMP COTVKeyCtrl::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids)
{
    if (riid != IID_NULL)
        return DISP_E_UNKNOWNINTERFACE;
    if (names == nullptr || ids == nullptr)
        return E_POINTER;
    ITypeInfo* info = nullptr;
    HRESULT hr = CtrlModule().GetInterfaceTypeInfo(&info);
    if (FAILED(hr))
        return hr;
    hr = DispGetIDsOfNames(info, names, count, ids);
    info->Release();
    return hr;
}

STDMETHODIMP COTVKeyCtrl::Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                 EXCEPINFO* exception, UINT* argError)
{
    if (riid != IID_NULL)
        return DISP_E_UNKNOWNINTERFACE;
    if (params == nullptr)
        return E_INVALIDARG;
    ITypeInfo* info = nullptr;
    HRESULT hr = CtrlModule().GetInterfaceTypeInfo(&info);
    if (FAILED(hr))
        return hr;
    // The type information checks the argument count and converts the arguments to
    // the declared types before the method is called through the interface table.
    hr = info->Invoke(static_cast<IOTVKeyCtrl*>(this), id, flags, params, result, exception, argError);
    info->Release();
    return hr;
}

STDMETHODIMP COTVKeyCtrl::InterfaceSupportsErrorInfo(REFIID riid)
{
    return riid == IID_IOTVKeyCtrl ? S_OK : S_FALSE;
}

STDMETHODIMP COTVKeyCtrl::GetInterfaceSafetyOptions(REFIID riid, DWORD* supported, DWORD* enabled)
{
    if (supported == nullptr || enabled == nullptr)
        return E_POINTER;
    *supported = 0;
    *enabled = 0;
    IUnknown* probe = nullptr;
    if (FAILED(QueryInterface(riid, reinterpret_cast<void**>(&probe))))
        return E_NOINTERFACE;
    probe->Release();
    *supported = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
    *enabled = m_safetyEnabled;
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD enabled)
{
    IUnknown* probe = nullptr;
    if (FAILED(QueryInterface(riid, reinterpret_cast<void**>(&probe))))
        return E_NOINTERFACE;
    probe->Release();
    const DWORD supported = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
    if ((mask & ~supported) != 0)
        return E_FAIL;
    m_safetyEnabled = (m_safetyEnabled & ~mask) | (enabled & mask);
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::GetClassInfo(ITypeInfo** info)
{
    return CtrlModule().GetClassTypeInfo(info);
}

STDMETHODIMP COTVKeyCtrl::GetGUID(DWORD kind, GUID* guid)
{
    if (guid == nullptr)
        return E_POINTER;
    *guid = GUID_NULL;
    // The control fires no events, so it has no outgoing interface to name.
    return kind == GUIDKIND_DEFAULT_SOURCE_DISP_IID ? E_FAIL : E_INVALIDARG;
}
