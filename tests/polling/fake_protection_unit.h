// A scripted protection unit over Modbus TCP that hands out disturbance records through its
// record list, request registers and exchange zone. No real peer speaks this record protocol,
// and its faults (answers not ready, a new record at the head, a repeated transfer number) must
// be produced on demand, so the unit is scripted here.
#pragma once
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/owned_thread.h"
#include "platform/tcp_client.h"

namespace polltest {

// Plays the unit's side of a record download on one background thread, which serves one connection
// at a time. The master reads the list for sizes and stamps, writes a four-word stamp to the
// request registers, then alternates zone reads with a function 6 write that acknowledges the
// chunk. The offset moves on that acknowledgement and not on the read, so an unacknowledged chunk
// is handed out again. Handle() holds the mutex for the whole request; the helpers it calls
// therefore use the records without locking.
class FakeProtectionUnit {
 public:
  struct Record {
    std::array<uint16_t, 4> stamp{};
    std::string cfg;
    std::string dat;
  };
  // Register numbers count from 1, so Handle() compares the address on the wire with the number
  // less one. `first` is the 1-based word of the list where the first stamp starts.
  struct Map {
    uint16_t list, listWords, request, zone, zoneWords;
    int first;
  };
  // Types run from 1 to 6 and index the table directly; row 0 is an empty filler and the argument
  // is not range-checked.
  static Map MapOf(int type) {
    static const Map kMaps[7] = {{},
                                 {0x2205, 37, 0x2201, 0x2301, 125, 6},
                                 {0x2205, 109, 0x2201, 0x2301, 125, 7},
                                 {0x2405, 109, 0x2401, 0x2501, 125, 7},
                                 {0x5005, 109, 0x5001, 0x5101, 125, 7},
                                 {0x03FF, 80, 0x03FD, 0x0501, 125, 7},
                                 {0xD205, 37, 0xD401, 0xD501, 125, 7}};
    return kMaps[type];
  }

  // The thread starts last, when the port is already listening and the members it uses are
  // constructed. Port 0 lets the system choose a free one, which Port() reports.
  explicit FakeProtectionUnit(int type) : type_(type), map_(MapOf(type)), server_(&stop_) {
    server_.Listen("127.0.0.1", 0);
    thread_ = std::thread([this] { Run(); });
  }
  // The stop must be requested before the join, since Run() leaves its loops on that signal alone.
  ~FakeProtectionUnit() {
    stop_.Request();
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return server_.Port(); }

  // Script (set before the download; guarded for changes while it runs).
  void AddRecord(const Record& r) {
    std::lock_guard<std::mutex> g(m_);
    records_.push_back(r);
  }
  // A value of 0 or more overrides the announced size without touching the record; a negative one
  // returns to the size of the first record in the list.
  void SetSizes(int cfg, int dat) {
    std::lock_guard<std::mutex> g(m_);
    cfgSize_ = cfg;
    datSize_ = dat;
  }
  std::atomic<int> notReadyPerChunk{0};  // answers of 0xFFFF before each chunk
  // Must not exceed 248: the header takes word 1 of the 125-word zone, and 248 bytes fill the
  // other 124.
  std::atomic<int> chunkBytes{248};
  std::atomic<bool> repeatTransfer{false};
  std::atomic<int> newHeadAfterChunks{-1};
  // After each record handed out whole, the record leaves the list and a new one comes last.
  std::atomic<bool> rolling{false};

  // What happened.
  std::atomic<int> requests{0};
  std::atomic<int> acks{0};
  std::atomic<int> zoneReads{0};

  // Builds the same record for the same n. For n = 100 the stamp is 26, 0x0311, 0x0A28, 40100. The
  // data bytes repeat after 256 positions, not after 248, so a lost or doubled chunk of the
  // default size changes the content.
  static Record MakeRecord(uint16_t n, size_t cfg, size_t dat) {
    Record r;
    r.stamp = {26, static_cast<uint16_t>(0x0300 | (n % 28 + 1)), static_cast<uint16_t>(0x0A00 | (n % 60)),
               static_cast<uint16_t>(1000 * (n % 60) + n)};
    for (size_t i = 0; i < cfg; ++i) r.cfg.push_back(static_cast<char>("ST1,ST1 A,B\r\n"[i % 13]));
    for (size_t i = 0; i < dat; ++i) r.dat.push_back(static_cast<char>((i * 131 + n) & 0xFF));
    return r;
  }

