/*
 * Drops the text without reading it, so even null has no effect.
 */
#include "debug_output.h"

void WriteDebugLine(const char* /*text*/) noexcept
{
}
