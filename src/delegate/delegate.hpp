#pragma once
// The brain/worker flow: a brain model plans a task as a few subtasks, a worker model carries
// out each one, and the brain combines the results. Every step is an Event on the caller's
// channel, which is closed when the flow ends.
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/json.hpp"

namespace tovrani::delegate {

struct Event {
  std::string Kind;  // "status", "plan", "task", "token", "error" or "done"
  std::string Detail;
  std::string Delta;
  std::vector<std::string> Tasks;
  int Index = -1;  // the subtask, from 0; -1 for the whole flow
};
// {"kind", "detail"?, "delta"?, "tasks"?, "index"}: empty fields are left out, the index never.
base::json::Object ToJSON(const Event& e);

// Runs the flow and closes ch on return. An empty worker means the brain does every step; the
// address goes to the chat client as it is (empty: the local model server). Failures travel as
// events; the flow always ends with "done".
void Run(const base::Context& ctx, base::Chan<Event>& ch, const std::string& addr, const std::string& brain,
         const std::string& worker, const std::string& task);

// The subtasks of a brain's plan: a JSON array of texts between the first "[" and the last
// "]", else up to four list lines stripped of their markers.
std::vector<std::string> parseTasks(std::string_view plan);

}  // namespace tovrani::delegate
