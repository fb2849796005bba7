// Strict typed reading of JSON object members into records.
//
// The rules are the same for the state file and for API request bodies:
// a missing key or a null leaves the field as it is; a value of another JSON
// type is an error (a fraction or exponent for an integer field included);
// keys the record does not know are ignored.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace bdx {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Dumps JSON the way the program writes it everywhere: compact, and never
// throwing on text that is not valid UTF-8 (such bytes become U+FFFD).
template <class J>
std::string dumpJSON(const J& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

class FieldReader {
 public:
  explicit FieldReader(const json& obj) : obj_(obj) {}

  void str(const char* key, std::string& out) {
    if (const json* v = find(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else fail(key);
    }
  }
  void i64(const char* key, int64_t& out) {
    if (const json* v = find(key)) {
      if (v->is_number_integer() && !(v->is_number_unsigned() &&
                                      v->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())))
        out = v->get<int64_t>();
      else fail(key);
    }
  }
  void boolean(const char* key, bool& out) {
    if (const json* v = find(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else fail(key);
    }
  }
  // A list of texts; any other member, or a list holding a non-text, fails.
  void strList(const char* key, std::vector<std::string>& out) {
    if (const json* v = find(key)) {
      if (!v->is_array()) return fail(key);
      std::vector<std::string> list;
      list.reserve(v->size());
      for (const auto& e : *v) {
        if (!e.is_string()) return fail(key);
        list.push_back(e.get<std::string>());
      }
      out = std::move(list);
    }
  }
  // The member itself, when present and not null; a caller decodes it further.
  const json* sub(const char* key) { return find(key); }

  bool ok() const { return !error_; }
  const std::string& error() const { return *error_; }
  void fail(const std::string& why) {
    if (!error_) error_ = "wrong type for " + why;
  }

 private:
  const json* find(const char* key) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  const json& obj_;
  std::optional<std::string> error_;
};

}  // namespace bdx
