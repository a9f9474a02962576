// The mass-storage model table: how the library recognises a key among the disks and
// CD-ROM drives of the machine. A drive is a key of a model when its INQUIRY data, from
// byte 8 on (vendor identification, then product identification), begin with the row's
// match text; the rows are tried in order and the first match wins, so the plain
// "opTiva519" row, tried first, claims every drive that reports itself that way.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes asked for by the INQUIRY; the match texts start at byte kWnrInquiryTextOffset.
constexpr std::size_t kWnrInquiryLength = 192;
constexpr std::size_t kWnrInquiryTextOffset = 8;

struct MassModelEntry {
    char match[260];
    char name[260];
    std::uint8_t type;
};

// The table (seven rows).
const MassModelEntry* wnrMassModels(std::uint32_t& count) noexcept;

// The first row whose match text equals inquiry[8 ..] over the text's length, or nullptr;
// length is the number of INQUIRY bytes at inquiry (bytes beyond it never match).
const MassModelEntry* wnrMassMatchInquiry(const std::uint8_t* inquiry, std::size_t length) noexcept;
