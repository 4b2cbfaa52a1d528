/*
 * Produces line-based replies without holding the whole text. The body's constructor writes the
 * source into a byte counter to learn the length, and Send writes it again with the same coding to
 * the peer, so both passes must yield the same bytes. A second writer gathers the lines into a
 * list instead.
 */
#include "web/streamed_lines.h"

#include <string>

#include "platform/text_encoding.h"

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

class TListWriter : public TLineWriter {
 public:
  explicit TListWriter(platform::StringList& lines) : lines_(lines) {}
  void Put(std::string_view piece) override { line_.append(piece); }
  void EndLine() override {
    // The clear is needed because a moved-from string has unspecified content, and the next line
    // must start empty.
    lines_.push_back(std::move(line_));
    line_.clear();
  }

 private:
  platform::StringList& lines_;
  std::string line_;
};

// The lines as reply bytes, handed to `out` (which gives false when the peer is gone).
class TReplyWriter : public TLineWriter {
 public:
  struct Stopped {};
  TReplyWriter(TLinesCoding coding, const std::function<bool(std::string_view)>& out) : coding_(coding), out_(out) {
    if (coding_ == TLinesCoding::kMimicText) Emit(kBom);
  }
  void Put(std::string_view piece) override {
    if (coding_ == TLinesCoding::kWindows1251) {
      Emit(platform::EncodeSingleByte(piece, platform::SingleByteCodePage::kWindows1251));
      return;
    }
    if (cut_) return;
    // A NUL ends the text: what came before it is the last line.
    const size_t nul = piece.find('\0');
    if (nul != std::string_view::npos) piece = piece.substr(0, nul);
    for (size_t at = 0; at < piece.size();) {
      // afterCr_ survives between calls, so a CR ending one piece and an LF starting the next
      // still make one line end.
      if (afterCr_ && piece[at] == '\n') ++at;  // the LF of a CR LF
      afterCr_ = false;
      const size_t cr = piece.find('\r', at);
      Text(piece.substr(at, cr == std::string_view::npos ? std::string_view::npos : cr - at));
      if (cr == std::string_view::npos) break;
      Text("\n");
      afterCr_ = true;
      at = cr + 1;
    }
    if (nul != std::string_view::npos) {
      cut_ = true;
      if (last_ != '\0' && last_ != '\n') Emit("\n");
    }
  }
  void EndLine() override {
    if (coding_ == TLinesCoding::kMimicText && cut_) return;
    if (afterCr_) {  // the line's CR ended it already
      afterCr_ = false;
      return;
    }
    Text("\n");
  }
  uint64_t lines = 0;

 private:
  void Text(std::string_view s) {
    if (s.empty()) return;
    last_ = s.back();
    Emit(s);
  }
  void Emit(std::string_view s) {
    if (!s.empty() && !out_(s)) throw Stopped();
  }
  TLinesCoding coding_;
  const std::function<bool(std::string_view)>& out_;
  bool cut_ = false, afterCr_ = false;
  char last_ = '\0';  // the last character of the text, '\0' before any
};

class TLineCounter : public TLineWriter {
 public:
  explicit TLineCounter(TLineWriter& inner) : inner_(inner) {}
  void Put(std::string_view piece) override { inner_.Put(piece); }
  void EndLine() override {
    ++lines;
    inner_.EndLine();
  }
  uint64_t lines = 0;

 private:
  TLineWriter& inner_;
};

}  // namespace

void Write_lines(TLineSource& source, platform::StringList& lines) {
  TListWriter out(lines);
  source.Write(out);
}

TLinesBody::TLinesBody(std::unique_ptr<TLineSource> source, TLinesCoding coding)
    : source_(std::move(source)), coding_(coding) {
  uint64_t bytes = 0;
  // A named function object, because the writer keeps only a reference to it. In the mimic coding
  // a single line "ab" counts 3 + 2 + 1 = 6 bytes.
  const std::function<bool(std::string_view)> count = [&](std::string_view s) {
    bytes += s.size();
    return true;
  };
  TReplyWriter writer(coding_, count);
  // Counts EndLine calls, including those for which the reply writer emits nothing.
  TLineCounter counter(writer);
  source_->Write(counter);
  length_ = bytes;
  lines_ = counter.lines;
}

void TLinesBody::Send(const std::function<bool(std::string_view)>& out) {
  try {
    // Made inside the try, since its constructor already emits the byte order mark and may throw
    // Stopped.
    TReplyWriter writer(coding_, out);
    source_->Write(writer);
  } catch (const TReplyWriter::Stopped&) {
    // the peer is gone
  }
}
