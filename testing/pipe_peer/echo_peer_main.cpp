// pipe-echo-peer NAME [--backlog N] [--ready FILE]
// Serves the pipe NAME as EchoPeer does until it is killed; writes FILE (empty) once listening.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "testing/pipe_peer/echo_peer.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: pipe-echo-peer NAME [--backlog N] [--ready FILE]\n";
    return 2;
  }
  testing_support::EchoPeer::Options options{argv[1]};
  std::string ready_file;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--backlog") == 0) options.backlog = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--ready") == 0) ready_file = argv[i + 1];
  }
  try {
    testing_support::EchoPeer peer(options);
    if (!ready_file.empty()) std::ofstream(ready_file).put('\n');
    for (;;) ::pause();
  } catch (const std::exception& error) {
    std::cerr << "pipe-echo-peer: " << error.what() << "\n";
    return 1;
  }
}
