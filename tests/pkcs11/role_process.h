// This test program started again in a process of its own, to run one role of the module
// tests that need two applications on one key (TwoProgramsRole.DISABLED_Run in
// test_two_programs.cpp runs the role the environment names).
#pragma once

#ifndef _WIN32

#include "ci_pkcs11.h"

#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace p11test {

constexpr const char* kRoleVariable = "ZEUK_P11_ROLE";
// The "holder" role: the descriptors of the pipe it writes a byte to once it is logged
// in, and of the pipe it reads a byte from before it logs out.
constexpr const char* kReadyVariable = "ZEUK_P11_READY_FD";
constexpr const char* kGoVariable = "ZEUK_P11_GO_FD";

// Starts the role with the extra environment entries ("NAME=value"); -1 when it could
// not be started. The new process inherits the descriptors that are not close-on-exec.
inline pid_t StartRole(const std::string& role, const std::vector<std::string>& extra = {})
{
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, kRoleVariable, std::strlen(kRoleVariable)) != 0)
            environment.emplace_back(*e);
    environment.push_back(std::string(kRoleVariable) + "=" + role);
    environment.insert(environment.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=TwoProgramsRole.DISABLED_Run";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {&self[0], &filter[0], &disabled[0], nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0)
        return -1;
    return pid;
}

// The "intruder" role (test_private_key_use.cpp): in a public session, a private-key
// object of its own with the label and ID of the key pair "pair" decrypts nothing.
void RunIntruderRole(CK_FUNCTION_LIST* p11, CK_SLOT_ID slot);

inline int ExitCode(pid_t pid)
{
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// True while the role runs; once it has ended, exitCode holds what ExitCode gives.
inline bool StillRunning(pid_t pid, int& exitCode)
{
    int status = 0;
    const pid_t ended = pid <= 0 ? -1 : waitpid(pid, &status, WNOHANG);
    if (ended == 0)
        return true;
    exitCode = ended == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
}

}  // namespace p11test

#endif
