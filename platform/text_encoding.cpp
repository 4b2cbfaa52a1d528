/*
 * Converts text between UTF-8, UTF-16 with a byte order mark and two single-byte code pages.
 * Utf8SeqLen alone decides what a valid sequence is; NextUtf8, IsValidUtf8 and SanitizeUtf8 all
 * step by its answer, so they agree on where bad input ends. The decoders of UTF-16 and single
 * bytes produce code points and pass them to AppendUtf8, while EncodeSingleByte goes the other way
 * through NextUtf8 and EncodeChar. Nothing is kept between calls.
 */
#include "platform/text_encoding.h"

namespace platform {

// Surrogates and values above U+10FFFF are not filtered here, so callers replace them first.
// U+0416 becomes 0xD0 0x96: 0x416 >> 6 is 0x10, the low six bits are 0x16.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when invalid.
size_t Utf8SeqLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size();
  if (c < 0x80) return 1;
  // The bounds test comes first, so a sequence cut off by the end of the text counts as invalid.
  auto cont = [&](size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 could only start overlong forms; like stray continuation bytes they fall through
  // to 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = b(i + 1);
    // Below 0x90 the value would fit in three bytes; after 0xF4, 0x90 and up would pass U+10FFFF.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

char32_t NextUtf8(std::string_view s, size_t& i) {
  const size_t l = Utf8SeqLen(s, i);
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  char32_t cp;
  switch (l) {
    case 1: cp = b(0); break;
    case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    // 0xE2 0x82 0xAC gives 0x2000 | 0x80 | 0x2C = U+20AC.
    case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    case 4: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
    // The length is 0 here, so adding it would leave a caller's loop stuck on the same byte.
    default: ++i; return 0xFFFD;
  }
  i += l;
  return cp;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t l = Utf8SeqLen(s, i);
    if (!l) return false;
    i += l;
  }
  return true;
}

std::string SanitizeUtf8(std::string_view s) {
  if (IsValidUtf8(s)) return std::string(s);
  std::string out;
  // Each replaced byte grows from one to three, so the spare 8 covers four of them; with more the
  // string reallocates.
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t l = Utf8SeqLen(s, i);
    if (l) {
      out.append(s.substr(i, l));
      i += l;
    } else {
      // Replacement goes byte by byte: 0xE2 0x82 0x41 gives two U+FFFD and then "A".
      AppendUtf8(out, 0xFFFD);
      ++i;
    }
  }
  return out;
}

std::string DecodeTextFile(std::string_view bytes) {
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
    return std::string(bytes.substr(3));
  if (bytes.size() >= 2) {
    unsigned char a = bytes[0], b = bytes[1];
    bool le = a == 0xFF && b == 0xFE, be = a == 0xFE && b == 0xFF;
    if (le || be) {
      std::string out;
      out.reserve(bytes.size());
      auto unit = [&](size_t k) -> char16_t {
        unsigned char x = bytes[k], y = bytes[k + 1];
        return le ? char16_t(x | (y << 8)) : char16_t((x << 8) | y);
      };
      // Starts behind the mark; an odd last byte has no partner and is left out.
      for (size_t k = 2; k + 1 < bytes.size(); k += 2) {
        char32_t u = unit(k);
        if (u >= 0xD800 && u <= 0xDBFF && k + 3 < bytes.size()) {
          char32_t lo = unit(k + 2);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            // Units 0xD83D 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
            AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
            k += 2;
            continue;
          }
        }
        // Still a surrogate here means its other half is absent, and UTF-8 has no valid form for
        // it.
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        AppendUtf8(out, u);
      }
      return out;
    }
  }
  // Without a mark the bytes go back unchecked; a caller that needs valid UTF-8 runs SanitizeUtf8
  // on them.
  return std::string(bytes);
}

std::string Latin1ToUtf8(std::string_view s) { return DecodeSingleByte(s, SingleByteCodePage::kLatin1); }

namespace {

// windows-1251 bytes 0x80..0xBF; 0xC0..0xFF are U+0410..U+044F in order. 0x98 has no
// character of its own and stands for U+0098.
const char16_t kCp1251High[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0098, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

char32_t DecodeByte(unsigned char c, SingleByteCodePage cp) {
  if (c < 0x80 || cp == SingleByteCodePage::kLatin1) return c;
  if (c < 0xC0) return kCp1251High[c - 0x80];
  return 0x0410 + (c - 0xC0);
}

// The byte of a character in the code page, or -1 when it has none.
int EncodeChar(char32_t ch, SingleByteCodePage cp) {
  if (ch < 0x80) return static_cast<int>(ch);
  if (cp == SingleByteCodePage::kLatin1) return ch <= 0xFF ? static_cast<int>(ch) : -1;
  // The inverse of DecodeByte's last line; the table covers only 0x80..0xBF.
  if (ch >= 0x0410 && ch <= 0x044F) return static_cast<int>(0xC0 + (ch - 0x0410));
  for (int k = 0; k < 64; ++k)
    if (kCp1251High[k] == ch) return 0x80 + k;
  return -1;
}

}  // namespace

std::string DecodeSingleByte(std::string_view bytes, SingleByteCodePage cp) {
  std::string out;
  // Two bytes per character is enough for Latin-1; windows-1251 also has three-byte ones such as
  // U+20AC, for which the string may grow.
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) AppendUtf8(out, DecodeByte(c, cp));
  return out;
}

std::string EncodeSingleByte(std::string_view utf8, SingleByteCodePage cp) {
  // No character takes more bytes in the code page than in UTF-8.
  std::string out(utf8.size(), '\0');
  // Writes go through a bare pointer, so every branch must put out no more bytes than it consumes:
  // an invalid byte gives one '?', a four-byte character two.
  char* o = out.data();
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      *o++ = utf8[i++];
      continue;
    }
    // The Russian alphabet (U+0410..U+044F) in two bytes, the common case of the pages.
    if (cp == SingleByteCodePage::kWindows1251 && (c == 0xD0 || c == 0xD1) && i + 1 < utf8.size()) {
      const unsigned char d = static_cast<unsigned char>(utf8[i + 1]);
      // 0xD0 0x90..0xBF maps to 0xC0..0xEF and 0xD1 0x80..0x8F to 0xF0..0xFF. Other pairs, such as
      // 0xD0 0x81 (U+0401, byte 0xA8), take the table path below.
      if (c == 0xD0 ? d >= 0x90 && d <= 0xBF : d >= 0x80 && d <= 0x8F) {
        *o++ = static_cast<char>(c == 0xD0 ? 0xC0 + (d - 0x90) : 0xF0 + (d - 0x80));
        i += 2;
        continue;
      }
    }
    const char32_t ch = NextUtf8(utf8, i);
    const int b = EncodeChar(ch, cp);
    if (b >= 0) {
      *o++ = static_cast<char>(b);
    } else {
      *o++ = '?';
      if (ch > 0xFFFF) *o++ = '?';
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

}  // namespace platform
