/*
 * Runs a plan, work and combine flow over a chat client and reports it as events on one channel.
 * The planning reply is gathered whole and cut into subtasks; these then run one after another,
 * each result kept at its subtask's position, and the closing prompt is built from all of them.
 * Each chat runs on its own thread while the calling thread handles its events, so the collected
 * strings are touched by one thread and need no lock. The caller has to drain the channel while
 * the flow runs.
 */
#include "delegate/delegate.hpp"

#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "runtime/runtime.hpp"

namespace tovrani::delegate {

namespace {

constexpr std::string_view kPlanPrompt =
    "You are the BRAIN model coordinating work. Break the TASK into 2-4 concrete, independent subtasks. Reply ONLY "
    "with a JSON array of short imperative strings — no prose, no markdown.\n\nTASK: ";

// One streamed chat of a single user message; each event of the stream is handed to fn.
template <class F>
void stream(const base::Context& ctx, const runtime::Client& client, const std::string& model,
            const std::string& prompt, F&& fn) {
  auto ch = std::make_shared<base::Chan<runtime::Event>>(64);
  // The sender thread holds copies of its inputs and a share of the channel. The loop below ends
  // when Recv yields nothing, and the jthread then joins on leaving scope, so the sender does not
  // outlive this call.
  std::jthread t([client, ctx, model, prompt, ch] {
    runtime::Message m;
    m.Role = "user";
    m.Content = prompt;
    client.Chat(ctx, model, {m}, *ch);
  });
  while (auto ev = ch->Recv()) fn(*ev);
}

std::vector<std::string> clean(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in) {
    std::string t(base::TrimSpace(s));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

base::json::Object ToJSON(const Event& e) {
  base::json::Object j{{"kind", e.Kind}};
  if (!e.Detail.empty()) j.Add("detail", e.Detail);
  if (!e.Delta.empty()) j.Add("delta", e.Delta);
  if (!e.Tasks.empty()) j.Add("tasks", e.Tasks);
  j.Add("index", e.Index);
  return j;
}

std::vector<std::string> parseTasks(std::string_view plan) {
  // The leftmost "(?s)\[.*\]" match: from the first "[" to the last "]" after it.
  auto open = plan.find('[');
  auto close = plan.rfind(']');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    auto doc = base::json::Parse(plan.substr(open, close - open + 1));
    // Text that does not parse, an empty array, or an array holding anything but strings falls
    // through to the line reader. An array of blank strings does not: it returns an empty list
    // here.
    if (doc && doc->is_array() && !doc->empty()) {
      std::vector<std::string> items;
      bool texts = true;
      for (const auto& v : *doc) {
        if (!v.is_string()) {
          texts = false;
          break;
        }
        items.push_back(v.get<std::string>());
      }
      if (texts) return clean(items);
    }
  }
  std::vector<std::string> out;
  for (const auto& raw : base::Split(plan, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    std::size_t i = 0;
    while (i < line.size() && std::string_view("-*0123456789.) \t").find(line[i]) != std::string_view::npos) ++i;
    line.remove_prefix(i);
    // The length is measured after the marker is gone: "2) Tst" leaves three characters and is
    // dropped. A leading "<" marks a tag line, not a subtask.
    if (line.size() > 3 && line.front() != '<') out.emplace_back(line);
    if (out.size() == 4) break;
  }
  return out;
}

void Run(const base::Context& ctx, base::Chan<Event>& ch, const std::string& addr, const std::string& brain,
         const std::string& worker, const std::string& task) {
  // Declared first, so it is destroyed last and closes the channel on every way out, an exception
  // included.
  struct CloseAtEnd {
    base::Chan<Event>& ch;
    ~CloseAtEnd() { ch.Close(); }
  } closer{ch};
  const runtime::Client client = runtime::NewWithKey(addr, "");
  const std::string& doer = worker.empty() ? brain : worker;
  auto send = [&ch](Event e) { ch.Send(std::move(e)); };

  send({"status", "planning with " + brain, "", {}, -1});
  std::string plan;
  // Just tokens are gathered, so a planning chat that fails leaves the plan empty and the whole
  // task becomes the single subtask below.
  stream(ctx, client, brain, std::string(kPlanPrompt) + task, [&](const runtime::Event& ev) {
    if (ev.Kind == "token") plan += ev.Delta;
  });
  std::vector<std::string> tasks = parseTasks(plan);
  if (tasks.empty()) tasks = {task};
  send({"plan", "", "", tasks, -1});

  // Sized up front so that results[i] belongs to tasks[i]. After an error the entry keeps whatever
  // text had arrived, and the next subtask still runs.
  std::vector<std::string> results(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const int idx = static_cast<int>(i);
    send({"task", tasks[i], "", {}, idx});
    stream(ctx, client, doer, tasks[i], [&](const runtime::Event& ev) {
      if (ev.Kind == "token") {
        results[i] += ev.Delta;
        send({"token", "", ev.Delta, {}, idx});
      } else if (ev.Kind == "error") {
        send({"error", ev.Detail, "", {}, idx});
      }
    });
  }

  send({"status", "synthesizing final answer", "", {}, -1});
  std::string combine =
      "You are the BRAIN model. Combine these subtask results into ONE final answer.\n\nTASK: " + task + "\n\n";
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // The prompt numbers subtasks from 1, while the events count them from 0.
    combine += fmt::format("SUBTASK {} ({}):\n{}\n\n", i + 1, tasks[i], results[i]);
  }
  // A failed synthesis is not reported: the flow's sequence stays status, plan, tasks, status, done.
  stream(ctx, client, brain, combine, [&](const runtime::Event& ev) {
    if (ev.Kind == "token") send({"token", "", ev.Delta, {}, -1});
  });
  send({"done", "", "", {}, -1});
}

}  // namespace tovrani::delegate
