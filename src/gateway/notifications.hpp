#pragma once
// Agent health, runs and schedules, run-now, run-memory reset and the notification inbox, over
// the schedule store and runner and the session store.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gateway/common.hpp"
#include "gateway/turns.hpp"
#include "schedule/runner.hpp"
#include "schedule/store.hpp"

namespace tovrani::gateway {

class NotificationFeature {
 public:
  NotificationFeature(const Common& common, Turns& turns) : c_(common), turns_(turns) {}

  // The scheduler: its store (on the session database) and its runner; absent when none runs here.
  std::shared_ptr<schedule::Store> Schedule;
  std::shared_ptr<schedule::Runner> Runner;
  // Notes an inbox poll in the presence the approval routing reads; absent: not noted.
  std::function<void()> NotePollingDevice;

  std::vector<net::Route> Routes();

  void handleNotifications(net::ResponseWriter& w, net::Request& r);
  void handleNotification(net::ResponseWriter& w, net::Request& r);
  void handleNotificationRead(net::ResponseWriter& w, net::Request& r);
  void handleNotificationReadAll(net::ResponseWriter& w, net::Request& r);
  void handleUnreadCount(net::ResponseWriter& w, net::Request& r);
  void handleAgentRuns(net::ResponseWriter& w, net::Request& r);
  void handleAgentHealth(net::ResponseWriter& w, net::Request& r);
  void handleSchedules(net::ResponseWriter& w, net::Request& r);
  void handleScheduleRunNow(net::ResponseWriter& w, net::Request& r);
  void handleAgentMemoryReset(net::ResponseWriter& w, net::Request& r);

 private:
  // One agent's health record (its newest runs, their gates, its run memory).
  base::json::Object agentHealthOf(const std::string& name);

  const Common& c_;
  Turns& turns_;
};

}  // namespace tovrani::gateway
