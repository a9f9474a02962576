// zeuk-vkey: drives the virtual key's daemon the way a person handles a key. The usage
// text below lists every command; the daemon's address is --port N on the loopback
// interface, or ZEUK_VKEY ("127.0.0.1:PORT") when --port is not given.
//
// Exit status: 0 done, 1 refused by the daemon (its reason on stderr), 2 bad usage,
// 3 no daemon at that address.
#include "vkey/protocol/vkey_client.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace proto = vkey::protocol;

// Printed whole only for -h and --help, on stdout with exit status 0; a usage error prints a short
// pointer to it instead. The command names and argument forms are spelled out again in main's
// checks, so a change to one has to be made in the other.
const char kUsage[] =
    "usage: zeuk-vkey [--port N] COMMAND [ARGUMENTS]\n"
    "Drives the virtual key's daemon (zeuk-vkeyd) as a person handles a key. The daemon\n"
    "listens on 127.0.0.1:N; without --port the address comes from ZEUK_VKEY\n"
    "(127.0.0.1:PORT).\n"
    "\n"
    "commands:\n"
    "  insert TYPE [--model M] [--serial S] [--blank | --formatted | --factory]\n"
    "                          plug in a key of device type TYPE (20, 21: HID; 33 to 39:\n"
    "                          mass storage), formatted (the default) or blank; --factory:\n"
    "                          a display key (34) whose user PIN still has its factory\n"
    "                          value, which refuses the secure session until the PIN is\n"
    "                          changed on its keypad\n"
    "  remove SERIAL           pull the key out\n"
    "  list                    the keys plugged in, one a line\n"
    "  press SERIAL            press the key's button (types 21, 35, 37, 39): it decides\n"
    "                          the signature that waits for it; with none waiting the\n"
    "                          press is refused, not kept\n"
    "  confirm SERIAL          confirm on the key's display (types 33, 34, 39)\n"
    "  cancel SERIAL           cancel on the key's display (types 33, 34, 39)\n"
    "  timeout SERIAL          let the key's wait for its user run out\n"
    "  keypad SERIAL DIGITS    type a PIN on the key's keypad and confirm it (types 33, 34)\n"
    "  script SERIAL press-after N     the button is pressed after N polls of the next\n"
    "                                  signature that waits for it\n"
    "  script SERIAL status-word K SW  command K from now answers SW (four hex digits)\n"
    "  script SERIAL remove-during K   the key vanishes during command K\n"
    "  script SERIAL get-response K    command K answers 61xx and keeps its data for\n"
    "                                  GET RESPONSE\n"
    "  script SERIAL wrong-length K    command K answers 6Cxx, and the host sends it again\n"
    "  trace SERIAL [--clear]  every frame and APDU the key saw; --clear empties the trace\n"
    "\n"
    "options:\n"
    "  --port N                the daemon's port (1 to 65535)\n"
    "  -h, --help              this text\n"
    "\n"
    "exit status: 0 done, 1 refused by the daemon, 2 bad usage, 3 no daemon at the address\n";

// Reports a bad command line or a bad ZEUK_VKEY on stderr. Its result is main's exit status, so
// main writes "return Usage(...)" and stops there.
int Usage(const std::string& why)
{
    std::fprintf(stderr, "zeuk-vkey: %s\n(zeuk-vkey --help for the usage)\n", why.c_str());
    return 2;
}

// Whole decimal number within [low, high].
bool Number(const std::string& text, unsigned long low, unsigned long high, unsigned long& value)
{
    // Signs, blanks and a 0x prefix are refused because strtoul would accept them. Ten digits are
    // enough for the largest bound used here, 0x7FFFFFFF (2147483647). Where unsigned long has 32
    // bits, strtoul answers a larger text with its maximum, which the range test below then
    // refuses.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // The value is stored before the range test, so it is overwritten even when the result is
    // false. Callers use it only after true.
    value = std::strtoul(text.c_str(), nullptr, 10);
    return value >= low && value <= high;
}

