// COTVKeyCtrl, the control that bank pages create by its ProgID and script through the
// dual interface IOTVKeyCtrl. Besides scripting it embeds in a container: it activates
// in place in a child window of its own, sizes, draws and saves its extent.
//
// The methods of IOTVKeyCtrl are spread over files by what they do; each sets the
// object's last error and returns S_OK, the outcome being its [out, retval] value.
#pragma once
#include <windows.h>
#include <objsafe.h>
#include <ocidl.h>
#include <oleidl.h>

#include "control/ctrl_log.h"
#include "control/error_table.h"
#include "control/pin_cache.h"
#include "control/site_lock.h"
#include "control/zeukCtrl_h.h"
#include "platform/device_mutex.h"
#include "wnr_token.h"

#include <cstdint>
#include <string>

class COTVKeyCtrl final : public IOTVKeyCtrl,
                    public ISupportErrorInfo,
                    public IObjectSafety,
                    public IProvideClassInfo2,
                    public IOleObject,
                    public IOleInPlaceObjectWindowless,
                    public IOleInPlaceActiveObject,
                    public IOleControl,
                    public IViewObjectEx,
                    public IPersistStreamInit,
                    public IPersistStorage,
                    public IQuickActivate,
                    public ISpecifyPropertyPages,
                    public IDataObject,
                    public IObjectWithSite {
public:
    static constexpr std::uint32_t kNoKey = 255;
    static constexpr std::uint32_t kTableRows = 12;
    static constexpr std::size_t kCertBufferSize = 4096;
    static constexpr LONG kDefaultExtent = 5080;  // HIMETRIC, both ways
    static constexpr DWORD kMiscStatus = 0x20191;  // OLEMISC: see the registration's MiscStatus

    // Creates an object with one reference for `riid` (the class factory's work).
    static HRESULT Create(REFIID riid, void** object);

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IDispatch, answered from the type information of IOTVKeyCtrl
    STDMETHODIMP GetTypeInfoCount(UINT* count) override;
    STDMETHODIMP GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
    STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
    STDMETHODIMP Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* exception, UINT* argError) override;

    // IOTVKeyCtrl: last error (otvkey_last_error.cpp)
    STDMETHODIMP GetLastErrorString(BSTR* retStr) override;
    STDMETHODIMP GetTryTimes(LONG* retval) override;
    // IOTVKeyCtrl: keys, PINs and certificate fields (otvkey_key_methods.cpp); signing,
    // certificate data and random bytes (otvkey_sign_methods.cpp)
    STDMETHODIMP OpenToken(LONG* retval) override;
    STDMETHODIMP CloseToken(LONG* retval) override;
    STDMETHODIMP LoginToken(BSTR strUserPIN, LONG* retval) override;
    STDMETHODIMP GetSerialNum(BSTR* retStr) override;
    STDMETHODIMP GetTokenCount(LONG* retval) override;
    STDMETHODIMP ClearCachePIN(LONG* retval) override;
    STDMETHODIMP GetCertInfo(LONG InfoType, BSTR* retStr) override;
    STDMETHODIMP LoginTokenUI(LONG* retval) override;
    STDMETHODIMP GetSign(BSTR InputStr, BSTR* retStr) override;
    STDMETHODIMP GetCertData(BSTR* retStr) override;
    STDMETHODIMP UnlockUserPIN(BSTR SoPIN, LONG* retval) override;
    STDMETHODIMP ModifyUserPIN(BSTR oldPIN, BSTR newPIN, LONG* retval) override;
    STDMETHODIMP GetRandom(BSTR* retval) override;

    // ISupportErrorInfo, IObjectSafety, IProvideClassInfo2 (otvkey_ctrl.cpp)
    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override;
    STDMETHODIMP GetInterfaceSafetyOptions(REFIID riid, DWORD* supported, DWORD* enabled) override;
    STDMETHODIMP SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD enabled) override;
    STDMETHODIMP GetClassInfo(ITypeInfo** info) override;
    STDMETHODIMP GetGUID(DWORD kind, GUID* guid) override;

    // IOleObject (ole_embedding.cpp)
    STDMETHODIMP SetClientSite(IOleClientSite* site) override;
    STDMETHODIMP GetClientSite(IOleClientSite** site) override;
    STDMETHODIMP SetHostNames(LPCOLESTR app, LPCOLESTR object) override;
    STDMETHODIMP Close(DWORD saveOption) override;
    STDMETHODIMP SetMoniker(DWORD which, IMoniker* moniker) override;
    STDMETHODIMP GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) override;
    STDMETHODIMP InitFromData(IDataObject* data, BOOL creation, DWORD reserved) override;
    STDMETHODIMP GetClipboardData(DWORD reserved, IDataObject** data) override;
    STDMETHODIMP DoVerb(LONG verb, LPMSG msg, IOleClientSite* site, LONG index, HWND parent,
                        LPCRECT rect) override;
    STDMETHODIMP EnumVerbs(IEnumOLEVERB** verbs) override;
    STDMETHODIMP Update() override;
    STDMETHODIMP IsUpToDate() override;
    STDMETHODIMP GetUserClassID(CLSID* clsid) override;
    STDMETHODIMP GetUserType(DWORD form, LPOLESTR* type) override;
    STDMETHODIMP SetExtent(DWORD aspect, SIZEL* size) override;
    STDMETHODIMP GetExtent(DWORD aspect, SIZEL* size) override;
    STDMETHODIMP Advise(IAdviseSink* sink, DWORD* connection) override;
    STDMETHODIMP Unadvise(DWORD connection) override;
    STDMETHODIMP EnumAdvise(IEnumSTATDATA** advise) override;
    STDMETHODIMP GetMiscStatus(DWORD aspect, DWORD* status) override;
    STDMETHODIMP SetColorScheme(LOGPALETTE* palette) override;

    // IOleWindow, IOleInPlaceObject(Windowless), IOleInPlaceActiveObject (ole_embedding.cpp)
    STDMETHODIMP GetWindow(HWND* window) override;
    STDMETHODIMP ContextSensitiveHelp(BOOL enter) override;
    STDMETHODIMP InPlaceDeactivate() override;
    STDMETHODIMP UIDeactivate() override;
    STDMETHODIMP SetObjectRects(LPCRECT position, LPCRECT clip) override;
    STDMETHODIMP ReactivateAndUndo() override;
    STDMETHODIMP OnWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    STDMETHODIMP GetDropTarget(IDropTarget** target) override;
    STDMETHODIMP TranslateAccelerator(LPMSG msg) override;
    STDMETHODIMP OnFrameWindowActivate(BOOL activate) override;
    STDMETHODIMP OnDocWindowActivate(BOOL activate) override;
    STDMETHODIMP ResizeBorder(LPCRECT border, IOleInPlaceUIWindow* window, BOOL frameWindow) override;
    STDMETHODIMP EnableModeless(BOOL enable) override;

    // IOleControl (ole_embedding.cpp)
    STDMETHODIMP GetControlInfo(CONTROLINFO* info) override;
    STDMETHODIMP OnMnemonic(MSG* msg) override;
    STDMETHODIMP OnAmbientPropertyChange(DISPID id) override;
    STDMETHODIMP FreezeEvents(BOOL freeze) override;

    // IViewObject, IViewObject2, IViewObjectEx (ole_embedding.cpp)
    STDMETHODIMP Draw(DWORD aspect, LONG index, void* aspectInfo, DVTARGETDEVICE* device, HDC targetDc, HDC drawDc,
                      LPCRECTL bounds, LPCRECTL windowBounds, BOOL(STDMETHODCALLTYPE* keepDrawing)(ULONG_PTR),
                      ULONG_PTR keepDrawingArg) override;
    STDMETHODIMP GetColorSet(DWORD aspect, LONG index, void* aspectInfo, DVTARGETDEVICE* device, HDC targetDc,
                             LOGPALETTE** colors) override;
    STDMETHODIMP Freeze(DWORD aspect, LONG index, void* aspectInfo, DWORD* freeze) override;
    STDMETHODIMP Unfreeze(DWORD freeze) override;
    STDMETHODIMP SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) override;
    STDMETHODIMP GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) override;
    STDMETHODIMP GetExtent(DWORD aspect, LONG index, DVTARGETDEVICE* device, LPSIZEL size) override;
    STDMETHODIMP GetRect(DWORD aspect, LPRECTL rect) override;
    STDMETHODIMP GetViewStatus(DWORD* status) override;
    STDMETHODIMP QueryHitPoint(DWORD aspect, LPCRECT bounds, POINT location, LONG closeHint, DWORD* hit) override;
    STDMETHODIMP QueryHitRect(DWORD aspect, LPCRECT bounds, LPCRECT location, LONG closeHint, DWORD* hit) override;
    STDMETHODIMP GetNaturalExtent(DWORD aspect, LONG index, DVTARGETDEVICE* device, HDC targetDc,
                                  DVEXTENTINFO* info, LPSIZEL size) override;

    // IPersist, IPersistStreamInit: what is saved is the extent (ole_embedding.cpp)
    STDMETHODIMP GetClassID(CLSID* clsid) override;
    STDMETHODIMP IsDirty() override;
    STDMETHODIMP Load(LPSTREAM stream) override;
    STDMETHODIMP Save(LPSTREAM stream, BOOL clearDirty) override;
    STDMETHODIMP GetSizeMax(ULARGE_INTEGER* size) override;
    STDMETHODIMP InitNew() override;

    // IPersistStorage (the extent, in the storage's stream "Contents"), IQuickActivate,
    // ISpecifyPropertyPages (none) and IDataObject (no formats) (ole_host_extras.cpp)
    STDMETHODIMP InitNew(IStorage* storage) override;
    STDMETHODIMP Load(IStorage* storage) override;
    STDMETHODIMP Save(IStorage* storage, BOOL sameAsLoad) override;
    STDMETHODIMP SaveCompleted(IStorage* storage) override;
    STDMETHODIMP HandsOffStorage() override;
    STDMETHODIMP QuickActivate(QACONTAINER* container, QACONTROL* control) override;
    STDMETHODIMP SetContentExtent(LPSIZEL size) override;
    STDMETHODIMP GetContentExtent(LPSIZEL size) override;
    STDMETHODIMP GetPages(CAUUID* pages) override;
    STDMETHODIMP GetData(FORMATETC* format, STGMEDIUM* medium) override;
    STDMETHODIMP GetDataHere(FORMATETC* format, STGMEDIUM* medium) override;
    STDMETHODIMP QueryGetData(FORMATETC* format) override;
    STDMETHODIMP GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) override;
    STDMETHODIMP SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) override;
    STDMETHODIMP EnumFormatEtc(DWORD direction, IEnumFORMATETC** formats) override;
    STDMETHODIMP DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink, DWORD* connection) override;
    STDMETHODIMP DUnadvise(DWORD connection) override;
    STDMETHODIMP EnumDAdvise(IEnumSTATDATA** advise) override;

    // IObjectWithSite: the site a browser gives an object that a page creates from script
    // (ole_embedding.cpp)
    STDMETHODIMP SetSite(IUnknown* site) override;
    STDMETHODIMP GetSite(REFIID riid, void** site) override;

    // True while a key is open: the current index is a row of the listing.
    bool IsKeyOpen() const { return m_currentIndex < m_deviceCount; }

    // The control's window, or null while it is not active in place (the owner of the
    // control's dialogs).
    HWND ControlWindow() const { return m_window; }

    // The draw handler: frame and name of the control inside `bounds`, nothing outside.
    static void Paint(HDC dc, const RECT& bounds);

