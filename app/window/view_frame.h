// app/window/: the window and the viewer. The view_* files are the
// viewer's FLTK-free part, in the library, so they are tested without a
// display.

#pragma once

// What the viewer draws: a part of the image at a zoom, made of the tiles
// in memory, and which tiles it still needs.

#include "app/window/view_image.h"
#include "app/window/view_tiles.h"

#include <cstdint>
#include <string>
#include <vector>

// Which part of the image a view shows.
struct Viewport {
  // Screen pixels per pixel of the full-size image.
  double zoom = 1;
  // The point of the full-size image at the view's centre.
  double cx = 0, cy = 0;
  // The view's size in screen pixels.
  int width = 0, height = 0;
};

// The whole image in the view, centred; never more than one to one.
Viewport fitted(const ViewImage &image, int width, int height);
// Zoomed by `factor`, the image point under screen point (sx, sy) kept
// there; the zoom kept from the smallest level's fit at a tenth to 64.
Viewport zoomed_about(const ViewImage &image, const Viewport &view,
                      double factor, double sx, double sy);
// Moved by (dx, dy) screen pixels: the image follows the motion.
Viewport panned(const Viewport &view, double dx, double dy);
// The full-size image's point under screen point (sx, sy).
void image_point(const Viewport &view, double sx, double sy, double &x,
                 double &y);

// The level a view draws from: the smallest whose scale is at or above the
// zoom (the full-size image past one to one), or a coarser one when the
// tiles in view would take more than half the cache.
std::size_t level_for(const ViewImage &image, const Viewport &view,
                      std::uint64_t cache_bytes);

struct Frame {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb; // width x height x 3, top row first
  std::size_t level = 0;         // the level drawn from
  // Every tile of that level in view was there (or failed).
  bool complete = false;
  // Its tiles in view that are not in memory, those nearest the centre
  // first.
  std::vector<TileKey> wanted;
  // Its tiles in view that could not be read.
  std::vector<TileKey> failed;
  // Why nothing is read at this zoom; empty when tiles are.
  std::string problem;
};

// The colours drawn where no tile is yet, outside the image, and over a
// tile that could not be read (in stripes of the two).
struct FrameColours {
  std::uint8_t waiting[3] = {96, 96, 96};
  std::uint8_t outside[3] = {40, 40, 40};
  std::uint8_t broken[2][3] = {{200, 30, 30}, {90, 0, 0}};
};
constexpr FrameColours frame_colours{};

// Draws the view from the cached tiles: the chosen level's, or where one
// is missing the nearest coarser level's in memory, scaled. Alpha is drawn
// over a checkerboard. `recycled`, an earlier frame, lends its memory.
Frame compose(const ViewImage &image, TileCache &cache, const Viewport &view,
              Frame recycled = {});

// The status line: the level drawn, the zoom, the range the samples are
// shown by, and the pixel under screen point (sx, sy) with its samples
// (when the point is in the image and its tile in memory).
std::string status_text(const ViewImage &image, TileCache &cache,
                        const Viewport &view, const Frame &frame, int sx,
                        int sy, bool pointer_in_view);
