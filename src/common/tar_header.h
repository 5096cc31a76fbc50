#pragma once
// The fields of a tar header block, each named once with where it starts and
// how wide it is: the old (v7) fields, then those the ustar and GNU forms
// add. The archive reader and writer name a field, never its offset.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace grelk::common::tar {

inline constexpr std::size_t kBlockSize = 512;
using Block = std::array<std::uint8_t, kBlockSize>;

struct Field {
  std::size_t offset;
  std::size_t width;

  constexpr std::size_t end() const { return offset + width; }
  // The field's bytes within a header block.
  std::uint8_t* in(Block& block) const { return block.data() + offset; }
  const std::uint8_t* in(const Block& block) const { return block.data() + offset; }
};

inline constexpr Field kName{0, 100};
inline constexpr Field kMode{100, 8};
inline constexpr Field kUid{108, 8};
inline constexpr Field kGid{116, 8};
inline constexpr Field kSize{124, 12};
inline constexpr Field kModTime{136, 12};
inline constexpr Field kChksum{148, 8};
inline constexpr Field kTypeFlag{156, 1};
inline constexpr Field kLinkName{157, 100};
inline constexpr Field kMagic{257, 6};
inline constexpr Field kVersion{263, 2};
inline constexpr Field kUserName{265, 32};
inline constexpr Field kGroupName{297, 32};
inline constexpr Field kDevMajor{329, 8};
inline constexpr Field kDevMinor{337, 8};
inline constexpr Field kPrefix{345, 155};

// Each field starts where the one before it ends, and the last ends inside
// the block: a width typed wrong shows here, not in an archive.
namespace checked {
inline constexpr Field kInOrder[] = {kName,    kMode,      kUid,      kGid,      kSize,     kModTime,
                                     kChksum,  kTypeFlag,  kLinkName, kMagic,    kVersion,  kUserName,
                                     kGroupName, kDevMajor, kDevMinor, kPrefix};
constexpr bool adjacent() {
  for (std::size_t i = 1; i < std::size(kInOrder); ++i) {
    if (kInOrder[i - 1].end() != kInOrder[i].offset) return false;
  }
  return kInOrder[0].offset == 0 && kPrefix.end() <= kBlockSize;
}
static_assert(adjacent());
}  // namespace checked

}  // namespace grelk::common::tar
