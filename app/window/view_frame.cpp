// app/window/: the window and the viewer. The view_* files are the
// viewer's FLTK-free part, in the library, so they are tested without a
// display.

#include "app/window/view_frame.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

namespace {

// The upper bound zoomed_about keeps: 64 screen pixels to one full-size image pixel.
constexpr double most_zoom = 64;

// A level's scale against the full-size image.
double scale_of(const ViewImage &image, std::size_t level) {
  // Only widths are compared: level widths 1000 and 250 give the second level a scale of 0.25.
  return double(image.levels[level].width) / image.levels[0].width;
}

// The tiles of a level that a view touches: [tx0, tx1) x [ty0, ty1).
struct TileSpan {
  std::int64_t tx0 = 0, tx1 = 0, ty0 = 0, ty1 = 0;
  double count() const { return double(tx1 - tx0) * double(ty1 - ty0); }
};

TileSpan span_of(const ViewImage &image, const Viewport &view,
                 std::size_t level) {
  const ViewLevel &full = image.levels[0], &l = image.levels[level];
  // Half the view's size, in full-size image pixels.
  const double half_w = view.width / 2.0 / view.zoom;
  const double half_h = view.height / 2.0 / view.zoom;
  const auto range = [](double from, double to, double full_side,
                        std::uint32_t side, std::uint32_t tile,
                        std::int64_t &first, std::int64_t &end) {
    // Clamping to the image means a view lying wholly outside it gives from == to, and so an empty
    // span.
    from = std::clamp(from, 0.0, full_side);
    to = std::clamp(to, 0.0, full_side);
    const double f = double(side) / full_side;
    // Take a full width of 1000, a level width of 250, tiles 64 wide and a view from 100 to 500.
    // Then f = 0.25, a = 25 and b = 125, so tx0 = 0 and tx1 = (124 / 64) + 1 = 2. When b equals a,
    // end is set to first and count() is 0.
    const auto a = std::int64_t(std::floor(from * f));
    const auto b = std::min<std::int64_t>(side, std::int64_t(std::ceil(to * f)));
    first = a / tile;
    end = b > a ? (b - 1) / tile + 1 : first;
  };
  TileSpan s;
  range(view.cx - half_w, view.cx + half_w, full.width, l.width, l.tile_width,
        s.tx0, s.tx1);
  range(view.cy - half_h, view.cy + half_h, full.height, l.height,
        l.tile_height, s.ty0, s.ty1);
  return s;
}

bool fits_half(const ViewImage &image, const Viewport &view, std::size_t level,
               std::uint64_t cache_bytes) {
  // The level passes when its tiles under the view, each tile_bytes(level) large, take at most
  // half the cache's bound.
  return span_of(image, view, level).count() * double(image.tile_bytes(level)) <=
         double(cache_bytes) / 2;
}

// A pixel of a level, as a position in one of its tiles.
struct LevelPixel {
  TileKey key;
  std::uint32_t x = 0, y = 0; // in the tile
};

// The level's pixel at the full-size image's point; false outside.
bool level_pixel(const ViewImage &image, std::size_t level, double fx,
                 double fy, LevelPixel &p) {
  const ViewLevel &full = image.levels[0], &l = image.levels[level];
  // Only points inside the full-size image map to a level pixel.
  if (fx < 0 || fy < 0 || fx >= full.width || fy >= full.height)
    return false;
  // The min keeps floating-point rounding of the scaled product from reaching the level's width or
  // height.
  const auto lx = std::min<std::uint64_t>(
      l.width - 1, std::uint64_t(fx * l.width / full.width));
  const auto ly = std::min<std::uint64_t>(
      l.height - 1, std::uint64_t(fy * l.height / full.height));
  // The tile and the position in it come from the level pixel: with tiles 256 wide, lx = 600 lies
  // in tile 2 at x 88.
  p.key = {image.id, std::uint32_t(level), std::uint32_t(lx / l.tile_width),
           std::uint32_t(ly / l.tile_height)};
  p.x = std::uint32_t(lx % l.tile_width);
  p.y = std::uint32_t(ly % l.tile_height);
  return true;
}

inline void put(std::uint8_t *to, const std::uint8_t *colour) {
  to[0] = colour[0];
  to[1] = colour[1];
  to[2] = colour[2];
}

// Puts a tile's pixel, over the checkerboard where it is not opaque.
void put_pixel(std::uint8_t *to, const std::uint8_t *rgba, bool premultiplied,
               int sx, int sy) {
  const unsigned a = rgba[3];
  if (a == 255) {
    put(to, rgba);
    return;
  }
  // A board of 8-pixel squares, grey 204 and 153, alternating with the screen position.
  const unsigned board = ((sx >> 3) ^ (sy >> 3)) & 1 ? 204 : 153;
  for (int c = 0; c < 3; ++c) {
    const unsigned under = board * (255 - a);
    // Premultiplied samples already carry their alpha, while straight ones are scaled by it; the
    // +127 rounds the division by 255. For example, straight 255 at alpha 128 over 204 gives
    // (32640 + 25908 + 127) / 255 = 230.
    const unsigned v = premultiplied ? rgba[c] * 255 + under : rgba[c] * a + under;
    // The min keeps a premultiplied sample larger than its alpha from going past 255.
    to[c] = std::uint8_t(std::min(255u, (v + 127) / 255));
  }
}

// Tiles looked up once a frame.
class FrameTiles {
public:
  explicit FrameTiles(TileCache &cache) : cache_(cache) {}
  // Misses are remembered as well as hits, so each key reaches the cache once per frame however
  // many rows need it. The map keeps the TilePtr whose raw pointer is returned.
  const DecodedTile *get(const TileKey &key) {
    auto found = seen_.find(key);
    if (found == seen_.end())
      found = seen_.emplace(key, cache_.find(key)).first;
    return found->second.get();
  }

private:
  TileCache &cache_;
  std::unordered_map<TileKey, TilePtr, TileKeyHash> seen_;
};

// The coarser tile a missing tile's last pixel came from: its neighbours
// most often come from it too.
struct CoarserFound {
  std::size_t level = 0;
  TileKey key;
  const DecodedTile *tile = nullptr;
};

// Draws one screen pixel from the coarser levels in memory; the waiting
// colour when none has it.
void put_coarser(const ViewImage &image, FrameTiles &tiles, std::size_t level,
                 double fx, double fy, int sx, int sy, std::uint8_t *to,
                 CoarserFound &last) {
  LevelPixel p;
  // Neighbouring pixels usually fall in the same coarser tile. The search below is skipped when
  // this pixel's tile, at the level found last, is that same tile.
  const bool same = last.tile && level_pixel(image, last.level, fx, fy, p) &&
                    p.key == last.key;
  // The search goes from the next coarser level outward and takes the first decoded tile without
  // an error. A point outside one level is outside them all, so the loop breaks.
  for (std::size_t k = level + 1; !same && k < image.levels.size(); ++k) {
    if (!level_pixel(image, k, fx, fy, p))
      break;
    const DecodedTile *tile = tiles.get(p.key);
    if (tile && tile->error.empty()) {
      last = {k, p.key, tile};
      break;
    }
  }
  // p holds the key from the last level tried. A match means last.tile holds this pixel; otherwise
  // no level had it, and the waiting colour is drawn.
  if (last.tile && p.key == last.key)
    put_pixel(to, &last.tile->rgba[(std::size_t(p.y) * last.tile->width + p.x) * 4],
              image.samples.premultiplied, sx, sy);
  else
    put(to, frame_colours.waiting);
}

// The level's pixel columns under each screen column: the tile column and
// the column in that tile, -1 outside the image.
struct Columns {
  std::vector<std::int64_t> tile;
  std::vector<std::uint32_t> in_tile;
  // Where the run of columns in the same tile ends.
  std::vector<int> run_end;
};

Columns columns_of(const ViewImage &image, const Viewport &view,
                   std::size_t level) {
  const ViewLevel &full = image.levels[0], &l = image.levels[level];
  Columns c;
  // Every row maps screen columns the same way, so this is worked out once per frame. -1 marks
  // columns outside the image, and a negative view width gives no columns.
  c.tile.assign(std::size_t(std::max(0, view.width)), -1);
  c.in_tile.assign(c.tile.size(), 0);
  double x0 = 0, y0 = 0;
  // x0 is the image x under the centre of screen column 0; each later column adds 1/zoom.
  image_point(view, 0.5, 0.5, x0, y0);
  for (std::size_t sx = 0; sx < c.tile.size(); ++sx) {
    const double px = x0 + double(sx) / view.zoom;
    if (px < 0 || px >= full.width)
      continue;
    const auto lx = std::min<std::uint64_t>(
        l.width - 1, std::uint64_t(px * l.width / full.width));
    c.tile[sx] = std::int64_t(lx / l.tile_width);
    c.in_tile[sx] = std::uint32_t(lx % l.tile_width);
  }
  c.run_end.assign(c.tile.size(), int(c.tile.size()));
  // This pass runs backwards: a column takes its right neighbour's run end while both lie in the
  // same tile (or both outside). Tiles -1,-1,0,0,1 give run ends 2,2,4,4,5.
  for (std::size_t sx = c.tile.size(); sx-- > 1;)
    c.run_end[sx - 1] = c.tile[sx] == c.tile[sx - 1] ? c.run_end[sx] : int(sx);
  return c;
}

// Draws every pixel of the frame from the tiles in memory.
void draw_frame(const ViewImage &image, const Viewport &view, Frame &f,
                FrameTiles &tiles) {
  const ViewLevel &full = image.levels[0], &l = image.levels[f.level];
  const Columns columns = columns_of(image, view, f.level);
  // A frame with a problem looks up no tile of its own level and is drawn wholly from coarser
  // levels.
  const bool searched = f.problem.empty();
  const bool premultiplied = image.samples.premultiplied;
  // A negative alpha means there is no alpha sample, so pixels are copied without blending.
  const bool opaque = image.samples.alpha < 0;
  for (int sy = 0; sy < f.height; ++sy) {
    std::uint8_t *row = f.rgb.data() + std::size_t(sy) * f.width * 3;
    double x0 = 0, fy = 0;
    image_point(view, 0.5, sy + 0.5, x0, fy);
    if (fy < 0 || fy >= full.height) {
      for (int sx = 0; sx < f.width; ++sx)
        put(row + std::size_t(sx) * 3, frame_colours.outside);
      continue;
    }
    // ly, ty and y hold for the whole row; only the column changes within a run.
    const auto ly = std::min<std::uint64_t>(
        l.height - 1, std::uint64_t(fy * l.height / full.height));
    const auto ty = std::uint32_t(ly / l.tile_height);
    const auto y = std::uint32_t(ly % l.tile_height);
    // Reset for each row, so a found coarser tile is reused only by later pixels of the same row.
    CoarserFound coarser;
    for (int sx = 0; sx < f.width;) {
      // A run covers one tile column (or the outside), so one lookup serves every screen column in
      // it.
      const std::int64_t tx = columns.tile[std::size_t(sx)];
      const int end = columns.run_end[std::size_t(sx)];
      if (tx < 0) {
        for (; sx < end; ++sx)
          put(row + std::size_t(sx) * 3, frame_colours.outside);
        continue;
      }
      const DecodedTile *tile =
          searched ? tiles.get({image.id, std::uint32_t(f.level),
                                std::uint32_t(tx), ty})
                   : nullptr;
      if (tile && tile->error.empty()) {
        const std::uint8_t *from = &tile->rgba[std::size_t(y) * tile->width * 4];
        for (; sx < end; ++sx) {
          const std::uint8_t *p = from + columns.in_tile[std::size_t(sx)] * 4;
          std::uint8_t *to = row + std::size_t(sx) * 3;
          if (opaque)
            put(to, p);
          else
            put_pixel(to, p, premultiplied, sx, sy);
        }
      } else if (tile) {
        // A tile that failed to decode is drawn as diagonal stripes, six pixels wide, alternating
        // between the two broken colours.
        for (; sx < end; ++sx)
          put(row + std::size_t(sx) * 3, frame_colours.broken[((sx + sy) / 6) & 1]);
      } else {
        // x0 + sx / zoom is the same image x that columns_of used for this column.
        for (; sx < end; ++sx)
          put_coarser(image, tiles, f.level, x0 + sx / view.zoom, fy, sx, sy,
                      row + std::size_t(sx) * 3, coarser);
      }
    }
  }
}

} // namespace

