// Where run logs go. On Windows the fixed folder "c:\ZEUK\", which no deliverable
// ever creates: a user turns logging on by creating it. On Linux the folder named by
// the environment setting ZEUK_LOG_DIR; unset, empty or missing means no log.
//
// Whether the folder exists is looked up at most once a second per process (and again at
// once when ZEUK_LOG_DIR names another folder): a program that logs on every call then
// pays no file-system call per line while logging is off, and a folder made or removed
// while it runs takes effect within that second.
#pragma once
#include <cstdio>
#include <string>

namespace platform {

// How long an answer about the folder is kept.
constexpr unsigned kLogFolderKeptMilliseconds = 1000;

// True when the log folder exists (as last looked up, at most a second ago). Loggers ask
// this before they build a line, so a line that will not be written is never formatted.
bool LogFolderExists();

// Sets path to the log folder followed by fileName and returns true when the folder
// exists; returns false (and leaves path empty) when nothing is to be logged.
bool LogFilePath(const char* fileName, std::string& path);

// Opens a log file for appending, creating it when missing; null on failure. On Linux a
// new file is readable and writable by its owner only: run logs name keys, containers
// and commands, which other users of the machine have no business reading.
std::FILE* OpenLogFile(const std::string& path);

}  // namespace platform
