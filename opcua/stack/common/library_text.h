// Texts across the libraries' C interfaces: one byte per character (the low 8 bits of each
// UTF-16 unit on the caller's side, so Latin-1 here), lengths passed apart, several texts back
// to back in one buffer given as address and high index.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace ua {

// The text of `len` bytes at `offset` of the buffer, as UTF-8. False when it does not lie
// inside the buffer (high index + 1 bytes).
bool BufferText(const uint8_t* p, int32_t high, int32_t offset, int32_t len, std::string& out);

// Writes a UTF-8 text into a buffer, one byte per character (the low 8 bits of its UTF-16
// units), cut to the buffer; gives the bytes written.
int32_t PutBufferText(std::string_view utf8, uint8_t* p, int32_t high);

}  // namespace ua
