// Source update and write request: every source kind, the change test, the lock split, the
// nesting bound and the settings-file sink.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/file_io.h"
#include "platform/ini_file.h"
#include "platform/string_list.h"
#include "tests/support/engine_fixture.h"

using namespace enginetest;

namespace {

// True when another thread can take the tag's lock right now (so this thread does not hold it).
bool Lock_is_free(int32_t i) {
  bool free = false;
  std::thread t([&] {
    if (Tx[i].section_tx.try_lock()) {
      free = true;
      Tx[i].section_tx.unlock();
    }
  });
  t.join();
  return free;
}

class SourceUpdate : public EngineTest {};

}  // namespace

TEST_F(SourceUpdate, EveryKindStoresRunsPipelineAndLocksOnlyKinds1_23_124) {
  struct Case {
    uint8_t kind;
    bool locked;
  } cases[] = {{1, true}, {7, false}, {11, false}, {14, false}, {20, false},
               {21, false}, {23, true}, {123, false}, {124, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.kind));
    const int32_t i = AddTag("k" + std::to_string(c.kind), c.kind);
    Tx[i].Find_scriptLUA = true;
    int pushLockHeld = -1;
    bool freeDuringPush = false;
    // The push runs inside the pipeline's locked part: look at the lock from there.
    static int32_t s_tag;
    static int* s_held;
    static bool* s_free;
    s_tag = i;
    s_held = &pushLockHeld;
    s_free = &freeDuringPush;
    Ua_server_push.set_value = [](int32_t, int32_t, int32_t, double, uint32_t, int64_t, int64_t) -> int32_t {
      *s_held = Tag_locks_held_by_this_thread();
      *s_free = Lock_is_free(s_tag);
      return 0;
    };
    Script_body = [](int tag) {
      EXPECT_EQ(Tag_locks_held_by_this_thread(), 0);
      EXPECT_TRUE(Lock_is_free(tag));
    };
    Set_New_Value_to_perem(Tx[i].perem, i, "42");
    EXPECT_EQ(Tx[i].Text.get(), "42");
    EXPECT_EQ(txmd[i].get(), "42");
    EXPECT_EQ(pushLockHeld, c.locked ? 1 : 0);
    EXPECT_EQ(freeDuringPush, !c.locked);
    EXPECT_EQ(Rec().Count("script " + std::to_string(i)), 1u);
    EXPECT_TRUE(Lock_is_free(i));
    EXPECT_EQ(Tag_locks_held_by_this_thread(), 0);
  }
}

TEST_F(SourceUpdate, TextNormalisation) {
  const int32_t i = AddTag("t", 1);
  struct Case {
    const char* in;
    const char* stored;
  } cases[] = {{"True", "1"},   {"False", "0"}, {"true", "true"}, {"TRUE", "TRUE"}, {"1.5E-7", "0"},
               {"E-5", "E-5"},  {"XE-1", "0"},  {"1.5e-7", "1.5e-7"}, {"1.5E7", "1.5E7"}, {"", ""}};
  for (const auto& c : cases) {
    Set_New_Value_to_perem("t", i, c.in);
    EXPECT_EQ(Tx[i].Text.get(), c.stored) << c.in;
  }
}

TEST_F(SourceUpdate, ChangeTestAndIgnoredCalls) {
  const int32_t i = AddTag("t", 1);
  Tx[i].Find_scriptLUA = true;
  Set_New_Value_to_perem("t", i, "");  // txmd starts empty: an empty first text does not pass
  EXPECT_EQ(Rec().Count("script"), 0u);
  Set_New_Value_to_perem("t", i, "5");
  Set_New_Value_to_perem("t", i, "5");
  EXPECT_EQ(Rec().Count("script"), 1u);
  EXPECT_EQ(Rec().Count("val"), 1u);
  // Wrong index or name: nothing at all.
  for (int32_t bad : {0, -1, 2, 15001}) Set_New_Value_to_perem("t", bad, "7");
  Set_New_Value_to_perem("T", i, "7");
  EXPECT_EQ(Tx[i].Text.get(), "5");
  EXPECT_EQ(Rec().Calls().size(), 2u);
}

