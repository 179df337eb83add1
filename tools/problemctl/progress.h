// Progress of an upload or a download on standard error: a bar redrawn in place on a terminal,
// plain lines (at most one a second, then a final one) anywhere else, so that logs stay readable.
//
// The caller passes the time of every update, so the output depends on nothing but its
// arguments. Not thread-safe: one upload, one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace tester::problemctl {

class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  // total: the bytes to move, or -1 when the size is not known in advance (a pipe). verb
  // starts each line: "sent" for an upload, "received" for a download.
  Progress(std::ostream& out, bool terminal, std::int64_t total, Clock::time_point start,
           std::string_view verb = "sent");
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // sent: the bytes moved so far; draws when enough time has passed since the last drawing.
  void Update(std::int64_t sent, Clock::time_point now);
  // The transfer's end: the final figures, on a line of their own.
  void Done(std::int64_t sent, Clock::time_point now);
  // The transfer stopped: leaves the terminal on a fresh line for the message that follows.
  void Abort();

 private:
  std::string line(std::int64_t sent, Clock::time_point now) const;
  void draw(std::int64_t sent, Clock::time_point now);

  std::ostream& out_;
  const bool terminal_;
  const std::int64_t total_;
  const Clock::time_point start_;
  const std::string verb_;
  Clock::time_point lastDrawn_;
  bool drawn_ = false;    // something is on the terminal's current line
  bool stopped_ = false;  // Done or Abort was called
};

}  // namespace tester::problemctl
