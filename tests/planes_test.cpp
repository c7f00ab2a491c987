// --planes all: every page or OME plane of a source its pyramid in the one
// file, read back by tifffile (an OME series of every plane and level) and
// OpenSlide (the first plane of the `both` layout); the images it refuses,
// and sources whose headers claim what the file does not hold.

#include "pyramid/tiff/libtiff_io.h"
#include "pyramid/tiff/source_planes.h"
#include "tiff_fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fixture::Page;

constexpr std::uint32_t width = 40, height = 30;

// Page `plane` of a source: grey, of samples of its own in every plane.
Page plane_page(std::uint32_t plane, const std::string &description = "") {
  Page page;
  page.width = width;
  page.height = height;
  page.colour = fixture::Colour::grey;
  page.pixels = [plane](std::uint32_t x, std::uint32_t y) {
    return fixture::Rgba{std::uint8_t((x * 7 + y * 13 + plane * 41) % 256), 0,
                         0, 255};
  };
  page.description = plane == 0 ? description : "";
  return page;
}

std::vector<Page> plane_pages(std::uint32_t count,
                              const std::string &description = "") {
  std::vector<Page> pages;
  for (std::uint32_t p = 0; p < count; ++p)
    pages.push_back(plane_page(p, description));
  return pages;
}

// OME-XML of one image of 40 x 30 8-bit grey planes.
std::string ome_xml(const std::string &pixels_attributes,
                    const std::string &inside = "",
                    const std::string &more_images = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<OME xmlns=\"http://www.openmicroscopy.org/Schemas/OME/2016-06\">"
         "<Image ID=\"Image:0\"><Pixels ID=\"Pixels:0\" Type=\"uint8\" "
         "SizeX=\"40\" SizeY=\"30\" " +
         pixels_attributes + ">" + inside + "</Pixels></Image>" + more_images +
         "</OME>";
}

const std::string two_channels_three_z = ome_xml(
    "DimensionOrder=\"XYZCT\" SizeC=\"2\" SizeZ=\"3\" SizeT=\"1\" "
    "PhysicalSizeX=\"0.25\" PhysicalSizeY=\"0.25\" PhysicalSizeZ=\"2.5\"",
    "<Channel ID=\"Channel:0:0\" Name=\"DAPI\" SamplesPerPixel=\"1\"/>"
    "<Channel ID=\"Channel:0:1\" Name=\"GFP &amp; more\" "
    "SamplesPerPixel=\"1\"/><TiffData IFD=\"0\" PlaneCount=\"6\"/>");

const std::string imagej_hyperstack =
    "ImageJ=1.53t\nimages=12\nchannels=2\nslices=3\nframes=2\n"
    "hyperstack=true\nunit=micron\nspacing=1.5\n";

// What tifffile reads of a pyramid of the source's planes, in one line:
// whether it is OME, the first series' shape and axes, its levels, whether
// level 0's planes are the source's pages in order, whether each level is
// each plane's level above reduced by the mean rounded down (computed
// here), the channels' names and PhysicalSizeZ.
const char *const tifffile_reading = R"(
import sys, numpy, tifffile
with tifffile.TiffFile(sys.argv[1]) as t, tifffile.TiffFile(sys.argv[2]) as s:
    series = t.series[0]
    levels = [level.asarray() for level in series.levels]
    flat = [a.reshape((-1,) + a.shape[-2:]) for a in levels]
    pages = [page.asarray() for page in s.pages]
    same = len(pages) == len(flat[0]) and all(
        numpy.array_equal(flat[0][i], p) for i, p in enumerate(pages))
    halved = True
    for up, down in zip(flat, flat[1:]):
        h, w = down.shape[-2:]
        q = up[:, :2 * h, :2 * w].astype(int) // 4
        mean = q[:, 0::2, 0::2] + q[:, 1::2, 0::2] + q[:, 0::2, 1::2] + q[:, 1::2, 1::2]
        halved = halved and numpy.array_equal(mean, down)
    pixels = tifffile.xml2dict(t.ome_metadata)['OME']['Image']['Pixels']
    channels = pixels['Channel']
    channels = channels if isinstance(channels, list) else [channels]
    print(t.is_ome, 'x'.join(map(str, series.shape)), series.axes,
          len(series.levels), same, halved,
          '|'.join(str(c.get('Name', '')) for c in channels),
          pixels.get('PhysicalSizeZ', '-'))
)";

