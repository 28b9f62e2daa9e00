// A stand-in for llama.cpp's server, scripted by the JSON file "<argv[0]>.json":
//   record             file to write {"argv": [...], "env": {...}} to on start
//   version_exit, version_stderr   answer to "--version" (each run appended
//                      to version_log when given)
//   stdout_lines, stderr_lines     lines printed on start
//   invalid_utf8_line  print a line that is not UTF-8 on both streams, then
//   flood_bytes        this many more bytes on stderr (blocks if not drained)
//   mode               "serve" (default), "silent" (accept, never answer), "none"
//   health             status sequence of /health (the last one repeats)
//   completions        [{status, body, delay_ms}] of /v1/chat/completions
//   request_log        prefix of files the completion bodies are written to
//   exit_after_ms with exit_code or exit_signal   end on its own
//   ignore_sigterm     SIGTERM does nothing
//   squat              another process (a child of this one, gone with it)
//                      serves the port instead, writing the path of every
//                      request it gets to "<record>.squatted"; this one
//                      never listens
// Like llama-server, it takes an API key from --api-key or LLAMA_API_KEY;
// with one, every request (unlike llama-server, /health too, so tests see
// that every request carries it) without "Authorization: Bearer <key>" gets
// 401, and the rejected request's path is appended to "<record>.rejected".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

nlohmann::json load_script(const std::string& self) {
  std::ifstream in(self + ".json");
  if (!in) return nlohmann::json::object();
  return nlohmann::json::parse(in, nullptr, false);
}

void write_line(int fd, const std::string& line) {
  std::string text = line + "\n";
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

int arg_port(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--port") return std::atoi(argv[i + 1]);
  }
  return 0;
}

// The key from the command line, else from the environment; empty: none.
std::string api_key(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--api-key") return argv[i + 1];
  }
  const char* key = std::getenv("LLAMA_API_KEY");
  return key ? key : "";
}

void silent_listen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::exit(3);
  ::listen(fd, 64);
  std::vector<int> held;
  while (true) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) held.push_back(c);  // kept open, never answered
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  nlohmann::json script = load_script(self);
  if (script.is_discarded()) return 4;

  if (argc == 2 && std::string(argv[1]) == "--version") {
    if (script.contains("version_log")) {
      std::ofstream(script["version_log"].get<std::string>(), std::ios::app) << "--version\n";
    }
    if (script.contains("version_stderr")) {
      write_line(2, script["version_stderr"].get<std::string>());
    }
    write_line(1, "version: 1 (fake)");
    return script.value("version_exit", 0);
  }

  if (script.contains("record")) {
    nlohmann::json record;
    record["argv"] = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) record["argv"].push_back(argv[i]);
    record["env"] = nlohmann::json::object();
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) record["env"][kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    std::ofstream(script["record"].get<std::string>()) << record.dump();
  }
  if (script.value("ignore_sigterm", false)) ::signal(SIGTERM, SIG_IGN);

  if (script.contains("exit_after_ms")) {
    int delay = script["exit_after_ms"];
    int code = script.value("exit_code", 0);
    int sig = script.value("exit_signal", 0);
    std::thread([delay, code, sig] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      if (sig != 0) {
        ::signal(sig, SIG_DFL);
        ::raise(sig);
      }
      std::_Exit(code);
    }).detach();
  }

  for (const auto& line : script.value("stdout_lines", nlohmann::json::array())) {
    write_line(1, line.get<std::string>());
  }
  for (const auto& line : script.value("stderr_lines", nlohmann::json::array())) {
    write_line(2, line.get<std::string>());
  }
  if (script.value("invalid_utf8_line", false)) {
    write_line(1, "bad \xff\xfe line");
    write_line(2, "bad \xff\xfe line");
    long long flood = script.value("flood_bytes", 0LL);
    std::string chunk(4096, 'x');
    for (long long done = 0; done < flood; done += static_cast<long long>(chunk.size())) {
      write_line(2, chunk);
    }
    write_line(1, "HTTP server listening after the bad line");
    write_line(2, "unknown model architecture after the bad line");
  }

  const int port = arg_port(argc, argv);
  bool squatting = false;
  if (script.value("squat", false)) {
    const pid_t squatter = ::fork();
    if (squatter != 0) {
      while (true) ::pause();
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    squatting = true;
  }
  const std::string mode = script.value("mode", "serve");
  if (mode == "none") {
    while (true) ::pause();
  }
  if (mode == "silent") silent_listen(port);

  std::mutex mu;
  std::vector<int> health = script.value("health", std::vector<int>{200});
  size_t health_at = 0;
  nlohmann::json completions = script.value(
      "completions", nlohmann::json::array({{{"status", 200},
                                             {"body", R"({"choices":[{"message":{"content":"ok"}}]})"}}}));
  size_t completion_at = 0;
  int request_count = 0;
  const std::string request_log = script.value("request_log", "");

  httplib::Server server;
  const std::string key = api_key(argc, argv);
  const std::string rejected_log = script.contains("record") ? script["record"].get<std::string>() + ".rejected" : "";
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (squatting && script.contains("record")) {
      std::lock_guard lock(mu);
      std::ofstream(script["record"].get<std::string>() + ".squatted", std::ios::app) << req.path << "\n";
    }
    if (key.empty() || req.get_header_value("Authorization") == "Bearer " + key) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    if (!rejected_log.empty()) {
      std::lock_guard lock(mu);
      std::ofstream(rejected_log, std::ios::app) << req.path << "\n";
    }
    res.status = 401;
    res.set_content(R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})",
                    "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    int status = health[std::min(health_at, health.size() - 1)];
    ++health_at;
    res.status = status;
    res.set_content(status == 200 ? R"({"status":"ok"})" : R"({"status":"loading"})",
                    "application/json");
  });
  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    nlohmann::json step;
    {
      std::lock_guard lock(mu);
      step = completions[std::min(completion_at, completions.size() - 1)];
      ++completion_at;
      if (!request_log.empty()) {
        std::ofstream(request_log + "." + std::to_string(request_count)) << req.body;
      }
      ++request_count;
    }
    if (step.contains("delay_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step["delay_ms"].get<int>()));
    }
    res.status = step.value("status", 200);
    res.set_content(step.value("body", ""), "application/json");
  });
  if (!server.listen("127.0.0.1", port)) return 3;
  return 0;
}