Viewport fitted(const ViewImage &image, int width, int height) {
  Viewport v;
  v.width = width;
  v.height = height;
  const ViewLevel &full = image.levels[0];
  // The zoom is never above 1, so a small image is shown one to one rather than enlarged, and
  // max(1, …) keeps an empty view from giving zoom 0. A 4000×2000 image in an 800×600 view gets
  // min(1, 0.2, 0.3) = 0.2.
  v.zoom = std::min({1.0, double(std::max(1, width)) / full.width,
                     double(std::max(1, height)) / full.height});
  v.cx = full.width / 2.0;
  v.cy = full.height / 2.0;
  return v;
}

Viewport zoomed_about(const ViewImage &image, const Viewport &view,
                      double factor, double sx, double sy) {
  // Zooming out stops at 0.1 or at a tenth of the fitted zoom, whichever is smaller.
  const double least =
      std::min(0.1, fitted(image, view.width, view.height).zoom / 10);
  const double zoom = std::clamp(view.zoom * factor, least, most_zoom);
  double x = 0, y = 0;
  image_point(view, sx, sy, x, y);
  Viewport v = view;
  v.zoom = zoom;
  // The image point under the pointer stays under it. At zoom 1, width 800 and pointer x 600, that
  // point is cx + 100; doubling the zoom gives a new cx of cx + 100 − 100/2 = cx + 50.
  v.cx = x - (sx - view.width / 2.0) / zoom;
  v.cy = y - (sy - view.height / 2.0) / zoom;
  return v;
}

