#pragma once
// The engine's loopback HTTP API: the access-code check, the cross-site rules, the listener, and
// the route table joined from the features' sections. Each feature holds what its handlers use;
// the engine host fills the shared record and the features' hooks (also after the gateway is
// built: every handler reads them at the moment of its request) and calls Start once.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/agent_talk.hpp"
#include "gateway/agents.hpp"
#include "gateway/attachments.hpp"
#include "gateway/channels.hpp"
#include "gateway/chat_routes.hpp"
#include "gateway/common.hpp"
#include "gateway/core.hpp"
#include "gateway/manage_mcp.hpp"
#include "gateway/manage_settings.hpp"
#include "gateway/manage_skills.hpp"
#include "gateway/notifications.hpp"
#include "gateway/runtime_control.hpp"
#include "gateway/streams/streams.hpp"
#include "gateway/turns.hpp"
#include "net/middleware.hpp"

namespace tovrani::net {
class Server;
}

namespace tovrani::gateway {

// Whether addr ("host:port") names a loopback host: "localhost", 127.0.0.0/8 or ::1.
bool IsLoopback(std::string_view addr);

// The access-code middleware. token returns the current code (read per request), or an error
// while the settings are unreadable, which answers every request 503; logf writes one warning
// line.
net::Middleware TokenAuth(std::function<base::Result<std::string>()> token,
                          std::function<void(const std::string&)> logf);

// The cross-site rules: a request whose Origin names another host than its Host gets 403; while
// no code is set, a Host other than localhost or a loopback literal gets 421.
net::Middleware CrossSite(std::function<std::string()> token);

// The patterns of Gateway::RouteTable, in table order.
std::vector<std::string> RoutePatterns();

// How Start listens, beside the address.
struct StartOptions {
  // Lets Start listen on an address that is not a loopback address (an access code is still required).
  bool AllowInsecureBind = false;
};

struct Gateway {
  Gateway() = default;
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  ~Gateway();

  // The engine-wide stores the features read.
  Common Shared;
  // The turns and runs started by requests, which the engine's stop cancels and waits for.
  Turns Runs{Shared};

  // The features, each with its own hooks and its section of the route table.
  CoreFeature Core{Shared, Runs};
  McpFeature Mcp{Shared};
  ChannelFeature Channels{Shared};
  SkillFeature Skills{Shared};
  AttachmentFeature Attachments;
  ChatFeature Chats{Shared, Runs, Attachments};
  SettingsFeature Prefs{Shared};
  RuntimeFeature Runtimes{Shared};
  AgentFeature Agents{Shared};
  AgentTalkFeature AgentTalk{Shared, Runs};
  NotificationFeature Inbox{Shared, Runs};
  // The event-stream, session, approval and question routes' dependencies; absent: those routes
  // answer 501. Filled before Start.
  std::shared_ptr<const streams::Deps> Streams;

  net::Middleware Auth;                // absent: unguarded
  std::function<std::string()> Token;  // the access code, for the cross-site rules; absent: none

  // Registers the route table and serves on addr in the background; returns "http://" and the
  // bound address. The listener stays open for the life of the process.
  base::Result<std::string> Start(const std::string& addr, const StartOptions& opts = {});
  // The whole handler (route table behind the middlewares), for tests that serve it themselves.
  net::Handler BuildHandler();
  // The handler Start serves, guards included, for a server of the same process that hands it
  // requests directly; empty before Start.
  const net::Handler& Served() const { return served_; }

  // The route table: each feature's rows, the only place a route's path is spelled, then the
  // streams package's. A row without a handler answers 501.
  std::vector<net::Route> RouteTable();

 private:
  std::shared_ptr<net::Server> server_;
  net::Handler served_;  // set once in Start
};

}  // namespace tovrani::gateway
