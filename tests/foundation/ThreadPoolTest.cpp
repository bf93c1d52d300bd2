#include "foundation/ThreadPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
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

TEST(ThreadPool, DestructionJoinsEveryWorkerAndDiscardsQueuedTasks) {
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

}  // namespace
}  // namespace Vm::IC
