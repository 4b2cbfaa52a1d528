// The shared feed bodies: byte for byte what the per-request builders give over random tag
// tables, rebuilt only after texts changed and never older than the set age, served whole
// over HTTP, consistent while texts change.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "core/engine.h"
#include "core/hand_offs.h"
#include "platform/number_text.h"
#include "tests/web/mimic_fixture.h"
#include "web/alarm_feed.h"
#include "web/http_text.h"
#include "web/mimic_router.h"
#include "web/schemes.h"
#include "web/shared_feeds.h"

using namespace webtest;

namespace {

constexpr const char* kBom = "\xEF\xBB\xBF";

// The reply body the per-request builders give through the router.
std::string Reference(const std::string& document, const std::string& query = "") {
  std::string type, cache;
  return web::TextReplyBody(Ask_Web_svg("GET", document, query, 0, type, cache));
}

std::string Shared(const std::string& document, const std::string& query = "") {
  std::shared_ptr<const TSharedBody> b = Ask_Web_svg_shared(document, query);
  return b ? std::string(b->Text()) : std::string("<none>");
}

class TableMaker {
 public:
  explicit TableMaker(uint32_t seed) : rnd_(seed) {}

  int Below(int n) { return static_cast<int>(rnd_() % static_cast<uint32_t>(n)); }

  // Names with quotes, backslashes, control characters, Cyrillic; often repeated.
  std::string Name() {
    static const char* const kPieces[] = {"T", "a", "_", "7", "\"", "\\", "\n", "\r", "\t", "\x01", "\x1f",
                                          "Ж", "насос", " ", "/", "&", "{", "é", "\x7f"};
    if (!names_.empty() && Below(5) == 0) return names_[static_cast<size_t>(Below(static_cast<int>(names_.size())))];
    std::string s;
    for (int n = Below(6); n >= 0; --n) s += kPieces[Below(std::size(kPieces))];
    names_.push_back(s);
    return s;
  }

  // Numbers in both notations, comma decimals, texts, "??" and the empty text.
  std::string Value() {
    switch (Below(9)) {
      case 0: return "??";
      case 1: return "";
      case 2: return std::to_string(Below(100000) - 50000);
      case 3: return platform::FloatToText((Below(2000000) - 1000000) / 997.0);
      case 4: return platform::FloatToText(std::ldexp(1.0 + Below(1000) / 1000.0, Below(200) - 100));
      case 5: return std::to_string(Below(100)) + "," + std::to_string(Below(100000));
      case 6: return Name();
      case 7: return "1.5E" + std::to_string(Below(40) - 20);
      default: return "NULL";
    }
  }

  // A fresh table of n tags, two prepared schemes over it and a few archived analog tags.
  void Table(int n) {
    for (int i = 1; i <= kolTXT; ++i) ResetTag(Tx[static_cast<size_t>(i)]);
    kolTXT = 0;
    for (int i = 0; i < n; ++i) {
      int k = AddTag(Name(), Value(), Below(3) == 0 ? Name() : "");
      Tx[static_cast<size_t>(k)].Arch_Interval = Below(3) == 0;
      Tx[static_cast<size_t>(k)].diskr_perem = Below(4) == 0;
    }
    for (int k = 1; k <= 2; ++k) {
      auto p = std::make_shared<TPreparedScheme>();
      p->tx_a.push_back(0);
      for (int j = Below(n + 1); j > 0 && n > 0; --j) p->tx_a.push_back(1 + Below(n));
      p->Kol_tx_a = static_cast<int32_t>(p->tx_a.size()) - 1;
      Publish_prepared_scheme(k, p);
    }
  }

  std::string Query() {
    std::string q;
    for (int j = Below(6); j > 0; --j) {
      q += Below(4) == 0 ? "x=1&" : "";
      q += "val[]=" + (kolTXT > 0 && Below(5) ? Tx[static_cast<size_t>(1 + Below(kolTXT))].perem : Name()) + "&";
    }
    return q;
  }

