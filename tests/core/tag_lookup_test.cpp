/*
 * Fills the global tag table and looks names up in it, either for the index alone or for a value
 * with a flag and an index. Tags are added first and Rebuild_tag_index() is called after them, but
 * the lookups must also hold when the index is absent or out of date. Index 0 means that no tag
 * was found, so entries start at 1. Special names are answered before the table and also give
 * index 0.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/arrays_vars.h"
#include "core/tag_lookup.h"

namespace {

// The table, its count and the changed values are globals, so they are reset before each test;
// otherwise tags of an earlier test would still be found.
class TagLookup : public ::testing::Test {
 protected:
  void SetUp() override { ResetArraysVars(); }
  // The count goes up before the write, so the first tag lands in entry 1 and kolTXT is also the
  // index of the last tag. The name index is not touched here; a test rebuilds it when it wants
  // one.
  int Add(const std::string& name, const std::string& text) {
    ++kolTXT;
    Tx[kolTXT].perem = name;
    Tx[kolTXT].Text = text;
    return kolTXT;
  }
};

// Tag 1 has the special name "Всегда" and its text "7" must never show. Only the listed spellings
// are special: "ВСЕГДА" reaches tag 2, and "VALUE" is unknown although "Value" and "value" are
// not. A special name has flag 0 even where its value is no number.
TEST_F(TagLookup, SpecialNamesComeBeforeTags) {
  Add("Всегда", "7");
  Add("ВСЕГДА", "5");
  Add("Value", "8");
  Rebuild_tag_index();
  {
    // The inner block releases the lock before the lookups start.
    std::lock_guard<std::mutex> g(Izmen_Val_lock);
    Izmen_Val_New = "not a number";
    Izmen_Val_Old = "3.5";
  }
  struct Case {
    const char* name;
    const char* value;
    int flag;
    int index;
  } cases[] = {
      {"Всегда", "1", 0, 0},
      {"всегда", "1", 0, 0},
      {"ВСЕГДА", "5", 0, 2},  // capitals are a tag name
      {"Value", "not a number", 0, 0},
      {"value", "not a number", 0, 0},
      {"Текущая_переменная", "not a number", 0, 0},
      {"текущая_переменная", "not a number", 0, 0},
      {"Value_Old", "3.5", 0, 0},
      {"value_old", "3.5", 0, 0},
      {"Тек_пер_стар_зн-е", "3.5", 0, 0},
      {"тек_пер_стар_зн-е", "3.5", 0, 0},
      {"VALUE", "", 1, 0},  // unknown
  };
  for (const auto& c : cases) {
    TFind_Val r = Find_value(c.name);
    EXPECT_EQ(r.value, c.value) << c.name;
    EXPECT_EQ(r.flag, c.flag) << c.name;
    EXPECT_EQ(r.Nomer_Perem, c.index) << c.name;
  }
}

// An empty changed value stays empty with flag 0, while an empty tag text is returned as "NULL"
// with flag 1.
TEST_F(TagLookup, ValueBeforeAnyChangeIsEmptyWithFlag0) {
  TFind_Val r = Find_value("Value");
  EXPECT_EQ(r.value, "");
  EXPECT_EQ(r.flag, 0);
}

// Flag 0 means a usable number. True and False become 1 and 0 in exactly this spelling, and empty
// or question mark texts become "NULL". The value -12345 keeps its text but gets flag 1, and the
// test is on the number, so "-12345.0" gets it too. A decimal comma, a leading blank and "NAN" do
// not count as numbers.
TEST_F(TagLookup, MapsTheCopyAndLeavesTheStoredTextAlone) {
  struct Case {
    const char* text;
    const char* value;
    int flag;
  } cases[] = {
      {"True", "1", 0},      {"False", "0", 0},         {"", "NULL", 1},    {"??", "NULL", 1},
      {"???", "NULL", 1},    {"12.5", "12.5", 0},       {"-12345", "-12345", 1},
      {"-12345.0", "-12345.0", 1},  // reads as exactly -12345
      {"1,5", "1,5", 1},     {" 12", " 12", 1},         {"1e3", "1e3", 0},  {"abc", "abc", 1},
      {"true", "true", 1},   {"NAN", "NAN", 1},
  };
  for (const auto& c : cases) {
    // The reset makes "t" entry 1 again; without it the first "t" would win in all later cases.
    ResetArraysVars();
    Add("t", c.text);
    Rebuild_tag_index();
    TFind_Val r = Find_value("t");
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.flag, c.flag) << c.text;
    EXPECT_EQ(r.Nomer_Perem, 1) << c.text;
    EXPECT_EQ(Tx[1].Text.get(), c.text) << "stored text changed";
  }
}

TEST_F(TagLookup, UnknownAndFirstOfEqualNames) {
  Add("a", "1");
  Add("b", "2");
  Add("a", "3");
  Rebuild_tag_index();
  TFind_Val r = Find_value("a");
  EXPECT_EQ(r.value, "1");
  EXPECT_EQ(r.Nomer_Perem, 1);
  EXPECT_EQ(Find_nomer_Perem("a"), 1);
  EXPECT_EQ(Find_nomer_Perem("b"), 2);
  r = Find_value("nope");
  EXPECT_EQ(r.flag, 1);
  EXPECT_EQ(r.value, "");
  EXPECT_EQ(r.Nomer_Perem, 0);
  EXPECT_EQ(Find_nomer_Perem(""), 0);  // entry 0 is never found
}

// An index built earlier may only speed up the search; it must not change the answer when tags are
// added, cut off or renamed.
TEST_F(TagLookup, TableChangedAfterTheIndexWasBuilt) {
  Add("a", "1");
  Add("b", "2");
  // No index yet: the table is scanned.
  EXPECT_EQ(Find_nomer_Perem("b"), 2);
  Rebuild_tag_index();
  EXPECT_EQ(Find_nomer_Perem("b"), 2);
  // A tag added without a rebuild is still found, and the first match still wins.
  Add("c", "3");
  Add("a", "4");
  EXPECT_EQ(Find_nomer_Perem("c"), 3);
  EXPECT_EQ(Find_nomer_Perem("a"), 1);
  // Fewer tags: tags beyond kolTXT are not found.
  kolTXT = 1;
  EXPECT_EQ(Find_nomer_Perem("b"), 0);
  // The entries beyond the lowered count were not cleared, so raising it brings all four tags
  // back.
  kolTXT = 4;
  // A tag renamed in place is not found under its old name; under its new one after a
  // rebuild (the loader renames nothing once it has built the index).
  Rebuild_tag_index();
  Tx[2].perem = "renamed";
  // The index was built while entry 2 was still "b", so a hit in it is not enough: the entry's
  // present name must match too.
  EXPECT_EQ(Find_nomer_Perem("b"), 0);
  Rebuild_tag_index();
  EXPECT_EQ(Find_nomer_Perem("renamed"), 2);
  EXPECT_EQ(Find_nomer_Perem("b"), 0);
}

// Index 15000 is the last entry, as entry 0 holds no tag. The name one past it must give 0.
TEST_F(TagLookup, FullTable) {
  for (int i = 1; i <= kMaxTags; ++i) Add("T" + std::to_string(i), std::to_string(i));
  Rebuild_tag_index();
  EXPECT_EQ(Find_nomer_Perem("T1"), 1);
  EXPECT_EQ(Find_nomer_Perem("T15000"), 15000);
  TFind_Val r = Find_value("T14999");
  EXPECT_EQ(r.value, "14999");
  EXPECT_EQ(r.flag, 0);
  EXPECT_EQ(Find_nomer_Perem("T15001"), 0);
}

}  // namespace
