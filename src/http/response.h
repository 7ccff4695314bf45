// The reply a handler builds. The server adds Date and Content-Length and
// leaves out the body of a reply to HEAD.
#ifndef QUAYLOCK_HTTP_RESPONSE_H_
#define QUAYLOCK_HTTP_RESPONSE_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quaylock::http {

class Response {
 public:
  struct Field {
    std::string name;
    std::string value;

    bool operator==(const Field&) const = default;
  };

  int status() const { return status_; }
  void setStatus(int status) { status_ = status; }

  // Sets a header to one value, replacing any value set before.
  void setHeader(std::string_view name, std::string_view value);
  // Adds one more value of a header (Set-Cookie may appear several times).
  void addHeader(std::string_view name, std::string_view value);
  // The value set for a header (names without regard to case), or nullptr.
  const std::string* header(std::string_view name) const;
  const std::vector<Field>& headers() const { return headers_; }

  const std::string& body() const { return shared_body_ ? *shared_body_ : body_; }
  void setBody(std::string body) {
    shared_body_.reset();
    body_ = std::move(body);
  }
  std::string& mutableBody() {
    shared_body_.reset();
    return body_;
  }
  // A body kept elsewhere and sent many times (a large reply made once):
  // sent from where it is, never copied.
  void setSharedBody(std::shared_ptr<const std::string> body) { shared_body_ = std::move(body); }

  // Back to a fresh 200 with no headers and no body; keeps allocations.
  void reset();

  // Asks the server to close the connection after this reply.
  void setClose() { close_ = true; }
  bool close() const { return close_; }

 private:
  int status_ = 200;
  std::vector<Field> headers_;
  // Fields of earlier replies, kept for their allocations.
  std::vector<Field> spare_;
  std::string body_;
  std::shared_ptr<const std::string> shared_body_;  // when set, the body
  bool close_ = false;
};

// The plain-text reply form: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", and the message plus a newline.
void setPlainText(Response& response, int status, std::string_view message);

}  // namespace quaylock::http

#endif  // QUAYLOCK_HTTP_RESPONSE_H_
