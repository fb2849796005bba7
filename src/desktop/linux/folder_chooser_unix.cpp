// The Linux folder chooser: the desktop's file chooser portal
// (org.freedesktop.portal.FileChooser over the session bus) where one runs,
// else zenity or kdialog where installed and a display is there. Without any
// of them the chooser reports itself unavailable and the page asks for the
// path in a text field instead.
#include <systemd/sd-bus.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "api/process_values.h"
#include "platform/startup_log.h"
#include "base/strutil.h"
#include "base/url.h"
#include "platform/crypto.h"
#include "desktop/desktop.h"
#include "platform/platform.h"

namespace bdx {

namespace {

constexpr const char* kTitle = "选择文件夹";

enum class Outcome { Chosen, Cancelled, Unavailable };

struct Choice {
  Outcome outcome = Outcome::Unavailable;
  std::string path;
};

// ---- the portal ----

struct PortalWait {
  bool done = false;
  uint32_t response = 2;
  std::string uri;
};

int onResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* w = static_cast<PortalWait*>(userdata);
  w->done = true;
  if (sd_bus_message_read(m, "u", &w->response) < 0) return 0;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0) return 0;
    if (key && std::string(key) == "uris" && sd_bus_message_enter_container(m, 'v', "as") > 0) {
      if (sd_bus_message_enter_container(m, 'a', "s") > 0) {
        const char* uri = nullptr;
        if (sd_bus_message_read(m, "s", &uri) > 0 && uri && w->uri.empty()) w->uri = uri;
        sd_bus_message_exit_container(m);
      }
      sd_bus_message_exit_container(m);
    } else if (sd_bus_message_skip(m, "v") < 0) {
      return 0;
    }
    sd_bus_message_exit_container(m);
  }
  return 0;
}

// Appends one {sv} entry of the options dictionary.
template <class... A>
int appendOption(sd_bus_message* m, const char* key, const char* type, A... value) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", key);
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', type);
  if (r >= 0) r = sd_bus_message_append(m, type, value...);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

Choice viaPortal(const std::string& initial) {
  Choice out;
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return out;  // no session bus: no portal
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_slot* slot = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  PortalWait wait;
  const char* unique = nullptr;
  std::string token = "brindlex" + hexLower(platform::randomBytes(6));
  std::string sender, handle;
  int r = sd_bus_get_unique_name(bus, &unique);
  if (r >= 0 && unique) {
    // The portal answers on a request object named after this connection and
    // the token; listen there before asking, so no answer is missed.
    sender = unique[0] == ':' ? unique + 1 : unique;
    for (char& c : sender)
      if (c == '.') c = '_';
    handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    r = sd_bus_match_signal(bus, &slot, nullptr, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                            onResponse, &wait);
  }
  if (r >= 0)
    r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                       "org.freedesktop.portal.FileChooser", "OpenFile");
  if (r >= 0) r = sd_bus_message_append(call, "ss", "", kTitle);
  if (r >= 0) r = sd_bus_message_open_container(call, 'a', "{sv}");
  if (r >= 0) r = appendOption(call, "handle_token", "s", token.c_str());
  if (r >= 0) r = appendOption(call, "directory", "b", 1);
  if (r >= 0) r = appendOption(call, "modal", "b", 1);
  if (r >= 0 && !initial.empty()) {
    // The folder to start in travels as bytes with a closing NUL.
    r = sd_bus_message_open_container(call, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(call, "s", "current_folder");
    if (r >= 0) r = sd_bus_message_open_container(call, 'v', "ay");
    if (r >= 0) r = sd_bus_message_append_array(call, 'y', initial.c_str(), initial.size() + 1);
    if (r >= 0) r = sd_bus_message_close_container(call);
    if (r >= 0) r = sd_bus_message_close_container(call);
  }
  if (r >= 0) r = sd_bus_message_close_container(call);
  if (r >= 0) {
    r = sd_bus_call(bus, call, 0, &error, &reply);
    if (r < 0) slogf("folder pick: no file chooser portal (%s)", error.message ? error.message : "call failed");
  }
  const char* got = nullptr;
  if (r >= 0) r = sd_bus_message_read(reply, "o", &got);
  if (r >= 0 && got && handle != got) {
    // An older portal names the request object itself.
    sd_bus_slot_unref(slot);
    slot = nullptr;
    r = sd_bus_match_signal(bus, &slot, nullptr, got, "org.freedesktop.portal.Request", "Response", onResponse,
                            &wait);
  }
  // The dialog is the user's for as long as they like; the request waits.
  while (r >= 0 && !wait.done) {
    r = sd_bus_process(bus, nullptr);
    if (r > 0) continue;
    if (r >= 0) r = sd_bus_wait(bus, UINT64_MAX);
  }
  if (r < 0 && wait.done == false && reply) slogf("folder pick: the portal connection ended before an answer");
  if (wait.done) {
    std::optional<std::string> path = wait.response == 0 ? fileURIPath(wait.uri) : std::nullopt;
    if (path && !path->empty()) {
      out.outcome = Outcome::Chosen;
      out.path = *path;
    } else {
      out.outcome = Outcome::Cancelled;
    }
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_slot_unref(slot);
  sd_bus_flush_close_unref(bus);
  return out;
}

// ---- zenity and kdialog ----

bool haveDisplay() {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* s = std::getenv(v); s && *s) return true;
  return false;
}

Choice viaProgram(const std::vector<std::string>& argv) {
  Choice out;
  platform::ProgramResult pr = platform::runProgram(argv);
  if (!pr.started) return out;  // not installed
  std::string path = pr.output;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (pr.exitCode == 0 && !path.empty()) {
    out.outcome = Outcome::Chosen;
    out.path = path;
  } else if (pr.exitCode == 1) {
    out.outcome = Outcome::Cancelled;  // both answer 1 when the user cancels
  } else {
    slogf("folder pick: %s failed (%s)", argv[0].c_str(), pr.error.empty() ? "no folder" : pr.error.c_str());
  }
  return out;
}

}  // namespace

PickFolderResult chooseFolderOnDesktop(const std::string& initialFolder) {
  // Only a whole path is handed on: the programs below read anything that
  // begins with a dash as an option of their own.
  std::string initial = startsWith(initialFolder, "/") ? initialFolder : platform::pathToUtf8(platform::homeDir());
  Choice c = viaPortal(initial);
  if (c.outcome == Outcome::Unavailable && haveDisplay()) {
    c = viaProgram({"zenity", "--file-selection", "--directory", std::string("--title=") + kTitle,
                    "--filename=" + initial + "/"});
    if (c.outcome == Outcome::Unavailable)
      c = viaProgram({"kdialog", "--title", kTitle, "--getexistingdirectory", initial});
  }
  PickFolderResult r;
  r.ok = c.outcome == Outcome::Chosen;
  r.path = c.path;
  r.unavailable = c.outcome == Outcome::Unavailable;
  return r;
}


}  // namespace bdx
