// Keeps the bank's page open while a key is present: the default browser's command from
// the registry (else Internet Explorer from the program-files folder) is started on the
// page, watched, and ended when the last key goes.
#pragma once

#include <windows.h>

// The bank's home page.
extern const wchar_t* const kBankPage;

// Starts the browser on the page; on success the new process's handle replaces (and
// closes) the old one. Always answers 0.
int LaunchBrowser(HANDLE& browserProcess, const wchar_t* page);
bool IsBrowserRunning(HANDLE browserProcess);
void TerminateBrowser(HANDLE browserProcess);
// 0 with the folder in path (MAX_PATH characters), 1 when it cannot be found.
int GetProgramFilesFolder(wchar_t* path);

// The command line for a registry command and a page: the command's quoted executable
// and the quoted page, in a buffer of 256 characters. False when the command has no
// closing quote after its first character or the line would not fit.
bool BuildBrowserCommandLine(const wchar_t* command, const wchar_t* page, wchar_t (&line)[256]);
