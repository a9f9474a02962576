// zeuk-vkey: drives the virtual key's daemon the way a person handles a key.
//
//   zeuk-vkey --port N insert TYPE [--model M] [--serial S] [--blank|--formatted|--factory]
//                                  (--factory: a display key, type 34, whose user PIN still
//                                  has its factory value; it refuses the secure session until
//                                  the PIN is changed on its keypad)
//   zeuk-vkey --port N remove SERIAL
//   zeuk-vkey --port N list
//   zeuk-vkey --port N press|confirm|cancel|timeout SERIAL
//   zeuk-vkey --port N keypad SERIAL PIN
//   zeuk-vkey --port N script SERIAL press-after N
//   zeuk-vkey --port N script SERIAL status-word K SW     (SW as four hex digits)
//   zeuk-vkey --port N script SERIAL remove-during K
//   zeuk-vkey --port N script SERIAL get-response K       (61xx, data left for GET RESPONSE)
//   zeuk-vkey --port N script SERIAL wrong-length K       (6Cxx, the command is resent)
//   zeuk-vkey --port N trace SERIAL [--clear]
//
// Exit status: 0 done, 1 refused by the daemon (its reason on stderr), 2 bad usage,
// 3 no daemon at that port.
#include "vkey/protocol/vkey_client.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace proto = vkey::protocol;

const char kUsage[] =
    "usage: zeuk-vkey --port N <command>\n"
    "  insert TYPE [--model M] [--serial S] [--blank|--formatted|--factory]\n"
    "  remove SERIAL\n"
    "  list\n"
    "  press|confirm|cancel|timeout SERIAL\n"
    "  keypad SERIAL PIN\n"
    "  script SERIAL press-after N | status-word K SW | remove-during K | get-response K |\n"
    "                wrong-length K\n"
    "  trace SERIAL [--clear]\n";

