// A HEIF/AVIF file built item by item from the box layouts, for layouts no tool writes: a
// "tmap" gain-map item over pictures heif-enc coded, and hostile boxes. Written apart from
// the decoder and from libheif.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace dectest {

using HeifBytes = std::vector<uint8_t>;

// The pieces of the one picture of a file heif-enc wrote: its codec configuration, size and
// colour properties, and its coded bytes.
struct HeifPicture {
  HeifBytes config;  // hvcC or av1C box
  HeifBytes ispe;
  std::vector<HeifBytes> others;  // colr, pixi, clap
  HeifBytes coded;
  std::string type;  // hvc1 or av01
  uint32_t width = 0, height = 0;
};
HeifPicture ReadHeifPicture(const HeifBytes& file);

struct HeifItem {
  std::string type;
  HeifBytes data;  // in idat when inIdat, else in mdat
  bool inIdat = false;
  bool hidden = false;
  std::vector<HeifBytes> properties;  // each associated, essential
};

struct HeifLayout {
  std::string brand = "heic";
  std::vector<HeifItem> items;  // item ids are 1, 2, ...
  uint16_t primary = 1;
  // "dimg" references: from, then the items it is derived from.
  std::vector<std::vector<uint16_t>> dimg;
  // "altr" entity groups.
  std::vector<std::vector<uint16_t>> altr;
  // Hostile counts: the item count iinf claims (0 = the real count), and entries added to
  // ipma for items that do not exist.
  uint32_t claimedItemCount = 0;
  uint32_t extraAssociations = 0;
};
HeifBytes WriteHeif(const HeifLayout& layout);

HeifBytes IspeBox(uint32_t width, uint32_t height);
// Rotation by quarter turns anticlockwise; mirror about the vertical (0) or horizontal (1) axis.
HeifBytes IrotBox(int quarterTurns);
HeifBytes ImirBox(int axis);
// A grid descriptor: rows x cols tiles on a width x height canvas (32-bit fields).
HeifBytes GridDescriptor(uint32_t rows, uint32_t cols, uint32_t width, uint32_t height);

// A single-picture file with picture as the base of a "tmap" item whose data is metadata
// (version byte and ISO block), its gain image gain (none when empty), the given
// transformations on the primary and on the tmap item.
HeifBytes WriteTmapFile(const HeifPicture& base, const HeifPicture* gain, const HeifBytes& metadata,
                        const std::vector<HeifBytes>& transformations, const std::string& brand);

}  // namespace dectest
