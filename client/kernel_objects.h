// The client's named kernel objects: the device mutex (the one lock of every token-call
// sequence, shared by name with every other program of the system) and the certificate-
// change event that the provider sets after writing a certificate. Both are open to
// every user and labelled low integrity, so a protected browser may open them too.
#pragma once

#include <windows.h>

extern const wchar_t* const kCertChangeEventName;

// A handle of the device mutex, created when no other program has it yet; none on failure.
HANDLE CreateDeviceMutex();
// Creates the manual-reset event (not signalled) and labels it; none on failure.
HANDLE CreateCertChangeEvent();
