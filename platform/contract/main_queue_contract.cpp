#include "platform/contract/main_queue_contract.h"

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace voice_input::contract {
namespace {

using namespace std::chrono_literals;

constexpr MainQueue::Duration kLimit = 5s;

// Not every test binary has a queue of its own to run this on.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(MainQueueContract);

TEST_P(MainQueueContract, ACancelledItemNeverRunsEvenWhenAlreadyDue) {
  MainQueue& queue = driver_->queue();
  bool ran = false;
  std::optional<bool> ranBeforeCancel;
  auto item = std::make_shared<WorkItem>([&] { ran = true; });
  queue.post([&] {
    queue.postAfter(0ms, item);
    // Cancelled from a later item, once it is due: a queue whose timer has
    // already fired must still skip it, so calling off the timer alone is
    // not enough. Which of the two runs first is the queue's choice; only
    // an item that runs after its cancellation breaks the promise.
    queue.post([&] {
      ranBeforeCancel = ran;
      item->cancel();
      queue.postAfter(20ms, std::make_shared<WorkItem>([&] { driver_->stop(); }));
    });
  });
  driver_->runUntilStopped(kLimit);
  ASSERT_TRUE(ranBeforeCancel.has_value());
  EXPECT_EQ(ran, *ranBeforeCancel) << "ran after it was cancelled";
}

TEST_P(MainQueueContract, ADelayedItemRunsNoEarlierThanItsDelay) {
  MainQueue& queue = driver_->queue();
  MainQueue::Duration posted{};
  MainQueue::Duration ranAt{};
  queue.post([&] {
    posted = driver_->now();
    queue.postAfter(50ms, std::make_shared<WorkItem>([&] {
                      ranAt = driver_->now();
                      driver_->stop();
                    }));
  });
  driver_->runUntilStopped(kLimit);
  EXPECT_GE(ranAt - posted, 50ms);
}

TEST_P(MainQueueContract, WorkRunsOnTheRunningThreadOneItemAtATimeInOrder) {
  MainQueue& queue = driver_->queue();
  const auto mainThread = std::this_thread::get_id();
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::atomic<int> running{0};
  bool overlapped = false;
  // Posted from another thread, as result and authorization handlers do.
  std::thread poster([&] {
    for (int i = 0; i < 20; ++i) {
      queue.post([&, i] {
        overlapped |= running.fetch_add(1) != 0;
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
        running.fetch_sub(1);
      });
    }
    queue.post([&] { driver_->stop(); });
  });
  driver_->runUntilStopped(kLimit);
  poster.join();
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(overlapped);
  for (const auto id : threads) EXPECT_EQ(id, mainThread);
}

// A post from inside a running item must keep its place ahead of a later post
// from another thread, even while the item still runs. A queue that holds the
// running thread's own posts back until the item returns (Asio's one-thread
// mode does) lets the other thread's post overtake.
TEST_P(MainQueueContract, APostFromARunningItemKeepsItsPlaceAheadOfALaterPostFromAnotherThread) {
  MainQueue& queue = driver_->queue();
  std::vector<char> order;
  queue.post([&] {
    queue.post([&] { order.push_back('A'); });
    std::thread([&] { queue.post([&] { order.push_back('B'); }); }).join();
    queue.post([&] { driver_->stop(); });
  });
  driver_->runUntilStopped(kLimit);
  EXPECT_EQ(std::string(order.begin(), order.end()), "AB");
}

}  // namespace
}  // namespace voice_input::contract
