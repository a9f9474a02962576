// zeuk-vkeyd: the virtual key's daemon (usage below). Serves the keys kept in its state
// folder on the loopback interface; stops when killed, and the state folder is consistent
// at any moment.
#include "vkey/daemon/key_store.h"
#include "vkey/daemon/server.h"
#include "vkey/daemon/state_folder.h"

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>


namespace {

const char kDefaultLineKey[] = "94F0273B6AD18C5E41B9E72D08C36AF5";

const char kUsage[] =
    "usage: zeuk-vkeyd --port N --state DIR [--line-key HEX] [--ready-file FILE]\n"
    "The virtual key's daemon: keeps virtual keys, each with its card state in DIR, and\n"
    "serves them on 127.0.0.1:N to the programs of the system (ZEUK_VKEY=127.0.0.1:N) and\n"
    "to zeuk-vkey. Runs until stopped (kill PID, or Ctrl-C); the keys stay in DIR for the\n"
    "next start.\n"
    "\n"
    "  --port N           the port, 0 to 65535; 0 takes a free one (see --ready-file)\n"
    "  --state DIR        the state folder: created when missing, served by one daemon only\n"
    "  --line-key HEX     the maker family's line key, 32 hex digits (default: the key\n"
    "                     every key of the family ships with)\n"
    "  --ready-file FILE  written with \"127.0.0.1:PORT\" once connections are accepted\n"
    "  -h, --help         this text\n";

int Usage(const std::string& why)
{
    std::fprintf(stderr, "zeuk-vkeyd: %s\n(zeuk-vkeyd --help for the usage)\n", why.c_str());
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
        if (option == "-h" || option == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::string* value = option == "--port"         ? &portText
                             : option == "--state"      ? &stateDir
                             : option == "--line-key"   ? &lineKeyHex
                             : option == "--ready-file" ? &readyFile
                                                        : nullptr;
        if (value == nullptr)
            return Usage("unknown option " + option);
        if (i + 1 >= argc)
            return Usage("missing value after " + option);
        *value = argv[++i];
    }
    std::uint16_t port = 0;
    if (!ParsePort(portText, port))
        return Usage("--port takes a number from 0 to 65535");
    if (stateDir.empty())
        return Usage("--state names the state folder");
    vkey::KeySettings settings{};
    if (!ParseHexKey(lineKeyHex, settings.lineKey))
        return Usage("--line-key takes 32 hex digits");

    std::string why;
    if (!vkey::daemon::TakeStateFolder(stateDir, why)) {
        std::fprintf(stderr, "zeuk-vkeyd: %s\n", why.c_str());
        return 1;
    }
    // A client that goes away mid-answer must not end the daemon.
    std::signal(SIGPIPE, SIG_IGN);

    vkey::daemon::CKeyStore store(stateDir, settings);
    store.LoadAll(std::cerr);
    const int status = vkey::daemon::Serve(store, port, readyFile, why);
    std::fprintf(stderr, "zeuk-vkeyd: %s\n", why.c_str());
    return status;
}