 private:
  std::mt19937 rnd_;
  std::vector<std::string> names_;
};

class SharedFeeds : public ::testing::Test {
 protected:
  void SetUp() override {
    AddScheme("s1", "", {"<svg>"});
    AddScheme("s2", "", {"<svg>"});
  }
  void TearDown() override { Shared_feed_timing = TSharedFeedTiming(); }

  void ExpectSameAsReference(TableMaker& m, const std::string& what) {
    for (const char* doc : {"/all.json", "/.json", "/1.json", "/2.json", "/perem.json"})
      ASSERT_EQ(Shared(doc), Reference(doc)) << what << " " << doc;
    for (int q = 0; q < 5; ++q) {
      const std::string query = m.Query();
      ASSERT_EQ(Shared("/getval.json", query), Reference("/getval.json", query)) << what << " ?" << query;
    }
  }
};

TEST_F(SharedFeeds, SameBytesAsThePerRequestBuildOverRandomTables) {
  Shared_feed_timing.MaxAge = std::chrono::milliseconds(0);  // every request reads the texts again
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    TableMaker m(seed);
    m.Table(seed == 1 ? 0 : m.Below(300) + 1);
    ExpectSameAsReference(m, "seed " + std::to_string(seed));
    // Some texts change: only those are read again.
    for (int c = m.Below(20); c > 0 && kolTXT > 0; --c) Tx[static_cast<size_t>(1 + m.Below(kolTXT))].Text = m.Value();
    ExpectSameAsReference(m, "changed, seed " + std::to_string(seed));
    // A name changes in place (same table size): the escaped names are made again.
    if (kolTXT > 0) Tx[static_cast<size_t>(1 + m.Below(kolTXT))].perem = m.Name() + "new";
    ExpectSameAsReference(m, "renamed, seed " + std::to_string(seed));
  }
}

TEST_F(SharedFeeds, NotSharedFeedsAndPagesAreLeftToTheRouter) {
  AddTag("A", "1");
  const std::string past = "/" + std::to_string(Kol_List_schemes + 1) + ".json";
  for (const std::string& doc : {std::string("/reg.json"), std::string("/chart.json"), std::string("/nosuch.json"), past,
                                 std::string("/0.json"), std::string("/1.html"), std::string("/x.html.json"),
                                 std::string("/"), std::string("/all"), std::string("/alarms.json")})
    EXPECT_FALSE(Ask_Web_svg_shared(doc, "")) << doc;
}

TEST_F(SharedFeeds, AlarmListBodyFollowsEachScan) {
  Tx2& t = Tx[static_cast<size_t>(AddTag("T", "5"))];
  t.Is_control_Diapazon = true;
  t.HiLevel = 1;
  t.HiHiLevel = 10;
  t.LoLevel = -10;
  t.LoLoLevel = -20;
  Prepare_Tx_control_Diapazon();
  Timer_steps.alarm_feed = &Build_json_alarms;
  Update_Alarms();
  std::shared_ptr<const TSharedBody> first = Ask_Web_svg_shared("/alarms.json", "");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Text(), Reference("/alarms.json"));
  EXPECT_EQ(Ask_Web_svg_shared("/alarms.json", ""), first);  // the same buffer while the list stands
  t.Text = "50";
  Update_Alarms();
  std::shared_ptr<const TSharedBody> second = Ask_Web_svg_shared("/alarms.json", "");
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->Text(), Reference("/alarms.json"));
}

