/*
 * Hands non-null text to the debugger unchanged, adding no line end.
 */
#include "debug_output.h"

#include <windows.h>

void WriteDebugLine(const char* text) noexcept
{
    if (text != nullptr)
        OutputDebugStringA(text);
}
