// A small client for the program's API in tests.
#pragma once

#include <nlohmann/json.hpp>
#include <chrono>
#include <map>
#include <string>

namespace bdxtest {

struct Reply {
  int status = 0;
  std::string body;
  std::string contentType;
  std::string nosniff;
  nlohmann::json json() const;
};

class Api {
 public:
  explicit Api(int port) : port_(port) {}
  Reply post(const std::string& path, const std::string& body = "",
             const std::map<std::string, std::string>& headers = {}) const;
  Reply get(const std::string& path, const std::map<std::string, std::string>& headers = {}) const;
  Reply postJSON(const std::string& path, const nlohmann::json& body) const { return post(path, body.dump()); }
  nlohmann::json status() const { return get("/api/status").json(); }
  // The task view with this id from /api/status, or null.
  nlohmann::json task(const std::string& id) const;
  // Waits until the task with this id shows `status`; `last` gets the last
  // view seen either way (null when the task was never listed).
  bool waitTaskStatus(const std::string& id, const std::string& status, std::chrono::milliseconds limit,
                      nlohmann::json* last = nullptr) const;
  int port() const { return port_; }

 private:
  int port_;
};

}  // namespace bdxtest
