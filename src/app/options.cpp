/*
 * Parses the command line into Options. Each flag's name is read, then its value after '=' or from
 * the next argument, and parsing stops at the first non-option, whose remainder is kept for launch
 * targets. Integer and boolean values go through their own strict parsers, and any fault ends
 * parsing with an Error outcome carrying the message.
 */
#include "app/options.h"

#include "base/strutil.h"

namespace bdx {

namespace {

// Decimal, 0x hexadecimal, 0o/0 octal or 0b binary, with an optional sign.
bool parseIntArg(const std::string& s, int64_t& out) {
  std::string v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v = v.substr(1);
  }
  int base = 10;
  if (startsWithFold(v, "0x")) base = 16, v = v.substr(2);
  else if (startsWithFold(v, "0b")) base = 2, v = v.substr(2);
  else if (startsWithFold(v, "0o")) base = 8, v = v.substr(2);
  else if (v.size() > 1 && v[0] == '0') base = 8, v = v.substr(1);
  if (v.empty()) return false;
  uint64_t acc = 0;
  for (char c : v) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    if (d >= base) return false;
    // Checked before the multiply: acc*base+d must stay within INT64_MAX, or INT64_MAX+1 when
    // negative, else the value is refused rather than wrapping.
    if (acc > (uint64_t(INT64_MAX) + (neg ? 1 : 0) - uint64_t(d)) / uint64_t(base)) return false;
    acc = acc * uint64_t(base) + uint64_t(d);
  }
  out = neg ? -static_cast<int64_t>(acc) : static_cast<int64_t>(acc);
  return true;
}

bool parseBoolArg(const std::string& s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return out = true, true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return out = false, true;
  return false;
}

}  // namespace

ParseOutcome parseOptions(const std::vector<std::string>& args, Options& out) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // "-" alone and non-options end the options
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the options and is dropped
      ++i;
      break;
    }
    std::string body = a.substr(dashes);
    // Rejects "---x", "-=x" and "--=x" as bad syntax.
    if (body.empty() || body[0] == '-' || body[0] == '=') return {ParseOutcome::Kind::Error, "bad flag syntax: " + a};
    std::string name = body, value;
    bool hasValue = false;
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") return {ParseOutcome::Kind::Help, ""};
    // These flags never take the next argument: "-tray false" sets tray and leaves "false" as the
    // first non-option; only "-tray=false" turns it off.
    if (name == "version" || name == "tray") {
      bool v = true;
      if (hasValue && !parseBoolArg(value, v))
        return {ParseOutcome::Kind::Error, "invalid boolean value " + quote(value) + " for -" + name + ": parse error"};
      (name == "version" ? out.version : out.tray) = v;
      continue;
    }
    if (name == "port" || name == "dir") {
      if (!hasValue) {
        if (i + 1 >= args.size()) return {ParseOutcome::Kind::Error, "flag needs an argument: -" + name};
        // With no '=', the next argument is consumed whatever it looks like, so "-dir -port" sets
        // dir to "-port".
        value = args[++i];
      }
      if (name == "dir") {
        out.dir = value;
      } else if (!parseIntArg(value, out.port)) {
        return {ParseOutcome::Kind::Error, "invalid value " + quote(value) + " for flag -port: parse error"};
      }
      continue;
    }
    return {ParseOutcome::Kind::Error, "flag provided but not defined: -" + name};
  }
  // i is the first non-option, or the argument after "--", so rest keeps everything from there,
  // later dashed arguments included.
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string usageText(const std::string& program) {
  return "Usage of " + program + ":\n"
         "  -dir string\n"
         "    \tdownload directory override\n"
         "  -port int\n"
         "    \tlisten port (default 18080)\n"
         "  -tray\n"
         "    \tstart minimized to tray (autostart silent start)\n"
         "  -version\n"
         "    \tprint version and exit\n";
}

}  // namespace bdx
