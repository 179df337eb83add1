/*
 * Turns byte counts and caller-supplied times into progress text on a stream. Update drops calls
 * that come too soon after the last drawing, and the rest go through draw, which writes what line
 * builds. Done and Abort each end the output for good: whichever comes first sets stopped_, and
 * later calls do nothing.
 */
#include "tools/problemctl/progress.h"

#include <algorithm>

#include "tools/problemctl/format.h"

namespace tester::problemctl {
namespace {

constexpr auto kTerminalInterval = std::chrono::milliseconds(100);
constexpr auto kPlainInterval = std::chrono::seconds(1);
constexpr int kBarWidth = 30;

double secondsBetween(Progress::Clock::time_point from, Progress::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

Progress::Progress(std::ostream& out, bool terminal, std::int64_t total, Clock::time_point start,
                   std::string_view verb)
    : out_(out),
      terminal_(terminal),
      total_(total),
      start_(start),
      verb_(verb),
      lastDrawn_(start) {}

std::string Progress::line(std::int64_t sent, Clock::time_point now) const {
  const double elapsed = secondsBetween(start_, now);
  // A zero rate, when no time has passed or nothing has moved, also suppresses the speed and
  // time-left parts below.
  const double rate = elapsed > 0 ? static_cast<double>(sent) / elapsed : 0;
  std::string text;
  if (terminal_ && total_ > 0) {
    // Capping sent at total_ keeps filled within kBarWidth, so the count of dots can't go
    // negative. 50 of 200 bytes gives 30 * 50 / 200 = 7 marks.
    const auto filled = static_cast<int>(kBarWidth * std::min<std::int64_t>(sent, total_) / total_);
    text += "[" + std::string(static_cast<std::size_t>(filled), '#') +
            std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "] ";
  }
  text += verb_ + " " + FormatBytes(sent);
  if (total_ >= 0) {
    text += " of " + FormatBytes(total_);
    if (total_ > 0) text += " (" + std::to_string(100 * std::min(sent, total_) / total_) + "%)";
  }
  if (rate > 0) {
    text += ", " + FormatBytes(static_cast<std::int64_t>(rate)) + "/s";
    if (total_ >= 0 && sent < total_) {
      // Assumes the average rate so far holds: 50 of 200 bytes after 5 s is 10 B/s, so 15 s left.
      text += ", " + FormatSeconds(static_cast<double>(total_ - sent) / rate) + " left";
    }
  }
  return text;
}

void Progress::draw(std::int64_t sent, Clock::time_point now) {
  if (terminal_) {
    // Carriage return and erase-to-end-of-line: the bar replaces itself.
    out_ << '\r' << line(sent, now) << "\x1b[K" << std::flush;
    drawn_ = true;
  } else {
    out_ << line(sent, now) << '\n' << std::flush;
  }
  lastDrawn_ = now;
}

void Progress::Update(std::int64_t sent, Clock::time_point now) {
  if (stopped_) return;
  // lastDrawn_ begins at start_, so a transfer shorter than the interval shows only its final
  // line.
  if (now - lastDrawn_ < (terminal_ ? Clock::duration(kTerminalInterval) : kPlainInterval)) {
    return;
  }
  draw(sent, now);
}

void Progress::Done(std::int64_t sent, Clock::time_point now) {
  if (stopped_) return;
  stopped_ = true;
  if (terminal_) {
    // Skips the interval check so the last bar shows the final count.
    draw(sent, now);
    out_ << '\n' << std::flush;
    return;
  }
  const double elapsed = secondsBetween(start_, now);
  out_ << verb_ << " " << FormatBytes(sent) << " in " << FormatSeconds(elapsed);
  if (elapsed > 0) {
    out_ << " (" << FormatBytes(static_cast<std::int64_t>(static_cast<double>(sent) / elapsed))
         << "/s)";
  }
  out_ << '\n' << std::flush;
}

void Progress::Abort() {
  if (stopped_) return;
  stopped_ = true;
  // Plain lines already end in a newline and never set drawn_.
  if (drawn_) out_ << '\n' << std::flush;
}

}  // namespace tester::problemctl
