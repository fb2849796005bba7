/*
 * Turns the state record into JSON and back. encodeState writes the settings and tasks, then the
 * optional origins and contact times, through JsonWriter. decodeState feeds the text to
 * StateReader, a parser-event handler that tracks its place in where_ and stores each value
 * through slot_ into the record. repairTaskRecord is called separately on each loaded task: it
 * checks the segment plan with planIsSound and replaces a plan that fails.
 */
#include "engine/state_file.h"

#include <limits>

#include "base/json_writer.h"
#include "engine/record_slots.h"

namespace bdx {

std::string encodeState(const stateFile& st) {
  std::string out;
  // Only a size estimate to avoid regrowth; the string still grows past it for long records.
  out.reserve(1024 + st.tasks.size() * 512);
  JsonWriter w(out);
  w.beginObject();
  w.key("settings");
  writeSettings(w, st.settings);
  w.key("tasks");
  // An empty list is written as null, which the reader accepts as a value that keeps the default
  // empty list.
  if (st.tasks.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& t : st.tasks) writeTaskData(w, t);
    w.endArray();
  }
  // These keys are left out at their defaults, and a reader starting from defaults restores them
  // unchanged.
  if (!st.extensionOrigins.empty()) {
    w.key("extensionOrigins").beginArray();
    for (const auto& o : st.extensionOrigins) w.value(o);
    w.endArray();
  }
  if (st.chromeExtensionSeen) w.key("chromeExtensionSeen").value(st.chromeExtensionSeen);
  if (st.firefoxExtensionSeen) w.key("firefoxExtensionSeen").value(st.firefoxExtensionSeen);
  w.endObject();
  return out;
}

namespace {

// Decodes the state file as a stream of parser events straight into the
// records, so a list of thousands of tasks loads without building a document
// tree first. The typing rules are those of FieldReader: a missing key or a
// null keeps the field, a value of another type fails the whole file.
class StateReader : public nlohmann::json_sax<json> {
 public:
  explicit StateReader(stateFile& st) : st_(st) {}

