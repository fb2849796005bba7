#include "engine/record_slots.h"

#include <type_traits>
#include <variant>

#include "base/json_writer.h"

namespace bdx {

void setText(const Slot& slot, std::string v) {
  if (slot.setWord) slot.setWord(slot.ptr, std::move(v));
  else *static_cast<std::string*>(slot.ptr) = std::move(v);
}

namespace {

// A key of the task record and the field behind it. The reader and the writer
// of the state file both walk this one list, so a key cannot be read under one
// name and written under another, nor be forgotten by one of them.
struct TaskKey {
  const char* key;
  std::variant<std::string taskData::*, int64_t taskData::*, bool taskData::*, TaskKind taskData::*,
               TaskStatus taskData::*, std::vector<Segment> taskData::*>
      member;
  bool omitEmpty = false;  // left out while empty, zero or false; reads back as that
};

// In the order of the record, which is the order of the file.
constexpr TaskKey kTaskKeys[] = {
    {"id", &taskData::ID},
    {"kind", &taskData::Kind},  // left out for a new HTTP task (see writeMember)
    {"url", &taskData::URL},
    {"filename", &taskData::Filename},
    {"dir", &taskData::Dir},
    {"total", &taskData::Total},
    {"conns", &taskData::Conns},
    {"segments", &taskData::Segments},
    {"status", &taskData::Status},
    {"err", &taskData::Err, true},
    {"probed", &taskData::Probed},
    {"rangeOk", &taskData::RangeOK},
    {"createdAt", &taskData::CreatedAt},
    {"retries", &taskData::Retries, true},
    {"magnet", &taskData::Magnet, true},
    {"torrentFile", &taskData::TorrentFile, true},
    {"infoHash", &taskData::InfoHash, true},
    {"uploaded", &taskData::Uploaded, true},
    {"seedStopped", &taskData::SeedStopped, true},
    {"priority", &taskData::Priority, true},
    {"fileId", &taskData::FileID, true},
    {"btRoot", &taskData::BTRoot, true},
    {"cookie", &taskData::Cookie, true},
    {"referer", &taskData::Referer, true},
    {"userAgent", &taskData::UserAgent, true},
    {"browserFilename", &taskData::BrowserFilename, true},
    {"sourceUrl", &taskData::SourceURL, true},
    {"sourceCookie", &taskData::SourceCookie, true},
    {"sourceReferer", &taskData::SourceReferer, true},
    {"probeType", &taskData::ProbeType, true},
    {"etag", &taskData::ETag, true},
    {"lastModified", &taskData::LastModified, true},
    {"lastModifiedStrong", &taskData::LastModifiedStrong, true},
    {"serverDigest", &taskData::ServerDigest, true},
    {"checksum", &taskData::Checksum, true},
    {"check", &taskData::Check, true},
    {"notice", &taskData::Notice, true},
    {"filePrio", &taskData::FilePrio, true},
    {"pickFiles", &taskData::PickFiles, true},
    {"sequential", &taskData::Sequential, true},
    {"trackers", &taskData::Trackers, true},
};

void setKindWord(void* record, std::string word) {
  auto& d = *static_cast<taskData*>(record);
  d.Kind = word == kindName(TaskKind::BT) ? TaskKind::BT : TaskKind::HTTP;
  d.KindWord = d.Kind == TaskKind::BT ? std::string() : std::move(word);
}

void setStatusWord(void* record, std::string word) {
  auto& d = *static_cast<taskData*>(record);
  d.Status = parseTaskStatus(word);
  d.StatusWord = d.Status == TaskStatus::Unknown ? std::move(word) : std::string();
}

void writeMember(JsonWriter& w, const TaskKey& k, const taskData& d) {
  std::visit(
      [&](auto member) {
        const auto& v = d.*member;
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TaskKind>) {
          // A BitTorrent task says so; an HTTP task keeps the word it was read
          // with, and a new one has none.
          if (v == TaskKind::BT) w.field(k.key, kindName(v));
          else if (!d.KindWord.empty()) w.field(k.key, d.KindWord);
        } else if constexpr (std::is_same_v<T, TaskStatus>) {
          w.field(k.key, d.statusText());
        } else if constexpr (std::is_same_v<T, std::vector<Segment>>) {
          w.key(k.key);
          if (v.empty()) {
            w.null();
            return;
          }
          w.beginArray();
          for (const auto& s : v)
            w.beginObject().field("start", s.Start).field("end", s.End).field("done", s.Done).endObject();
          w.endArray();
        } else {
          if (k.omitEmpty && v == T{}) return;
          w.field(k.key, v);
        }
      },
      k.member);
}

}  // namespace

Slot taskSlot(taskData& d, const std::string& key) {
  for (const TaskKey& k : kTaskKeys) {
    if (key != k.key) continue;
    return std::visit(
        [&](auto member) -> Slot {
          auto& v = d.*member;
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) return {Slot::Text, &v};
          else if constexpr (std::is_same_v<T, int64_t>) return {Slot::Int, &v};
          else if constexpr (std::is_same_v<T, bool>) return {Slot::Bool, &v};
          else if constexpr (std::is_same_v<T, TaskKind>) return {Slot::Text, &d, setKindWord};
          else if constexpr (std::is_same_v<T, TaskStatus>) return {Slot::Text, &d, setStatusWord};
          else return {};  // the segment list is read as a list of records
        },
        k.member);
  }
  return {};
}

Slot settingsSlot(Settings& s, const std::string& key) {
  const SettingKey* k = findSettingKey(key);
  if (!k) return {};
  return std::visit(
      [&](auto member) -> Slot {
        auto& v = s.*member;
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) return {Slot::Text, &v};
        else if constexpr (std::is_same_v<T, int64_t>) return {Slot::Int, &v};
        else if constexpr (std::is_same_v<T, bool>) return {Slot::Bool, &v};
        else return {Slot::Real, &v};
      },
      k->member);
}

Slot segmentSlot(Segment& s, const std::string& k) {
  if (k == "start") return {Slot::Int, &s.Start};
  if (k == "end") return {Slot::Int, &s.End};
  if (k == "done") return {Slot::Int, &s.Done};
  return {};
}

void writeTaskData(JsonWriter& w, const taskData& d) {
  w.beginObject();
  for (const TaskKey& k : kTaskKeys) writeMember(w, k, d);
  w.endObject();
}

}  // namespace bdx
