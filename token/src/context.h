// The per-process context: whether the HID side and the mass-storage side are ready.
// Both flags start clear, are set by the first establishment that readies their side and
// are never cleared.
#pragma once

bool wnrHidSideReady() noexcept;
bool wnrMassSideReady() noexcept;
