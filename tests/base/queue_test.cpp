/*
 * Checks that a bounded queue refuses or times out when full, and that closing it releases a
 * blocked producer without losing queued items.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/bounded_queue.h"

namespace {

TEST(BoundedQueue, FullQueueRefusesTryPutAndCloseWakesBlockedPut) {
  base::BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPut(1));
  EXPECT_TRUE(q.TryPut(2));
  EXPECT_FALSE(q.TryPut(3));
  std::thread t([&] { EXPECT_FALSE(q.Put(4)); });
  // Gives Put time to block. The join precedes the first Get, so no slot can free up for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.Close();
  t.join();
  // What was queued before the close is still delivered, in order.
  EXPECT_EQ(q.Get(), 1);
  EXPECT_EQ(q.Get(), 2);
  EXPECT_EQ(q.Get(), std::nullopt);
}

TEST(BoundedQueue, GetForTimesOut) {
  base::BoundedQueue<int> q(1);
  EXPECT_EQ(q.GetFor(std::chrono::milliseconds(5)), std::nullopt);
  EXPECT_TRUE(q.PutFor(7, std::chrono::milliseconds(5)));
  EXPECT_FALSE(q.PutFor(8, std::chrono::milliseconds(5)));
  EXPECT_EQ(q.GetFor(std::chrono::milliseconds(5)), 7);
}

}  // namespace
