#include "cmd/wg/change_batcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// g++ 12 at -O3 warns falsely of overlapping copies in inlined string
// concatenation (-Wrestrict, GCC bug 105329) in this file's tests.
#pragma GCC diagnostic ignored "-Wrestrict"

namespace wg {
namespace {

using namespace std::chrono_literals;

// What ran, in order, and gates that hold a step until the test opens them.
class Recorder {
 public:
  void Note(const std::string& what) {
    std::lock_guard lock(mu_);
    log_.push_back(what);
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  void Open(const std::string& gate) {
    std::lock_guard lock(mu_);
    open_.push_back(gate);
    cv_.notify_all();
  }
  void WaitOpen(const std::string& gate) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return std::find(open_.begin(), open_.end(), gate) != open_.end(); });
  }
  // A step that notes its start and end, waits for gate when it is not empty,
  // and fails when fail is set.
  ChangeBatcher::Step Step(std::string name, std::string gate = "", bool fail = false) {
    return [this, name, gate, fail]() -> errors::Status {
      Note(name + " start");
      if (!gate.empty()) WaitOpen(gate);
      Note(name + " end");
      if (fail) return errors::Fail(errors::Error(name + " failed"));
      return errors::Ok();
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
  std::vector<std::string> open_;
};

template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
  return pred();
}

TEST(ChangeBatcherTest, OneCallerAtATimeGetsASaveAfterEveryChange) {
  Recorder rec;
  std::vector<std::size_t> served;
  ChangeBatcher batcher(rec.Step("save"), [&](std::size_t n) { served.push_back(n); });
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(batcher.Apply(rec.Step(name)).has_value());
  EXPECT_EQ(rec.Log(),
            (std::vector<std::string>{"a start", "a end", "save start", "save end", "b start", "b end", "save start",
                                      "save end", "c start", "c end", "save start", "save end"}));
  EXPECT_EQ(served, (std::vector<std::size_t>{1, 1, 1}));
}

// Changes that arrive while a batch is under way wait for it, then run
// together and share one save that starts after the last of them ended. A
// change that fails returns at once and is served by no save.
TEST(ChangeBatcherTest, ChangesArrivingDuringABatchShareTheNextSave) {
  Recorder rec;
  std::vector<std::size_t> served;
  ChangeBatcher batcher(rec.Step("save", "save"), [&](std::size_t n) { served.push_back(n); });
  rec.Open("save");
  errors::Status first;
  std::thread t0([&] { first = batcher.Apply(rec.Step("first", "first")); });
  ASSERT_TRUE(Eventually([&] { return !rec.Log().empty(); }));

  std::vector<errors::Status> results(4);
  std::vector<std::thread> late;
  for (int i = 0; i < 4; ++i) {
    late.emplace_back([&, i] { results[i] = batcher.Apply(rec.Step("late" + std::to_string(i), "", i == 2)); });
    ASSERT_TRUE(Eventually([&] { return batcher.Waiting() == static_cast<std::size_t>(i + 1); }));
  }
  rec.Open("first");
  t0.join();
  for (auto& t : late) t.join();

  ASSERT_TRUE(first.has_value());
  for (int i = 0; i < 4; ++i) {
    if (i == 2) {
      ASSERT_FALSE(results[i].has_value());
      EXPECT_EQ(results[i].error().message(), "late2 failed");
    } else {
      EXPECT_TRUE(results[i].has_value()) << i;
    }
  }
  EXPECT_EQ(rec.Log(), (std::vector<std::string>{"first start", "first end", "save start", "save end", "late0 start",
                                                 "late0 end", "late1 start", "late1 end", "late2 start", "late2 end",
                                                 "late3 start", "late3 end", "save start", "save end"}));
  EXPECT_EQ(served, (std::vector<std::size_t>{1, 3}));
}

TEST(ChangeBatcherTest, FailedChangeDoesNotWaitForItsBatchesSave) {
  Recorder rec;
  int saves = 0;
  ChangeBatcher batcher([&]() -> errors::Status {
    rec.Note("save start");
    if (++saves == 2) rec.WaitOpen("second save");
    rec.Note("save end");
    return errors::Ok();
  });
  std::thread hold([&] { EXPECT_TRUE(batcher.Apply(rec.Step("hold", "hold")).has_value()); });
  ASSERT_TRUE(Eventually([&] { return !rec.Log().empty(); }));
  errors::Status ok, failed;
  std::thread t_ok([&] { ok = batcher.Apply(rec.Step("ok")); });
  ASSERT_TRUE(Eventually([&] { return batcher.Waiting() == 1; }));
  std::thread t_bad([&] { failed = batcher.Apply(rec.Step("bad", "", true)); });
  ASSERT_TRUE(Eventually([&] { return batcher.Waiting() == 2; }));
  rec.Open("hold");
  hold.join();
  t_bad.join();  // answered: the save of its batch cannot end before "second save" opens
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "bad failed");
  EXPECT_TRUE(Eventually([&] { return rec.Log().back() == "save start"; }));
  rec.Open("second save");
  t_ok.join();
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(rec.Log(), (std::vector<std::string>{"hold start", "hold end", "save start", "save end", "ok start",
                                                 "ok end", "bad start", "bad end", "save start", "save end"}));
}