std::string read_by_tifffile(const std::string &pyramid,
                             const std::string &source) {
  const fixture::Output read = fixture::output_of(
      {"/usr/bin/python3", "-c", tifffile_reading, pyramid, source});
  EXPECT_EQ(read.status, 0) << read.err;
  return read.out;
}

} // namespace

// Three channels as pages, an OME-TIFF of 2 channels x 3 z and an ImageJ
// hyperstack: tifffile reads one OME series of every plane and level, each
// plane's level 0 its page and each level its own plane's reduced; with
// `both`, OpenSlide reads the first plane's pyramid.
TEST(Planes, EveryPlaneIsAnOmePlaneOfItsOwnLevels) {
  const struct {
    const char *name;
    std::vector<Page> pages;
    const char *read; // what tifffile_reading prints
  } rows[] = {
      {"three channels as pages", plane_pages(3),
       "True 3x30x40 CYX 3 True True || -\n"},
      {"OME-TIFF of 2 channels x 3 z", plane_pages(6, two_channels_three_z),
       "True 2x3x30x40 CZYX 3 True True DAPI|GFP & more 2.5\n"},
      {"ImageJ hyperstack of 2 channels x 3 z x 2 t",
       plane_pages(12, imagej_hyperstack),
       "True 2x3x2x30x40 TZCYX 3 True True | 1.5\n"},
  };
  const struct {
    const char *layout, *compression;
  } forms[] = {{"subifd", "none"}, {"both", "deflate"}};
  for (const auto &row : rows)
    for (const auto &form : forms) {
      const std::string what =
          std::string(row.name) + ", --layout " + form.layout;
      fixture::TempDir dir;
      fixture::write_tiff(dir.file("a.tif"), row.pages);
      const fixture::Output run = fixture::run_queldor_batch(
          {"--layout", form.layout, "--compression", form.compression,
           "--planes", "all", "--levels", "2", "a.tif"},
          dir.path());
      ASSERT_EQ(run.status, 0) << what << ": " << run.err;
      EXPECT_EQ(run.err, "") << what;
      const std::string pyramid = dir.file("conv_a.tif");
      EXPECT_EQ(read_by_tifffile(pyramid, dir.file("a.tif")), row.read)
          << what;
      if (std::string(form.layout) != "both")
        continue;
      const fixture::Output slide =
          fixture::output_of({"openslide-show-properties", pyramid});
      EXPECT_EQ(slide.status, 0) << what << ": " << slide.err;
      for (const char *property :
           {"openslide.level-count: '3'", "openslide.level[0].width: '40'",
            "openslide.level[2].height: '7'"})
        EXPECT_NE(slide.out.find(property), std::string::npos)
            << what << ": " << property;
    }
}

// A pyramid of the first plane is not up to date for a run of every plane,
// nor the other way round; each is up to date for a run of its own form.
TEST(Planes, UpdateKnowsWhichPlanesThePyramidHolds) {
  fixture::TempDir dir;
  fixture::write_tiff(dir.file("a.tif"), plane_pages(3));
  const std::vector<std::string> all = {"--layout", "subifd", "--planes",
                                        "all", "--update", "a.tif"};
  const std::vector<std::string> first = {"--layout", "subifd", "--update",
                                          "a.tif"};
  ASSERT_EQ(fixture::run_queldor_batch(all, dir.path()).status, 0);
  const fixture::Output again = fixture::run_queldor_batch(all, dir.path());
  EXPECT_NE(again.err.find("1 of 1 image was up to date"), std::string::npos)
      << again.err;
  const fixture::Output to_first = fixture::run_queldor_batch(first, dir.path());
  EXPECT_NE(to_first.err.find("its pyramid conv_a.tif holds more than the 1 "
                              "directories it should; it is made again"),
            std::string::npos)
      << to_first.err;
  const fixture::Output to_all = fixture::run_queldor_batch(all, dir.path());
  EXPECT_NE(to_all.err.find("its pyramid conv_a.tif holds 1 of its 3 planes; "
                            "it is made again"),
            std::string::npos)
      << to_all.err;
  EXPECT_EQ(fixture::directory_count(dir.file("conv_a.tif")), 3);
}

