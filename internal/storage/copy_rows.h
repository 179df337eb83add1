// COPY's binary format for the tables of pieces (problem_test_chunks, file_chunks: an owner's
// id as bigint, a sequence number as integer, the bytes as bytea): a header, then per row its
// field count and each field as a length and its bytes (integers in network order), then -1.
// For the storage package only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tester::storage {

inline constexpr std::string_view kCopyHeader{"PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19};
// A row's header before its bytes: field count, owner, sequence number, the bytes' length.
inline constexpr std::size_t kRowHeaderBytes = 2 + (4 + 8) + (4 + 4) + 4;

inline void PutBigEndian(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The header of the row (owner, seq) whose bytes, length of them, follow; the length is its
// last four bytes.
inline void PutRowHeader(std::string& out, std::int64_t owner, std::int32_t seq,
                         std::size_t length) {
  PutBigEndian(out, 3, 2);
  PutBigEndian(out, 8, 4);
  PutBigEndian(out, static_cast<std::uint64_t>(owner), 8);
  PutBigEndian(out, 4, 4);
  PutBigEndian(out, static_cast<std::uint32_t>(seq), 4);
  PutBigEndian(out, length, 4);
}

// The end of the rows.
inline void PutCopyEnd(std::string& out) { PutBigEndian(out, 0xFFFF, 2); }

}  // namespace tester::storage
