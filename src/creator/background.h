// Work the creator runs on another core while it goes on with its own: the
// encodings of one payload's streams do not depend on each other's bytes.
#pragma once

#include <future>
#include <utility>

namespace selfpatch::creator {

// Starts task on a thread of its own; get() on the result waits for it (and
// throws what it threw). Where no thread can be had, the task runs when its
// result is first asked for. The result's destructor waits for the task.
template <typename Task>
auto inBackground(Task&& task) {
  return std::async(std::launch::async | std::launch::deferred, std::forward<Task>(task));
}

}  // namespace selfpatch::creator
