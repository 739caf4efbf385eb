/*
 * Implements the slot counter as a queue that starts with one token per slot: taking a slot pops a
 * token, and giving it back pushes one. BeginUse2 additionally files a BlockItem in a map under a
 * process-wide use number, and the item's EndUse returns the token and takes the record out again.
 * String turns the recorded uses into a report and sets the process-wide flag that BeginUse2 reads
 * to decide whether to capture a stack.
 */
#include "goutils/utils/block_counter.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "goutils/utils/bytes_builder.h"
#include "goutils/utils/timefn.h"
#include "rt/fault.h"
#include "rt/fmt.h"

namespace utils {

namespace {

std::atomic<uint64_t>& UseNumbers() {
  static std::atomic<uint64_t> n{0};
  return n;
}

// Set by the first report of any counter; never cleared but by tests.
std::atomic<bool>& StacksWanted() {
  static std::atomic<bool> on{false};
  return on;
}

}  // namespace

// ---- BlockItem ---------------------------------------------------------------

void BlockItem::EndUse() {
  // The exchange lets one caller through even when two threads end the same use at once. The slot
  // goes back before the record is removed, so a report made in between can list a use that is no
  // longer counted.
  if (ended_.exchange(true)) return;
  owner->EndUse();
  owner->blockMap_.Remove(rt::Any::U64(id));
}

void BlockItem::SetDebugInfo(std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  debugInfo_ = std::move(text);
}

std::string BlockItem::DebugInfo() const {
  std::lock_guard<std::mutex> lock(mu_);
  return debugInfo_;
}

std::string BlockItem::CallStack() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The text is built once and kept. The lookup runs under mu_, so DebugInfo and SetDebugInfo wait
  // for it.
  if (!stackText_) {
    stackText_ =
        stack_.frames.empty() ? std::string(kStackNotRecorded) : rt::StackFramesText(stack_);
  }
  return *stackText_;
}

// ---- BlockCounter ------------------------------------------------------------

NewBlockCounterResult NewBlockCounter(int32_t n) {
  if (n < 1) return {nullptr, rt::Errorf("BlockCounter: slot count must be at least 1, got %d", n)};
  return {std::make_shared<BlockCounter>(n), {}};
}

// The queue is constructed before the body can check n, so its size is raised to 1 for a bad n and
// the panic below still reports it.
BlockCounter::BlockCounter(int32_t n) : max_(n), cnt_chan_(n >= 1 ? static_cast<size_t>(n) : 1) {
  if (n < 1) rt::Panic("BlockCounter: slot count must be at least 1");
  for (int32_t i = 0; i < n; ++i) cnt_chan_.TryPush(1);
}

void BlockCounter::BeginUse() { cnt_chan_.Pop(); }

bool BlockCounter::TryBeginUse() { return cnt_chan_.TryPop().has_value(); }

void BlockCounter::EndUse() {
  // The push fails when the queue already holds max_ tokens, which means that no slot is out.
  if (!cnt_chan_.TryPush(1)) {
    std::fputs("[BUG]BlockCounter.EndUse: a slot given back while none is in use\n", stderr);
    std::fflush(stderr);
  }
}

std::shared_ptr<BlockItem> BlockCounter::BeginUse2() {
  BeginUse();
  // Runs after the wait, so neither the number nor the start time covers time spent waiting for a
  // slot. The item holds the counter and the counter's map holds the item; EndUse ends that cycle.
  auto item = std::make_shared<BlockItem>(UseNumbers().fetch_add(1) + 1,
                                          RecordsStacks() ? rt::CaptureStack() : rt::StackFrames{},
                                          rt::Time::Now(), shared_from_this());
  blockMap_.Store(rt::Any::U64(item->id), rt::Any(item));
  return item;
}

int32_t BlockCounter::UseCnt() const { return max_ - static_cast<int32_t>(cnt_chan_.Size()); }

std::shared_ptr<BlockCounter> BlockCounter::ConfigID(std::string id) {
  {
    std::lock_guard<std::mutex> lock(idMu_);
    id_ = std::move(id);
  }
  return shared_from_this();
}

std::string BlockCounter::ID() const {
  std::lock_guard<std::mutex> lock(idMu_);
  return id_;
}

bool BlockCounter::RecordsStacks() { return StacksWanted().load(std::memory_order_relaxed); }

void BlockCounter::SetRecordsStacksForTest(bool on) { StacksWanted().store(on); }

std::string BlockCounter::String() const {
  StacksWanted().store(true, std::memory_order_relaxed);
  std::vector<std::shared_ptr<BlockItem>> items;
  for (const rt::Any& v : blockMap_.List()) {
    if (auto item = v.As<BlockItem>()) items.push_back(std::move(item));
  }
  // Uses that began at the same instant are ordered by their number, which keeps the report's
  // order stable.
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    if (a->beginT.Before(b->beginT)) return true;
    if (b->beginT.Before(a->beginT)) return false;
    return a->id < b->id;
  });
  BytesBuilder buf;
  buf.Appendf("max:%d, block cnt:%d\r\n", max_, UseCnt());
  for (const auto& item : items) {
    buf.Appendf("id:%d, start block time:%s, debuginfo:%s, callstack:\r\n%s\r\n\r\n", item->id,
                DateTimeString2(item->beginT), item->DebugInfo(), item->CallStack());
  }
  return buf.String();
}

}  // namespace utils