// Reads a status word of exactly four hex digits, in either case: "6a82" gives 0x6A82, while
// "0x90" fails on its x. Four digits cannot exceed 0xFFFF, so main's later cast to 16 bits loses
// nothing.
bool Hex16(const std::string& text, unsigned long& value)
{
    if (text.size() != 4 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    value = std::strtoul(text.c_str(), nullptr, 16);
    return true;
}

// Upper-case hex without separators: the bytes 00 A4 become "00A4". No bytes at all become "-", so
// that a column of a trace line is never blank.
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

// The daemon's port from ZEUK_VKEY, which names it as the programs of the system see it.
bool PortFromEnvironment(unsigned long& port, std::string& why)
{
    const char* value = std::getenv("ZEUK_VKEY");
    // A variable that is set but empty counts as not set, and gets the message that says how to
    // give an address.
    if (value == nullptr || *value == '\0') {
        why = "no daemon address: give --port N or set ZEUK_VKEY=127.0.0.1:PORT";
        return false;
    }
    const std::string address = value;
    const std::string prefix = "127.0.0.1:";
    if (address.compare(0, prefix.size(), prefix) != 0 || !Number(address.substr(prefix.size()), 1, 65535, port)) {
        why = "ZEUK_VKEY is \"" + address + "\", not 127.0.0.1:PORT with a port from 1 to 65535";
        return false;
    }
    return true;
}

// Ends a run whose request the daemon did not grant. The reason is the one the client object
// holds, so this has to be the client that made the failed call, with no other call in between.
int Refused(const proto::CClient& client)
{
    std::fprintf(stderr, "zeuk-vkey: %s\n", client.LastMessage().c_str());
    return 1;
}

// What a script makes the key do, as the person reads it back.
std::string ScriptText(proto::ScriptKind kind, unsigned long count, const std::string& sw)
{
    // Only the StatusWord text uses sw, which is the word as the person typed it, so the case of
    // its digits is kept.
    const std::string n = std::to_string(count);
    switch (kind) {
    case proto::ScriptKind::PressAfterPolls: return "the button is pressed after " + n + " polls";
    case proto::ScriptKind::StatusWord: return "command " + n + " from now answers " + sw;
    case proto::ScriptKind::RemoveDuring: return "the key vanishes during command " + n;
    case proto::ScriptKind::GetResponse: return "command " + n + " answers 61xx";
    case proto::ScriptKind::WrongLength: return "command " + n + " answers 6Cxx";
    }
    // Reached only by a value without a case above. With no default label, a compiler that checks
    // enum switches can point out a kind added later.
    return std::string();
}

}  // namespace

