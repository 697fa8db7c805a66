/*
 * Installs a logger writer that stores lines in memory and lets a test query them while other
 * threads are still logging. The constructor sets the writer, the destructor puts a discarding one
 * in its place, and a mutex guards the stored lines. Count searches the raw text, while Has,
 * CountMsg, AnyStartsWith and Dump work on a parsed snapshot from Entries.
 */
#include "harness/log_capture.h"

#include <unistd.h>

namespace harness {
namespace {

// Undoes the logger's quoting of a msg value (the escapes our ASCII messages can produce).
std::string Unquote(std::string_view v) {
  if (v.empty() || v.front() != '"') return std::string(v);
  std::string out;
  // Runs from after the opening quote to before the closing one.
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    if (v[i] != '\\' || i + 2 >= v.size()) {
      out += v[i];
      continue;
    }
    const char e = v[++i];
    out += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
  }
  return out;
}

LogEntry ParseLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  LogEntry e;
  const auto lv = line.find(" level=");
  // A line without a level keeps its whole text as the message.
  if (lv == std::string_view::npos) return {"", std::string(line)};
  // The prefix " level=" is seven characters long. A line with an empty message ends right after
  // the level, so finding no space means the level runs to the end.
  const auto lvEnd = line.find(' ', lv + 7);
  e.level =
      std::string(line.substr(lv + 7, lvEnd == std::string_view::npos ? lvEnd : lvEnd - lv - 7));
  const auto msg = line.find(" msg=", lv);
  if (msg != std::string_view::npos) e.msg = Unquote(line.substr(msg + 5));
  return e;
}

}  // namespace

LogCapture::LogCapture(std::optional<logger::Level> level) : state_(std::make_shared<State>()) {
  if (level) {
    logger::SetLevel(*level);
    set_level_ = true;
  }
  // The writer holds its own reference to the state, not to this object.
  logger::SetWriter([s = state_](std::string_view line) {
    {
      std::lock_guard lock(s->mu);
      s->lines.emplace_back(line);
    }
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return base::Error();
  });
}

LogCapture::~LogCapture() {
  logger::SetWriter([](std::string_view) { return base::Error(); });
  if (set_level_) logger::SetLevel(logger::Level::Info);
}

int LogCapture::Count(const std::string& needle) const {
  std::lock_guard lock(state_->mu);
  int n = 0;
  for (const auto& line : state_->lines) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

std::vector<LogEntry> LogCapture::Entries() const {
  std::lock_guard lock(state_->mu);
  // Parsing happens under the lock, and callers get copies they can walk without it.
  std::vector<LogEntry> out;
  out.reserve(state_->lines.size());
  for (const auto& line : state_->lines) out.push_back(ParseLine(line));
  return out;
}

bool LogCapture::Has(std::string_view level, std::string_view msg) const {
  for (const auto& e : Entries()) {
    if (e.level == level && e.msg == msg) return true;
  }
  return false;
}

int LogCapture::CountMsg(std::string_view msg) const {
  int n = 0;
  for (const auto& e : Entries()) n += e.msg == msg ? 1 : 0;
  return n;
}

bool LogCapture::AnyStartsWith(std::string_view prefix) const {
  for (const auto& e : Entries()) {
    if (e.msg.starts_with(prefix)) return true;
  }
  return false;
}

std::string LogCapture::Dump() const {
  std::string out;
  for (const auto& e : Entries()) out += e.level + " " + e.msg + "\n";
  return out;
}

}  // namespace harness
