// What a container needs of the control: embedding (IOleObject), the site a browser gives
// an object that a page creates from script (IObjectWithSite), activation in place
// in a window of its own, sizing, drawing, saving its extent and closing. Calls for
// features the control does not have give their documented "not implemented" status.
#include "control/ctrl_window.h"
#include "control/otvkey_ctrl.h"

namespace {

// HIMETRIC (0.01 mm) to device pixels at the screen's resolution.
LONG HimetricToPixels(LONG himetric, int pixelsPerInch)
{
    // An inch is 2540 HIMETRIC: 5080 at 96 pixels per inch gives 192. MulDiv rounds and multiplies
    // in 64 bits, so a large extent does not overflow on the way.
    return MulDiv(himetric, pixelsPerInch, 2540);
}

// Holds what a host hands over in place of what was held before (either may be null).
template <typename Interface>
void Hold(Interface*& held, Interface* given)
{
    // The new reference is taken before the old one goes: when a host hands over the object
    // already held, releasing first could destroy it.
    if (given != nullptr)
        given->AddRef();
    if (held != nullptr)
        held->Release();
    held = given;
}

}  // namespace

STDMETHODIMP COTVKeyCtrl::SetClientSite(IOleClientSite* site)
{
    // Setting the same site again changes no page, so nothing is judged then.
    if (site != m_clientSite)
        PageAllowed();  // the page of the site that goes is judged before it goes
    Hold(m_clientSite, site);
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::GetClientSite(IOleClientSite** site)
{
    if (site == nullptr)
        return E_POINTER;
    *site = m_clientSite;
    // The caller owns the reference it gets. Without a site the answer is null with success,
    // unlike GetSite, which fails.
    if (m_clientSite != nullptr)
        m_clientSite->AddRef();
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::SetSite(IUnknown* site)
{
    if (site != m_objectSite)
        PageAllowed();  // the page of the site that goes is judged before it goes
    Hold(m_objectSite, site);
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::GetSite(REFIID riid, void** site)
{
    if (site == nullptr)
        return E_POINTER;
    *site = nullptr;
    // QueryInterface takes the caller's reference itself, so none is added here.
    return m_objectSite != nullptr ? m_objectSite->QueryInterface(riid, site) : E_FAIL;
}

STDMETHODIMP COTVKeyCtrl::SetHostNames(LPCOLESTR app, LPCOLESTR object)
{
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::Close(DWORD saveOption)
{
    // Deactivation comes first, so the window is gone and the site told before the advisory sinks
    // hear of the closing. The save option is not looked at; whether there is something to save is
    // left for the container to ask through IsDirty.
    InPlaceDeactivate();
    if (m_oleAdvise != nullptr) {
        m_oleAdvise->SendOnClose();
        // Letting go of the holder ends its connections; a later Advise would create a new one.
        m_oleAdvise->Release();
        m_oleAdvise = nullptr;
    }
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::SetMoniker(DWORD which, IMoniker* moniker)
{
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::GetMoniker(DWORD assign, DWORD which, IMoniker** moniker)
{
    // The out pointer is cleared even on refusal, so a caller that releases it without looking at
    // the status finds null.
    if (moniker != nullptr)
        *moniker = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::InitFromData(IDataObject* data, BOOL creation, DWORD reserved)
{
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::GetClipboardData(DWORD reserved, IDataObject** data)
{
    if (data != nullptr)
        *data = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::DoVerb(LONG verb, LPMSG msg, IOleClientSite* site, LONG index, HWND parent, LPCRECT rect)
{
    // A container that names the site only here still gets the control activated.
    if (m_clientSite == nullptr && site != nullptr)
        SetClientSite(site);
    // OLEIVERB_OPEN, which is negative, falls to the default and is refused with an error. A
    // positive verb such as 5 gets OLEOBJ_S_INVALIDVERB, a success code that says the verb was not
    // known.
    switch (verb) {
    case OLEIVERB_PRIMARY:
    case OLEIVERB_SHOW:
    case OLEIVERB_INPLACEACTIVATE:
    case OLEIVERB_UIACTIVATE:
        return InPlaceActivate(verb);
    case OLEIVERB_HIDE:
        // Hiding ends the UI activation but keeps the window and the in-place state, so a later
        // show verb only has to make the window visible again.
        UIDeactivate();
        if (m_window != nullptr)
            ShowWindow(m_window, SW_HIDE);
        return S_OK;
    default:
        return verb < 0 ? E_NOTIMPL : OLEOBJ_S_INVALIDVERB;
    }
}

STDMETHODIMP COTVKeyCtrl::EnumVerbs(IEnumOLEVERB** verbs)
{
    if (verbs == nullptr)
        return E_POINTER;
    *verbs = nullptr;
    return OLEOBJ_E_NOVERBS;
}

STDMETHODIMP COTVKeyCtrl::Update()
{
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::IsUpToDate()
{
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::GetUserClassID(CLSID* clsid)
{
    if (clsid == nullptr)
        return E_POINTER;
    *clsid = CLSID_OTVKeyCtrl;
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::GetUserType(DWORD form, LPOLESTR* type)
{
    if (type == nullptr)
        return E_POINTER;
    *type = nullptr;
    // A success code that sends the container to the registry for the type name.
    return OLE_S_USEREG;
}

STDMETHODIMP COTVKeyCtrl::SetExtent(DWORD aspect, SIZEL* size)
{
    if (aspect != DVASPECT_CONTENT)
        return DV_E_DVASPECT;
    if (size == nullptr)
        return E_POINTER;
    if (size->cx < 0 || size->cy < 0)
        return E_INVALIDARG;
    // Only a real change marks the control dirty, so a container that repeats the same size is not
    // led to save. The value is in HIMETRIC and does not move the window; SetObjectRects does that
    // in pixels.
    if (size->cx != m_extent.cx || size->cy != m_extent.cy) {
        m_extent = *size;
        m_dirty = true;
    }
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::GetExtent(DWORD aspect, SIZEL* size)
{
    if (size == nullptr)
        return E_POINTER;
    if (aspect != DVASPECT_CONTENT)
        return DV_E_DVASPECT;
    *size = m_extent;
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::Advise(IAdviseSink* sink, DWORD* connection)
{
    if (connection == nullptr)
        return E_POINTER;
    *connection = 0;
    // The holder is made at the first connection and shared by the later ones. Until then Unadvise
    // and EnumAdvise have nothing to ask and answer with a failure.
    if (m_oleAdvise == nullptr) {
        const HRESULT hr = CreateOleAdviseHolder(&m_oleAdvise);
        if (FAILED(hr))
            return hr;
    }
    return m_oleAdvise->Advise(sink, connection);
}

STDMETHODIMP COTVKeyCtrl::Unadvise(DWORD connection)
{
    return m_oleAdvise != nullptr ? m_oleAdvise->Unadvise(connection) : OLE_E_NOCONNECTION;
}

STDMETHODIMP COTVKeyCtrl::EnumAdvise(IEnumSTATDATA** advise)
{
    if (advise == nullptr)
        return E_POINTER;
    *advise = nullptr;
    return m_oleAdvise != nullptr ? m_oleAdvise->EnumAdvise(advise) : E_FAIL;
}

STDMETHODIMP COTVKeyCtrl::GetMiscStatus(DWORD aspect, DWORD* status)
{
    if (status == nullptr)
        return E_POINTER;
    *status = aspect == DVASPECT_CONTENT ? kMiscStatus : 0;
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::SetColorScheme(LOGPALETTE* palette)
{
    return E_NOTIMPL;
}

// Brings the control to the in-place active state once, then shows its window, and for
// OLEIVERB_UIACTIVATE also takes the focus. A call on an already active control skips the
// negotiation with the site.
HRESULT COTVKeyCtrl::InPlaceActivate(LONG verb)
{
    if (m_clientSite == nullptr)
        return E_UNEXPECTED;
    if (!m_inPlaceActive) {
        IOleInPlaceSite* site = nullptr;
        HRESULT hr = m_clientSite->QueryInterface(IID_IOleInPlaceSite, reinterpret_cast<void**>(&site));
        if (FAILED(hr))
            return hr;
        // The site says no with S_FALSE, which is a success code, so a FAILED test would miss the
        // refusal.
        if (site->CanInPlaceActivate() != S_OK) {
            site->Release();
            return E_FAIL;
        }
        hr = site->OnInPlaceActivate();
        if (FAILED(hr)) {
            site->Release();
            return hr;
        }
        // The reference from QueryInterface passes to the member here. Both members are set before
        // the window exists because the site has already been told of the activation: if a later
        // step fails, InPlaceDeactivate needs them to tell it of the end.
        m_inPlaceSite = site;
        m_inPlaceActive = true;
        HWND parent = nullptr;
        IOleInPlaceFrame* frame = nullptr;
        IOleInPlaceUIWindow* document = nullptr;
        RECT position = {};
        RECT clip = {};
        OLEINPLACEFRAMEINFO frameInfo = {};
        frameInfo.cb = sizeof frameInfo;
        hr = site->GetWindow(&parent);
        if (SUCCEEDED(hr))
            hr = site->GetWindowContext(&frame, &document, &position, &clip, &frameInfo);
        // Only the position is used from this answer, but the frame and the document window arrive
        // with references that have to be given back, also when the call failed after filling one.
        if (frame != nullptr)
            frame->Release();
        if (document != nullptr)
            document->Release();
        if (SUCCEEDED(hr)) {
            m_window = CreateControlWindow(parent, position);
            if (m_window == nullptr)
                hr = HRESULT_FROM_WIN32(GetLastError());
        }
        if (FAILED(hr)) {
            InPlaceDeactivate();
            return FAILED(hr) ? hr : E_FAIL;
        }
    }
    // Outside the block above, so that a window hidden by OLEIVERB_HIDE is shown again.
    if (m_window != nullptr)
        ShowWindow(m_window, SW_SHOW);
    if (verb == OLEIVERB_UIACTIVATE && !m_uiActive) {
        // Set before the site is called, so a nested activation from within that call does not
        // announce itself twice. UIDeactivate clears it.
        m_uiActive = true;
        m_inPlaceSite->OnUIActivate();
        SetFocus(m_window);
    }
    return S_OK;
}

void COTVKeyCtrl::DestroyControlWindow()
{
    if (m_window != nullptr) {
        DestroyWindow(m_window);
        // The handle is cleared only after DestroyWindow returns, so it is still set while the
        // window handles its last messages; afterwards the null tells the other methods that there
        // is no window.
        m_window = nullptr;
    }
}

STDMETHODIMP COTVKeyCtrl::GetWindow(HWND* window)
{
    if (window == nullptr)
        return E_POINTER;
    *window = m_window;
    return m_window != nullptr ? S_OK : E_FAIL;
}

STDMETHODIMP COTVKeyCtrl::ContextSensitiveHelp(BOOL enter)
{
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::InPlaceDeactivate()
{
    // Lets Close call this without knowing whether the control was ever activated.
    if (!m_inPlaceActive)
        return S_OK;
    // The order undoes the activation from the inside out: UI state, active flag, window, and the
    // site last. With the flag cleared early, a nested call from one of these steps returns at
    // once.
    UIDeactivate();
    m_inPlaceActive = false;
    DestroyControlWindow();
    if (m_inPlaceSite != nullptr) {
        m_inPlaceSite->OnInPlaceDeactivate();
        // Matches the reference InPlaceActivate took.
        m_inPlaceSite->Release();
        m_inPlaceSite = nullptr;
    }
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::UIDeactivate()
{
    if (!m_uiActive)
        return S_OK;
    // Cleared before the site is told, so a call back into this method ends at the check above.
    m_uiActive = false;
    if (m_inPlaceSite != nullptr)
        m_inPlaceSite->OnUIDeactivate(FALSE);
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::SetObjectRects(LPCRECT position, LPCRECT clip)
{
    if (position == nullptr)
        return E_POINTER;
    // SetWindowPos wants a width and a height, not edges: left 10 and right 110 give a width of
    // 100. The clip rectangle is not applied. Before activation there is no window to move, and
    // the call still succeeds.
    if (m_window != nullptr)
        SetWindowPos(m_window, nullptr, position->left, position->top, position->right - position->left,
                     position->bottom - position->top, SWP_NOZORDER | SWP_NOACTIVATE);
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::ReactivateAndUndo()
{
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::OnWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    // Never windowless: messages reach the control's own window.
    return S_FALSE;
}

STDMETHODIMP COTVKeyCtrl::GetDropTarget(IDropTarget** target)
{
    if (target != nullptr)
        *target = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::TranslateAccelerator(LPMSG msg)
{
    // Tells the caller that the key was not used here, so it goes on with its own handling.
    return S_FALSE;
}

STDMETHODIMP COTVKeyCtrl::OnFrameWindowActivate(BOOL activate)
{
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::OnDocWindowActivate(BOOL activate)
{
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::ResizeBorder(LPCRECT border, IOleInPlaceUIWindow* window, BOOL frameWindow)
{
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::EnableModeless(BOOL enable)
{
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::GetControlInfo(CONTROLINFO* info)
{
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::OnMnemonic(MSG* msg)
{
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::OnAmbientPropertyChange(DISPID id)
{
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::FreezeEvents(BOOL freeze)
{
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::Draw(DWORD aspect, LONG index, void* aspectInfo, DVTARGETDEVICE* device, HDC targetDc,
                               HDC drawDc, LPCRECTL bounds, LPCRECTL windowBounds,
                               BOOL(STDMETHODCALLTYPE* keepDrawing)(ULONG_PTR), ULONG_PTR keepDrawingArg)
{
    if (aspect != DVASPECT_CONTENT)
        return DV_E_DVASPECT;
    if (drawDc == nullptr)
        return E_INVALIDARG;
    RECT area = {};
    if (bounds != nullptr) {
        // RECTL and RECT are distinct types, so the edges are copied one by one.
        area = {bounds->left, bounds->top, bounds->right, bounds->bottom};
    } else {
        // Without bounds, the extent at the screen's resolution from the origin.
        HDC screen = GetDC(nullptr);
        // Left and top stay 0 from the initialisation, so right and bottom are the width and
        // height themselves.
        area.right = HimetricToPixels(m_extent.cx, GetDeviceCaps(screen, LOGPIXELSX));
        area.bottom = HimetricToPixels(m_extent.cy, GetDeviceCaps(screen, LOGPIXELSY));
        ReleaseDC(nullptr, screen);
    }
    Paint(drawDc, area);
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::GetColorSet(DWORD aspect, LONG index, void* aspectInfo, DVTARGETDEVICE* device,
                                      HDC targetDc, LOGPALETTE** colors)
{
    if (colors != nullptr)
        *colors = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::Freeze(DWORD aspect, LONG index, void* aspectInfo, DWORD* freeze)
{
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::Unfreeze(DWORD freeze)
{
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink)
{
    // One sink is held at a time: a new one takes the place of the last, and null ends the
    // connection. The aspects and flags are kept for GetAdvise to give back.
    Hold(m_viewSink, sink);
    m_viewAdviseAspects = aspects;
    m_viewAdviseFlags = flags;
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink)
{
    if (aspects != nullptr)
        *aspects = m_viewAdviseAspects;
    if (flags != nullptr)
        *flags = m_viewAdviseFlags;
    if (sink != nullptr) {
        *sink = m_viewSink;
        // Each of the three out pointers may be null; the sink alone carries a reference, which
        // the caller has to release.
        if (m_viewSink != nullptr)
            m_viewSink->AddRef();
    }
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::GetExtent(DWORD aspect, LONG index, DVTARGETDEVICE* device, LPSIZEL size)
{
    // The index and the target device make no difference to the extent, so both forms give the
    // same answer.
    return GetExtent(aspect, size);
}

STDMETHODIMP COTVKeyCtrl::GetRect(DWORD aspect, LPRECTL rect)
{
    if (rect == nullptr)
        return E_POINTER;
    if (aspect != DVASPECT_CONTENT)
        return DV_E_DVASPECT;
    *rect = {0, 0, m_extent.cx, m_extent.cy};
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::GetViewStatus(DWORD* status)
{
    if (status == nullptr)
        return E_POINTER;
    *status = 0;  // the frame is drawn, the inside is not filled: neither opaque nor solid
    return S_OK;
}

// Tests against the whole rectangle, although the inside is not filled. PtInRect leaves out the
// right and bottom edges: with bounds from 0 to 100, x = 99 is a hit and x = 100 is outside.
STDMETHODIMP COTVKeyCtrl::QueryHitPoint(DWORD aspect, LPCRECT bounds, POINT location, LONG closeHint, DWORD* hit)
{
    if (bounds == nullptr || hit == nullptr)
        return E_POINTER;
    if (aspect != DVASPECT_CONTENT)
        return E_FAIL;
    *hit = PtInRect(bounds, location) ? HITRESULT_HIT : HITRESULT_OUTSIDE;
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::QueryHitRect(DWORD aspect, LPCRECT bounds, LPCRECT location, LONG closeHint, DWORD* hit)
{
    if (bounds == nullptr || location == nullptr || hit == nullptr)
        return E_POINTER;
    if (aspect != DVASPECT_CONTENT)
        return E_FAIL;
    // Needed only because IntersectRect writes the overlap somewhere; the answer is its return
    // value. Rectangles that merely share an edge do not overlap.
    RECT overlap;
    *hit = IntersectRect(&overlap, bounds, location) ? HITRESULT_HIT : HITRESULT_OUTSIDE;
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::GetNaturalExtent(DWORD aspect, LONG index, DVTARGETDEVICE* device, HDC targetDc,
                                           DVEXTENTINFO* info, LPSIZEL size)
{
    return E_NOTIMPL;
}

STDMETHODIMP COTVKeyCtrl::GetClassID(CLSID* clsid)
{
    return GetUserClassID(clsid);
}

STDMETHODIMP COTVKeyCtrl::IsDirty()
{
    return m_dirty ? S_OK : S_FALSE;
}

STDMETHODIMP COTVKeyCtrl::Load(LPSTREAM stream)
{
    if (stream == nullptr)
        return E_POINTER;
    // Read into a local first, so that the checks below can refuse it without touching m_extent.
    SIZEL extent = {};
    ULONG read = 0;
    const HRESULT hr = stream->Read(&extent, sizeof extent, &read);
    if (FAILED(hr))
        return hr;
    if (read != sizeof extent || extent.cx < 0 || extent.cy < 0)
        return E_FAIL;  // a short or damaged stream keeps the extent we have
    m_extent = extent;
    // The extent now equals what is stored, so there is nothing to save.
    m_dirty = false;
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::Save(LPSTREAM stream, BOOL clearDirty)
{
    if (stream == nullptr)
        return E_POINTER;
    ULONG written = 0;
    // The stream holds the raw SIZEL, two 32-bit values in 8 bytes, which Load reads back in the
    // same form. Another field or another order would make streams saved earlier unreadable.
    const HRESULT hr = stream->Write(&m_extent, sizeof m_extent, &written);
    if (FAILED(hr))
        return hr;
    // A stream may take fewer bytes and still report success, so the count is checked too. The
    // dirty flag then stays set.
    if (written != sizeof m_extent)
        return STG_E_CANTSAVE;
    // A container saving a copy passes FALSE, and the control stays dirty with regard to its
    // original storage.
    if (clearDirty)
        m_dirty = false;
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::GetSizeMax(ULARGE_INTEGER* size)
{
    if (size == nullptr)
        return E_POINTER;
    // Has to stay equal to what Save writes, since a container may reserve this much.
    size->QuadPart = sizeof m_extent;
    return S_OK;
}

STDMETHODIMP COTVKeyCtrl::InitNew()
{
    // The start for a new object that has no stream to load; it counts as clean until SetExtent
    // changes the size.
    m_extent = {kDefaultExtent, kDefaultExtent};
    m_dirty = false;
    return S_OK;
}
