/*
 * Routes whole lines to one process-wide sink, or to stdio while none is installed. Ordinary lines
 * pass through emit_line, which may redirect them to standard error; result lines go straight to
 * emit_to_sink and skip that switch. The per-thread ostreams collect characters into lines and
 * feed the same path, so a sink sees their output too.
 */
#include "base/console.h"

#include <atomic>
#include <cstdio>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "base/thread_slot.h"

namespace zarvo::base {
namespace {

class StdioConsole final : public ConsoleSink {
 public:
  void write_line(ConsoleStream stream, std::string_view line) override {
    std::FILE* file = stream == ConsoleStream::kOut ? stdout : stderr;
    fmt::print(file, "{}\n", line);
    std::fflush(file);
  }
};

struct ConsoleSlot {
  std::mutex mu;
  std::shared_ptr<ConsoleSink> sink;  // guarded by mu; null means stdio
};

ConsoleSlot& slot() {
  // Never deleted, so printing from static destructors still finds a live mutex and sink pointer.
  static ConsoleSlot* const instance = new ConsoleSlot();  // outlives every caller
  return *instance;
}

ConsoleSink& stdio_console() {
  static StdioConsole* const instance = new StdioConsole();
  return *instance;
}

std::atomic<bool>& lines_to_stderr() {
  static std::atomic<bool> flag{false};
  return flag;
}

void emit_to_sink(ConsoleStream stream, std::string_view line) {
  std::shared_ptr<ConsoleSink> sink;
  {
    // Only the pointer is copied under the lock. The copy keeps the sink alive if another thread
    // replaces it meanwhile, and writing unlocked lets a sink print or swap sinks itself without
    // deadlock.
    std::lock_guard lock(slot().mu);
    sink = slot().sink;
  }
  if (sink) {
    sink->write_line(stream, line);
  } else {
    stdio_console().write_line(stream, line);
  }
}

// Console lines other than results go to standard error once a program
// has said so.
void emit_line(ConsoleStream stream, std::string_view line) {
  if (stream == ConsoleStream::kOut && lines_to_stderr().load(std::memory_order_relaxed)) stream = ConsoleStream::kErr;
  emit_to_sink(stream, line);
}

}  // namespace

void send_console_lines_to_stderr() { lines_to_stderr().store(true); }
void print_result_line(std::string_view line) { emit_to_sink(ConsoleStream::kOut, line); }

void print_console_line(std::string_view line) { emit_line(ConsoleStream::kOut, line); }
void print_console_error_line(std::string_view line) { emit_line(ConsoleStream::kErr, line); }

std::shared_ptr<ConsoleSink> set_console_sink(std::shared_ptr<ConsoleSink> sink) {
  std::lock_guard lock(slot().mu);
  return std::exchange(slot().sink, std::move(sink));
}

// The base class is constructed before buffer_, so it starts with no buffer; rdbuf then attaches
// the real one and clears the bad bit that the null buffer had set.
ConsoleOstream::ConsoleOstream(ConsoleStream stream) : std::ostream(nullptr), buffer_(stream) {
  rdbuf(&buffer_);
}

// buffer_ is still alive in this body, so the unterminated last line can be written.
ConsoleOstream::~ConsoleOstream() { buffer_.flush_partial(); }

void ConsoleOstream::Buffer::flush_partial() {
  // Without this check a stream that ended in a newline would add an empty line. std::flush
  // doesn't come here, as Buffer has no sync override: a partial line waits for its newline or the
  // destructor.
  if (pending_.empty()) return;
  emit_line(stream_, pending_);
  pending_.clear();
}

ConsoleOstream::Buffer::int_type ConsoleOstream::Buffer::overflow(int_type ch) {
  // An eof argument carries no character; not_eof turns it into a value that doesn't signal
  // failure.
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  xsputn(&c, 1);
  return ch;
}

std::streamsize ConsoleOstream::Buffer::xsputn(const char* s, std::streamsize n) {
  // "ab\ncd" emits "ab" and keeps "cd" for the next write; a lone newline emits an empty line.
  for (std::streamsize i = 0; i < n; ++i) {
    if (s[i] == '\n') {
      emit_line(stream_, pending_);
      pending_.clear();
    } else {
      pending_.push_back(s[i]);
    }
  }
  return n;
}

namespace {

// Each thread's stream of one kind, in a ThreadSlot rather than a
// thread_local: glibc aborts the process when it cannot register a
// thread_local's destructor. When memory has run out the thread gets a
// stream that drops what is written to it (no buffer: its bad bit is set).
std::ostream& thread_console_stream(base::ThreadSlot<ConsoleOstream>& slot, ConsoleStream kind) {
  static std::ostream* const dropped = new std::ostream(nullptr);
  try {
    if (ConsoleOstream* stream = slot.get(kind)) return *stream;
  } catch (const std::bad_alloc&) {
  }
  // Reached when get returns null as well as when it throws bad_alloc.
  return *dropped;
}

}  // namespace

std::ostream& console_out() {
  static ThreadSlot<ConsoleOstream> streams;
  return thread_console_stream(streams, ConsoleStream::kOut);
}

std::ostream& console_err() {
  static ThreadSlot<ConsoleOstream> streams;
  return thread_console_stream(streams, ConsoleStream::kErr);
}

void RecordingConsole::write_line(ConsoleStream stream, std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.push_back({stream, std::string(line)});
}

std::vector<ConsoleLine> RecordingConsole::lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string RecordingConsole::text(ConsoleStream stream) {
  std::lock_guard lock(mu_);
  std::string out;
  for (const ConsoleLine& line : lines_) {
    if (line.stream != stream) continue;
    out += line.text;
    out += '\n';
  }
  return out;
}

void RecordingConsole::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

ScopedConsoleCapture::ScopedConsoleCapture()
    : console_(std::make_shared<RecordingConsole>()), previous_(set_console_sink(console_)) {}

// Nested captures must end in reverse order, or an older sink is put back over one still in use.
ScopedConsoleCapture::~ScopedConsoleCapture() { set_console_sink(std::move(previous_)); }

}  // namespace zarvo::base