int Usage(const std::string& why)
{
    std::fprintf(stderr, "zeuk-vkey: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// Whole decimal number within [low, high].
bool Number(const std::string& text, unsigned long low, unsigned long high, unsigned long& value)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtoul(text.c_str(), nullptr, 10);
    return value >= low && value <= high;
}

bool Hex16(const std::string& text, unsigned long& value)
{
    if (text.size() != 4 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    value = std::strtoul(text.c_str(), nullptr, 16);
    return true;
}

std::string Hex(const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s.empty() ? "-" : s;
}

int Refused(const proto::CClient& client, std::uint32_t status)
{
    std::fprintf(stderr, "zeuk-vkey: %s (status %u)\n", client.LastMessage().c_str(), status);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 3 || args[0] != "--port")
        return Usage("--port N comes first, then a command");
    unsigned long port = 0;
    if (!Number(args[1], 1, 65535, port))
        return Usage("--port takes a number from 1 to 65535");
    const std::string command = args[2];
    const std::vector<std::string> rest(args.begin() + 3, args.end());

    // Check the whole command line before talking to the daemon.
    std::uint8_t type = 0;
    std::string model, serial;
    proto::Layout layout = proto::Layout::Formatted;
    bool clear = false;
    proto::ScriptKind kind = proto::ScriptKind::PressAfterPolls;
    unsigned long count = 0, sw = 0;
    proto::Op person = proto::Op::Press;
    if (command == "insert") {
        unsigned long t = 0;
        if (rest.empty() || !Number(rest[0], 0, 255, t))
            return Usage("insert takes a device type (20, 21, 33 to 39)");
        type = static_cast<std::uint8_t>(t);
        for (std::size_t i = 1; i < rest.size(); ++i) {
            if (rest[i] == "--blank")
                layout = proto::Layout::Blank;
            else if (rest[i] == "--formatted")
                layout = proto::Layout::Formatted;
            else if (rest[i] == "--factory")
                layout = proto::Layout::FactoryPin;
            else if (rest[i] == "--model" && i + 1 < rest.size())
                model = rest[++i];
            else if (rest[i] == "--serial" && i + 1 < rest.size())
                serial = rest[++i];
            else
                return Usage("insert: unexpected " + rest[i]);
        }
    } else if (command == "remove" || command == "press" || command == "confirm" || command == "cancel" ||
               command == "timeout") {
        if (rest.size() != 1)
            return Usage(command + " takes a serial number");
        serial = rest[0];
        person = command == "press"     ? proto::Op::Press
                 : command == "confirm" ? proto::Op::Confirm
                 : command == "cancel"  ? proto::Op::Cancel
                                        : proto::Op::Timeout;
    } else if (command == "list") {
        if (!rest.empty())
            return Usage("list takes nothing");
    } else if (command == "keypad") {
        if (rest.size() != 2)
            return Usage("keypad takes a serial number and a PIN");
        serial = rest[0];
    } else if (command == "script") {
        if (rest.size() < 3)
            return Usage("script takes a serial number and what to script");
        serial = rest[0];
        const std::string& what = rest[1];
        if (what == "press-after" && rest.size() == 3 && Number(rest[2], 0, 0x7FFFFFFF, count))
            kind = proto::ScriptKind::PressAfterPolls;
        else if (what == "status-word" && rest.size() == 4 && Number(rest[2], 1, 0x7FFFFFFF, count) &&
                 Hex16(rest[3], sw))
            kind = proto::ScriptKind::StatusWord;
        else if (what == "remove-during" && rest.size() == 3 && Number(rest[2], 1, 0x7FFFFFFF, count))
            kind = proto::ScriptKind::RemoveDuring;
        else if (what == "get-response" && rest.size() == 3 && Number(rest[2], 1, 0x7FFFFFFF, count))
            kind = proto::ScriptKind::GetResponse;
        else if (what == "wrong-length" && rest.size() == 3 && Number(rest[2], 1, 0x7FFFFFFF, count))
            kind = proto::ScriptKind::WrongLength;
        else
            return Usage("script: press-after N | status-word K SW | remove-during K | get-response K | "
                         "wrong-length K");
    } else if (command == "trace") {
        if (rest.empty() || rest.size() > 2 || (rest.size() == 2 && rest[1] != "--clear"))
            return Usage("trace takes a serial number and maybe --clear");
        serial = rest[0];
        clear = rest.size() == 2;
    } else {
        return Usage("unknown command " + command);
    }

    proto::CClient client;
    std::string error;
    if (!client.Connect(static_cast<std::uint16_t>(port), error)) {
        std::fprintf(stderr, "zeuk-vkey: %s\n", error.c_str());
        return 3;
    }

    std::uint32_t status = proto::kStatusOk;
    if (command == "insert") {
        std::string assigned;
        status = client.Insert(type, model, serial, layout, assigned);
        if (status == proto::kStatusOk)
            std::printf("%s\n", assigned.c_str());
    } else if (command == "remove") {
        status = client.Remove(serial);
    } else if (command == "list") {
        std::vector<proto::KeyInfo> keys;
        status = client.ListKeys(keys);
        for (const auto& k : keys) {
            // HID keys show their USB ids, mass-storage keys their INQUIRY text.
            char ids[32];
            std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x", k.vendorId, k.productId);
            const std::string shown = k.inquiryText.empty() ? std::string(ids) : "\"" + k.inquiryText + "\"";
            std::printf("%s\t%u\t%s\t%s\t%s\n", k.serial.c_str(), unsigned{k.type}, k.model.c_str(),
                        shown.c_str(), k.path.c_str());
        }
    } else if (command == "keypad") {
        status = client.Keypad(serial, rest[1]);
    } else if (command == "script") {
        status = client.Script(serial, kind, static_cast<std::uint32_t>(count), static_cast<std::uint16_t>(sw));
    } else if (command == "trace") {
        std::vector<proto::TraceRecord> records;
        status = client.Trace(serial, clear, records);
        for (const auto& t : records) {
            // Events are text: a removal, a press, or what the key's display showed.
            if (t.kind == "event")
                std::printf("%-10s %s\n", t.kind.c_str(), std::string(t.clear.begin(), t.clear.end()).c_str());
            else if (t.clear == t.wire)
                std::printf("%-10s %s\n", t.kind.c_str(), Hex(t.wire).c_str());
            else
                std::printf("%-10s %s clear %s\n", t.kind.c_str(), Hex(t.wire).c_str(), Hex(t.clear).c_str());
        }
    } else {
        status = client.Person(person, serial);
    }
    return status == proto::kStatusOk ? 0 : Refused(client, status);
}
