// standin-reg: reads and writes the stand-in registry of a system root ($NORV_SYSTEM_ROOT).
//
//   standin-reg export KEY                  the key and its subtree as JSON
//   standin-reg import FILE|-               keys and values from JSON (see registry_json.h)
//   standin-reg set KEY NAME TYPE VALUE     TYPE: sz, expand_sz, dword, qword, binary (hex)
//   standin-reg delete KEY [NAME]           a value, or the key with its subtree
//
// It acts as the machine's administrator (SYSTEM) unless --as ACCOUNT comes first, so a
// fixture can also show what a given user may do. Exit status 0 on success, 1 on failure.

#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "standins/identity.h"
#include "standins/registry_json.h"
#include "standins/system_root.h"
#include "standins/utf.h"
#include "win/registry.h"

namespace {

namespace json = standins::registry_json;

int usage() {
  std::cerr << "usage: standin-reg [--as ACCOUNT] export KEY | import FILE|- | set KEY NAME TYPE VALUE | "
               "delete KEY [NAME]\n";
  return 1;
}

// A decimal or 0x-prefixed hexadecimal number, all of the text and nothing else (no sign, no
// blanks); std::invalid_argument otherwise, also when it does not fit 64 bits.
std::uint64_t strict_number(const std::string& text) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* first = text.data() + (hex ? 2 : 0);
  const char* last = text.data() + text.size();
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(first, last, number, hex ? 16 : 10);
  if (first == last || error != std::errc() || end != last)
    throw std::invalid_argument("not a number for the registry: \"" + text + "\"");
  return number;
}

nlohmann::json typed_value(const std::string& type, const std::string& value) {
  // The import checks each number's range for its type (a dword must fit 32 bits).
  if (type == "dword" || type == "qword") return {{type, strict_number(value)}};
  return {{type, value}};
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  const std::string& command = args[0];
  if (command == "export" && args.size() == 2) {
    std::cout << json::export_json(args[1]).dump(2) << "\n";
    return 0;
  }
  if (command == "import" && args.size() == 2) {
    std::string text;
    if (args[1] == "-") {
      text.assign(std::istreambuf_iterator<char>(std::cin), {});
    } else {
      std::ifstream in(args[1]);
      if (!in) throw std::runtime_error("cannot read " + args[1]);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    json::import_text(text);
    return 0;
  }
  if (command == "set" && args.size() == 5) {
    json::import_json({{args[1], {{args[2], typed_value(args[3], args[4])}}}});
    return 0;
  }
  if (command == "delete" && (args.size() == 2 || args.size() == 3)) {
    const auto [hive, sub_key] = json::parse_key_path(args[1]);
    win::LONG rc = 0;
    if (args.size() == 3) {
      win::HKEY key = nullptr;
      rc = win::RegOpenKeyExW(hive, sub_key.c_str(), 0, win::KEY_ALL_ACCESS, &key);
      if (rc == 0) {
        // A name that is not UTF-8 must not turn into the empty name of the default value.
        const auto name = standins::utf::to_wide(args[2]);
        rc = name ? win::RegDeleteValueW(key, name->c_str())
                  : static_cast<win::LONG>(win::ERROR_INVALID_PARAMETER);
        win::RegCloseKey(key);
      }
    } else {
      rc = win::RegDeleteTreeW(hive, sub_key.c_str());
    }
    if (rc != 0) throw std::runtime_error("delete failed (error " + std::to_string(rc) + ")");
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string account = "SYSTEM";
  if (args.size() >= 2 && args[0] == "--as") {
    account = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (!standins::root::usable_at_start("standin-reg")) return 1;
  standins::set_thread_account(account);
  try {
    return run(args);
  } catch (const std::exception& failure) {
    std::cerr << "standin-reg: " << failure.what() << "\n";
    return 1;
  }
}
