/*
 * Generates the default instruction table with loops and shares one instance, built on first use.
 * An entry's position is its opcode, so the order of the loops is part of the delta format: moving
 * one would change the meaning of existing deltas.
 */
#include "code_table.h"

namespace standins::vcdiff {
namespace {

constexpr std::uint8_t kModes = 9;  // SELF, HERE, 4 near, 3 same

CodeTable build() {
  CodeTable table{};
  std::size_t i = 0;
  auto single = [&](InstructionType type, unsigned size, unsigned mode) {
    table[i++] = {{type, static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(mode)}, {}};
  };
  auto pair = [&](Instruction first, Instruction second) { table[i++] = {first, second}; };
  using T = InstructionType;

  // The single entries take 1 + 18 + 9 * 16 = 163 opcodes and the pairs 72 + 12 + 9 = 93, which
  // fills the 256 exactly.
  single(T::run, 0, 0);
  for (unsigned size = 0; size <= 17; ++size) single(T::add, size, 0);
  for (unsigned mode = 0; mode < kModes; ++mode) {
    single(T::copy, 0, mode);
    for (unsigned size = 4; size <= 18; ++size) single(T::copy, size, mode);
  }
  for (std::uint8_t mode = 0; mode < 6; ++mode)
    for (std::uint8_t add = 1; add <= 4; ++add)
      for (std::uint8_t copy = 4; copy <= 6; ++copy) pair({T::add, add, 0}, {T::copy, copy, mode});
  for (std::uint8_t mode = 6; mode < kModes; ++mode)
    for (std::uint8_t add = 1; add <= 4; ++add) pair({T::add, add, 0}, {T::copy, 4, mode});
  for (std::uint8_t mode = 0; mode < kModes; ++mode) pair({T::copy, 4, mode}, {T::add, 1, 0});
  return table;
}

}  // namespace

const CodeTable& default_code_table() {
  static const CodeTable table = build();
  return table;
}

}  // namespace standins::vcdiff
