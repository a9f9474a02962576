// A fake card behind the card-command groups' path to the transport, for the unit tests
// of files, containers, PINs and device information: it records every command with the
// options it was sent with (line-encryption flag, automatic GET RESPONSE, secret marks)
// and answers from a small file store (SELECT, READ and UPDATE BINARY, CREATE and DELETE
// FILE by identifier, without directories), from a test's own responder, or with status
// words scripted for the n-th command. Reads past a file's end answer 6A86, as the
// maker's keys do.
#pragma once

#include "card_command.h"
#include "wnr_token.h"

#include "common/test_data.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cardtest {

using Bytes = std::vector<std::uint8_t>;

struct Sent {
    Bytes apdu;
    std::uint8_t lineFlag = 0;
    bool autoGetResponse = false;
    std::uint8_t secrets = 0;
    std::string Hex() const { return testdata::ToHex(apdu); }
};

struct Reply {
    Bytes data;
    std::uint16_t sw = 0x9000;
};

inline Bytes H(const std::string& hex)
{
    std::string clean;
    for (char c : hex)
        if (c != ' ')
            clean += c;
    return testdata::FromHex(clean);
}

inline std::string Upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

class CFakeCard {
public:
    CFakeCard()
    {
        s_current = this;
        wnrCardSetTransmit(&CFakeCard::Transmit);
    }
    ~CFakeCard()
    {
        wnrCardSetTransmit(nullptr);
        s_current = nullptr;
    }
    CFakeCard(const CFakeCard&) = delete;
    CFakeCard& operator=(const CFakeCard&) = delete;

    // A device record of the given type (no transport is ever reached).
    static WNR_DEVICE_INFO Device(std::uint8_t type)
    {
        WNR_DEVICE_INFO d;
        std::memset(&d, 0, sizeof d);
        d.type = type;
        d.connected = 1;
        return d;
    }

    std::map<std::uint16_t, Bytes> files;
    // Answers a command before the file store does; nullopt passes it on.
    std::function<std::optional<Reply>(const Bytes& apdu)> responder;
    // The n-th command from now (1-based) answers this status word, unanswered otherwise.
    std::map<std::size_t, std::uint16_t> failAt;
    // Reads of this offset of any file fail with this status word.
    std::map<std::uint32_t, std::uint16_t> failRead;

    std::vector<Sent> sent;
    std::vector<std::string> Hexes() const
    {
        std::vector<std::string> out;
        for (const Sent& s : sent)
            out.push_back(Upper(s.Hex()));
        return out;
    }
    void Clear() { sent.clear(); }

private:
    static inline CFakeCard* s_current = nullptr;
    std::optional<std::uint16_t> m_selected;

    static WNR_STATUS Transmit(WNR_DEVICE_INFO*, const WnrCommand& command, std::uint8_t* answer,
                               std::uint32_t* answerLength)
    {
        CFakeCard& card = *s_current;
        Sent s;
        s.apdu.assign(command.apdu, command.apdu + command.length);
        s.lineFlag = command.lineFlag;
        s.autoGetResponse = command.autoGetResponse != 0;
        s.secrets = command.secrets;
        card.sent.push_back(s);
        Reply r;
        const auto scripted = card.failAt.find(card.sent.size());
        const std::optional<Reply> custom =
            scripted == card.failAt.end() && card.responder ? card.responder(s.apdu) : std::nullopt;
        if (scripted != card.failAt.end())
            r.sw = scripted->second;
        else if (custom)
            r = *custom;
        else
            r = card.Run(s.apdu);
        if (r.data.size() + 2 > *answerLength) {
            *answerLength = static_cast<std::uint32_t>(r.data.size() + 2);
            return WNR_ERROR_MORE_DATA;
        }
        if (!r.data.empty())
            std::memcpy(answer, r.data.data(), r.data.size());
        answer[r.data.size()] = static_cast<std::uint8_t>(r.sw >> 8);
        answer[r.data.size() + 1] = static_cast<std::uint8_t>(r.sw);
        *answerLength = static_cast<std::uint32_t>(r.data.size() + 2);
        return r.sw == 0x9000 ? WNR_OK : r.sw;
    }

