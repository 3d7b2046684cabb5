// loopback-server: the loopback HTTP and HTTPS server as a program, for the demo and for tests
// that need it in another process.
//
//   loopback-server [--no-http] [--no-https] [--cert DIR] [--script FILE] [--folder PREFIX=DIR]...
//                   [--ready-file FILE] [--log FILE] [--idle-exit SECONDS]
//
// --cert names a folder with cert.pem and key.pem (default: the test server certificate).
// --script is a JSON object of paths to answers:
//   {"/brand": {"status": 200, "body": "Nova", "headers": {"X-A": "1"}, "delayMs": 0,
//               "silent": false, "closeMidBody": false, "chunked": false, "redirectTo": "",
//               "dripBytesPerSecond": 0, "challengeOnce": 0}}
// Once listening it prints {"http": PORT, "https": PORT} as one line to stdout and, when asked,
// writes the same line to the ready file (written aside and renamed). Each request is appended
// to the log file as a JSON line {method, target, path, headers, tls, proxied}. It stops on
// SIGINT or SIGTERM, or after the idle time, and exits 0.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/http_server/loopback_server.h"

namespace http = testing_support::http;
using json = nlohmann::json;

namespace {

http::Answer answer_of(const json& item) {
  http::Answer answer;
  answer.status = item.value("status", 200);
  answer.body = item.value("body", std::string());
  if (const auto headers = item.find("headers"); headers != item.end() && headers->is_object())
    for (const auto& [name, value] : headers->items())
      answer.headers.emplace_back(name, value.get<std::string>());
  answer.delay = std::chrono::milliseconds(item.value("delayMs", 0));
  answer.silent = item.value("silent", false);
  answer.close_mid_body = item.value("closeMidBody", false);
  answer.chunked = item.value("chunked", false);
  answer.redirect_to = item.value("redirectTo", std::string());
  answer.drip_bytes_per_second = item.value("dripBytesPerSecond", 0);
  answer.challenge_once = item.value("challengeOnce", 0);
  return answer;
}

json request_json(const http::Request& request) {
  json headers = json::array();
  for (const auto& [name, value] : request.headers) headers.push_back({name, value});
  return {{"method", request.method}, {"target", request.target}, {"path", request.path},
          {"headers", headers},       {"tls", request.tls},       {"proxied", request.proxied}};
}

std::string read_text(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) try {
  http::LoopbackServer::Options options;
  std::string script, ready_file, log_file;
  std::vector<std::pair<std::string, std::string>> folders;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(word + " needs a value");
      return argv[++i];
    };
    if (word == "--no-http")
      options.http = false;
    else if (word == "--no-https")
      options.https = false;
    else if (word == "--cert") {
      const std::filesystem::path folder = value();
      options.certificate = {read_text(folder / "cert.pem"), read_text(folder / "key.pem")};
    } else if (word == "--script")
      script = value();
    else if (word == "--folder") {
      const std::string spec = value();
      const auto equals = spec.find('=');
      if (equals == std::string::npos) throw std::invalid_argument("--folder wants PREFIX=DIR");
      folders.emplace_back(spec.substr(0, equals), spec.substr(equals + 1));
    } else if (word == "--ready-file")
      ready_file = value();
    else if (word == "--log")
      log_file = value();
    else if (word == "--idle-exit")
      options.idle_stop = std::chrono::seconds(std::stoi(value()));
    else
      throw std::invalid_argument("unknown argument " + word);
  }

  // Signals are taken by a waiting thread, so the server stops cleanly.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  http::LoopbackServer server(options);
  if (!script.empty()) {
    const json table = json::parse(read_text(script));
    for (const auto& [path, item] : table.items()) server.set(path, answer_of(item));
  }
  for (const auto& [prefix, folder] : folders) server.serve_folder(prefix, folder);

  const std::string ready = json{{"http", server.http_port()}, {"https", server.https_port()}}.dump() + "\n";
  std::cout << ready << std::flush;
  if (!ready_file.empty()) {
    const std::string temporary = ready_file + ".tmp";
    std::ofstream(temporary) << ready;
    std::filesystem::rename(temporary, ready_file);
  }

  std::thread signal_waiter([&] {
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
  });
  signal_waiter.detach();

  // The log is written as requests arrive, until the server stops.
  std::size_t logged = 0;
  while (true) {
    const bool more = server.wait_for_requests(logged + 1, std::chrono::milliseconds(100));
    const auto requests = server.requests();
    if (!log_file.empty()) {
      std::ofstream out(log_file, std::ios::app);
      for (; logged < requests.size(); ++logged) out << request_json(requests[logged]).dump() << "\n";
    } else {
      logged = requests.size();
    }
    if (!more && server.stopped()) break;
  }
  server.stop();
  return 0;
} catch (const std::exception& error) {
  std::cerr << "loopback-server: " << error.what() << "\n";
  return 2;
}
