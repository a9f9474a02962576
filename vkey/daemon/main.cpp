// zeuk-vkeyd: the virtual key's daemon.
//
//   zeuk-vkeyd --port N --state DIR [--line-key HEX] [--ready-file FILE]
//
// Serves the keys kept in DIR (created when missing) on 127.0.0.1:N; N = 0 takes a free
// port, which --ready-file then tells (as "127.0.0.1:PORT") once connections are
// accepted. --line-key sets the maker family's line key (32 hex digits), by default the
// value every key of the family ships with. Stops when killed; the state folder is
// consistent at any moment.
#include "vkey/daemon/key_store.h"
#include "vkey/daemon/server.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <sys/stat.h>

namespace {

const char kDefaultLineKey[] = "94F0273B6AD18C5E41B9E72D08C36AF5";

int Usage(const char* why)
{
    std::fprintf(stderr,
                 "zeuk-vkeyd: %s\n"
                 "usage: zeuk-vkeyd --port N --state DIR [--line-key HEX] [--ready-file FILE]\n",
                 why);
    return 2;
}

bool ParseHexKey(const std::string& hex, std::array<std::uint8_t, 16>& key)
{
    if (hex.size() != 32)
        return false;
    for (std::size_t i = 0; i < 16; ++i) {
        std::uint8_t byte = 0;
        for (std::size_t j = 0; j < 2; ++j) {
            const char c = hex[2 * i + j];
            int v = -1;
            if (c >= '0' && c <= '9')
                v = c - '0';
            else if (c >= 'a' && c <= 'f')
                v = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v = c - 'A' + 10;
            if (v < 0)
                return false;
            byte = static_cast<std::uint8_t>(byte * 16 + v);
        }
        key[i] = byte;
    }
    return true;
}

bool ParsePort(const std::string& text, std::uint16_t& port)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string portText, stateDir, lineKeyHex = kDefaultLineKey, readyFile;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return Usage(("missing value after " + option).c_str());
        const std::string value = argv[++i];
        if (option == "--port")
            portText = value;
        else if (option == "--state")
            stateDir = value;
        else if (option == "--line-key")
            lineKeyHex = value;
        else if (option == "--ready-file")
            readyFile = value;
        else
            return Usage(("unknown option " + option).c_str());
    }
    std::uint16_t port = 0;
    if (!ParsePort(portText, port))
        return Usage("--port takes a number from 0 to 65535");
    if (stateDir.empty())
        return Usage("--state names the state folder");
    vkey::KeySettings settings{};
    if (!ParseHexKey(lineKeyHex, settings.lineKey))
        return Usage("--line-key takes 32 hex digits");

    if (mkdir(stateDir.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "zeuk-vkeyd: %s: %s\n", stateDir.c_str(), std::strerror(errno));
        return 1;
    }
    // A client that goes away mid-answer must not end the daemon.
    std::signal(SIGPIPE, SIG_IGN);

    vkey::daemon::CKeyStore store(stateDir, settings);
    store.LoadAll(std::cerr);
    std::string why;
    const int status = vkey::daemon::Serve(store, port, readyFile, why);
    std::fprintf(stderr, "zeuk-vkeyd: %s\n", why.c_str());
    return status;
}