// A change that finds wg0 not answering fails the rest of its batch with its
// error, so that they do not each wait out a deadline; the changes before it
// are still saved, and the next batch tries again.
TEST(ChangeBatcherTest, AbandonedBatchFailsTheChangesAfterTheHungOne) {
  Recorder rec;
  ChangeBatcher* self = nullptr;
  ChangeBatcher batcher(rec.Step("save"));
  self = &batcher;
  std::thread hold([&] { EXPECT_TRUE(batcher.Apply(rec.Step("hold", "hold")).has_value()); });
  ASSERT_TRUE(Eventually([&] { return !rec.Log().empty(); }));
  std::vector<errors::Status> results(3);
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    ChangeBatcher::Step step = rec.Step("c" + std::to_string(i));
    if (i == 1) {
      step = [&rec, self]() -> errors::Status {
        rec.Note("hung");
        self->AbandonRestOfBatch();
        return errors::Fail(errors::Error("signal: killed"));
      };
    }
    callers.emplace_back([&, i, step] { results[i] = batcher.Apply(step); });
    ASSERT_TRUE(Eventually([&] { return batcher.Waiting() == static_cast<std::size_t>(i + 1); }));
  }
  rec.Open("hold");
  hold.join();
  for (auto& t : callers) t.join();
  EXPECT_TRUE(results[0].has_value());
  for (int i : {1, 2}) {
    ASSERT_FALSE(results[i].has_value());
    EXPECT_EQ(results[i].error().message(), "signal: killed");
  }
  EXPECT_EQ(rec.Log(), (std::vector<std::string>{"hold start", "hold end", "save start", "save end", "c0 start",
                                                 "c0 end", "hung", "save start", "save end"}));
  EXPECT_TRUE(batcher.Apply(rec.Step("later")).has_value());
}

TEST(ChangeBatcherTest, FailedSaveFailsExactlyItsBatch) {
  Recorder rec;
  int saves = 0;
  std::mutex mu;
  ChangeBatcher batcher([&]() -> errors::Status {
    std::lock_guard lock(mu);
    if (++saves == 1) return errors::Fail(errors::Error("save failed"));
    return errors::Ok();
  });
  auto st = batcher.Apply(rec.Step("a"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "save failed");
  EXPECT_TRUE(batcher.Apply(rec.Step("b")).has_value());
}

TEST(ChangeBatcherTest, DestructionFinishesWhatWasApplied) {
  Recorder rec;
  std::vector<std::thread> callers;
  std::vector<errors::Status> results(3);
  {
    ChangeBatcher batcher(rec.Step("save"));
    for (int i = 0; i < 3; ++i) callers.emplace_back([&, i] { results[i] = batcher.Apply(rec.Step("c")); });
    ASSERT_TRUE(Eventually([&] { return rec.Log().size() >= 2; }));
    for (auto& t : callers) t.join();
  }
  for (const auto& r : results) EXPECT_TRUE(r.has_value());
  EXPECT_EQ(rec.Log().back(), "save end");
}

}  // namespace
}  // namespace wg
