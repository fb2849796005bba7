// Writes the state file: the settings, the approved extension origins and
// every task, in list order. Saves are group-committed; the autosave writes
// progress every 2 seconds while anything changed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace bdx {

class TaskStore;
class SettingsBox;
class ExtensionPairing;
class EngineEvents;

class StateSaver {
 public:
  StateSaver(std::string stateDir, const TaskStore& store, const SettingsBox& settings,
             const ExtensionPairing& pairing, EngineEvents& events);
  ~StateSaver();

  // Returns once a save that began after the call has been written (or failed).
  void save();
  // Progress changed; the next autosave writes it.
  void markDirty() { dirty_.store(true, std::memory_order_relaxed); }
  bool isDirty() const { return dirty_.load(std::memory_order_relaxed); }
  // One autosave pass: saves when something was marked.
  void autosaveTick();
  // Starts the autosave thread; stop() ends it (the owner writes the last save).
  void start();
  void stop();

 private:
  void write();

  const std::string stateDir_;
  const TaskStore& store_;
  const SettingsBox& settings_;
  const ExtensionPairing& pairing_;
  EngineEvents& events_;
  std::atomic<bool> dirty_{false};

  // Saves are serialised; callers that arrive while one runs are served by the next.
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t requested_ = 0;
  uint64_t completed_ = 0;
  bool writing_ = false;

  std::jthread autosave_;
};

}  // namespace bdx
