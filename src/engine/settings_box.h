// The user's settings as the running program holds them: read as a copy,
// changed as a whole under a leaf lock, always sanitised.
#pragma once

#include <functional>
#include <mutex>

#include "engine/settings.h"

namespace bdx {

class SettingsBox {
 public:
  explicit SettingsBox(Settings s) : s_(sanitizeSettings(std::move(s))) {}
  Settings get() const {
    std::lock_guard lk(mu_);
    return s_;
  }
  // Applies `change` to a copy and keeps the sanitised result; returns it.
  Settings update(const std::function<void(Settings&)>& change) {
    std::lock_guard lk(mu_);
    Settings s = s_;
    change(s);
    s_ = sanitizeSettings(std::move(s));
    return s_;
  }

 private:
  mutable std::mutex mu_;
  Settings s_;
};

}  // namespace bdx