TEST_F(SharedFeeds, RebuiltOnlyAfterTextsChangedAndNeverOlderThanTheAge) {
  const int ta = AddTag("A", "1");
  const int tb = AddTag("B", "2");
  Shared_feed_timing.MaxAge = std::chrono::milliseconds(0);
  std::shared_ptr<const TSharedBody> a = Ask_Web_svg_shared("/all.json", "");
  ASSERT_TRUE(a);
  // Read again with nothing changed: the same buffer, for every request.
  EXPECT_EQ(Ask_Web_svg_shared("/all.json", ""), a);
  EXPECT_EQ(Ask_Web_svg_shared("/all.json", ""), a);
  // Within the age a change is not read yet; past it, it is.
  Shared_feed_timing.MaxAge = std::chrono::hours(1);
  Tx[ta].Text = "7";
  EXPECT_EQ(Ask_Web_svg_shared("/all.json", ""), a);
  Shared_feed_timing.MaxAge = std::chrono::milliseconds(0);
  std::shared_ptr<const TSharedBody> b = Ask_Web_svg_shared("/all.json", "");
  EXPECT_NE(b, a);
  EXPECT_EQ(b->Text(), Reference("/all.json"));
  // With the product's age a change shows once the age has passed.
  Shared_feed_timing = TSharedFeedTiming();
  Tx[tb].Text = "8";
  std::string now;
  for (int i = 0; i < 1000; ++i) {
    now = Shared("/all.json");
    if (now.find("\"B\": \"8\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(now.find("\"B\": \"8\""), std::string::npos) << now;
}

// Writers replace texts while readers fetch: every body parses and every value is one that was
// written whole.
TEST_F(SharedFeeds, ConsistentWhileTextsChange) {
  constexpr int kTags = 500;
  const int first = kolTXT + 1;
  for (int i = 1; i <= kTags; ++i) AddTag("W" + std::to_string(i), "0");
  Shared_feed_timing.MaxAge = std::chrono::milliseconds(1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&, w] {
      for (int n = 1; !stop.load(); ++n) Tx[static_cast<size_t>(first + (n * 7 + w) % kTags)].Text = std::to_string(n % 1000) + "." + std::string(n % 5, '5');
    });
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&, r] {
      for (int n = 0; n < 200; ++n) {
        const std::string doc = r == 0 ? "/all.json" : r == 1 ? "/1.json" : "/getval.json";
        std::shared_ptr<const TSharedBody> b = Ask_Web_svg_shared(doc, "val[]=W1&val[]=W250");
        if (!b || b->Text().substr(0, 3) != kBom) {
          ++bad;
          continue;
        }
        try {
          nlohmann::json j = nlohmann::json::parse(b->Text().substr(3));
          for (auto& [k, v] : j["val"].items()) {
            if (k.rfind("W", 0) != 0) continue;  // tags of this test only
            const std::string t = v.is_string() ? v.get<std::string>() : v.dump();
            const size_t dot = t.find('.');
            if (dot != std::string::npos && t.size() - dot - 1 > 2) ++bad;  // not cut to 2 decimals
          }
        } catch (...) {
          ++bad;
        }
      }
    });
  for (auto& t : readers) t.join();
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

class SharedFeedServer : public MimicServerTest {};

TEST_F(SharedFeedServer, BodyOverHttp) {
  for (int i = 1; i <= 3000; ++i) AddTag("Tag_" + std::to_string(i), platform::FloatToText(i * 1.2345));
  Start();
  HttpConnection c(port);
  std::string expected = Reference("/all.json");
  ASSERT_GT(expected.size(), 16384u);  // sent after the header, not with it
  for (int n = 0; n < 2; ++n) {
    ASSERT_TRUE(c.Send(Request("GET", "/all.json")));
    HttpReply r = c.Read();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(r.body, expected);
  }
  // A small body goes with the header; HEAD gets no content.
  ASSERT_TRUE(c.Send(Request("GET", "/getval.json?val[]=Tag_2")));
  HttpReply small = c.Read();
  EXPECT_EQ(small.body, std::string(kBom) + "{\n    \"val\":{\n        \"Tag_2\": 2.46\n        }\n}\n");
  ASSERT_TRUE(c.Send(Request("HEAD", "/all.json")));
  HttpReply head = c.Read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "0");
}

}  // namespace