private:
    COTVKeyCtrl();
    ~COTVKeyCtrl();
    COTVKeyCtrl(const COTVKeyCtrl&) = delete;
    COTVKeyCtrl& operator=(const COTVKeyCtrl&) = delete;

    // The frame of the key and signing methods: start line, the site lock, the body's
    // outcome as last error, end line (none when null). Returns the last error.
    // Nothing of it throws out of a method: the body's exceptions become 0x600.
    // The body is one sequence of device calls: it runs holding the device mutex that
    // every program of the system shares (a button-confirmed signature's worker runs
    // inside its method's sequence), and selects the key's work directory again before
    // its first command that depends on it. The mutex is waited for at most the device
    // wait: when another program held it all that time, the method fails with
    // kCtrlNoDevice, as for a key that cannot be reached, and the run log says why.
    template <typename Body>
    std::int32_t RunMethod(const char* startLine, const char* endLine, Body body) noexcept
    {
        LogText(startLine);
        try {
            platform::CDeviceSequence sequence;
            m_workDirectorySelected = false;
            if (sequence.Held()) {
                if (m_contextPending)
                    EstablishPendingContext();
                m_lastError = PageAllowed() ? body() : kSiteNotAllowed;
            } else {
                LogLine(sequence.Failure());
                m_lastError = kCtrlNoDevice;
            }
        } catch (...) {
            m_lastError = kCtrlNoMemory;
        }
        m_workDirectorySelected = false;
        if (endLine != nullptr) {
            LogText(endLine);
            LogCode(m_lastError);
        }
        return m_lastError;
    }
    // True when each site the host gave, whichever way, names an allowed page; a host that
    // gave none, or a script host's site that serves no pages, is not locked. The lock only
    // gets stricter: a refusal holds for the object's life, so a page cannot take its site
    // back (or hand another) and keep a reference that works. Asked again before a site is
    // replaced, so that a site refused is refused even if no method ran while it was held.
    bool PageAllowed() noexcept
    {
        if (!m_pageRefused)
            m_pageRefused =
                !SiteAllowed(m_clientSite) || (ServesPages(m_objectSite) && !SiteAllowed(m_objectSite));
        return !m_pageRefused;
    }
    // Sets up the token library's context (expects the device mutex held).
    void EstablishContext();
    // The creation's set-up, left for a method because the device was busy then: done
    // unless another object of the module has a key open on the context meanwhile.
    void EstablishPendingContext();
    // A text result: the text when the last error is 0, else none (a null BSTR).
    HRESULT ReturnText(const wchar_t* text, std::size_t length, BSTR* result);
    void WipeDeviceTable();
    // Lists the keys into a wiped table; the device count is what was listed (0 on failure).
    std::int32_t ListKeys();
    // The row of the table that holds the key of this path, or -1.
    std::int32_t RowOfPath(const char* path) const;
    std::int32_t OpenTokenBody();
    // Selects the open key's work directory once in the running method: another program
    // may have moved the key since this control's last method.
    std::int32_t SelectWorkDirectory();
    // The user PIN's verification on the open key, as an outcome code.
    std::int32_t VerifyUserPin(const std::uint8_t* pin, std::uint32_t length);
    // Verifies a PIN the page or the person gave and caches it on success, with the key's
    // notice stamp read before the verification (not cached when it cannot be read).
    std::int32_t VerifyAndCachePin(const std::uint8_t* pin, std::uint32_t length);
    // Verifies the cached PIN, or one the PIN dialog asks for (cached on success when
    // cacheAsked). A cached PIN older than the key's notice is dropped unsent; one the key
    // refuses is dropped and leaves a notice, so that no other program sends it again.
    std::int32_t VerifyCachedOrAskedPin(bool cacheAsked);
    // Reads the open key's serial once while it is open (m_serial); false when it cannot
    // be read now.
    bool ReadKeySerial();
    // Leaves a notice for the open key after a change or unblock of its user PIN (or the
    // refusal of the cached PIN): the stamp for the cache; false when none could be left.
    bool LeaveNotice(std::uint64_t& stamp);
    // The first container of the open key that holds a certificate.
    std::int32_t FindCertContainer(WNR_CONTAINER_INFO& container);
    std::int32_t ReadFirstCert();
    std::int32_t FormatCertInfo(LONG type, std::wstring& text);
    std::int32_t GetSignBody(BSTR input, std::wstring& result);

    HRESULT InPlaceActivate(LONG verb);
    void DestroyControlWindow();

    // The control's own state.
    std::int32_t m_lastError = 0;
    std::uint32_t m_certLength = 0;
    std::uint32_t m_currentIndex = kNoKey;
    std::uint32_t m_deviceCount = 0;
    bool m_workDirectorySelected = false;
    // Created while another program held the device: the library's context is set up at
    // the first method that holds it.
    bool m_contextPending = false;
    bool m_pageRefused = false;  // a site named a page the lock refuses: refused for good
    std::uint8_t m_cert[kCertBufferSize] = {};
    WNR_DEVICE_INFO m_devices[kTableRows] = {};
    // The open key's serial, for the notices of its cached PIN; goes with the table.
    KeySerial m_serial;

    // COM and embedding state.
    volatile LONG m_refs = 1;
    DWORD m_safetyEnabled = 3;  // INTERFACESAFE_FOR_UNTRUSTED_CALLER | _DATA until the host says otherwise
    SIZEL m_extent = {kDefaultExtent, kDefaultExtent};
    bool m_dirty = false;
    bool m_inPlaceActive = false;
    bool m_uiActive = false;
    HWND m_window = nullptr;
    IOleClientSite* m_clientSite = nullptr;
    IUnknown* m_objectSite = nullptr;  // given through IObjectWithSite
    IOleInPlaceSite* m_inPlaceSite = nullptr;
    IOleAdviseHolder* m_oleAdvise = nullptr;
    IAdviseSink* m_viewSink = nullptr;
    DWORD m_viewAdviseAspects = 0;
    DWORD m_viewAdviseFlags = 0;
};