    Reply Run(const Bytes& a)
    {
        Reply r;
        if (a.size() < 4)
            return Reply{{}, 0x6700};
        const std::uint32_t offset = std::uint32_t{a[2]} << 8 | a[3];
        switch (a[1]) {
        case 0xA4:
            if (a[2] == 0x04 || a.size() != 7)
                return r;  // an application by its identifier
            {
                const std::uint16_t fid = static_cast<std::uint16_t>(a[5] << 8 | a[6]);
                if (files.count(fid) != 0)
                    m_selected = fid;
                else if (fid != 0x3F00 && fid != 0xDF01 && fid != 0xABAB)
                    r.sw = 0x6A82;
            }
            return r;
        case 0xB0: {
            if (!m_selected)
                return Reply{{}, 0x6986};
            auto fail = failRead.find(offset);
            if (fail != failRead.end())
                return Reply{{}, fail->second};
            const Bytes& f = files[*m_selected];
            if (offset >= f.size())
                return Reply{{}, 0x6A86};
            const std::size_t n = a.size() > 4 ? (a[4] == 0 ? 256 : a[4]) : 256;
            const std::size_t take = f.size() - offset < n ? f.size() - offset : n;
            r.data.assign(f.begin() + offset, f.begin() + offset + take);
            return r;
        }
        case 0xD6: {
            if (!m_selected)
                return Reply{{}, 0x6986};
            Bytes& f = files[*m_selected];
            const std::size_t n = a.size() - 5;
            if (offset >= f.size())
                return Reply{{}, 0x6A86};
            if (offset + n > f.size())
                return Reply{{}, 0x6700};
            std::copy(a.begin() + 5, a.end(), f.begin() + offset);
            return r;
        }
        case 0xE4: {
            const std::uint16_t fid = static_cast<std::uint16_t>(a[5] << 8 | a[6]);
            if (files.erase(fid) == 0)
                return Reply{{}, 0x6A82};
            return r;
        }
        case 0xE0: {
            const std::uint16_t fid = static_cast<std::uint16_t>(a[13] << 8 | a[14]);
            files[fid] = Bytes(static_cast<std::size_t>(a[17] << 8 | a[18]), 0);   // tag 85: bytes
            m_selected = fid;
            return r;
        }
        default:
            return r;
        }
    }
};

// The AB99 slot file of a personalised key: four free slots with their markers and file
// identifiers (the maker's or the display family's).
inline Bytes FreshSlots(bool maker)
{
    Bytes f(4 * 272, 0);
    for (int i = 0; i < 4; ++i) {
        Bytes head = {static_cast<std::uint8_t>(0xF1 + i), 'O', 0, 0};
        for (int k = 0; k < 6; ++k) {
            std::uint16_t id;
            if (maker) {
                const std::uint16_t bases[6] = {0xAB11, 0xFF11, 0xCB01, 0xAB21, 0xFF21, 0xCB02};
                id = static_cast<std::uint16_t>(bases[k] + (k % 3 == 2 ? 2 * i : 0x20 * i));
            } else {
                const std::uint8_t hi[6] = {0xAB, 0xAB, 0xCB, 0xAB, 0xAB, 0xCB};
                const std::uint8_t lo[6] = {1, 2, 1, 3, 4, 2};
                id = static_cast<std::uint16_t>(hi[k] << 8 | i << 4 | lo[k]);
            }
            head.push_back(static_cast<std::uint8_t>(id >> 8));
            head.push_back(static_cast<std::uint8_t>(id));
        }
        std::copy(head.begin(), head.end(), f.begin() + 272 * i);
    }
    return f;
}

}  // namespace cardtest