TEST_F(SourceUpdate, ScriptWritingItsOwnTextRunsNoSecondPipeline) {
  const int32_t i = AddTag("t", 1);
  Tx[i].Find_scriptLUA = true;
  Script_body = [](int tag) { Set_New_Value_to_perem(Tx[tag].perem, tag, Tx[tag].Text.get()); };
  Set_New_Value_to_perem("t", i, "3");
  EXPECT_EQ(Rec().Count("script"), 1u);
}

TEST_F(SourceUpdate, NestedUpdatesAreBoundedAndRingsOnTwoThreadsDoNotDeadlock) {
  const int32_t a = AddTag("a", 1);
  const int32_t b = AddTag("b", 1);
  Tx[a].Find_scriptLUA = true;
  Tx[b].Find_scriptLUA = true;
  // Each tag's script gives the other tag a new value: an endless ring without the bound.
  static std::atomic<int> counter{0};
  Script_body = [](int tag) {
    const int other = tag == 1 ? 2 : 1;
    Set_New_Value_to_perem(Tx[other].perem, other, std::to_string(counter++));
  };
  Set_New_Value_to_perem("a", a, "start");
  EXPECT_EQ(Rec().Count("script"), size_t(kMaxNestedSourceUpdates));
  for (int held : Rec().locksHeld) EXPECT_LE(held, 1);
  EXPECT_NE(ServiceLog().find("Превышена глубина вложенных обновлений тэгов: "), std::string::npos);

  // Two threads entering the ring from opposite ends at once.
  std::atomic<int> done{0};
  std::thread t1([&] {
    for (int k = 0; k < 50; ++k) Set_New_Value_to_perem("a", a, "x" + std::to_string(k));
    ++done;
  });
  std::thread t2([&] {
    for (int k = 0; k < 50; ++k) Set_New_Value_to_perem("b", b, "y" + std::to_string(k));
    ++done;
  });
  EXPECT_TRUE(testutil::WaitFor([&] { return done == 2; }, std::chrono::seconds(60)));
  t1.join();
  t2.join();
}