Viewport panned(const Viewport &view, double dx, double dy) {
  Viewport v = view;
  // The movement is divided by the zoom and subtracted: a 10-pixel drag to the right at zoom 2
  // moves the centre 5 image pixels left, so the image follows the pointer.
  v.cx -= dx / view.zoom;
  v.cy -= dy / view.zoom;
  return v;
}

void image_point(const Viewport &view, double sx, double sy, double &x,
                 double &y) {
  // Maps the view's centre to (cx, cy); callers add 0.5 to reach pixel centres.
  x = view.cx + (sx - view.width / 2.0) / view.zoom;
  y = view.cy + (sy - view.height / 2.0) / view.zoom;
}

std::size_t level_for(const ViewImage &image, const Viewport &view,
                      std::uint64_t cache_bytes) {
  std::size_t level = 0;
  // Picks the coarsest level whose scale still reaches the zoom, and the 1e-9 lets a scale of 0.5
  // count for a zoom computed near 0.5. Scales 1, 0.5 and 0.25 at zoom 0.3 give level 1. A zoom
  // above 1 finds no level and keeps level 0.
  for (std::size_t i = image.levels.size(); i-- > 0;)
    if (scale_of(image, i) >= view.zoom * (1 - 1e-9)) {
      level = i;
      break;
    }
  // The level then grows coarser until the view's tiles fit in half the cache; the coarsest level
  // is kept even when they do not.
  while (level + 1 < image.levels.size() &&
         !fits_half(image, view, level, cache_bytes))
    ++level;
  return level;
}

