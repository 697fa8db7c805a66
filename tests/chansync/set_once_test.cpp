/*
 * Races eight threads on one flag and checks that Set returns true to a single caller and false to
 * a later one.
 */
#include "chansync/set_once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(SetOnce, OnlyOneOfManyRacingSettersWins) {
  chansync::SetOnce flag;
  EXPECT_FALSE(flag.IsSet());
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (flag.Set()) winners++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_TRUE(flag.IsSet());
  EXPECT_FALSE(flag.Set());
}
