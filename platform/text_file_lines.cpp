/*
 * Turns a file into UTF-8 lines through a chain of buffers: ReadRaw appends file bytes to raw_,
 * Fill decodes them into text_, ReadLine cuts lines from that and Next hands them out. Whatever a
 * chunk border splits is carried over in members: an odd byte, a high surrogate, or a CR whose LF
 * is still to come. Last parks one line in ahead_, which the following Next collects.
 */
#include "platform/text_file_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/text_encoding.h"

namespace platform {

TTextFileLines::~TTextFileLines() {
  if (fd_ >= 0) ::close(fd_);
}

bool TTextFileLines::Open(const std::string& path) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    if (errno == ENOENT) return false;
    throw std::runtime_error("Cannot open file \"" + path + "\". " + std::strerror(errno));
  }
  path_ = path;
  struct stat st {};
  // With no length to go by, the file counts as empty and the first read ends at once.
  if (::fstat(fd_, &st) != 0) size_ = 0;
  else if (!S_ISREG(st.st_mode)) size_ = UINT64_MAX;  // a folder fails on its first read, as a whole read would
  else size_ = static_cast<uint64_t>(st.st_size);
  Rewind();
  return true;
}

// No seek is needed, since ReadRaw passes its own offset to pread. size_ stays, so a new pass
// keeps the same end.
void TTextFileLines::Rewind() {
  pos_ = 0;
  coding_ = Coding::kUnknown;
  raw_.clear();
  text_.clear();
  textPos_ = 0;
  high_ = 0;
  skipLf_ = false;
  ended_ = false;
  peeked_ = false;
  aheadOk_ = false;
}

size_t TTextFileLines::ReadRaw(std::string& into, size_t max) {
  if (pos_ >= size_ || max == 0) return 0;
  if (size_ - pos_ < max) max = static_cast<size_t>(size_ - pos_);
  const size_t at = into.size();
  into.resize(at + max);
  for (;;) {
    const ssize_t r = ::pread(fd_, into.data() + at, max, static_cast<off_t>(pos_));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      into.resize(at);
      throw std::runtime_error("Cannot read file \"" + path_ + "\". " + std::strerror(errno));
    }
    into.resize(at + static_cast<size_t>(r));
    pos_ += static_cast<uint64_t>(r);
    // Without this pos_ would stay below size_, Fill would never see the end and ReadLine would
    // loop forever.
    if (r == 0) size_ = pos_;  // it shrank: its end is here
    return static_cast<size_t>(r);
  }
}

void TTextFileLines::DecodeUtf16(bool atEnd) {
  const bool le = coding_ == Coding::kUtf16Le;
  size_t k = 0;
  for (; k + 1 < raw_.size(); k += 2) {
    const unsigned char x = static_cast<unsigned char>(raw_[k]), y = static_cast<unsigned char>(raw_[k + 1]);
    const char32_t u = le ? char32_t(x | (y << 8)) : char32_t((x << 8) | y);
    // The high half may come from the previous chunk. If u is not its low half, the high one
    // becomes U+FFFD and u is still handled on its own below.
    if (high_) {
      const char32_t high = high_;
      high_ = 0;
      if (u >= 0xDC00 && u <= 0xDFFF) {
        AppendUtf8(text_, 0x10000 + ((high - 0xD800) << 10) + (u - 0xDC00));
        continue;
      }
      AppendUtf8(text_, 0xFFFD);
    }
    if (u >= 0xD800 && u <= 0xDBFF) high_ = u;
    else AppendUtf8(text_, u >= 0xDC00 && u <= 0xDFFF ? 0xFFFD : u);
  }
  raw_.erase(0, k);  // an odd byte waits for its partner; at the end it is dropped
  if (atEnd) {
    if (high_) AppendUtf8(text_, 0xFFFD);
    high_ = 0;
    raw_.clear();
  }
}

// May return true with text_ empty, for instance after a chunk holding only the mark, so ReadLine
// checks again. ChunkBytes must be above 0, or the end is never reached.
bool TTextFileLines::Fill() {
  if (ended_) return false;
  text_.clear();
  textPos_ = 0;
  if (coding_ == Coding::kUnknown) {
    // The byte order mark decides, as for the whole file: three bytes are enough to tell.
    while (raw_.size() < 3 && ReadRaw(raw_, ChunkBytes) > 0) {
    }
    const auto b = [&](size_t k) { return static_cast<unsigned char>(raw_[k]); };
    if (raw_.size() >= 3 && b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) {
      coding_ = Coding::kUtf8;
      raw_.erase(0, 3);
    } else if (raw_.size() >= 2 && ((b(0) == 0xFF && b(1) == 0xFE) || (b(0) == 0xFE && b(1) == 0xFF))) {
      coding_ = b(0) == 0xFF ? Coding::kUtf16Le : Coding::kUtf16Be;
      raw_.erase(0, 2);
    } else {
      coding_ = Coding::kUtf8;
    }
  } else {
    ReadRaw(raw_, ChunkBytes);
  }
  const bool atEnd = pos_ >= size_;
  if (coding_ == Coding::kUtf8) {
    // The swap hands the bytes over without copying and lets the two strings reuse their storage.
    text_.swap(raw_);
    raw_.clear();
  } else {
    DecodeUtf16(atEnd);
  }
  if (text_.empty() && atEnd) {
    ended_ = true;
    return false;
  }
  return true;
}

bool TTextFileLines::ReadLine(std::string& out) {
  out.clear();
  bool any = false;  // a line has begun (an empty one ends at its terminator)
  for (;;) {
    if (textPos_ >= text_.size()) {
      if (!Fill()) break;
      continue;
    }
    std::string_view t(text_);
    t.remove_prefix(textPos_);
    // A CR ends its line at once, though its LF may open the next chunk: "a\r" then "\nb" gives
    // "a" and "b", with no empty line between.
    if (skipLf_) {
      skipLf_ = false;
      if (t[0] == '\n') {
        ++textPos_;
        continue;
      }
    }
    const size_t e = t.find_first_of("\r\n");
    if (e == std::string_view::npos) {
      out.append(t);
      textPos_ = text_.size();
      any = true;
      continue;
    }
    out.append(t.substr(0, e));
    skipLf_ = t[e] == '\r';
    textPos_ += e + 1;
    any = true;
    break;
  }
  // At the end, text after the last line end is a line when it is not empty.
  if (!any) return false;
  // Repair waits for the whole line because a chunk may cut a character. Splitting earlier is
  // harmless: CR and LF bytes never occur inside a multi-byte sequence.
  if (!IsValidUtf8(out)) out = SanitizeUtf8(out);
  return true;
}

bool TTextFileLines::Next(std::string_view& line) {
  if (peeked_) {
    peeked_ = false;
    if (!aheadOk_) return false;
    line_.swap(ahead_);
  } else if (!ReadLine(line_)) {
    return false;
  }
  line = line_;
  return true;
}

// Reads into ahead_ and leaves line_ alone, so the view Next gave stays usable. Repeated calls
// read nothing more.
bool TTextFileLines::Last() {
  if (!peeked_) {
    aheadOk_ = ReadLine(ahead_);
    peeked_ = true;
  }
  return !aheadOk_;
}

}  // namespace platform
