// What each association may hold in usrsctp: twice its window, within its bounds and the
// process's budget.
#include "platform/rtc/send_budget.h"

#include <gtest/gtest.h>

namespace {

using rtc::detail::SendBudget;

TEST(SendBudget, FollowsTheWindowWithinThePerAssociationBounds) {
  SendBudget budget;
  EXPECT_EQ(budget.Grant(1, 0), SendBudget::kMinBytes);
  EXPECT_EQ(budget.Grant(1, 10000), SendBudget::kMinBytes);
  EXPECT_EQ(budget.Grant(1, 100000), 200000u);
  EXPECT_EQ(budget.Grant(1, 10 << 20), SendBudget::kMaxBytes);
  // A window that shrinks (after a loss) shrinks the share again; only the last one counts.
  EXPECT_EQ(budget.Grant(1, 50000), 100000u);
  EXPECT_EQ(budget.Total(), 100000u);
  budget.Release(1);
  EXPECT_EQ(budget.Total(), 0u);
}

TEST(SendBudget, AssociationsShareTheProcessBudgetAndEachKeepsItsMinimum) {
  constexpr size_t kProcess = 1 << 20;
  SendBudget budget(kProcess);
  EXPECT_EQ(budget.Grant(1, 1 << 20), SendBudget::kMaxBytes);
  EXPECT_EQ(budget.Grant(2, 1 << 20), SendBudget::kMaxBytes);
  EXPECT_EQ(budget.Total(), kProcess);
  // Nothing left: a third association still gets its minimum, a fourth too.
  EXPECT_EQ(budget.Grant(3, 1 << 20), SendBudget::kMinBytes);
  EXPECT_EQ(budget.Grant(4, 1 << 20), SendBudget::kMinBytes);
  // One goes: what it held is there for the next grant.
  budget.Release(1);
  EXPECT_EQ(budget.Grant(3, 1 << 20), kProcess - SendBudget::kMaxBytes - SendBudget::kMinBytes);
  EXPECT_LE(budget.Total(), kProcess);
  budget.Release(7);  // unknown: nothing changes
  EXPECT_LE(budget.Total(), kProcess);
}

}  // namespace
