// Run log of the browser control: "Kerno_Ctrl.log" in the log folder, opened and closed
// for every line so that lines of several objects and processes land in order of
// writing. Nothing is logged while the folder is missing; it is never created. Texts
// are in the ANSI code page and carry their own line feeds; no PIN ever reaches it.
#pragma once
#include <cstdint>

// Appends the text unchanged.
void LogText(const char* text) noexcept;

// Appends "--->", the text and a line feed.
void LogLine(const char* text) noexcept;

// Appends " 0x%08x\n": the code that ends a label written by LogText.
void LogCode(std::int32_t code) noexcept;
