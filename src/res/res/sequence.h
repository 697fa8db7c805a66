#pragma once
// The order in which adds and deletes of one resource take effect.
//
// Every add or delete of a resource takes a ticket when its request arrives; the tickets of one
// resource form a sequence, and each operation waits only for operations with earlier tickets,
// so whatever tasks carry them out, the end state is that of running them one after the other
// in arrival order:
// - an add starts once every earlier operation of its resource is done;
// - a whole delete cancels every earlier add (a running one stops its download, one not started
//   is skipped when its turn comes) and then waits for the earlier operations;
// - a partial delete strikes its ids from every earlier add not yet done (so that add never
//   stores them), waits for the earlier deletes only, and runs beside a running add, each
//   changing the record under the resource's record lock. Only when it would remove the last
//   segment does it wait for a running add, whose files live in the directory that goes.
// Waits are only ever for earlier tickets, and every queue that carries operations takes them
// in ticket order, so no two operations wait for each other.
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "res/res/download.h"

namespace res {

struct SequencedOp {
  enum class Kind { Add, WholeDelete, PartialDelete };
  uint64_t seq = 0;
  std::string rid;
  Kind kind = Kind::Add;
  std::vector<uint64_t> ids;  // a partial delete's segment ids

  // Guarded by the sequence lock.
  bool started = false;
  bool done = false;
  std::set<uint64_t> struck;  // ids later partial deletes removed: an add never stores them
  uint64_t cancelledBy = 0;   // the whole delete that cancelled this add
  std::shared_ptr<CancelToken> cancel = std::make_shared<CancelToken>();
};

class Sequence {
 public:
  std::shared_ptr<SequencedOp> Take(const std::string& rid, SequencedOp::Kind kind,
                                    std::vector<uint64_t> ids);
  // False when a later whole delete cancelled the add before it could start.
  bool BeginAdd(SequencedOp& op);
  void BeginWholeDelete(SequencedOp& op);
  void BeginPartialDelete(SequencedOp& op);
  // Whether the add may still store segment `id` (not cancelled, not struck).
  bool MayStore(const SequencedOp& op, uint64_t id);
  // Waits until no earlier add of the resource is running.
  void WaitRunningAddsBefore(const SequencedOp& op);
  bool RunningAddBefore(const SequencedOp& op);
  // Marks the operation done (again: no effect); returns the delete that cancelled it (0: none).
  uint64_t Finish(SequencedOp& op);
  // Waits until the operation `seq` of `rid` is done.
  void WaitDone(const std::string& rid, uint64_t seq);

  // The record lock: a running add and a partial delete of the same resource never change its
  // record and files at the same moment.
  void LockRecord(const std::string& rid);
  void UnlockRecord(const std::string& rid);

 private:
  template <class Pred>
  void WaitEarlier(const SequencedOp& op, std::unique_lock<std::mutex>& lock, Pred blocks);

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  std::map<std::string, std::list<std::shared_ptr<SequencedOp>>> ops_;  // not done, by ticket
  std::set<std::string> locked_records_;
};

Sequence& ResourceSequence();

class RecordLock {
 public:
  explicit RecordLock(std::string rid) : rid_(std::move(rid)) {
    ResourceSequence().LockRecord(rid_);
  }
  ~RecordLock() { ResourceSequence().UnlockRecord(rid_); }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

 private:
  std::string rid_;
};

}  // namespace res
