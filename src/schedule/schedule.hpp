#pragma once
// The schedule runner's records as the engine exchanges them: a job per scheduled agent, the
// result of one run, and an entry of the owner's notification inbox.
#include <cstdint>
#include <string>
#include <vector>

namespace tovrani::schedule {

struct Job {
  std::string Agent;
  std::string Task;
  std::string Spec;  // the schedule text
  std::string TZ;
  bool operator==(const Job&) const = default;
};

struct Result {
  std::string Model;
  std::string Answer;
  std::string Error;
  int64_t Tokens = 0;
  std::vector<std::string> Blocked;
  bool ReviewFailed = false;
  bool Skipped = false;
};

// One row of the notification inbox.
struct Notification {
  std::string ID;        // "id"
  std::string Agent;     // "agent"
  std::string RunID;     // "run_id", omitted when empty
  std::string Title;     // "title"
  std::string Preview;   // "preview"
  std::string Body;      // "body", omitted when empty
  std::string Status;    // "status"
  std::string Kind;      // "kind", omitted when empty
  bool Read = false;     // "read"; set by the store, ignored when writing
  double CreatedAt = 0;  // "created_at", Unix seconds; set by the store
};

}  // namespace tovrani::schedule
