// One instance per port: a second start hands its target to the running copy,
// a start of another version asks the running one to quit and takes its place.
#pragma once

#include <optional>
#include <string>

#include "app/launch_target.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace bdx {

class Manager;

// The version text of this program running on the port, or nothing.
std::optional<std::string> runningVersion(int port);
void requestInstanceQuit(int port);
void forwardToRunning(int port, const launchTarget& t);
// Asks the running instance to show its window; true on status 200.
bool postShowRequest(int port);

// Returns when this process is to be the primary instance; otherwise hands
// over and ends the process with status 0.
void runSingleInstanceCheck(int port, const std::optional<launchTarget>& target);

void handleQuit(Manager& m, const httplib::Request& req, httplib::Response& res);
void handleShow(Manager& m, const httplib::Request& req, httplib::Response& res);

}  // namespace bdx
