#include "foundation/ThreadPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Vm::IC {
namespace {

using std::chrono::milliseconds;

std::string Format(const char* format, auto... args) {
  char text[256];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// Holds each arriving thread until `expected` have arrived, or gives up after
// a time limit so that a pool that fails to run tasks side by side fails the
// test instead of hanging it.
class Rendezvous {
 public:
  explicit Rendezvous(u32 expected) : expected_(expected) {}
  bool ArriveAndWait() {
    std::unique_lock<std::mutex> guard(lock_);
    ++arrived_;
    condition_.notify_all();
    return condition_.wait_for(guard, std::chrono::seconds(20), [this] { return arrived_ >= expected_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable condition_;
  u32 expected_;
  u32 arrived_ = 0;
};

// Threads of this process as the kernel lists them.
u32 ThreadsOfProcess() {
  u32 n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// An exiting thread may be listed a moment after it has been joined.
bool ThreadsOfProcessBecome(u32 expected) {
  for (int i = 0; i < 500; ++i) {
    if (ThreadsOfProcess() == expected) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

class ThreadPoolSizes : public testing::TestWithParam<u32> {};
INSTANTIATE_TEST_SUITE_P(Pool, ThreadPoolSizes, testing::Values(0u, 1u, 3u, 16u));

TEST_P(ThreadPoolSizes, NamesWorkersAfterThePoolAndPrintsTheCount) {
  const u32 expected = GetParam() != 0 ? GetParam() : std::max(HardwareConcurrency(), 1u);
  testing::internal::CaptureStdout();
  std::string banner;
  {
    ThreadPool pool("GenericThreadPool", GetParam());
    banner = testing::internal::GetCapturedStdout();
    ASSERT_EQ(pool.GetThreadCount(), expected);
    for (u32 i = 0; i < expected; ++i) EXPECT_EQ(pool.GetThreadName(i), "GenericThreadPool" + std::to_string(i));
  }
  EXPECT_EQ(banner, Format(ThreadPool::kBanner, static_cast<int>(expected)));
  EXPECT_EQ(banner, "ThreadPool is using " + std::to_string(expected) + " threads\n");
}

TEST_P(ThreadPoolSizes, RunsEveryQueuedTaskExactlyOnceBeforeRunReturns) {
  ThreadPool pool("Pool", GetParam());
  pool.Run();  // nothing queued: returns at once
  for (u32 batch = 0; batch < 2; ++batch) {
    SCOPED_TRACE(batch);
    const u32 tasks = 3 * pool.GetThreadCount();
    // Plain (not atomic) slots: Run must also make the tasks' writes visible.
    std::vector<u32> runs(tasks, 0);
    for (u32 i = 0; i < tasks; ++i) {
      pool.AddTask([&runs, i] {
        if (i % 3 == 0) std::this_thread::sleep_for(milliseconds(2));  // some finish late
        runs[i] += 1;
      });
    }
    std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(std::count(runs.begin(), runs.end(), 0u), static_cast<long>(tasks)) << "a task ran before Run";
    pool.Run();
    EXPECT_EQ(runs, std::vector<u32>(tasks, 1u));
  }
  pool.Run();
}

TEST_P(ThreadPoolSizes, TasksRunSideBySideOnTheSameWorkersEveryBatch) {
  ThreadPool pool("Pool", GetParam());
  const u32 count = pool.GetThreadCount();
  std::vector<std::set<std::thread::id>> workersOfBatch;
  for (u32 batch = 0; batch < 2; ++batch) {
    Rendezvous rendezvous(count);
    std::vector<std::thread::id> ranOn(count);
    std::vector<u8> met(count, 0);
    for (u32 i = 0; i < count; ++i) {
      pool.AddTask([&, i] {
        met[i] = rendezvous.ArriveAndWait();
        ranOn[i] = std::this_thread::get_id();
      });
    }
    pool.Run();
    EXPECT_EQ(met, std::vector<u8>(count, 1)) << "batch " << batch << ": tasks did not all run at once";
    workersOfBatch.emplace_back(ranOn.begin(), ranOn.end());
    EXPECT_EQ(workersOfBatch.back().size(), count);
    EXPECT_EQ(workersOfBatch.back().count(std::this_thread::get_id()), 0u);
  }
  EXPECT_EQ(workersOfBatch[0], workersOfBatch[1]);
}

// Tasks running side by side see the indexes of their workers: each index
// once, the same thread with the same index in every batch (also for twice
// as many tasks as workers), and no index on a thread that is no worker.
TEST_P(ThreadPoolSizes, EachTaskSeesTheIndexOfTheWorkerThatRunsIt) {
  ThreadPool pool("Pool", GetParam());
  const u32 count = pool.GetThreadCount();
  EXPECT_EQ(ThreadPool::CurrentWorkerIndex(), ThreadPool::kNotAWorker);
  std::thread other([] { EXPECT_EQ(ThreadPool::CurrentWorkerIndex(), ThreadPool::kNotAWorker); });
  other.join();
  std::map<std::thread::id, u32> indexOf;
  for (const u32 tasks : {count, 2 * count}) {
    SCOPED_TRACE(tasks);
    Rendezvous rendezvous(count);
    std::vector<std::pair<std::thread::id, u32>> seen(tasks);
    for (u32 i = 0; i < tasks; ++i) {
      pool.AddTask([&, i] {
        if (i < count) rendezvous.ArriveAndWait();
        seen[i] = {std::this_thread::get_id(), ThreadPool::CurrentWorkerIndex()};
      });
    }
    pool.Run();
    std::set<u32> atOnce;
    for (u32 i = 0; i < tasks; ++i) {
      const auto [thread, index] = seen[i];
      ASSERT_LT(index, count) << "task " << i;
      if (i < count) atOnce.insert(index);
      const auto known = indexOf.emplace(thread, index).first;
      EXPECT_EQ(known->second, index) << "task " << i << ": another index on the same worker";
    }
    EXPECT_EQ(atOnce.size(), count) << "tasks running at once shared an index";
  }
  EXPECT_EQ(indexOf.size(), count);
}

TEST_P(ThreadPoolSizes, ThrowingTasksSurfaceFromRunAfterTheWholeBatch) {
  ThreadPool pool("Pool", GetParam());
  const u32 tasks = 3 * pool.GetThreadCount() + 1;
  for (u32 batch = 0; batch < 2; ++batch) {
    SCOPED_TRACE(batch);
    std::vector<u32> runs(tasks, 0);
    for (u32 i = 0; i < tasks; ++i) {
      pool.AddTask([&runs, i] {
        runs[i] += 1;
        if (i % 4 == 1) throw std::runtime_error("task " + std::to_string(i));
        if (i % 4 == 3) throw i;  // not a std::exception
      });
    }
    std::string message;
    bool threwInt = false;
    try {
      pool.Run();
      ADD_FAILURE() << "Run returned normally";
    } catch (const std::runtime_error& e) {
      message = e.what();
    } catch (u32) {
      threwInt = true;
    }
    // Every task ran, once, before Run let the exception go.
    EXPECT_EQ(runs, std::vector<u32>(tasks, 1u));
    if (pool.GetThreadCount() == 1) {
      EXPECT_EQ(message, "task 1");  // one worker: queue order
    }
    EXPECT_TRUE(threwInt || message.rfind("task ", 0) == 0) << message;

    // The failure belongs to its batch: the next one runs and returns normally.
    u32 after = 0;
    pool.AddTask([&after] { ++after; });
    EXPECT_NO_THROW(pool.Run());
    EXPECT_EQ(after, 1u);
  }
}

TEST_P(ThreadPoolSizes, AWorkerThatFinishesTakesTheNextTaskAtOnce) {
  ThreadPool pool("Pool", GetParam());
  const u32 count = pool.GetThreadCount();
  if (count < 2) GTEST_SKIP() << "needs two workers";
  // Task 0 holds its worker until the last task, queued behind one more task
  // per other worker, has started: only workers that take the next task as
  // soon as they finish get there while worker 0 is still busy.
  std::mutex lock;
  std::condition_variable changed;
  bool lastStarted = false;
  bool released = false;
  pool.AddTask([&] {
    std::unique_lock<std::mutex> guard(lock);
    released = changed.wait_for(guard, std::chrono::seconds(20), [&] { return lastStarted; });
  });
  for (u32 i = 1; i < count; ++i) pool.AddTask([] {});
  pool.AddTask([&] {
    {
      std::lock_guard<std::mutex> guard(lock);
      lastStarted = true;
    }
    changed.notify_all();
  });
  pool.Run();
  EXPECT_TRUE(released);
}

TEST(ThreadPool, TasksStartInQueueOrder) {
  ThreadPool pool("Pool", 1);
  std::vector<u32> order;
  for (u32 i = 0; i < 20; ++i) pool.AddTask([&order, i] { order.push_back(i); });
  pool.Run();
  std::vector<u32> expected(20);
  for (u32 i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(ThreadPool, HundredCreateRunDestroyCycles) {
  std::atomic<u32> ran{0};
  u32 queued = 0;
  for (u32 cycle = 0; cycle < 100; ++cycle) {
    ThreadPool pool("Cycle", 1 + cycle % 4);
    const u32 tasks = cycle % 3 == 0 ? 0 : 2 * pool.GetThreadCount();
    for (u32 i = 0; i < tasks; ++i) pool.AddTask([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
    // Every fifth pool is destroyed with its tasks still queued.
    if (cycle % 5 == 4) continue;
    queued += tasks;
    pool.Run();
  }
  EXPECT_EQ(ran.load(), queued);
}

TEST(ThreadPool, DestructionJoinsEveryWorkerAndDiscardsQueuedTasks) {
  // A thread sanitizer's runtime starts a helper thread with the first
  // thread the process creates: do that before counting.
  std::thread([] {}).join();
  std::this_thread::sleep_for(milliseconds(50));  // let workers of earlier tests leave the list
  const u32 before = ThreadsOfProcess();
  for (const u32 count : {1u, 16u}) {
    SCOPED_TRACE(count);
    bool ran = false;
    {
      ThreadPool pool("Pool", count);
      EXPECT_TRUE(ThreadsOfProcessBecome(before + count));
      pool.AddTask([] {});
      pool.Run();
      pool.AddTask([&ran] { ran = true; });
    }
    EXPECT_TRUE(ThreadsOfProcessBecome(before));
    EXPECT_FALSE(ran);
  }
  // Destroyed at once, while the workers may still be starting.
  for (int i = 0; i < 20; ++i) ThreadPool("Pool", 4);
  EXPECT_TRUE(ThreadsOfProcessBecome(before));
}

TEST(ThreadPool, SetupThreadDropsTasksItCannotPlace) {
  ThreadPool pool("Pool", 2);
  bool illegalRan = false;
  testing::internal::CaptureStdout();
  pool.SetupThread(2, [&illegalRan] { illegalRan = true; });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Illegal thread index: 2 > 2  - skip it\n");

  // Worker 0 is held busy until released.
  std::mutex lock;
  std::condition_variable released;
  bool release = false;
  bool firstRan = false;
  bool secondRan = false;
  pool.SetupThread(0, [&] {
    std::unique_lock<std::mutex> guard(lock);
    released.wait(guard, [&] { return release; });
    firstRan = true;
  });
  testing::internal::CaptureStdout();
  pool.SetupThread(0, [&secondRan] { secondRan = true; });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), ThreadPool::kThreadInUse);
  {
    std::lock_guard<std::mutex> guard(lock);
    release = true;
  }
  released.notify_all();
  pool.Run();  // waits for the busy worker
  EXPECT_TRUE(firstRan);
  EXPECT_FALSE(secondRan);
  EXPECT_FALSE(illegalRan);
}

// Row strips cover every row exactly once, start on whole granules and never
// outnumber the workers, whatever the pool.
TEST(RunRowStrips, EveryRowOnceInWholeGranules) {
  struct Case {
    u32 rows, granule;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {5, 16}, {17, 16}, {100, 1}, {1000, 16}, {4097, 0}};
  std::unique_ptr<ThreadPool> pools[] = {nullptr, std::make_unique<ThreadPool>("strips1-", 1),
                                         std::make_unique<ThreadPool>("strips3-", 3),
                                         std::make_unique<ThreadPool>("strips16-", 16)};
  for (const auto& pool : pools) {
    for (const Case c : cases) {
      std::vector<std::atomic<u32>> seen(c.rows);
      std::atomic<u32> calls{0};
      std::mutex lock;
      std::vector<u32> starts;
      testing::internal::CaptureStdout();
      RunRowStrips(pool.get(), c.rows, c.granule, [&](u32 begin, u32 end) {
        ++calls;
        {
          std::lock_guard<std::mutex> guard(lock);
          starts.push_back(begin);
        }
        for (u32 r = begin; r < end; ++r) ++seen[r];
      });
      testing::internal::GetCapturedStdout();
      for (u32 r = 0; r < c.rows; ++r) ASSERT_EQ(seen[r].load(), 1u) << "row " << r << " of " << c.rows;
      const u32 workers = pool ? pool->GetThreadCount() : 1;
      EXPECT_LE(calls.load(), std::max<u32>(workers, 1));
      for (const u32 b : starts) EXPECT_EQ(b % std::max<u32>(c.granule, 1), 0u);
      if (c.rows == 0) {
        EXPECT_EQ(calls.load(), 0u);
      }
    }
  }
}

}  // namespace
}  // namespace Vm::IC
