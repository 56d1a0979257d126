// The schedule store, the notification inbox and the runner over the session database.
#include "engine/host.hpp"
#include "schedule/runner.hpp"
#include "schedule/store.hpp"

namespace tovrani::engine {

namespace {

// The approval routing and the channel notices write the inbox through this.
class StoreInbox final : public NotificationInbox {
 public:
  explicit StoreInbox(std::shared_ptr<schedule::Store> s) : s_(std::move(s)) {}
  base::Status Notify(const Notification& n) override { return s_->Notify(n); }
  base::Status DeleteNotification(std::string_view id) override { return s_->DeleteNotification(std::string(id)); }
  base::Status MarkRead(std::string_view id) override { return s_->MarkRead(std::string(id)); }

 private:
  std::shared_ptr<schedule::Store> s_;
};

}  // namespace

base::Result<ScheduleHandles> OpenSchedules(const std::shared_ptr<session::Store>& store, const base::Context& root,
                                            const ScheduleWiring& wiring, gateway::Gateway& g) {
  if (!store) return base::Fail("no session store");
  auto opened = schedule::NewStore(store->DB());
  if (!opened) return base::Fail(opened.error());
  auto runner = std::make_shared<schedule::Runner>();
  runner->Store = *opened;
  runner->Bus = wiring.Bus;
  runner->Exec = wiring.Exec;
  runner->TimeoutFn = wiring.TimeoutFn;
  runner->ClassifyRun = wiring.ClassifyRun;
  runner->LocalModelsLimit = wiring.LocalModelsLimit;
  runner->Pool = wiring.Pool;
  runner->Poll = wiring.Poll;
  runner->Start(root, wiring.Jobs);
  ScheduleHandles out;
  out.Store = *opened;
  out.Runner = runner;
  out.Inbox = std::make_shared<StoreInbox>(*opened);
  out.Stop = [runner] { runner->Stop(); };
  // The gateway's inbox, run and schedule routes read the same store and start runs on this runner.
  g.Inbox.Schedule = out.Store;
  g.Inbox.Runner = runner;
  out.Sync = [weak = std::weak_ptr<schedule::Runner>(runner)](const std::vector<schedule::Job>& jobs) -> base::Status {
    auto r = weak.lock();
    if (!r) return base::Fail("the schedule runner has stopped");
    return r->Sync(jobs);
  };
  return out;
}

}  // namespace tovrani::engine