// Each image whose planes cannot be taken is refused with a message naming
// it, the step and the cause, and the batch goes on to the next; a header
// claiming planes the file does not hold is believed no further than its
// pages, however many it claims.
TEST(Planes, RefusesSourcesWhosePlanesDisagree) {
  Page rgb = plane_page(1);
  rgb.colour = fixture::Colour::rgb;
  Page narrower = plane_page(1);
  narrower.width = 20;
  const struct {
    const char *name;
    std::vector<Page> pages;
    const char *message; // after "bad.tif: taking its planes: "
  } rows[] = {
      {"pages of other sizes", {plane_page(0), narrower},
       "it has page 2 of 20 x 30 pixels of 1 samples of 8 bits (photometric "
       "1), page 1 of 40 x 30 pixels of 1 samples of 8 bits (photometric 1): "
       "--planes all takes pages of one size and sample layout"},
      {"pages of other samples", {plane_page(0), rgb},
       "it has page 2 of 40 x 30 pixels of 3 samples of 8 bits (photometric "
       "2), page 1 of 40 x 30 pixels of 1 samples of 8 bits (photometric 1): "
       "--planes all takes pages of one size and sample layout"},
      {"OME-XML of more planes than pages",
       plane_pages(6, ome_xml("DimensionOrder=\"XYCZT\" SizeC=\"2\" "
                              "SizeZ=\"4\" SizeT=\"1\"")),
       "its OME-XML claims 8 planes (C 2, Z 4, T 1), but the file holds 6 "
       "full-size pages"},
      {"OME-XML of 2^31 - 1 planes in one page",
       plane_pages(1, ome_xml("SizeC=\"1\" SizeZ=\"2147483647\" SizeT=\"1\"")),
       "its OME-XML claims 2147483647 planes (C 1, Z 2147483647, T 1), but "
       "the file holds 1 full-size page"},
      {"OME-XML of another size",
       plane_pages(2, ome_xml("SizeC=\"2\"").replace(
                          ome_xml("SizeC=\"2\"").find("SizeX=\"40\""), 10,
                          "SizeX=\"41\"")),
       "its OME-XML says its planes are 41 x 30 pixels, not the pages' 40 x "
       "30"},
      {"OME-XML of two images",
       plane_pages(2, ome_xml("SizeC=\"2\"", "", "<Image ID=\"Image:1\"/>")),
       "its OME-XML describes 2 images; --planes all takes an OME-TIFF of "
       "one image"},
      {"OME-XML of planes in another order than the pages",
       plane_pages(2, ome_xml("SizeC=\"2\"",
                              "<TiffData FirstC=\"1\" IFD=\"0\" "
                              "PlaneCount=\"1\"/><TiffData FirstC=\"0\" "
                              "IFD=\"1\" PlaneCount=\"1\"/>")),
       "its OME-XML puts the plane at C 1, Z 0, T 0 in page 1, not in the "
       "order of its XYCZT planes, which --planes all keeps"},
      {"ImageJ's images of a file of one page",
       plane_pages(1, "ImageJ=1.53t\nimages=6\nslices=6\n"),
       "its ImageJ description claims 6 planes (C 1, Z 6, T 1), but the file "
       "holds 1 full-size page"},
      {"ImageJ's images of other sizes",
       plane_pages(6, "ImageJ=1.53t\nimages=5\nchannels=2\nslices=3\n"),
       "its ImageJ description gives images=5 but 6 planes of its channels, "
       "slices and frames"},
  };
  for (const auto &row : rows) {
    fixture::TempDir dir;
    fixture::write_tiff(dir.file("bad.tif"), row.pages);
    fixture::write_tiff(dir.file("good.tif"), plane_pages(2));
    const fixture::Output run = fixture::run_queldor_batch(
        {"--layout", "subifd", "--planes", "all", "bad.tif", "good.tif"},
        dir.path());
    EXPECT_NE(run.err.find(std::string("bad.tif: taking its planes: ") +
                           row.message),
              std::string::npos)
        << row.name << ": " << run.err;
    EXPECT_NE(run.err.find("1 of 2 images was not made"), std::string::npos)
        << row.name << ": " << run.err;
    EXPECT_FALSE(fixture::exists(dir.file("conv_bad.tif"))) << row.name;
    EXPECT_EQ(fixture::directory_count(dir.file("conv_good.tif")), 2)
        << row.name;
  }
}

