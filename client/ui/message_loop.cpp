// The message loop.
#include "client/ui/message_loop.h"

#include <algorithm>

namespace {

// Pumps window messages for one thread and fits idle work between them. Run peeks at the queue,
// calls RunIdle while it is empty, then offers the fetched message to PreTranslate before
// dispatching it. The two lists hold raw pointers that the loop does not own, so each object must
// be removed before it dies.
CMessageLoop* g_messageLoop = nullptr;

template <typename T>
void Erase(std::vector<T*>& items, T* item)
{
    items.erase(std::remove(items.begin(), items.end(), item), items.end());
}

}  // namespace

CMessageLoop* GetMessageLoop()
{
    return g_messageLoop;
}

void SetMessageLoop(CMessageLoop* loop)
{
    g_messageLoop = loop;
}

void CMessageLoop::RemoveMessageFilter(CMessageFilter* filter)
{
    Erase(m_filters, filter);
}

void CMessageLoop::RemoveIdleHandler(CIdleHandler* handler)
{
    Erase(m_idleHandlers, handler);
}

bool CMessageLoop::PreTranslate(MSG* message)
{
    // Newest first; a copy, since a filter may remove itself.
    const std::vector<CMessageFilter*> filters(m_filters.rbegin(), m_filters.rend());
    for (CMessageFilter* filter : filters)
        if (filter->PreTranslateMessage(message))
            return true;
    return false;
}

bool CMessageLoop::RunIdle()
{
    bool again = false;
    const std::vector<CIdleHandler*> handlers(m_idleHandlers);
    // OnIdle stands left of the || so that each handler is called even when an earlier one has
    // already asked for more.
    for (CIdleHandler* handler : handlers)
        again = handler->OnIdle() || again;
    return again;
}

int CMessageLoop::Run()
{
    MSG message{};
    bool idle = true;
    for (;;) {
        while (idle && !PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE))
            idle = RunIdle();
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == -1)
            continue;
        if (!got)
            return static_cast<int>(message.wParam);
        if (!PreTranslate(&message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        // Timer ticks and paints do not rearm the idle pass, or an idle handler that causes a
        // repaint would keep waking itself.
        idle = message.message != WM_TIMER && message.message != WM_PAINT;
        if (message.message == WM_MOUSEMOVE || message.message == WM_NCMOUSEMOVE)
            idle = true;
    }
}
