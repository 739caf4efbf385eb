// ForChunks: runs the chunks of one piece of work on the calling thread and
// a few process-wide helper threads at once, and returns when all are done
// (private to the utilities: the subscribe centre splits its walk over a
// large channel's subscribers with it).
//
//   utils::detail::ForChunks(16, [&](size_t c) { Walk(part[c]); });
//
// The caller takes chunks itself as well, so the work is done even while
// every helper is busy with another caller's. A chunk that throws makes the
// chunks not yet begun be skipped, and the first exception thrown is thrown
// again from ForChunks once the chunks under way have ended.
//
// Thread safety: may be called from any number of threads at once; fn is
// called from several threads at once.
#pragma once

#include <cstddef>
#include <functional>

namespace utils::detail {

// The helper threads (made on first use, never ended).
inline constexpr size_t kSplitWorkHelpers = 3;

void ForChunks(size_t chunks, const std::function<void(size_t chunk)>& fn);

}  // namespace utils::detail
