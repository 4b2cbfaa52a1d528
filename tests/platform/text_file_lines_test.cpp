// A text file read line by line gives exactly the lines of the whole file decoded, repaired
// and split at once, whatever the chunks cut (line ends, CR LF pairs, UTF-8 sequences, UTF-16
// units and surrogate pairs, byte order marks), and the same lines on every pass.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/string_list.h"
#include "platform/text_encoding.h"
#include "platform/text_file_lines.h"
#include "tests/support/test_util.h"

namespace {

std::vector<std::string> WholeFileLines(const std::string& bytes) {
  const std::string text = platform::SanitizeUtf8(platform::DecodeTextFile(bytes));
  const std::vector<std::string_view> views = platform::SplitLineViews(text);
  return std::vector<std::string>(views.begin(), views.end());
}

// The lines of one pass, each with what Last() said after it.
std::vector<std::string> Pass(platform::TTextFileLines& f, std::vector<bool>* lastFlags = nullptr) {
  std::vector<std::string> lines;
  std::string_view l;
  while (f.Next(l)) {
    lines.emplace_back(l);
    if (lastFlags) lastFlags->push_back(f.Last());
  }
  return lines;
}

std::string Utf16(const std::u16string& s, bool le) {
  std::string out = le ? "\xFF\xFE" : "\xFE\xFF";
  for (char16_t u : s) {
    const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
    out += le ? std::string{lo, hi} : std::string{hi, lo};
  }
  return out;
}

}  // namespace

TEST(TextFileLines, SameLinesAsTheWholeFileWhateverTheChunks) {
  std::vector<std::string> inputs = {
      "", "\n", "a", "a\n", "a\r\nb\rc\n\n", "\r\n\r\n", "a\r", "x\n\ry", "\r", "\n\n\n",
      "\xEF\xBB\xBF", "\xEF\xBB\xBF" "10:00:00 a\r\nnoblank\rbad \xFF\n", "\xEF\xBB", "\xEF", "\xFF", "\xFE",
      "\xE0\x80x\n", "\xD0\n\x96", "Ж\r\nЖЖ\rЖ", std::string("nul\0inside\n\0", 13), "\xF0\x9F\x98\x80\r\n\xF4\x90\x80\x80",
      "\xED\xA0\x80 surrogate in UTF-8\n",
      Utf16(u"a\r\nб\nc", true), Utf16(u"a\r\nб\nc", false), Utf16(u"x\U0001F600y\r", true),
      Utf16(u"x\U0001F600y\r", false),
      Utf16(std::u16string(u"hi") + char16_t(0xD83D), true),                   // a high surrogate at the end
      Utf16(std::u16string(u"a") + char16_t(0xD83D) + u"b\n", true),          // followed by no low half
      Utf16(std::u16string(u"a") + char16_t(0xDE00) + u"b", false),           // a low half alone
      Utf16(u"odd", true) + "\x41",                                           // an odd byte at the end
      Utf16(std::u16string(u"p") + char16_t(0xD83D), true) + "\x00",          // high surrogate, odd byte
      "\xFF\xFE", "\xFE\xFF\x00",
  };
  // Bytes of every kind that matters at random, behind each kind of start.
  std::mt19937 rng(20240527);
  const std::vector<std::string> pieces = {"a", " ", "\r", "\n", "\r\n", "\xD0", "\x96", "Ж", "\xFF", std::string(1, '\0'),
                                           "\xF0\x9F\x98\x80", "\xE2\x82"};
  for (const std::string start : {"", "\xEF\xBB\xBF", "\xFF\xFE", "\xFE\xFF"})
    for (int n = 0; n < 20; ++n) {
      std::string s = start;
      const int len = static_cast<int>(rng() % 300);
      for (int k = 0; k < len; ++k) s += pieces[rng() % pieces.size()];
      inputs.push_back(s);
    }

  testutil::TempDir dir;
  const std::string path = dir.file("day.txt");
  for (const std::string& in : inputs) {
    testutil::WriteFile(path, in);
    const std::vector<std::string> want = WholeFileLines(in);
    for (size_t chunk : {1, 2, 3, 5, 7, 65536}) {
      platform::TTextFileLines f;
      f.ChunkBytes = chunk;
      ASSERT_TRUE(f.Open(path));
      std::vector<bool> last;
      EXPECT_EQ(Pass(f, &last), want) << testing::PrintToString(in) << " chunk " << chunk;
      for (size_t k = 0; k < last.size(); ++k) EXPECT_EQ(last[k], k + 1 == last.size()) << testing::PrintToString(in);
      f.Rewind();
      EXPECT_EQ(Pass(f), want) << "second pass, chunk " << chunk;
    }
  }
}

TEST(TextFileLines, TakesTheFileAsLongAsItWasWhenOpened) {
  testutil::TempDir dir;
  const std::string path = dir.file("reg.txt");
  platform::TTextFileLines f;
  EXPECT_FALSE(f.Open(path));  // missing
  testutil::WriteFile(path, "10:00:00 one\n10:00:01 tw");
  ASSERT_TRUE(f.Open(path));
  std::ofstream(path, std::ios::app) << "o\n10:00:02 three\n";  // appended meanwhile
  EXPECT_EQ(Pass(f), (std::vector<std::string>{"10:00:00 one", "10:00:01 tw"}));
  f.Rewind();
  EXPECT_EQ(Pass(f), (std::vector<std::string>{"10:00:00 one", "10:00:01 tw"}));

  // Something that is no file fails when it is read, as a whole read would.
  ASSERT_TRUE(f.Open(dir.path()));
  std::string_view l;
  EXPECT_THROW(f.Next(l), std::runtime_error);
}