 private:
  using Bytes = std::vector<uint8_t>;

  // Word 0 is a filler that keeps the indexes equal to the 1-based word numbers. Stamps that do
  // not fit in the list are cut off at its end.
  std::vector<uint16_t> ListWords() {
    std::vector<uint16_t> w(map_.listWords + 1, 0);
    const int cfg = cfgSize_ >= 0 ? cfgSize_ : (records_.empty() ? 0 : static_cast<int>(records_[0].cfg.size()));
    const int dat = datSize_ >= 0 ? datSize_ : (records_.empty() ? 0 : static_cast<int>(records_[0].dat.size()));
    w[3] = static_cast<uint16_t>(cfg);
    if (type_ == 1 || type_ == 6) {
      w[4] = static_cast<uint16_t>(dat);
      w[5] = static_cast<uint16_t>(records_.size());
    } else {
      // These types carry the data size in two words, high half first: 70000 goes out as 1 and
      // 4464. The record count and the stamps move one word on.
      w[4] = static_cast<uint16_t>(dat >> 16);
      w[5] = static_cast<uint16_t>(dat & 0xFFFF);
      w[6] = static_cast<uint16_t>(records_.size());
    }
    for (size_t r = 0; r < records_.size(); ++r)
      for (int j = 0; j < 4; ++j) {
        const size_t k = static_cast<size_t>(map_.first) + 4 * r + static_cast<size_t>(j);
        if (k < w.size()) w[k] = records_[r].stamp[static_cast<size_t>(j)];
      }
    return w;
  }

  std::vector<uint16_t> ZoneWords() {
    std::vector<uint16_t> w(map_.zoneWords + 1, 0);
    ++zoneReads;
    if (cur_ < 0) return w;  // no request made yet: header 0
    if (notReadyLeft_ > 0) {
      --notReadyLeft_;
      w[1] = 0xFFFF;
      return w;
    }
    const std::string all = curRecord_.cfg + curRecord_.dat;
    const size_t left = all.size() > offset_ ? all.size() - offset_ : 0;
    const size_t n = std::min(left, static_cast<size_t>(chunkBytes.load()));
    // Transfer number in the high byte, byte count in the low one: transfer 1 with 248 bytes gives
    // 0x01F8. Once the record is used up the count is 0.
    w[1] = static_cast<uint16_t>((transfer_ << 8) | n);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = static_cast<uint8_t>(all[offset_ + i]);
      const size_t word = 2 + i / 2;
      // The first byte of each pair goes into the high half of the word; an odd last byte leaves
      // the low half 0.
      if (i % 2 == 0)
        w[word] = static_cast<uint16_t>(b << 8);
      else
        w[word] = static_cast<uint16_t>(w[word] | b);
    }
    lastN_ = n;
    return w;
  }

  void Ack(uint16_t value) {
    // An acknowledgement of another transfer number changes nothing, though Handle() still echoes
    // the write.
    if ((value >> 8) != transfer_ || cur_ < 0) return;
    ++acks;
    offset_ += lastN_;
    // Cleared so that a second acknowledgement without a read between them cannot advance the
    // offset twice, even while repeatTransfer keeps the number unchanged.
    lastN_ = 0;
    // Runs 1 to 255 and back to 1, skipping 0.
    if (!repeatTransfer) transfer_ = static_cast<uint16_t>(transfer_ % 255 + 1);
    notReadyLeft_ = notReadyPerChunk.load();
    // The download goes on undisturbed, because the chunks come from the copy in curRecord_ and
    // not from the shifted list.
    if (newHeadAfterChunks.load() == acks.load()) records_.insert(records_.begin(), MakeRecord(999, 10, 10));
    const size_t total = curRecord_.cfg.size() + curRecord_.dat.size();
    if (rolling && offset_ >= total && !records_.empty()) {
      records_.erase(records_.begin());
      records_.push_back(MakeRecord(static_cast<uint16_t>(nextRolling_++), curRecord_.cfg.size(), curRecord_.dat.size()));
      cur_ = -1;
    }
  }

