// What the runners get to work with: the Manager's parts, never the Manager.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/task_runner.h"

namespace bdx {

class TaskStore;
class StateSaver;
class Scheduler;
class SettingsBox;
class EngineEvents;

struct EngineParts {
  const std::string& stateDir;
  TaskStore& store;
  StateSaver& saver;
  Scheduler& scheduler;
  SettingsBox& settings;
  EngineEvents& events;
};

struct Runners {
  std::unique_ptr<HttpTasks> http;
  std::unique_ptr<TorrentTasks> torrent;
};
// Builds the runners over the Manager's parts, which outlive them.
using RunnerFactory = std::function<Runners(const EngineParts&)>;

}  // namespace bdx
