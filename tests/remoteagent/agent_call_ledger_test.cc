// The agent's call ledger: a call is taken once while it waits or runs,
// whatever the id window says; cancellations end a run, answer a waiting
// call, or wait for their call.
#include "remoteagent/agent_call_ledger.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvor::remoteagent {
namespace {

using Offer = CallLedger::Offer;
using Cancelled = CallLedger::Cancelled;

TEST(CallLedgerTest, ACallIsTakenOnceWhileItWaitsOrRunsWhateverTheWindow) {
  CallLedger ledger;
  const CallLedger::Admission first = ledger.Admit("c-1", "inst-1");
  ASSERT_EQ(first.offer, Offer::kTaken);
  EXPECT_EQ(ledger.Admit("c-1", "").offer, Offer::kKnown);  // waiting
  ASSERT_TRUE(ledger.Start("c-1", first.ticket, [] {}));
  EXPECT_FALSE(ledger.Start("c-1", first.ticket, [] {}));

  // Newer ids push it out of the window; it is still running.
  for (size_t i = 0; i < kSeenCallWindow + 20; ++i) {
    const CallLedger::Admission a = ledger.Admit("n-" + std::to_string(i), "");
    ASSERT_EQ(a.offer, Offer::kTaken);
    ledger.Finish("n-" + std::to_string(i), a.ticket);
  }
  EXPECT_EQ(ledger.Admit("c-1", "").offer, Offer::kKnown);
  EXPECT_TRUE(ledger.Taken("c-1"));

  // Answered and out of the window: it may come again.
  ledger.Finish("c-1", first.ticket);
  const CallLedger::Admission again = ledger.Admit("c-1", "");
  EXPECT_EQ(again.offer, Offer::kTaken);
  EXPECT_NE(again.ticket, first.ticket);
  // A late step of the first taking touches nothing of the second.
  ledger.Finish("c-1", first.ticket);
  EXPECT_TRUE(ledger.Taken("c-1"));
  EXPECT_TRUE(ledger.Waiting("c-1", again.ticket));

  // Answered, within the window: a duplicate.
  ledger.Finish("c-1", again.ticket);
  EXPECT_EQ(ledger.Admit("c-1", "").offer, Offer::kKnown);
}

TEST(CallLedgerTest, AWithdrawnCallIsForgottenWithItsIDUnlessItWasAnswered) {
  CallLedger ledger;
  const CallLedger::Admission a = ledger.Admit("c-back", "");
  ASSERT_EQ(a.offer, Offer::kTaken);
  EXPECT_TRUE(ledger.Withdraw("c-back", a.ticket));
  EXPECT_FALSE(ledger.Taken("c-back"));
  EXPECT_EQ(ledger.Admit("c-back", "").offer, Offer::kTaken);

  // Cancelled before it could be handed back: it has its answer, and stays.
  const CallLedger::Admission b = ledger.Admit("c-answered", "");
  ASSERT_EQ(ledger.Cancel("c-answered", "").what, Cancelled::kWaiting);
  EXPECT_FALSE(ledger.Withdraw("c-answered", b.ticket));
  EXPECT_TRUE(ledger.Taken("c-answered"));
}

TEST(CallLedgerTest, ACancellationEndsARunAnswersAWaitingCallOrWaitsForItsCall) {
  CallLedger ledger;

  // Running: its cancel operation, once.
  int cancels = 0;
  const CallLedger::Admission run = ledger.Admit("c-run", "");
  ASSERT_TRUE(ledger.Start("c-run", run.ticket, [&] { ++cancels; }));
  CallLedger::Cancellation c = ledger.Cancel("c-run", "stop");
  ASSERT_EQ(c.what, Cancelled::kRunning);
  c.cancel();
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(ledger.Cancel("c-run", "again").what, Cancelled::kNone);
  EXPECT_TRUE(ledger.Taken("c-run"));  // until its answer has gone
  EXPECT_EQ(ledger.Admit("c-run", "").offer, Offer::kKnown);

  // Waiting: answered by the caller, and it never starts.
  const CallLedger::Admission wait = ledger.Admit("c-wait", "inst-9");
  c = ledger.Cancel("c-wait", "no");
  EXPECT_EQ(c.what, Cancelled::kWaiting);
  EXPECT_EQ(c.ticket, wait.ticket);
  EXPECT_EQ(c.origin_instance, "inst-9");
  EXPECT_FALSE(ledger.Waiting("c-wait", wait.ticket));
  EXPECT_FALSE(ledger.Start("c-wait", wait.ticket, [] {}));
  EXPECT_EQ(ledger.Cancel("c-wait", "twice").what, Cancelled::kNone);

  // Not come yet: kept with its first reason for the call.
  EXPECT_EQ(ledger.Cancel("c-later", " first ").what, Cancelled::kNone);
  EXPECT_EQ(ledger.Cancel("c-later", "second").what, Cancelled::kNone);
  const CallLedger::Admission later = ledger.Admit("c-later", "");
  EXPECT_EQ(later.offer, Offer::kPreCancelled);
  EXPECT_EQ(later.reason, " first ");
  EXPECT_FALSE(ledger.Start("c-later", later.ticket, [] {}));

  // The newest pre-cancellations only.
  for (size_t i = 0; i <= kPreCancelWindow; ++i) (void)ledger.Cancel("p-" + std::to_string(i), "");
  EXPECT_EQ(ledger.Admit("p-0", "").offer, Offer::kTaken);
  EXPECT_EQ(ledger.Admit("p-1", "").offer, Offer::kPreCancelled);
}

}  // namespace
}  // namespace kelvor::remoteagent
