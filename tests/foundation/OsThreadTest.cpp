/*
 * Checks an event that carries a boolean value beside its signal, and a thread wrapper that runs a
 * virtual Run. Set stores the value and raises the signal, a successful Wait consumes the signal
 * but leaves the value, and Reset stores a value with the signal down. Wait takes milliseconds: 0
 * polls and -1 has no limit.
 */
#include "foundation/OsThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace Vm::IC {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(OsEvent, EveryReturnFromWaitClearsTheSignal) {
  OsEvent event("e", true);
  EXPECT_EQ(event.Name(), "e");
  EXPECT_TRUE(event.Value());
  EXPECT_FALSE(event.Wait(0));  // not signaled at construction

  event.Set(false);
  EXPECT_FALSE(event.Value());
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0));

  event.Set(true);
  EXPECT_TRUE(event.Wait(-1));
  EXPECT_TRUE(event.Value());
  const auto before = Clock::now();
  EXPECT_FALSE(event.Wait(30));
  EXPECT_GE(Clock::now() - before, milliseconds(30));

  event.Set(true);
  event.Reset(false);
  EXPECT_FALSE(event.Value());
  EXPECT_FALSE(event.Wait(0));
}

TEST(OsEvent, WaitWakesWhenAnotherThreadSets) {
  // The 30 s bound is below the 60 s limit, so a pass means Set woke the waiter, not the timeout.
  for (const i32 limit : {-1, 60000}) {
    SCOPED_TRACE(limit);
    OsEvent event("e", false);
    std::thread setter([&] {
      std::this_thread::sleep_for(milliseconds(20));
      event.Set(true);
    });
    const auto before = Clock::now();
    EXPECT_TRUE(event.Wait(limit));
    EXPECT_LT(Clock::now() - before, milliseconds(30000));
    EXPECT_TRUE(event.Value());
    setter.join();
  }
}

class RecordingThread final : public OsThread {
 public:
  // Started here, not in the base constructor, where the call to Run would not yet reach the
  // override.
  RecordingThread() : OsThread("recorder") { Start(); }
  void Run() override { ranOn = std::this_thread::get_id(); }
  std::thread::id ranOn;
};

TEST(OsThread, StartRunsTheOverriddenRunOnItsOwnThread) {
  RecordingThread thread;
  EXPECT_TRUE(thread.Joinable());
  // Join must come before ranOn is read, since the other thread writes it.
  thread.Join();
  EXPECT_FALSE(thread.Joinable());
  EXPECT_NE(thread.ranOn, std::thread::id());
  EXPECT_NE(thread.ranOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace Vm::IC
