// CallLedger is what the agent knows of the remote calls handed to it: the
// ids of the last kSeenCallWindow calls taken, the calls taken and not yet
// answered (waiting for a running place, or running with the cancel
// operation of their context), and the cancellations that came before
// their call. A call is taken once: an offer of a call that is taken, or
// whose id is still in the window, goes nowhere (the run under way answers
// it); only a call that has been answered and has left the window may be
// taken again. Each taking has a ticket, so that a late step of an earlier
// one never touches a later one.
//
// It answers for calls once the channel has handed them over; before
// that, the channel's inbox coalesces the doorbells of a call waiting to be
// claimed and keeps the results the gateway has not stored yet, which the
// relay asks after the ledger (see call_relay.h).
//
// Safe for concurrent use; its one lock is never held across a callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>

#include "base/context.h"
#include "base/mutex.h"

namespace kelvor::remoteagent {

// How many call ids the ledger remembers after their calls were answered,
// and how many cancellations may wait for their calls.
inline constexpr size_t kSeenCallWindow = 100;
inline constexpr size_t kPreCancelWindow = 512;

class CallLedger {
 public:
  enum class Offer {
    kTaken,         // new: the caller's to run, once it has a running place
    kPreCancelled,  // new, but cancelled before it came: answered cancelled, never run
    kKnown,         // taken and not answered yet, or among the last ids taken
  };
  struct Admission {
    Offer offer = Offer::kKnown;
    uint64_t ticket = 0;
    std::string reason;  // the cancellation's, for kPreCancelled
  };
  // Takes the call `id` unless it is known; `origin_instance` goes with a
  // cancellation's answer while the call waits.
  Admission Admit(const std::string& id, const std::string& origin_instance);
  // Undoes an admission whose call is to be handed back untaken: the id is
  // forgotten as if it had never come. False, and nothing undone, when it
  // was cancelled meanwhile: it has its answer, and stays taken until then.
  bool Withdraw(const std::string& id, uint64_t ticket);

  // Whether the taken call still waits for a running place, not cancelled.
  bool Waiting(const std::string& id, uint64_t ticket) const;
  // The waiting call starts, cancelled from now on through `cancel`; false
  // when it was cancelled while it waited (it has its answer already).
  bool Start(const std::string& id, uint64_t ticket, base::CancelFunc cancel);

  enum class Cancelled {
    kNone,     // nothing to do: recorded for a call yet to come, or cancelled already
    kRunning,  // `cancel` ends the run, which answers the call
    kWaiting,  // the call never runs: the caller answers it, then Finish(ticket)
  };
  struct Cancellation {
    Cancelled what = Cancelled::kNone;
    base::CancelFunc cancel;
    uint64_t ticket = 0;
    std::string origin_instance;
  };
  // A cancellation of `id`; kept for the call when it has not come (the
  // newest kPreCancelWindow, the first reason for each id).
  Cancellation Cancel(const std::string& id, const std::string& reason);

  // The call has been answered (or dropped): no longer taken. Its id stays
  // in the window.
  void Finish(const std::string& id, uint64_t ticket);

  // Taken and not answered (tests).
  bool Taken(const std::string& id) const;

 private:
  struct Entry {
    uint64_t ticket = 0;
    std::string origin_instance;
    bool started = false;
    bool cancelled = false;
    base::CancelFunc cancel;  // while it runs, until a cancellation takes it
  };
  void forgetIDLocked(const std::string& id) REQUIRES(mu_);

  mutable base::Mutex mu_;
  uint64_t tickets_ GUARDED_BY(mu_) = 0;
  std::map<std::string, Entry> taken_ GUARDED_BY(mu_);
  std::deque<std::string> seen_order_ GUARDED_BY(mu_);
  std::set<std::string> seen_set_ GUARDED_BY(mu_);
  std::map<std::string, std::string> pre_cancelled_ GUARDED_BY(mu_);
  std::deque<std::string> pre_cancel_order_ GUARDED_BY(mu_);
};

}  // namespace kelvor::remoteagent
