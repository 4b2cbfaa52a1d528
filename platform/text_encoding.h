// Byte-order marks, UTF-16 to UTF-8, UTF-8 repair and single-byte code pages.
#pragma once
#include <string>
#include <string_view>

namespace platform {

// Decodes a whole file's bytes to UTF-8: a UTF-8 BOM is dropped, a UTF-16 LE/BE BOM makes
// the rest UTF-16; without a BOM the bytes are taken as UTF-8.
std::string DecodeTextFile(std::string_view bytes);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string SanitizeUtf8(std::string_view s);
bool IsValidUtf8(std::string_view s);

void AppendUtf8(std::string& out, char32_t cp);

// Decodes the code point at s[i] and moves i past it; an invalid sequence gives U+FFFD and
// moves i by one byte (the same rule as SanitizeUtf8). i must be below s.size().
char32_t NextUtf8(std::string_view s, size_t& i);

// Latin-1 bytes to UTF-8.
std::string Latin1ToUtf8(std::string_view s);

// Single-byte code pages of the web pages and their files.
enum class SingleByteCodePage { kLatin1, kWindows1251 };
// Bytes of a single-byte code page to UTF-8 (every byte maps to one character).
std::string DecodeSingleByte(std::string_view bytes, SingleByteCodePage cp);
// UTF-8 to a single-byte code page: a character the code page lacks becomes '?', one for each
// of its UTF-16 units (so a character beyond U+FFFF gives "??"); an invalid sequence is U+FFFD.
std::string EncodeSingleByte(std::string_view utf8, SingleByteCodePage cp);

}  // namespace platform
