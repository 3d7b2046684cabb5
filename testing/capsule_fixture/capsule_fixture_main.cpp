// capsule-fixture: makes depot capsules, individual files, MACs, signatures and deltas for tests
// and demos.
//
//   capsule-fixture known-answers DIR              the two known-answer capsules into DIR
//   capsule-fixture capsule DESCRIPTION.json OUT   a capsule (description below)
//   capsule-fixture individual DESCRIPTION.json OUT  an individual file
//   capsule-fixture mac FILE                       the file's SHA-256 (a depot's "mac")
//   capsule-fixture sign FILE PRIVATE_KEY.pem      the hexadecimal signature of FILE
//   capsule-fixture iv PASSWORD KEY_NAME           the IV of a block (PBKDF2-HMAC-SHA512)
//   capsule-fixture delta OLD NEW OUT [OPTIONS]    an xdelta3 delta (OPTIONS default "-S none")
//
// A description: {"form": 1 or 2, "key": {"name": "k1", "hex": "000102..0f"}, "header-sha": "hdr",
// "file-sha": "...", "compression": "xz", "files": [{"name": "a.txt", "mode": 420, "content": "hi"
// or "content-file": PATH, "link": "...", "sha": "s1"}]} ("content" for an individual file).

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/capsule_fixture/capsule_fixture.h"

namespace {

namespace fixture = testing_support::capsule_fixture;
using nlohmann::json;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string from_hex(const std::string& text) {
  if (text.size() % 2 != 0) throw std::runtime_error("odd number of hexadecimal digits");
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::optional<fixture::content_key> key_of(const json& description) {
  if (!description.contains("key")) return std::nullopt;
  const json& key = description.at("key");
  return fixture::content_key{key.at("name").get<std::string>(), from_hex(key.at("hex").get<std::string>()),
                              key.value("version", 1u)};
}

std::optional<std::string> optional_text(const json& object, const char* name) {
  if (!object.contains(name)) return std::nullopt;
  return object.at(name).get<std::string>();
}

std::string content_of(const json& object) {
  if (object.contains("content-file")) return read_all(object.at("content-file").get<std::string>());
  return object.value("content", std::string());
}

fixture::capsule_description capsule_of(const json& d) {
  fixture::capsule_description capsule;
  capsule.form = d.value("form", 2) == 1 ? fixture::capsule_form::first : fixture::capsule_form::second;
  capsule.key = key_of(d);
  capsule.header_sha = optional_text(d, "header-sha");
  capsule.compression = d.value("compression", std::string());
  for (const json& f : d.value("files", json::array()))
    capsule.files.push_back({f.at("name").get<std::string>(), f.value("mode", 420u), content_of(f),
                             f.value("link", std::string()), optional_text(f, "sha")});
  return capsule;
}

fixture::individual_file_description individual_of(const json& d) {
  fixture::individual_file_description file;
  file.key = key_of(d);
  file.file_sha = optional_text(d, "file-sha");
  file.compression = d.value("compression", std::string());
  file.content = content_of(d);
  return file;
}

int usage() {
  std::fprintf(
      stderr,
      "usage: capsule-fixture known-answers DIR | capsule DESCRIPTION.json OUT | individual "
      "DESCRIPTION.json OUT | mac FILE | sign FILE KEY.pem | iv PASSWORD KEY_NAME | delta OLD NEW OUT "
      "[OPTIONS]\n");
  return 2;
}

int run(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "known-answers" && argc == 3) {
    const std::filesystem::path folder = argv[2];
    std::filesystem::create_directories(folder);
    write_all(folder / "first_form.capsule", fixture::make_capsule(fixture::known_answer_first_form()));
    write_all(folder / "second_form.capsule", fixture::make_capsule(fixture::known_answer_second_form()));
    return 0;
  }
  if (command == "capsule" && argc == 4) {
    write_all(argv[3], fixture::make_capsule(capsule_of(json::parse(read_all(argv[2])))));
    return 0;
  }
  if (command == "individual" && argc == 4) {
    write_all(argv[3], fixture::make_individual_file(individual_of(json::parse(read_all(argv[2])))));
    return 0;
  }
  if (command == "mac" && argc == 3) {
    std::printf("%s\n", fixture::sha256_hex(read_all(argv[2])).c_str());
    return 0;
  }
  if (command == "sign" && argc == 4) {
    std::printf("%s\n", fixture::sign_capsule_hex(read_all(argv[2]), read_all(argv[3])).c_str());
    return 0;
  }
  if (command == "iv" && argc == 4) {
    const std::string iv = fixture::block_iv(argv[2], argv[3]);
    for (unsigned char c : iv) std::printf("%02x", c);
    std::printf("\n");
    return 0;
  }
  if (command == "delta" && argc >= 5) {
    std::string options;
    for (int i = 5; i < argc; ++i) options += std::string(options.empty() ? "" : " ") + argv[i];
    std::string delta;
    if (!fixture::make_delta(read_all(argv[2]), read_all(argv[3]), options.empty() ? "-S none" : options,
                             delta)) {
      std::fprintf(stderr, "capsule-fixture: xdelta3 refused\n");
      return 1;
    }
    write_all(argv[4], delta);
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "capsule-fixture: %s\n", error.what());
    return 1;
  }
}