  // Null skips the scalarAllowed check, so "tasks": null and "settings": null pass and keep the
  // defaults, while "tasks": 5 fails.
  bool null() override { return scalarDone(); }
  bool boolean(bool v) override {
    if (!scalarAllowed()) return false;
    if (skip_ || slot_.kind == Slot::None) return scalarDone();
    if (slot_.kind != Slot::Bool) return false;
    *static_cast<bool*>(slot_.ptr) = v;
    return scalarDone();
  }
  bool number_integer(number_integer_t v) override { return scalarAllowed() && integerValue(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (!scalarAllowed()) return false;
    // An unsigned value above the int64_t range cannot go into an Int field, so it fails the file
    // there; a Real field takes it as a double.
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) {
      if (!skip_ && (slot_.kind == Slot::Int)) return false;
      return realValue(static_cast<double>(v));
    }
    return integerValue(static_cast<int64_t>(v));
  }
  bool number_float(number_float_t v, const string_t&) override { return scalarAllowed() && realValue(v); }
  bool string(string_t& v) override {
    // Strings in the origin list are kept; other scalars there fall through to scalarDone, which
    // passes over them.
    if (!skip_ && where_ == At::OriginList) {
      st_.extensionOrigins.push_back(std::move(v));
      return true;
    }
    if (!scalarAllowed()) return false;
    if (skip_ || slot_.kind == Slot::None) return scalarDone();
    if (slot_.kind != Slot::Text) return false;
    setText(slot_, std::move(v));
    return scalarDone();
  }
  // Binary values never come from JSON text, so none is accepted.
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    // Inside a skipped value only the nesting depth is counted, so the skip ends at the matching
    // close.
    if (skip_) return ++skip_, true;
    if (where_ == At::OriginList) return skip_ = 1, true;
    switch (where_) {
      case At::Start: where_ = At::Top; return true;
      case At::TopValue:
        if (topKey_ == "settings") return where_ = At::Settings, true;
        // "tasks" must be a list; an object under it fails the file.
        if (topKey_ == "tasks") return false;  // must be a list
        return skip_ = 1, true;
      case At::TaskList:
        st_.tasks.emplace_back();
        return where_ = At::Task, true;
      case At::TaskValue:
        // Under "segments" an object fails the file.
        return taskKey_ == "segments" ? false : (skip_ = 1, true);
      case At::SegmentList:
        st_.tasks.back().Segments.emplace_back();
        return where_ = At::Segment, true;
      default:
        // An object where a setting, a task field or a segment field belongs.
        if (slot_.kind != Slot::None) return false;
        return skip_ = 1, true;
    }
  }
  bool end_object() override {
    // When the depth returns to 0, the whole skipped value counts as one consumed value and
    // control goes back to the enclosing record's keys.
    if (skip_) return --skip_ == 0 ? scalarDone() : true;
    switch (where_) {
      // Only the close of the top object reaches End, which complete() requires.
      case At::Top: where_ = At::End; return true;
      case At::Settings: where_ = At::Top; return true;
      case At::Task: where_ = At::TaskList; return true;
      case At::Segment: where_ = At::SegmentList; return true;
      default: return false;
    }
  }
  bool start_array(std::size_t) override {
    if (skip_) return ++skip_, true;
    if (where_ == At::OriginList) return skip_ = 1, true;
    if (where_ == At::TopValue) {
      if (topKey_ == "extensionOrigins") return where_ = At::OriginList, true;
      if (topKey_ == "tasks") return where_ = At::TaskList, true;
      if (topKey_ == "settings") return false;
      return skip_ = 1, true;
    }
    if (where_ == At::TaskValue && taskKey_ == "segments") {
      // The file's segments replace whatever the record held before, rather than adding to it.
      st_.tasks.back().Segments.clear();
      return where_ = At::SegmentList, true;
    }
    // A list where the top record, a task or a segment belongs fails the file.
    if (where_ == At::Start || where_ == At::TaskList || where_ == At::SegmentList) return false;
    // A list given for a known field fails the file; one under an unknown key is skipped whole.
    if (slot_.kind != Slot::None) return false;
    return skip_ = 1, true;
  }
  bool end_array() override {
    if (skip_) return --skip_ == 0 ? scalarDone() : true;
    if (where_ == At::TaskList) return where_ = At::Top, true;
    if (where_ == At::SegmentList) return where_ = At::Task, true;
    if (where_ == At::OriginList) return where_ = At::Top, true;
    return false;
  }
  bool key(string_t& k) override {
    if (skip_) return true;
    switch (where_) {
      case At::Top:
        // Remembered so that the value's events can tell whether a record, a list or a scalar is
        // expected.
        topKey_ = k;
        where_ = At::TopValue;
        if (k == "chromeExtensionSeen") slot_ = {Slot::Int, &st_.chromeExtensionSeen};
        if (k == "firefoxExtensionSeen") slot_ = {Slot::Int, &st_.firefoxExtensionSeen};
        return true;
      case At::Settings: slot_ = settingsSlot(st_.settings, k); where_ = At::SettingValue; return true;
      case At::Task:
        taskKey_ = k;
        slot_ = taskSlot(st_.tasks.back(), k);
        where_ = At::TaskValue;
        return true;
      case At::Segment:
        slot_ = segmentSlot(st_.tasks.back().Segments.back(), k);
        where_ = At::SegmentValue;
        return true;
      default: return false;
    }
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // True once the top object has closed, or after a bare null.
  bool complete() const { return where_ == At::End || where_ == At::Start; }

 private:
  // Each record state reads keys; its ...Value state awaits one key's value; the ...List states
  // take elements.
  enum class At { Start, Top, TopValue, Settings, SettingValue, TaskList, Task, TaskValue, SegmentList, Segment,
                  SegmentValue, OriginList, End };

  // Where a record or a list belongs, only it or null may stand.
  bool scalarAllowed() const {
    if (skip_) return true;
    if (where_ == At::Start || where_ == At::TaskList || where_ == At::SegmentList) return false;
    if (where_ == At::TopValue && (topKey_ == "settings" || topKey_ == "tasks")) return false;
    if (where_ == At::TaskValue && taskKey_ == "segments") return false;
    return true;
  }

  // An integer widens into a Real field; it fails in a Bool or Text field.
  bool integerValue(int64_t v) {
    if (skip_ || slot_.kind == Slot::None) return scalarDone();
    if (slot_.kind == Slot::Int) *static_cast<int64_t*>(slot_.ptr) = v;
    else if (slot_.kind == Slot::Real) *static_cast<double*>(slot_.ptr) = static_cast<double>(v);
    else return false;
    return scalarDone();
  }
  bool realValue(double v) {
    if (skip_ || slot_.kind == Slot::None) return scalarDone();
    // A fraction never goes into an Int field: "Total": 1.5 fails the file.
    if (slot_.kind != Slot::Real) return false;
    *static_cast<double*>(slot_.ptr) = v;
    return scalarDone();
  }
  // A value has been consumed: go back to the enclosing record's keys.
  bool scalarDone() {
    if (skip_) return true;
    // Cleared so that a key without a slot of its own never writes into the previous field.
    slot_ = {};
    switch (where_) {
      case At::OriginList: return true;
      case At::Start: where_ = At::End; return true;  // a bare null
      case At::TopValue: where_ = At::Top; return true;
      case At::SettingValue: where_ = At::Settings; return true;
      case At::TaskValue: where_ = At::Task; return true;
      case At::SegmentValue: where_ = At::Segment; return true;
      case At::TaskList:
        st_.tasks.emplace_back();  // a null task reads as an empty record
        return true;
      case At::SegmentList:
        st_.tasks.back().Segments.emplace_back();
        return true;
      default: return false;
    }
  }

  stateFile& st_;
  At where_ = At::Start;
  int skip_ = 0;  // depth inside a value of an unknown key
  // The field the next value is stored in; kind None means the value is read and dropped.
  Slot slot_;
  // The current top-level and task key, which decide what a list or an object under them means.
  std::string topKey_, taskKey_;
};

}  // namespace

