#pragma once
// The failure of an HTTP model endpoint, its user-facing texts, its retry hint, and the
// recognition of a prompt that did not fit the model's context window.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/http_client.hpp"

namespace tovrani::provider {

struct APIError {
  int Status = 0;
  std::string Endpoint;  // the full URL that was called
  std::string Model;
  std::string Body;  // trimmed of surrounding white space
  bool HasKey = false;
  std::chrono::nanoseconds RetryAfter{0};

  // The user-facing text: APIErrorMessage of the fields.
  std::string Error() const;
  // 408, 429 and every status of 500 or above: the call is worth repeating.
  bool Transient() const;
  // A base::Error with this text that carries the record (base::As<APIError> finds it).
  base::Error ToError() const;
};

// Status and "Retry-After" from the response; body as read by the caller (at most 4096 bytes).
APIError NewAPIError(const net::ClientResponse& resp, std::string endpoint, std::string model, std::string_view body,
                     bool has_key);

std::string APIErrorMessage(int status, std::string_view endpoint, std::string_view model, std::string_view body,
                            bool has_key);

// The wait a "Retry-After" value asks for: whole seconds, or an HTTP date in the future; 0 otherwise.
std::chrono::nanoseconds ParseRetryAfter(std::string_view value,
                                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

struct Overflow {
  int64_t PromptTokens = 0;
  int64_t ContextLimit = 0;
  bool IsOverflow = false;
};
// Whether err (through its wrapped causes) is an endpoint's 4xx saying the prompt did not fit.
Overflow OverflowFrom(const base::Error& err);

// Whether text holds one of the context-overflow phrases (ASCII letters compared in lower case).
bool ContainsOverflowPhrase(std::string_view text);

}  // namespace tovrani::provider
