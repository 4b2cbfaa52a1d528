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

// windows-1251 bytes to UTF-8 (the one undefined byte, 0x98, stays U+0098).
std::string Cp1251ToUtf8(std::string_view s);
// UTF-8 to windows-1251; a character the code page lacks, and an invalid sequence, give '?'.
std::string Utf8ToCp1251(std::string_view s);

}  // namespace platform
