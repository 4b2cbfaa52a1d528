// Lines made while they are sent give the bytes of the whole-text replies they stand for:
// the mimic server's text reply (byte order mark, CR and CR LF as line ends, a NUL ending the
// text) and the classic pages in windows-1251, however the lines come in pieces; the length
// counted first is the length sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/string_list.h"
#include "platform/text_encoding.h"
#include "web/http_text.h"
#include "web/streamed_lines.h"

namespace {

// Lines given as pieces; each inner vector is one line.
class Pieces : public TLineSource {
 public:
  explicit Pieces(std::vector<std::vector<std::string>> lines) : lines_(std::move(lines)) {}
  void Write(TLineWriter& out) override {
    for (const auto& line : lines_) {
      for (const std::string& p : line) out.Put(p);
      out.EndLine();
    }
  }

 private:
  std::vector<std::vector<std::string>> lines_;
};

std::string Sent(TLinesBody& body, size_t stopAfter = SIZE_MAX) {
  std::string bytes;
  body.Send([&](std::string_view s) {
    bytes.append(s);
    return bytes.size() < stopAfter;
  });
  return bytes;
}

}  // namespace

TEST(StreamedLines, SameBytesAsTheWholeTextReplies) {
  const std::vector<std::vector<std::vector<std::string>>> cases = {
      {},
      {{""}},
      {{"[", ""}, {"  {"}, {"\"Время\": ", "\"12:00\""}, {"]"}},
      {{"a\r"}, {"b"}},                 // a CR at a line's end: one line end
      {{"a\r", "\nb"}, {"c"}},          // CR LF split between pieces
      {{"a\rb\r\r\nc"}, {"\r"}, {""}},  // CRs inside lines
      {{"before", std::string("\0after", 6)}, {"never"}},
      {{std::string("\0", 1)}, {"x"}},  // a NUL first: nothing but the mark
      {{"x\r", std::string("\0", 1)}},
      {{"<td>Уровень ё №</td>"}, {"€ and 😀 have no single byte"}, {std::string("nul\0in", 6)}},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    platform::StringList joined;
    Pieces whole(cases[k]);
    Write_lines(whole, joined);
    const std::string text = platform::JoinLines(joined);

    TLinesBody mimic(std::make_unique<Pieces>(cases[k]), TLinesCoding::kMimicText);
    const std::string wantMimic = web::TextReplyBody(text);
    EXPECT_EQ(Sent(mimic), wantMimic) << k;
    EXPECT_EQ(mimic.Length(), wantMimic.size()) << k;
    EXPECT_EQ(mimic.HasLines(), !cases[k].empty()) << k;

    TLinesBody classic(std::make_unique<Pieces>(cases[k]), TLinesCoding::kWindows1251);
    const std::string wantClassic = platform::EncodeSingleByte(text, platform::SingleByteCodePage::kWindows1251);
    EXPECT_EQ(Sent(classic), wantClassic) << k;
    EXPECT_EQ(classic.Length(), wantClassic.size()) << k;
  }
  // A peer that goes away stops the writing.
  TLinesBody body(std::make_unique<Pieces>(std::vector<std::vector<std::string>>(1000, {"line"})), TLinesCoding::kMimicText);
  EXPECT_EQ(Sent(body, 10), "\xEF\xBB\xBFline\nline");  // nothing is asked for after the piece that was refused
}