  Bytes Handle(const Bytes& pdu) {
    std::lock_guard<std::mutex> g(m_);
    const uint8_t unit = pdu[0], fn = pdu[1];
    const int addr = pdu[2] * 256 + pdu[3];
    if (fn == 3) {
      const int count = pdu[4] * 256 + pdu[5];
      std::vector<uint16_t> w;
      if (addr == map_.list - 1) w = ListWords();
      else if (addr == map_.zone - 1) w = ZoneWords();
      else w.assign(static_cast<size_t>(count) + 1, 0);
      Bytes r = {unit, 3, static_cast<uint8_t>(2 * count)};
      for (int k = 1; k <= count; ++k) {
        // Words asked for past the end of the block read as 0.
        const uint16_t v = static_cast<size_t>(k) < w.size() ? w[static_cast<size_t>(k)] : 0;
        r.push_back(static_cast<uint8_t>(v >> 8));
        r.push_back(static_cast<uint8_t>(v & 0xFF));
      }
      return r;
    }
    // 15 bytes are the unit, function, address, word count and byte count (7 in all) plus the four
    // stamp words.
    if (fn == 16 && addr == map_.request - 1 && pdu.size() >= 15) {
      ++requests;
      std::array<uint16_t, 4> s{};
      for (int j = 0; j < 4; ++j) s[static_cast<size_t>(j)] = static_cast<uint16_t>(pdu[7 + 2 * j] * 256 + pdu[8 + 2 * j]);
      // A stamp not found in the list leaves this at -1, and zone reads then answer header 0.
      cur_ = -1;
      for (size_t r = 0; r < records_.size(); ++r)
        if (records_[r].stamp == s) {
          cur_ = static_cast<int>(r);
          curRecord_ = records_[r];
        }
      offset_ = 0;
      lastN_ = 0;
      notReadyLeft_ = notReadyPerChunk.load();
      return Bytes(pdu.begin(), pdu.begin() + 6);
    }
    if (fn == 6 && addr == map_.zone - 1) Ack(static_cast<uint16_t>(pdu[4] * 256 + pdu[5]));
    if (fn == 6 || fn == 16) return Bytes(pdu.begin(), pdu.begin() + 6);
    return {unit, static_cast<uint8_t>(fn | 0x80), 1};
  }

  void Run() {
    while (!stop_.Requested()) {
      auto conn = server_.Accept(-1);
      if (!conn) continue;
      // The short time-out lets the inner loop look at the stop signal while the master is silent.
      conn->ReadTimeout = 100;
      while (!stop_.Requested()) {
        try {
          uint8_t head[6];
          conn->ReadExact(head, 6);
          const size_t len = head[4] * 256 + head[5];
          Bytes pdu(len);
          conn->ReadExact(pdu.data(), len);
          Bytes reply = Handle(pdu);
          Bytes frame = {head[0], head[1], 0, 0, static_cast<uint8_t>(reply.size() >> 8),
                         static_cast<uint8_t>(reply.size() & 0xFF)};
          frame.insert(frame.end(), reply.begin(), reply.end());
          conn->Write(frame.data(), frame.size());
        } catch (const platform::TcpError& e) {
          // A read time-out keeps the connection; another TCP error drops it and the outer loop
          // accepts the next one.
          if (std::string(e.what()).find("timed out") != std::string::npos) continue;
          break;
        }
      }
    }
  }

  int type_;
  Map map_;
  platform::StopSignal stop_;
  platform::TcpServer server_;
  std::thread thread_;
  std::mutex m_;
  std::vector<Record> records_;
  int cfgSize_ = -1, datSize_ = -1;
  int cur_ = -1;
  Record curRecord_;
  size_t offset_ = 0;
  size_t lastN_ = 0;
  uint16_t transfer_ = 1;
  int notReadyLeft_ = 0;
  int nextRolling_ = 100;
};

}  // namespace polltest
