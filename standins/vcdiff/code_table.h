#pragma once
// The default instruction code table of RFC 3284 (section 5.6): 256 opcodes, each one or two
// instructions with a size (0: the size follows in the instruction section) and, for COPY, an
// address mode. Built once, read-only afterwards; safe to read from any thread.

#include <array>
#include <cstdint>

namespace standins::vcdiff {

enum class InstructionType : std::uint8_t { noop = 0, add = 1, run = 2, copy = 3 };

struct Instruction {
  InstructionType type = InstructionType::noop;
  std::uint8_t size = 0;
  std::uint8_t mode = 0;
};

struct CodeTableEntry {
  Instruction first;
  Instruction second;
};

using CodeTable = std::array<CodeTableEntry, 256>;

const CodeTable& default_code_table();

}  // namespace standins::vcdiff