static bool planIsSound(const taskData& d) {
  if (d.Segments.empty()) return true;
  if (d.Total <= 0) {
    // Size unknown: one segment from byte 0 to the end of the body.
    const Segment& s = d.Segments[0];
    return d.Segments.size() == 1 && s.Start == 0 && s.End == -1 && s.Done >= 0;
  }
  // Segments must follow each other with no gap or overlap. With Total 100, [0,49] and [50,99]
  // reach next == 100 and pass, while [0,49] followed by [60,99] fails at Start 60.
  int64_t next = 0;
  for (const Segment& s : d.Segments) {
    if (s.Start != next || s.End < s.Start || s.End >= d.Total) return false;
    // Done may equal the segment's length but not exceed it: [0,49] allows Done up to 50.
    if (s.Done < 0 || s.Done > s.End - s.Start + 1) return false;
    next = s.End + 1;
  }
  return next == d.Total;
}

void repairTaskRecord(taskData& d) {
  if (planIsSound(d)) return;
  if (d.Status == status::Done) {
    d.Segments.clear();
    // With Total 0 or unknown, a finished task keeps no segments at all.
    if (d.Total > 0) d.Segments.push_back(Segment{0, d.Total - 1, d.Total});
    return;
  }
  d.Segments.clear();
  d.Probed = false;
  d.RangeOK = false;
  d.Total = -1;
}

bool decodeState(const std::string& text, stateFile& st) {
  StateReader reader(st);
  // The last argument makes the parse strict, so text after the top value fails; a handler that
  // returns false stops the parse with false rather than throwing.
  bool ok = json::sax_parse(text, &reader, json::input_format_t::json, true);
  // The parser's success is not taken alone; the reader must also have closed the top record.
  return ok && reader.complete();
}

}  // namespace bdx
