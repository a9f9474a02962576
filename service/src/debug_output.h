// One line for a debugger watching the service (OutputDebugStringA on Windows; nothing
// on Linux, where the bridge server runs only in tests).
#pragma once

void WriteDebugLine(const char* text) noexcept;