// --planes all needs the levels as SubIFDs, and the tools engine makes the
// first page alone.
TEST(Planes, NeedsSubIfdsAndTheDirectEngine) {
  const struct {
    std::vector<std::string> arguments;
    const char *error;
  } rows[] = {
      {{"--planes", "all", "a.tif"},
       "--planes all needs --layout subifd (or both): each plane is a "
       "top-level directory with its levels as its SubIFDs"},
      {{"--planes", "all", "--layout", "pages", "a.tif"},
       "--planes all needs --layout subifd (or both)"},
      {{"--engine", "tools", "--planes", "all", "a.tif"},
       "--planes is for the direct engine; the tools engine makes the first "
       "page's pyramid only"},
  };
  for (const auto &row : rows) {
    const fixture::Output run = fixture::run_queldor_batch(row.arguments);
    EXPECT_EQ(run.status, 2) << row.error;
    EXPECT_NE(run.err.find(row.error), std::string::npos) << run.err;
  }
}

// Pages past the most a source may have are not counted on, and a file of
// 10,000 pages of 1 x 1 pixels is made plane by plane, each its own
// top-level directory.
TEST(Planes, ManyPagesAreCountedWithABound) {
  fixture::TempDir dir;
  std::vector<Page> tiny(most_planes + 1, fixture::uniform(1, 1, {9, 9, 9}));
  fixture::write_tiff(dir.file("past.tif"), tiny);
  tiny.resize(10000);
  fixture::write_tiff(dir.file("many.tif"), tiny);
  const fixture::Output past = fixture::run_queldor_batch(
      {"--layout", "subifd", "--planes", "all", "past.tif"}, dir.path());
  EXPECT_NE(past.err.find("past.tif: taking its planes: it holds more than "
                          "65535 full-size pages, more planes than --planes "
                          "all takes"),
            std::string::npos)
      << past.err;
  const fixture::Output many = fixture::run_queldor_batch(
      {"--layout", "subifd", "--planes", "all", "--compression", "deflate",
       "--tile-size", "16", "--threads", "1", "many.tif"},
      dir.path());
  EXPECT_EQ(many.status, 0) << many.err;
  EXPECT_EQ(fixture::directory_count(dir.file("conv_many.tif")), 10000);
}

// The description's planes against the pages, without a file.
TEST(Planes, DescriptionsTellTheirPlanes) {
  PlaneAxes axes;
  EXPECT_EQ(described_planes(two_channels_three_z, width, height, 1, 6, axes),
            std::nullopt);
  EXPECT_EQ(axes.order, "XYZCT");
  EXPECT_EQ(axes.channel_names,
            (std::vector<std::string>{"DAPI", "GFP & more"}));
  ASSERT_TRUE(axes.pixel_depth);
  EXPECT_EQ(axes.pixel_depth->value, 2.5);
  EXPECT_EQ(described_planes(imagej_hyperstack, width, height, 1, 12, axes),
            std::nullopt);
  EXPECT_EQ(std::vector<std::uint32_t>({axes.channels, axes.z, axes.t}),
            (std::vector<std::uint32_t>{2, 3, 2}));
  EXPECT_EQ(axes.pixel_depth->unit, "\xC2\xB5m");
  // Pages of RGB: SizeC counts their samples.
  EXPECT_EQ(described_planes(ome_xml("SizeC=\"6\""), width, height, 3, 2, axes),
            std::nullopt);
  EXPECT_EQ(axes.channels, 2u);
  EXPECT_EQ(described_planes("any words", width, height, 1, 4, axes),
            std::nullopt);
  EXPECT_EQ(axes.channels, 4u);
}
