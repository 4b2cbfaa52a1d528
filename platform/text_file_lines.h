// A text file read line by line in bounded memory: the lines are those of the whole file
// decoded by DecodeTextFile, repaired by SanitizeUtf8 and split by SplitLineViews, but only a
// chunk of the file and the line at hand are held at a time.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class TTextFileLines {
 public:
  TTextFileLines() = default;
  ~TTextFileLines();
  TTextFileLines(const TTextFileLines&) = delete;
  TTextFileLines& operator=(const TTextFileLines&) = delete;

  // Opens the file; false when it does not exist. Throws std::runtime_error with the system's
  // message when it exists but cannot be opened. The file is taken as long as it is now:
  // bytes appended later are not read, so every pass gives the same lines.
  bool Open(const std::string& path);
  // Starts again at the first line.
  void Rewind();
  // The next line without its end (valid UTF-8; the view holds until the next call); false
  // after the last one. Throws std::runtime_error when the file cannot be read.
  bool Next(std::string_view& line);
  // True when no line follows the one Next gave last (reads ahead one line).
  bool Last();

  // Bytes read from the file per step (tests make it small to cut lines and characters).
  size_t ChunkBytes = 65536;

 private:
  enum class Coding { kUnknown, kUtf8, kUtf16Le, kUtf16Be };
  bool ReadLine(std::string& out);
  // Reads and decodes the next chunk into text_; false at the end of the file.
  bool Fill();
  size_t ReadRaw(std::string& into, size_t max);  // appends; 0 at the end
  void DecodeUtf16(bool atEnd);

  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;  // the length taken at Open
  uint64_t pos_ = 0;   // next file offset to read
  Coding coding_ = Coding::kUnknown;
  std::string raw_;   // bytes read and not yet decoded (UTF-16: an odd byte)
  std::string text_;  // decoded UTF-8 not yet split
  size_t textPos_ = 0;
  char32_t high_ = 0;  // a UTF-16 high surrogate waiting for its low half
  bool skipLf_ = false;
  bool ended_ = false;
  std::string line_, ahead_;
  bool peeked_ = false, aheadOk_ = false;
};

}  // namespace platform
