// The UI thread's message loop with message filters (which see every message first, so
// that a modeless dialog gets its dialog keys) and idle handlers (run when the queue is
// empty).
#pragma once

#include <windows.h>

#include <vector>

class CMessageFilter {
public:
    virtual bool PreTranslateMessage(MSG* message) = 0;

protected:
    ~CMessageFilter() = default;
};

class CIdleHandler {
public:
    // True to be called again before the loop waits.
    virtual bool OnIdle() = 0;

protected:
    ~CIdleHandler() = default;
};

class CMessageLoop {
public:
    void AddMessageFilter(CMessageFilter* filter) { m_filters.push_back(filter); }
    void RemoveMessageFilter(CMessageFilter* filter);
    void AddIdleHandler(CIdleHandler* handler) { m_idleHandlers.push_back(handler); }
    void RemoveIdleHandler(CIdleHandler* handler);

    // Until WM_QUIT; answers its exit code.
    int Run();

private:
    bool PreTranslate(MSG* message);
    bool RunIdle();
    std::vector<CMessageFilter*> m_filters;
    std::vector<CIdleHandler*> m_idleHandlers;
};

// The loop of the UI thread, while Run runs; none before and after.
CMessageLoop* GetMessageLoop();
void SetMessageLoop(CMessageLoop* loop);
