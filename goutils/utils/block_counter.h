// BlockCounter: a counting semaphore with a fixed number of slots that also
// records every slot taken with BeginUse2: who took it (the call stack),
// when, and a debug text the holder updates, so a status page can show which
// uses hold the slots and since when.
//
// Recording a stack costs microseconds a use, so uses record their stacks
// only once some counter's report (String) has been asked for in the
// process: from then on every use does. A use taken before that shows a note
// in place of its stack.
//
// Main types: BlockCounter (the slots), BlockItem (one recorded use).
//
//   auto [counter, err] = utils::NewBlockCounter(32);
//   auto use = counter->BeginUse2();  use->SetDebugInfo("[10:00:00]:select 1");  ... use->EndUse();
//
// Thread safety: any thread may take and give back slots and read the texts.
// The free slots are tokens in a bounded queue (the only synchronisation of
// the count); the recorded uses are in a concurrent map.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "goutils/utils/group_map.h"
#include "rt/error.h"
#include "rt/object.h"
#include "rt/stack_frames.h"
#include "rt/sync.h"
#include "rt/time.h"

namespace utils {

class BlockCounter;

// One use recorded by BeginUse2. Keeps its counter alive, so a slot is given
// back to the counter it came from even after that counter was replaced.
class BlockItem : public rt::Object {
 public:
  BlockItem(uint64_t id, rt::StackFrames stack, rt::Time beginT,
            std::shared_ptr<BlockCounter> owner)
      : id(id), beginT(beginT), owner(std::move(owner)), stack_(std::move(stack)) {}

  const uint64_t id;      // use number, process-wide from 1
  const rt::Time beginT;  // when the slot was taken
  const std::shared_ptr<BlockCounter> owner;

  // The taking thread's stack as text (symbols are looked up on the first
  // call: taking a slot only records the return addresses), or
  // kStackNotRecorded for a use taken before any report was asked for.
  std::string CallStack() const;

  // Gives the slot back to the owner, then removes the item from the owner's
  // records. A second call does nothing.
  void EndUse();
  // The holder's free text (a whole-text replacement).
  void SetDebugInfo(std::string text);
  std::string DebugInfo() const;
  std::string TypeName() const override { return "BlockItem"; }

 private:
  std::atomic<bool> ended_{false};
  const rt::StackFrames stack_;
  mutable std::mutex mu_;
  std::string debugInfo_;                         // guarded by mu_
  mutable std::optional<std::string> stackText_;  // guarded by mu_
};

// The call stack text of a use taken before stacks were recorded.
inline constexpr std::string_view kStackNotRecorded =
    "(not recorded: uses record their stacks once this report has been shown)";

class BlockCounter : public rt::Object, public std::enable_shared_from_this<BlockCounter> {
 public:
  // Use NewBlockCounter. REQUIRES: n >= 1.
  explicit BlockCounter(int32_t n);

  // Takes a slot, waiting while none is free.
  void BeginUse();
  // Takes a slot if one is free at once; true when taken.
  bool TryBeginUse();
  // Gives a slot back. Callers give back only slots they took; a give-back
  // with no slot in use is reported on standard error ("[BUG]...") and
  // ignored.
  void EndUse();
  // Takes a slot (waiting while none is free) and records the use (its
  // stack once a report has been asked for, see above).
  std::shared_ptr<BlockItem> BeginUse2();

  // Slots in use: max minus the free slots.
  int32_t UseCnt() const;
  int32_t Max() const { return max_; }
  // Sets the name (no operation of the counter uses it); returns the counter.
  std::shared_ptr<BlockCounter> ConfigID(std::string id);
  std::string ID() const;

  // "max:%d, block cnt:%d\r\n", then for each recorded use, oldest first,
  // "id:%d, start block time:%s, debuginfo:%s, callstack:\r\n%s\r\n\r\n".
  // Asking for it makes later uses of every counter record their stacks.
  std::string String() const override;

  // Whether uses record their stacks; tests set it back to off.
  static bool RecordsStacks();
  static void SetRecordsStacksForTest(bool on);
  std::string TypeName() const override { return "BlockCounter"; }

 private:
  friend class BlockItem;

  const int32_t max_;
  GSyncMapGroup blockMap_;              // use number (uint64) -> BlockItem
  rt::BoundedQueue<uint8_t> cnt_chan_;  // one token per free slot
  mutable std::mutex idMu_;
  std::string id_;  // guarded by idMu_
};

struct NewBlockCounterResult {
  std::shared_ptr<BlockCounter> counter;
  rt::Error err;
};
// A counter of n slots, all free. n below 1 is refused with an error.
NewBlockCounterResult NewBlockCounter(int32_t n);

}  // namespace utils
