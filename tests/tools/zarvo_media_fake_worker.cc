// A stand-in for the media worker: reads request lines and answers as the
// test scripted it. Line n of "quorrel.script" beside argv[0] is the mode of
// the n-th start (the last line repeats); the start count goes to
// "quorrel.launches" and the launch facts to "quorrel.env.<n>".
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A bare name such as "worker" has no slash and gives ".", while "/tmp/bin/worker" gives
// "/tmp/bin".
std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// A file that can't be opened reads as an empty string, which main relies on at the first start,
// when no launch count exists yet.
std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Plain text search, not JSON parsing: the key must appear with no space after its colon, and the
// id ends at the next quote.
std::string request_id(const std::string& line) {
  const std::string key = "\"requestId\":\"";
  auto at = line.find(key);
  if (at == std::string::npos) return "unknown";
  auto start = at + key.size();
  return line.substr(start, line.find('"', start) - start);
}

std::string envelope(const std::string& id, const std::string& response, int version = 1) {
  return "{\"protocolVersion\":" + std::to_string(version) + ",\"requestId\":\"" + id +
         "\",\"response\":" + response + "}";
}

const char* kMetadata =
    R"({"type":"video_metadata","duration_seconds":3.0,"width":160,"height":120,"codec":"h264","has_audio":true})";

}  // namespace

int main(int, char** argv) {
  const std::string dir = dir_of(argv[0]);
  // atoi turns the empty text of a missing count file into 0, so the first start is launch 1. The
  // new count is written before any request is read.
  int launch = std::atoi(read_all(dir + "/quorrel.launches").c_str()) + 1;
  std::ofstream(dir + "/quorrel.launches") << launch;
  std::vector<std::string> modes;
  std::istringstream script(read_all(dir + "/quorrel.script"));
  for (std::string m; std::getline(script, m);) {
    if (!m.empty()) modes.push_back(m);
  }
  // With the modes "a" and "b", launch 1 picks index 0, launch 2 index 1, and launch 5 is capped
  // at 2 and picks index 1 again. Blank script lines were dropped above and don't count as starts.
  std::string mode = modes.empty() ? "ok" : modes[std::min<std::size_t>(launch, modes.size()) - 1];
  {
    // The inner block closes this file before the first request is read, so a caller that has seen
    // a reply finds it complete.
    std::ofstream env(dir + "/quorrel.env." + std::to_string(launch));
    const char* scratch = std::getenv("QUORREL_SCRATCH_ROOT");
    const char* bundle = std::getenv("QUORREL_FFMPEG_BUNDLE_ROOT");
    const char* outputs = std::getenv("QUORREL_OUTPUT_ROOT");
    // An unset variable still gets its own blank line, so the five facts keep their positions.
    // argv ends with a null pointer, hence the test of argv[1].
    env << (argv[1] ? argv[1] : "") << "\n"
        << (scratch ? scratch : "") << "\n"
        << (bundle ? bundle : "") << "\n"
        << (outputs ? outputs : "") << "\n"
        << getpid() << "\n";
  }
  if (mode == "stderr") {
    for (int i = 1; i <= 85; ++i) std::cerr << "  line " << i << "  \n";
    // After the 85 padded lines come a line of spaces alone and one of 1001 characters.
    std::cerr << "   \n" << std::string(1001, 'x') << "\n" << std::flush;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string id = request_id(line);
    // The request has been read by now, so the caller sees the process end with code 3 in place of
    // a reply.
    if (mode == "exit3") return 3;
    if (mode == "hang") {
      // pause() sleeps until a signal arrives; the request stays unanswered while the process
      // lives on.
      pause();
      return 0;
    }
    if (mode == "blank") {
      std::cout << "\n" << std::flush;
      continue;
    }
    std::string reply;
    if (mode == "wrong_id") {
      reply = envelope("not-" + id, kMetadata);
    } else if (mode == "version2") {
      reply = envelope(id, kMetadata, 2);
    } else if (mode == "error") {
      reply = envelope(id, R"({"type":"error","code":"probe_failed","message":"no video stream"})");
    } else if (mode == "pong") {
      reply = envelope(id, R"({"type":"pong","worker_version":"0.1"})");
    } else if (mode == "spaces") {
      reply = "   " + envelope(id, kMetadata) + "  \r";
    } else if (line.find("\"type\":\"ping\"") != std::string::npos) {
      // Reached when the mode is none of those above, such as "ok" or "stderr"; in "error" mode
      // even a ping gets the error.
      reply = envelope(id, R"({"type":"pong","worker_version":"0.1"})");
    } else {
      reply = envelope(id, kMetadata);
    }
    // Output to a pipe is buffered, so without the flush the caller could wait forever for a reply
    // already made.
    std::cout << reply << "\n" << std::flush;
  }
  return 0;
}
