#pragma once
// One HTTP exchange as the fake cloud's routes see it, free of the listener's types.

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace corvane::fake_cloud {

struct Request {
  std::string listener;  // "auth", "api", "alternate-api", "web" or "control"
  std::string peer;      // "address:port" of the caller
  std::string method;
  std::string target;    // path and query as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string path() const { return target.substr(0, target.find('?')); }
  std::string header(const std::string& lower_name) const {
    const auto found = headers.find(lower_name);
    return found == headers.end() ? std::string() : found->second;
  }
  // The percent-decoded value of `key` in the query, empty when it is absent.
  std::string query(const std::string& key) const;
  bool has_query(const std::string& key) const;
};

struct Reply {
  enum class Kind {
    answer,
    stall,    // the request was read; the connection stays open and unanswered
    silence,  // the connection is closed without an answer
    endless,  // a chunked body that goes on until the client hangs up
  };
  Kind kind = Kind::answer;
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {};  // besides Server and Content-Type
};

}  // namespace corvane::fake_cloud
