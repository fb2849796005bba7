// What an operation that can fail returns: nothing or a message, or a value
// with a message when it failed. Messages are the user-facing texts.
#pragma once

#include <optional>
#include <string>

namespace bdx {

using Error = std::optional<std::string>;

template <class T>
struct Result {
  T value{};
  Error err;
  bool ok() const { return !err; }
};

}  // namespace bdx
