/*
 * Checks the start values of the global tables and the two promises of a tag's text: it is
 * replaced as a whole, and its stamp moves only when the text changes. The first is tried with two
 * writers and two readers on one entry, the second on a text of its own. The start values hold
 * only while no earlier test in the same process has changed the globals.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/arrays_vars.h"

// There are 15001 entries because index 0 is kept besides tags 1 to 15000. The importance list is
// also read from index 1, hence the k - 1 into the expected values.
TEST(TagTable, StartValues) {
  EXPECT_EQ(kolTXT, 0);
  EXPECT_EQ(Tx.size(), size_t(15001));
  EXPECT_TRUE(Tx[1].Text.empty());
  EXPECT_TRUE(txmd[15000].empty());
  EXPECT_FALSE(running);
  EXPECT_FALSE(Start_opros);
  EXPECT_STREQ(array_color[0], "rgb(255, 99, 132)");
  EXPECT_STREQ(array_color[10], "rgb(154, 12, 35)");
  const int32_t order[] = {3, 10, 12, 2, 11, 13, 1, 0};
  for (int k = 1; k <= 8; ++k) EXPECT_EQ(List_of_vazhnost[k], order[k - 1]);
}

// A reader never sees a mixture of two texts, whatever the writers do.
TEST(TagTable, ValueTextIsReplacedWhole) {
  // The texts differ in length and letters, so a copy with the length of one and the bytes of the
  // other equals neither.
  const std::string a(300, 'a'), b(7, 'b');
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < 2; ++w)
    ts.emplace_back([&, w] {
      while (!stop) {
        if (w)
          Tx[5].Text.assign(a);
        else
          Tx[5].Text = b;
      }
    });
  for (int r = 0; r < 2; ++r)
    ts.emplace_back([&] {
      for (int i = 0; i < 200000; ++i) {
        std::string s = Tx[5].Text.get();
        // Empty is allowed, since a reader may come before the first write.
        if (!s.empty() && s != a && s != b) ++bad;
      }
    });
  // The readers end by themselves and are joined first. The writers run until stop is set, so
  // joining them before that would wait forever.
  for (size_t i = 2; i < ts.size(); ++i) ts[i].join();
  stop = true;
  ts[0].join();
  ts[1].join();
  EXPECT_EQ(bad, 0);
}

// A replacement by the same text is none: the stamp that readers keep copies by stays.
TEST(TagTable, ValueTextStampMovesOnlyWithTheText) {
  TagText t;
  // The odd start value shows that assign() reports the stamp even when it changes nothing: 99
  // becomes 0.
  uint64_t stamp = 99;
  EXPECT_FALSE(t.assign("", &stamp));
  EXPECT_EQ(stamp, 0u);
  EXPECT_TRUE(t.assign("12.5", &stamp));
  EXPECT_EQ(stamp, 1u);
  EXPECT_FALSE(t.assign("12.5", &stamp));
  // Plain assignment follows the same rule, so the stamp is still 1 after it.
  t = std::string("12.5");
  EXPECT_EQ(t.stamp(), 1u);
  const std::string longer(100, 'x');  // past the short-text buffer
  EXPECT_TRUE(t.assign(longer, &stamp));
  EXPECT_EQ(stamp, 2u);
  EXPECT_EQ(t.get(), longer);
  t = "7";
  EXPECT_EQ(t.get(stamp), "7");
  EXPECT_EQ(stamp, 3u);
}
