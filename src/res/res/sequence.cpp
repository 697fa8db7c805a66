/*
 * Keeps the pending adds and deletes in one queue per resource and makes each operation wait for
 * the earlier ones that concern it. Take appends an operation, one of the Begin calls blocks until
 * it may run, and Finish removes it and wakes the waiters, which then test their own conditions
 * again. One mutex and one condition variable serve both the queues and the record locks. A Ticket
 * holds one operation and finishes it on destruction, so a dropped request does not hold up later
 * ones.
 */
#include "res/res/sequence.h"

#include "res/res/res.h"

namespace res {

std::shared_ptr<SequencedOp> Sequence::Take(const std::string& rid, SequencedOp::Kind kind,
                                            std::vector<uint64_t> ids) {
  auto op = std::make_shared<SequencedOp>();
  op->rid = rid;
  op->kind = kind;
  op->ids = std::move(ids);
  std::lock_guard lock(mu_);
  // Numbering and appending under one lock keeps each list sorted by seq, which lets the scans
  // stop at the first equal or later number. Numbers start at 1, leaving 0 free to mean not
  // cancelled.
  op->seq = ++next_;
  ops_[rid].push_back(op);
  return op;
}

// Waits while some earlier operation of the resource for which `blocks` holds is not done.
template <class Pred>
void Sequence::WaitEarlier(const SequencedOp& op, std::unique_lock<std::mutex>& lock, Pred blocks) {
  cv_.wait(lock, [&] {
    auto it = ops_.find(op.rid);
    if (it == ops_.end()) return true;
    for (const auto& other : it->second) {
      if (other->seq >= op.seq) break;
      if (blocks(*other)) return false;
    }
    return true;
  });
}

bool Sequence::BeginAdd(SequencedOp& op) {
  std::unique_lock lock(mu_);
  if (op.cancelledBy != 0) return false;
  WaitEarlier(op, lock, [](const SequencedOp&) { return true; });
  op.started = true;
  // Tested again because a whole delete may have cancelled the add while it waited.
  return op.cancelledBy == 0;
}

void Sequence::BeginWholeDelete(SequencedOp& op) {
  std::unique_lock lock(mu_);
  auto& list = ops_[op.rid];
  for (auto it = list.begin(); it != list.end() && (*it)->seq < op.seq;) {
    SequencedOp& other = **it;
    if (other.kind != SequencedOp::Kind::Add || other.cancelledBy != 0) {
      ++it;
      continue;
    }
    // With add 1 running, add 2 waiting and whole delete 3, both adds get cancelledBy 3, but only
    // add 2 leaves the list. Add 1 stays, so the wait below lasts until its Finish.
    other.cancelledBy = op.seq;
    other.cancel->Cancel();
    if (other.started) {
      ++it;
      continue;
    }
    // Not started: it will find itself cancelled when its turn comes; nothing waits for it.
    it = list.erase(it);
  }
  WaitEarlier(op, lock, [](const SequencedOp&) { return true; });
  op.started = true;
}

void Sequence::BeginPartialDelete(SequencedOp& op) {
  std::unique_lock lock(mu_);
  for (const auto& other : ops_[op.rid]) {
    if (other->seq >= op.seq) break;
    if (other->kind == SequencedOp::Kind::Add) other->struck.insert(op.ids.begin(), op.ids.end());
  }
  WaitEarlier(op, lock,
              [](const SequencedOp& other) { return other.kind != SequencedOp::Kind::Add; });
  op.started = true;
}

bool Sequence::MayStore(const SequencedOp& op, uint64_t id) {
  std::lock_guard lock(mu_);
  return op.cancelledBy == 0 && !op.struck.contains(id);
}

bool Sequence::RunningAddBefore(const SequencedOp& op) {
  std::lock_guard lock(mu_);
  auto it = ops_.find(op.rid);
  if (it == ops_.end()) return false;
  for (const auto& other : it->second) {
    if (other->seq >= op.seq) break;
    if (other->kind == SequencedOp::Kind::Add && other->started) return true;
  }
  return false;
}

void Sequence::WaitRunningAddsBefore(const SequencedOp& op) {
  std::unique_lock lock(mu_);
  WaitEarlier(op, lock, [](const SequencedOp& other) {
    return other.kind == SequencedOp::Kind::Add && other.started;
  });
}

uint64_t Sequence::Finish(SequencedOp& op) {
  {
    std::lock_guard lock(mu_);
    // The caller must hold its own reference to op: the list's reference is dropped here and op is
    // read again below.
    if (!op.done) {
      op.done = true;
      auto it = ops_.find(op.rid);
      if (it != ops_.end()) {
        it->second.remove_if([&](const auto& p) { return p.get() == &op; });
        if (it->second.empty()) ops_.erase(it);
      }
    }
  }
  // Waiters have different conditions, so waking just one could pick one that still cannot go on.
  cv_.notify_all();
  return op.cancelledBy;
}

void Sequence::WaitDone(const std::string& rid, uint64_t seq) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] {
    auto it = ops_.find(rid);
    if (it == ops_.end()) return true;
    for (const auto& other : it->second)
      if (other->seq == seq) return false;
    return true;
  });
}

void Sequence::LockRecord(const std::string& rid) {
  std::unique_lock lock(mu_);
  // Not recursive: a thread that locks the same rid twice waits for itself.
  cv_.wait(lock, [&] { return !locked_records_.contains(rid); });
  locked_records_.insert(rid);
}

void Sequence::UnlockRecord(const std::string& rid) {
  {
    std::lock_guard lock(mu_);
    locked_records_.erase(rid);
  }
  cv_.notify_all();
}

Sequence& ResourceSequence() {
  static Sequence sequence;
  return sequence;
}

Ticket::Ticket(std::shared_ptr<SequencedOp> op) : op_(std::move(op)) {}
Ticket::Ticket(Ticket&&) noexcept = default;
Ticket& Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // The operation held so far must be finished first, or later ones would keep waiting for it.
    Release();
    op_ = std::move(other.op_);
  }
  return *this;
}
Ticket::~Ticket() {
  Release();
}
void Ticket::Release() {
  if (op_) ResourceSequence().Finish(*op_);
  op_.reset();
}

Ticket TakeAddTicket(const std::string& url) {
  return Ticket(ResourceSequence().Take(GetInfoHash(url).second, SequencedOp::Kind::Add, {}));
}

Ticket TakeDelTicket(const ResBriefInfo& order) {
  const auto kind =
      order.SegmentIDs.empty() ? SequencedOp::Kind::WholeDelete : SequencedOp::Kind::PartialDelete;
  return Ticket(ResourceSequence().Take(GetInfoHash(order.Url).second, kind, order.SegmentIDs));
}

}  // namespace res
