// Replies made of lines that are made while they are sent: the day feeds and the day pages
// read their day file line by line, so a day of any size takes bounded memory. A source is
// written twice per reply, once to count the bytes (Content-Length) and once to send them, and
// gives the same lines each time.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/string_list.h"
#include "web/http_server.h"

// Where the lines go: piece by piece, each line closed by EndLine.
class TLineWriter {
 public:
  virtual ~TLineWriter() = default;
  virtual void Put(std::string_view piece) = 0;
  virtual void EndLine() = 0;
  void Line(std::string_view text) {
    Put(text);
    EndLine();
  }
};

// Lines made while they are written; every Write gives the same lines.
class TLineSource {
 public:
  virtual ~TLineSource() = default;
  virtual void Write(TLineWriter& out) = 0;
};

// The lines into a list.
void Write_lines(TLineSource& source, platform::StringList& lines);

// How the lines become the reply's bytes.
enum class TLinesCoding {
  // The mimic server's text reply: the byte order mark, each line in UTF-8 and an LF (a CR or
  // CR LF in a line is a line end too, a NUL ends the text), as web::TextReplyBody gives it.
  kMimicText,
  // The classic server's pages: each line in windows-1251 and an LF.
  kWindows1251,
};

// A reply body of the source's lines. Made, it has written the source once to count.
class TLinesBody : public TStreamedBody {
 public:
  TLinesBody(std::unique_ptr<TLineSource> source, TLinesCoding coding);
  uint64_t Length() const override { return length_; }
  // True when the source gave at least one line.
  bool HasLines() const { return lines_ > 0; }
  void Send(const std::function<bool(std::string_view)>& out) override;

 private:
  std::unique_ptr<TLineSource> source_;
  TLinesCoding coding_;
  uint64_t length_ = 0, lines_ = 0;
};