TEST_F(SourceUpdate, AnUpdateStartedUnderAnotherTagsLockNeverTakesASecondTagLock) {
  const int32_t a = AddTag("a", 1);
  const int32_t b = AddTag("b", 1);
  Tx[b].Find_scriptLUA = true;
  // The push runs under a's lock; a fake that starts an update of b from there stands for any
  // path back into the engine from a locked step.
  Ua_server_push.set_value = [](int32_t, int32_t i, int32_t, double, uint32_t, int64_t, int64_t) -> int32_t {
    if (i == 1) Set_New_Value_to_perem("b", 2, "from a");
    return 0;
  };
  // Another thread holds b's lock meanwhile: taking it would wait for ever.
  std::atomic<bool> holding{false}, release{false};
  std::thread holder([&] {
    std::lock_guard<std::recursive_mutex> g(Tx[b].section_tx);
    holding = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(testutil::WaitFor([&] { return holding.load(); }));
  std::atomic<bool> done{false};
  std::thread updater([&] {
    Set_New_Value_to_perem("a", a, "1");
    done = true;
  });
  EXPECT_TRUE(testutil::WaitFor([&] { return done.load(); }));
  release = true;
  holder.join();
  updater.join();
  EXPECT_EQ(Tx[b].Text.get(), "from a");  // stored; its pipeline waits for the next delivery
  EXPECT_EQ(txmd[b].get(), "");
  EXPECT_EQ(Rec().Count("script 2"), 0u);
  Set_New_Value_to_perem("b", b, "from a");
  EXPECT_EQ(Rec().Count("script 2"), 1u);
}

// The tag's lock is re-entrant: an update of the same tag started from a locked step of its
// own pipeline goes through on the same thread, pipeline and all, where a plain lock would
// wait for itself for ever.
TEST_F(SourceUpdate, AnUpdateOfTheSameTagFromItsOwnLockedStepGoesThrough) {
  const int32_t a = AddTag("a", 1);
  static std::atomic<int> pushes{0};
  static std::atomic<int> heldInside{-1};
  Ua_server_push.set_value = [](int32_t, int32_t i, int32_t, double, uint32_t, int64_t, int64_t) -> int32_t {
    if (pushes++ == 0) {
      Set_New_Value_to_perem("a", i, "2");
      heldInside = Tag_locks_held_by_this_thread();
    }
    return 0;
  };
  std::atomic<bool> done{false};
  std::thread updater([&] {
    Set_New_Value_to_perem("a", a, "1");
    done = true;
  });
  if (!testutil::WaitFor([&] { return done.load(); }, std::chrono::seconds(60))) {
    updater.detach();  // it waits on its own lock: nothing can end it
    FAIL() << "the update of a tag from its own locked step never returned";
  }
  updater.join();
  EXPECT_EQ(pushes, 2) << "the inner update ran its pipeline";
  EXPECT_EQ(heldInside, 1) << "still the one tag lock";
  EXPECT_EQ(Tx[a].Text.get(), "2");
  EXPECT_TRUE(Lock_is_free(a));
}

TEST_F(SourceUpdate, PipelineErrorReachesCallerReleasesLockAndKeepsTxmd) {
  const int32_t i = AddTag("t", 1);
  // The library's entry is C and cannot throw; the fake stands for any error of a locked step.
  Ua_server_push.set_value = [](int32_t, int32_t, int32_t, double, uint32_t, int64_t, int64_t) -> int32_t {
    throw std::runtime_error("boom");
  };
  EXPECT_THROW(Set_New_Value_to_perem("t", i, "9"), std::runtime_error);
  EXPECT_EQ(Tx[i].Text.get(), "9");
  EXPECT_EQ(txmd[i].get(), "");
  EXPECT_TRUE(Lock_is_free(i));
  EXPECT_EQ(Tag_locks_held_by_this_thread(), 0);
}

TEST_F(SourceUpdate, WriteRequestEveryKind) {
  struct Case {
    uint8_t kind;
    const char* textAfter;
    size_t pushes, mb, ua;
  } cases[] = {{1, "5", 1, 0, 0},   {7, "5", 0, 0, 0},    {11, "5", 0, 0, 0},
               {14, "old", 0, 0, 0}, {20, "5", 0, 0, 0},   {21, "5", 0, 0, 0},
               {23, "5", 0, 0, 0},   {123, "old", 0, 1, 0}, {124, "old", 0, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.kind));
    Rec().calls.clear();
    const int32_t i = AddTag("w" + std::to_string(c.kind), c.kind);
    Tx[i].Text = "old";
    Tx[i].AppName = "set.ini";
    Tx[i].TopicName = "S";
    Tx[i].ItemName = "K" + std::to_string(c.kind);
    SetNewValueToPerem(Tx[i].perem, "5");
    EXPECT_EQ(Tx[i].Text.get(), c.textAfter);
    EXPECT_EQ(txmd[i].get(), "");  // the write request never records the text as passed
    EXPECT_EQ(Rec().Count("val"), c.pushes);
    EXPECT_EQ(Rec().Count("mb " + std::to_string(i) + " 5"), c.mb);
    EXPECT_EQ(Rec().Count("ua " + std::to_string(i) + " 5"), c.ua);
  }
  platform::IniFile ini;
  ini.LoadFromFile(dir.file("set.ini"));
  EXPECT_EQ(ini.ReadString("S", "K20", "-"), "5");
  EXPECT_FALSE(ini.HasKey("S", "K1"));
  SetNewValueToPerem("nobody", "1");  // an unknown name does nothing
}

TEST_F(SourceUpdate, WriteRequestToInternalTagRunsPipelineEveryTimeAndOnlyFirstOfName) {
  const int32_t i = AddTag("t", 1);
  const int32_t j = AddTag("t", 1);
  Tx[i].Arch_Izmen = true;
  SetNewValueToPerem("t", "5");
  SetNewValueToPerem("t", "5");
  EXPECT_EQ(Rec().Count("val 10 1 5 5 0"), 2u);
  EXPECT_EQ(Tx[j].Text.get(), "");
  // txmd stays empty, so both writes pass the pipeline's change test and are archived.
  EXPECT_EQ(testutil::ReadFile(DayDir() + "t.dtx").size(), 48u);
}

TEST_F(SourceUpdate, SettingsFileWrites) {
  const int32_t a = AddTag("s", 20);
  const int32_t b = AddTag("s", 20);
  Tx[a].AppName = "one.ini";
  Tx[b].AppName = "two.ini";
  for (int32_t k : {a, b}) {
    Tx[k].TopicName = "Sec";
    Tx[k].ItemName = "Key";
  }
  testutil::WriteFile(dir.file("one.ini"), "; comment\n[Other]\nx=1\n[Sec]\nKey=0\n");
  struct Case {
    const char* value;
    const char* written;  // nullptr: nothing written
  } cases[] = {{"True", "1"}, {"12.50", "12.5"}, {"abc", nullptr}, {"-12345", nullptr}, {"False", "0"}, {"1e3", "1000"}};
  std::string expect = "0";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    SetNewValueToPerem("s", c.value);
    EXPECT_EQ(Tx[a].Text.get(), c.value);
    if (c.written) expect = c.written;
    for (const char* f : {"one.ini", "two.ini"}) {
      platform::IniFile ini;
      ini.LoadFromFile(dir.file(f));
      EXPECT_EQ(ini.ReadString("Sec", "Key", "0"), expect) << f;
    }
  }
  platform::IniFile ini;
  ini.LoadFromFile(dir.file("one.ini"));
  EXPECT_EQ(ini.ReadString("Other", "x", ""), "1");
  EXPECT_NE(testutil::ReadFile(dir.file("one.ini")).find("; comment"), std::string::npos);
}