Frame compose(const ViewImage &image, TileCache &cache, const Viewport &view,
              Frame recycled) {
  // The recycled frame's vectors keep their storage, and every output is reset before use.
  Frame f = std::move(recycled);
  f.wanted.clear();
  f.failed.clear();
  f.problem.clear();
  f.width = std::max(0, view.width);
  f.height = std::max(0, view.height);
  f.rgb.resize(std::size_t(f.width) * f.height * 3);
  f.level = level_for(image, view, cache.bound());
  const ViewLevel &full = image.levels[0], &l = image.levels[f.level];
  const TileSpan span = span_of(image, view, f.level);
  FrameTiles tiles(cache);
  // Checked again because level_for can stop at the coarsest level without it fitting; then
  // nothing is wanted, and problem says why.
  if (fits_half(image, view, f.level, cache.bound())) {
    for (std::int64_t ty = span.ty0; ty < span.ty1; ++ty)
      for (std::int64_t tx = span.tx0; tx < span.tx1; ++tx) {
        const TileKey key{image.id, std::uint32_t(f.level), std::uint32_t(tx),
                          std::uint32_t(ty)};
        const DecodedTile *tile = tiles.get(key);
        if (!tile)
          f.wanted.push_back(key);
        else if (!tile->error.empty())
          f.failed.push_back(key);
      }
  } else {
    f.problem = "at this zoom the view would need " +
                std::to_string(std::uint64_t(span.count())) + " tiles of " +
                image.level_name(f.level) +
                ", more than half the cache holds: zoom in";
  }
  // Nearest the centre first.
  double cx = 0, cy = 0;
  image_point(view, view.width / 2.0, view.height / 2.0, cx, cy);
  // The centre in this level's tile units, minus 0.5 because tile t's centre lies at t + 0.5, so
  // the sort compares distances between tile centres.
  const double tcx = cx * l.width / full.width / l.tile_width - 0.5;
  const double tcy = cy * l.height / full.height / l.tile_height - 0.5;
  std::sort(f.wanted.begin(), f.wanted.end(), [&](const TileKey &a, const TileKey &b) {
    return std::hypot(a.tx - tcx, a.ty - tcy) < std::hypot(b.tx - tcx, b.ty - tcy);
  });
  // Failed tiles do not keep a frame from being complete; only tiles still wanted, or a problem,
  // do.
  f.complete = f.wanted.empty() && f.problem.empty();

  draw_frame(image, view, f, tiles);
  return f;
}

