#pragma once
// A response writer that keeps what a handler wrote, for calling handlers in-process (tests,
// internal dispatch) without a connection.
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace tovrani::net {

class ResponseRecorder : public ResponseWriter {
 public:
  Header& Headers() override { return header_; }
  void WriteHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    status_ = status;
    sent_header_ = header_;
  }
  base::Status Write(std::string_view data) override {
    WriteHeader(kStatusOK);
    body_.append(data);
    return {};
  }
  base::Status Flush() override {
    WriteHeader(kStatusOK);
    ++flushes_;
    return {};
  }

  // The status written (200 when the handler only wrote a body, 0 when it wrote nothing).
  int Status() const { return status_; }
  // The headers as they stood when the status was written.
  const Header& SentHeader() const { return wrote_header_ ? sent_header_ : header_; }
  const std::string& Body() const { return body_; }
  int Flushes() const { return flushes_; }

 private:
  Header header_;
  Header sent_header_;
  bool wrote_header_ = false;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

}  // namespace tovrani::net