// Works in two passes over the command name. The first checks the arguments and puts them into
// local variables; then the port is settled and the connection made; the second pass sends the
// request and prints its outcome. A bad command line therefore ends with status 2 before a
// connection is tried, whether or not a daemon is running.
int main(int argc, char** argv)
{
    // One line at a time, so that what was done and a failure after it keep their order
    // when both streams go to one file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> args(argv + 1, argv + argc);

    // Options come before the command.
    unsigned long port = 0;
    // Set by --port, so that ZEUK_VKEY is not even read when the option is there; a malformed
    // variable then does no harm.
    bool portGiven = false;
    std::size_t at = 0;
    // Stops at the first word that does not begin with '-', which becomes the command; later words
    // belong to that command and are judged by its own check. An empty word also stops the loop,
    // and then fails as an unknown command.
    for (; at < args.size() && !args[at].empty() && args[at][0] == '-'; ++at) {
        if (args[at] == "-h" || args[at] == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (args[at] != "--port")
            return Usage("unknown option " + args[at]);
        if (at + 1 >= args.size() || !Number(args[at + 1], 1, 65535, port))
            return Usage("--port takes a number from 1 to 65535");
        portGiven = true;
        // Steps over the port number; the loop's own increment steps over "--port". If the option
        // is repeated, the last port counts.
        ++at;
    }
    if (at >= args.size())
        return Usage("no command given");
    const std::string command = args[at];
    const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end());

    // Check the whole command line before talking to the daemon.
    std::uint8_t type = 0;
    std::string model, serial;
    // These defaults are what the daemon gets when an option is left out: a formatted key, and
    // empty model and serial texts.
    proto::Layout layout = proto::Layout::Formatted;
    bool clear = false;
    proto::ScriptKind kind = proto::ScriptKind::PressAfterPolls;
    unsigned long count = 0, sw = 0;
    proto::Op person = proto::Op::Press;
    if (command == "insert") {
        unsigned long t = 0;
        // Any number that fits the one-byte type passes this check, which does not compare it with
        // the types named in the message. The bound of 255 is what keeps the cast below from
        // cutting the number.
        if (rest.empty() || !Number(rest[0], 0, 255, t))
            return Usage("insert takes a device type (20, 21, 33 to 39)");
        type = static_cast<std::uint8_t>(t);
        int layoutsGiven = 0;
        // Starts after the type. An option with a value takes the next word through ++i, whatever
        // that word is; as the last word it has no value and falls through to the "unexpected"
        // message.
        for (std::size_t i = 1; i < rest.size(); ++i) {
            if (rest[i] == "--blank")
                layout = proto::Layout::Blank, ++layoutsGiven;
            else if (rest[i] == "--formatted")
                layout = proto::Layout::Formatted, ++layoutsGiven;
            else if (rest[i] == "--factory")
                layout = proto::Layout::FactoryPin, ++layoutsGiven;
            else if (rest[i] == "--model" && i + 1 < rest.size())
                model = rest[++i];
            else if (rest[i] == "--serial" && i + 1 < rest.size())
                serial = rest[++i];
            else
                return Usage("insert: unexpected " + rest[i]);
        }
        // Flags are counted, not compared, so the same one given twice is refused as well.
        if (layoutsGiven > 1)
            return Usage("insert: a key is one of --blank, --formatted or --factory, not several");
    } else if (command == "remove" || command == "press" || command == "confirm" || command == "cancel" ||
               command == "timeout") {
        if (rest.size() != 1)
            return Usage(command + " takes a serial number");
        serial = rest[0];
        // A remove also passes here and ends up with Timeout, which has no effect: the second pass
        // has a branch of its own for remove and reads person only for the other four commands.
        person = command == "press"     ? proto::Op::Press
                 : command == "confirm" ? proto::Op::Confirm
                 : command == "cancel"  ? proto::Op::Cancel
                                        : proto::Op::Timeout;
    } else if (command == "list") {
        if (!rest.empty())
            return Usage("list takes nothing");
    } else if (command == "keypad") {
        if (rest.size() != 2)
            return Usage("keypad takes a serial number and the digits typed");
        serial = rest[0];
    } else if (command == "script") {
        // Only the least number of words is checked here. The exact number depends on the kind and
        // is part of each condition below, so a surplus word ends in the usage message too.
        if (rest.size() < 3)
            return Usage("script takes a serial number and what to script");
        serial = rest[0];
        const std::string& what = rest[1];
        // Polls may be 0, but commands are counted from 1. The upper bound keeps the later cast to
        // 32 bits exact. A failed condition may already have changed count or sw, which is
        // harmless because the kind names exclude each other and the chain then ends in Usage.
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
                         "wrong-length K (K from 1)");
    } else if (command == "trace") {
        if (rest.empty() || rest.size() > 2 || (rest.size() == 2 && rest[1] != "--clear"))
            return Usage("trace takes a serial number and maybe --clear");
        serial = rest[0];
        // The check above lets a second word through only when it is --clear, so the number of
        // words is enough.
        clear = rest.size() == 2;
    } else {
        return Usage("unknown command " + command);
    }

    std::string why;
    // The variable is read only now, after the command's own words have passed, so a mistake in
    // those is reported first.
    if (!portGiven && !PortFromEnvironment(port, why))
        return Usage(why);
    proto::CClient client;
    // Both sources of the port limit it to 1 to 65535, so the cast keeps its value. A failed
    // connection has its own exit status, 3, which lets a script tell a missing daemon from a
    // refusal.
    if (!client.Connect(static_cast<std::uint16_t>(port), why)) {
        std::fprintf(stderr, "zeuk-vkey: %s: is zeuk-vkeyd running there?\n", why.c_str());
        return 3;
    }

    // Each branch below stores its request's result here, and the last line of main turns it into
    // the exit status. Success messages are printed only for kStatusOk.
    std::uint32_t status = proto::kStatusOk;
    if (command == "insert") {
        std::string assigned;
        status = client.Insert(type, model, serial, layout, assigned);
        // Prints the serial that came back, not the one typed: without --serial the daemon chooses
        // it, and the person needs it for every later command.
        if (status == proto::kStatusOk)
            std::printf("inserted %s (type %u, %s)\n", assigned.c_str(), unsigned{type},
                        layout == proto::Layout::Blank       ? "blank"
                        : layout == proto::Layout::Formatted ? "formatted"
                                                             : "formatted, factory PIN");
    } else if (command == "remove") {
        status = client.Remove(serial);
        if (status == proto::kStatusOk)
            std::printf("removed %s\n", serial.c_str());
    } else if (command == "list") {
        std::vector<proto::KeyInfo> keys;
        status = client.ListKeys(keys);
        if (status == proto::kStatusOk)
            std::printf("SERIAL\tTYPE\tMODEL\tIDENTITY\tPATH\n");
        for (const auto& k : keys) {
            // HID keys show their USB ids, mass-storage keys their INQUIRY text.
            char ids[32];
            // Built for every key, but shown only when the key has no INQUIRY text. With
            // four-digit ids the text is 17 characters, for example vid_1234&pid_00ab, well within
            // the buffer.
            std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x", k.vendorId, k.productId);
            const std::string shown = k.inquiryText.empty() ? std::string(ids) : "\"" + k.inquiryText + "\"";
            std::printf("%s\t%u\t%s\t%s\t%s\n", k.serial.c_str(), unsigned{k.type}, k.model.c_str(),
                        shown.c_str(), k.path.c_str());
        }
    } else if (command == "keypad") {
        status = client.Keypad(serial, rest[1]);
        // The digits are a PIN: only their number is told.
        if (status == proto::kStatusOk)
            std::printf("typed %zu digits on the keypad of %s\n", rest[1].size(), serial.c_str());
    } else if (command == "script") {
        status = client.Script(serial, kind, static_cast<std::uint32_t>(count), static_cast<std::uint16_t>(sw));
        if (status == proto::kStatusOk)
            std::printf("scripted %s: %s\n", serial.c_str(), ScriptText(kind, count, rest.size() == 4 ? rest[3] : "").c_str());
    } else if (command == "trace") {
        std::vector<proto::TraceRecord> records;
        status = client.Trace(serial, clear, records);
        // An event's bytes are printed as characters. For other records, equal clear and wire
        // bytes are printed once; when they differ, the wire bytes come first and the clear ones
        // follow after the word "clear".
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
        // Takes whatever the branches above did not: press, confirm, cancel and timeout. A command
        // added to the first pass needs its own branch here as well, or it would be sent as the
        // default Op::Press.
        status = client.Person(person, serial);
        if (status == proto::kStatusOk) {
            const char* done = person == proto::Op::Press     ? "pressed the button of"
                               : person == proto::Op::Confirm ? "confirmed on the display of"
                               : person == proto::Op::Cancel  ? "cancelled on the display of"
                                                              : "let the wait run out on";
            std::printf("%s %s\n", done, serial.c_str());
        }
    }
    return status == proto::kStatusOk ? 0 : Refused(client);
}