TEST_F(SourceUpdate, SettingsFileErrorsAreLoggedAndDotDotPathsRefused) {
  const int32_t a = AddTag("s", 20);
  Tx[a].TopicName = "Sec";
  Tx[a].ItemName = "Key";
  Tx[a].AppName = "missing/dir/x.ini";
  EXPECT_NO_THROW(SetNewValueToPerem("s", "1"));
  Tx[a].AppName = "../outside.ini";
  SetNewValueToPerem("s", "1");
  Tx[a].AppName = "sub/../../outside.ini";
  SetNewValueToPerem("s", "1");
  EXPECT_FALSE(platform::FileExists(dir.path() + "/../outside.ini"));
  auto lines = platform::SplitLines(ServiceLog());
  ASSERT_EQ(lines.size(), 3u);
  for (auto& l : lines) EXPECT_NE(l.find(" Ошибка SetNewValueToPerem "), std::string::npos) << l;
}

TEST_F(SourceUpdate, ConcurrentSettingsFileWritesLoseNothing) {
  constexpr int kThreads = 8, kWrites = 20;
  for (int t = 0; t < kThreads; ++t) {
    const int32_t k = AddTag("s" + std::to_string(t), 20);
    Tx[k].AppName = "shared.ini";
    Tx[k].TopicName = "Sec";
    Tx[k].ItemName = "Key" + std::to_string(t);
  }
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([t] {
      for (int n = 1; n <= kWrites; ++n) SetNewValueToPerem("s" + std::to_string(t), std::to_string(n));
    });
  for (auto& t : ts) t.join();
  platform::IniFile ini;
  ini.LoadFromFile(dir.file("shared.ini"));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ini.ReadString("Sec", "Key" + std::to_string(t), ""), "20");
  EXPECT_EQ(ServiceLog(), "");
}