std::string status_text(const ViewImage &image, TileCache &cache,
                        const Viewport &view, const Frame &frame, int sx,
                        int sy, bool pointer_in_view) {
  char zoom[64];
  // With %.4g, a zoom of 0.25 prints "25%" and 1/3 prints "33.33%".
  std::snprintf(zoom, sizeof zoom, "%.4g%%", view.zoom * 100);
  std::string text = image.level_name(frame.level) + " of " +
                     std::to_string(image.levels.size()) + ", zoom " + zoom;
  double fx = 0, fy = 0;
  image_point(view, sx + 0.5, sy + 0.5, fx, fy);
  LevelPixel p;
  // The pixel is named only while the pointer is in the view and over the image, as truncated
  // full-size coordinates. Its sample is added only when its tile is found in the cache with no
  // error.
  if (pointer_in_view && level_pixel(image, frame.level, fx, fy, p)) {
    text += "; pixel " + std::to_string(std::uint64_t(fx)) + ", " +
            std::to_string(std::uint64_t(fy));
    const TilePtr tile = cache.find(p.key);
    if (tile && tile->error.empty())
      text += ": " + sample_text(image.samples, *tile, p.x, p.y);
  }
  // When the image's range is mapped, the status names the low and high values the shown colours
  // come from.
  if (image.range.mapped) {
    char range[96];
    std::snprintf(range, sizeof range, "; shown from %.6g to %.6g",
                  image.range.low, image.range.high);
    text += range;
  }
  return text;
}
