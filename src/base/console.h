// The console writer: the plain lines a user reads as they are ("[DB] ...",
// "[Ingestion] ..."), one at a time and flushed at once so they interleave
// correctly with the rest of the program's output. Standard output and error
// by default; tests install a recording sink. Diagnostics are not console
// lines: they go through the logging layer (base/log.h).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::base {

enum class ConsoleStream : std::uint8_t { kOut, kErr };

// Where console lines go. Called from any thread, one whole line per call.
class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  virtual void write_line(ConsoleStream stream, std::string_view line) = 0;
};

void print_console_line(std::string_view line);        // standard output
void print_console_error_line(std::string_view line);  // standard error

// A program's result (the usage it was asked for, "kalimbor wrote …"):
// standard output always.
void print_result_line(std::string_view line);

// From now on every console line but results goes to standard error: a
// program whose standard output is its result keeps the engines' progress
// lines ("[Embeddings] …", "[DB] …") out of it. Process-wide, for mains.
void send_console_lines_to_stderr();

// Replaces the process's sink and returns the previous one; null restores
// standard output and error.
std::shared_ptr<ConsoleSink> set_console_sink(std::shared_ptr<ConsoleSink> sink);

// An ostream onto the console writer for code that writes to a stream:
// each complete line becomes one console line; a last unterminated line is
// written when the stream is destroyed.
class ConsoleOstream final : public std::ostream {
 public:
  explicit ConsoleOstream(ConsoleStream stream);
  ~ConsoleOstream() override;

 private:
  class Buffer final : public std::streambuf {
   public:
    explicit Buffer(ConsoleStream stream) : stream_(stream) {}
    void flush_partial();

   protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    ConsoleStream stream_;
    std::string pending_;
  };
  Buffer buffer_;
};

// This thread's stream onto standard output's console lines (or standard
// error's): for code that takes an optional std::ostream and needs a default.
std::ostream& console_out();
std::ostream& console_err();

struct ConsoleLine {
  ConsoleStream stream;
  std::string text;
  friend bool operator==(const ConsoleLine&, const ConsoleLine&) = default;
};

// Keeps every line it receives, for tests.
class RecordingConsole final : public ConsoleSink {
 public:
  void write_line(ConsoleStream stream, std::string_view line) override;
  std::vector<ConsoleLine> lines();
  // The lines of one stream as the terminal would show them, "\n" after each.
  std::string text(ConsoleStream stream);
  std::string out() { return text(ConsoleStream::kOut); }
  std::string err() { return text(ConsoleStream::kErr); }
  void clear();

 private:
  std::mutex mu_;
  std::vector<ConsoleLine> lines_;  // guarded by mu_
};

// Installs a RecordingConsole for the lifetime of the object and restores the
// previous sink afterwards.
class ScopedConsoleCapture {
 public:
  ScopedConsoleCapture();
  ~ScopedConsoleCapture();
  ScopedConsoleCapture(const ScopedConsoleCapture&) = delete;
  ScopedConsoleCapture& operator=(const ScopedConsoleCapture&) = delete;

  RecordingConsole& console() { return *console_; }
  std::string out() { return console_->out(); }
  std::string err() { return console_->err(); }

 private:
  std::shared_ptr<RecordingConsole> console_;
  std::shared_ptr<ConsoleSink> previous_;
};

}  // namespace zarvo::base
