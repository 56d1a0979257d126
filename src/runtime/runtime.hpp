#pragma once
// A small chat client for OpenAI-style endpoints that reports a turn as Event records on a
// channel, and the Message and Event records that the command-line agent runtimes speak.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "net/http_client.hpp"

namespace tovrani::runtime {

struct Message {
  std::string Role;  // "system", "user", "assistant"
  std::string Content;
  std::string ID;        // JSON "id", left out when empty
  std::string Identity;  // JSON "identity", left out when empty
};

// One streamed event; every field but Kind is left out of JSON when empty or 0.
struct Event {
  std::string Kind;
  std::string State;
  std::string Detail;
  std::string Delta;
  int64_t Prompt = 0;
  int64_t Output = 0;
  std::string Tool;
  std::string ToolID;
  nlohmann::json Args;  // an object, or null when absent
  std::string SessionID;
  std::string MIME;
  std::string Data;  // standard Base64
  std::string Reason;
  int64_t SentChars = 0;
  int64_t SentMsgs = 0;
  std::string SentPrompt;
};

base::json::Object ToJSON(const Message& m);
base::json::Object ToJSON(const Event& e);
base::Result<Message> MessageFromJSON(const nlohmann::json& j);
base::Result<Event> EventFromJSON(const nlohmann::json& j);

// The default base URL: the local Ollama server, whose OpenAI-compatible endpoint is used.
inline constexpr const char* kDefaultBaseURL = "http://127.0.0.1:11434";

struct Client {
  std::string BaseURL;  // without trailing "/"
  std::string APIKey;   // empty: no "Authorization" header
  net::Client HTTP;     // 10-minute limit, streaming included

  // Model names from "/api/tags", else from "/v1/models"; empty when neither answers.
  std::vector<std::string> Models(const base::Context& ctx) const;
  // Runs one turn and sends its events on ch, closing ch when it returns on every path.
  // Run it on a task of its own with a channel of room for 64 events and read until the close;
  // an "error" event is always the last one.
  void Chat(const base::Context& ctx, const std::string& model, const std::vector<Message>& messages,
            base::Chan<Event>& ch) const;
};

Client NewWithKey(std::string base_url, std::string key);
Client New(std::string base_url);

}  // namespace tovrani::runtime
