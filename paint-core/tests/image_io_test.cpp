/*
 * Tests how images are read and written, in PNG, JPEG, BMP, TIFF and SVG, with files produced by
 * libspng, libjpeg-turbo and libtiff, by hand-written PNG and BMP assemblers, or by the project's
 * own encoders. The builders return whole files as bytes; open_and_decode sends them through a
 * file and through memory, and pixels_of turns the result into values to compare. Damaged inputs
 * are made by patching bytes at known offsets, with crc32 and put_be32 renewing a PNG checksum
 * where the damage has to get past it. Memory use is measured in a forked child, and the last
 * tests check that a failed save leaves the old file as it was.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <spng.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "codecs.hpp"
#include "paint_core/document.hpp"
#include "png_reader.hpp"
#include "zorvel_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using paint_core::ImageDocument;
using paint_core::ImageFormat;
using paint_core::PaintError;
using paint_core::Rgba;
using Bytes = std::vector<std::uint8_t>;
using Kind = PaintError::Kind;
using zorvel_test::read_file;
using zorvel_test::TempDir;
using zorvel_test::write_file;

// The bytes written to dir/name and opened, and the same bytes decoded from memory: the two
// routes into every decoder.
std::vector<std::expected<ImageDocument, PaintError>> open_and_decode(const TempDir& dir, const std::string& name,
                                                                      const Bytes& bytes) {
  // The extension in name matters: open picks its reader by it, while decode has only the bytes to
  // go by. The results come back in that order, file first and memory second.
  write_file(dir / name, bytes);
  std::vector<std::expected<ImageDocument, PaintError>> results;
  results.push_back(ImageDocument::open(dir / name));
  results.push_back(ImageDocument::decode(bytes));
  return results;
}

// Relies on Rgba being four packed bytes in the order r, g, b, a, which is the layout to_rgba
// returns. The vector is sized to raw.size() / 4 pixels and then overwritten as plain memory.
std::vector<Rgba> pixels_of(const ImageDocument& doc) {
  const Bytes raw = doc.to_rgba();
  std::vector<Rgba> out(raw.size() / 4);
  std::memcpy(out.data(), raw.data(), raw.size());
  return out;
}

ImageDocument document_of(std::uint32_t w, std::uint32_t h,
                          const std::function<Rgba(std::uint32_t, std::uint32_t)>& f) {
  // Pixels are appended in reading order, top row first, which is the order from_rgba expects. A
  // size that from_rgba refuses makes value() throw, so the test fails at once instead of going on
  // with a wrong picture.
  Bytes raw;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const Rgba c = f(x, y);
      raw.insert(raw.end(), {c.r, c.g, c.b, c.a});
    }
  }
  return ImageDocument::from_rgba(w, h, std::move(raw)).value();
}

// Every channel varies, alpha included (transparent pixels keep non-zero colour).
ImageDocument pattern_document(std::uint32_t w, std::uint32_t h) {
  // The casts wrap at 256, so the values keep changing over large pictures. Pixel (5, 21) shows
  // the transparent case: 5 * 31 + 21 * 17 is 512, so alpha is 0 while the colour is 56, 105, 16.
  // A codec that went through premultiplied colour would lose those three values.
  return document_of(w, h, [](std::uint32_t x, std::uint32_t y) {
    return Rgba{static_cast<std::uint8_t>(x * 7 + y), static_cast<std::uint8_t>(y * 5),
                static_cast<std::uint8_t>(x ^ y), static_cast<std::uint8_t>((x * 31 + y * 17) % 256)};
  });
}

// Smooth colours, opaque: what JPEG keeps well.
ImageDocument smooth_document(std::uint32_t w, std::uint32_t h) {
  // Scaling by the sides keeps neighbouring pixels close whatever the size: at a width of 131, red
  // climbs by one or two a pixel and ends at 130 * 255 / 131 = 253.
  return document_of(w, h, [w, h](std::uint32_t x, std::uint32_t y) {
    return Rgba{static_cast<std::uint8_t>(x * 255 / w), static_cast<std::uint8_t>(y * 255 / h), 120, 255};
  });
}

int max_channel_difference(const ImageDocument& a, const ImageDocument& b) {
  const Bytes pa = a.to_rgba(), pb = b.to_rgba();
  int worst = 0;
  // Indexes both buffers by the length of the first, so the two documents must have the same size;
  // the round-trip test asserts width and height before it calls this. Alpha counts as a channel
  // like the colours.
  for (std::size_t i = 0; i < pa.size(); ++i) worst = std::max(worst, std::abs(int(pa[i]) - int(pb[i])));
  return worst;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t n) {
  // Bitwise CRC-32 as PNG and zlib define it: preset to ones, reflected polynomial, inverted at
  // the end. The term 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the
  // polynomial is mixed in without a branch. zlib.h declares a crc32 with three parameters; calls
  // with two arguments resolve to this one.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Overwrites four existing bytes, unlike put_le, which appends, so p must point at room for them.
// 100000 becomes 00 01 86 A0.
void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
// Appends the low bytes of v, least significant first: 2835 in four bytes becomes 13 0B 00 00.
// Bits above the requested count are dropped, so a height of -2 cast to 32 bits comes out as FE FF
// FF FF, the two's complement form BMP uses.
void put_le(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

struct PngFixture {
  std::uint32_t width, height;
  std::uint8_t color_type, bit_depth;
  bool interlaced;
  Bytes raw;  // the rows in the file's own big-endian sample layout, no filter bytes
  std::vector<Rgba> palette = {};
  Bytes trns = {};  // palette alphas, or one big-endian sample value per channel
};

// A PNG file written by libspng, so the decoder meets the layouts another encoder produces.
Bytes make_png(const PngFixture& fixture) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  // Makes libspng collect the file in a buffer of its own, so no stream or file has to be attached
  // before encoding. The buffer is fetched after the image has been encoded.
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  // The members follow the order of the IHDR chunk, with the bit depth before the colour type.
  // PngFixture has these two the other way round, and both are bytes, so swapping them here would
  // still compile.
  spng_ihdr ihdr{fixture.width,
                 fixture.height,
                 fixture.bit_depth,
                 fixture.color_type,
                 0,
                 0,
                 static_cast<std::uint8_t>(fixture.interlaced ? 1 : 0)};
  spng_set_ihdr(ctx, &ihdr);
  if (!fixture.palette.empty()) {
    spng_plte plte{};
    plte.n_entries = static_cast<std::uint32_t>(fixture.palette.size());
    for (std::size_t i = 0; i < fixture.palette.size(); ++i) {
      // A PLTE entry stores three bytes, so the 255 does not reach the file. The transparency of a
      // palette comes from trns alone, and the alpha given in fixture.palette has no effect.
      plte.entries[i] = {fixture.palette[i].r, fixture.palette[i].g, fixture.palette[i].b, 255};
    }
    spng_set_plte(ctx, &plte);
  }
  if (!fixture.trns.empty()) {
    spng_trns trns{};
    if (fixture.color_type == SPNG_COLOR_TYPE_INDEXED) {
      trns.n_type3_entries = static_cast<std::uint32_t>(fixture.trns.size());
      std::copy(fixture.trns.begin(), fixture.trns.end(), trns.type3_alpha);
    } else {
      // The key is a 16-bit value at any bit depth, built from two big-endian bytes: 0 and 7 make
      // 7, which matches an 8-bit grey sample of 7.
      trns.gray = static_cast<std::uint16_t>(fixture.trns[0] << 8 | fixture.trns[1]);
    }
    spng_set_trns(ctx, &trns);
  }
  // SPNG_FMT_RAW takes the samples as the file stores them, so 16-bit ones must already be
  // big-endian. SPNG_ENCODE_FINALIZE adds IEND; without it the buffer would hold an unfinished
  // file.
  const int rc = spng_encode_image(ctx, fixture.raw.data(), fixture.raw.size(), SPNG_FMT_RAW, SPNG_ENCODE_FINALIZE);
  EXPECT_EQ(rc, 0) << spng_strerror(rc);
  std::size_t len = 0;
  int error = 0;
  auto* buffer = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &len, &error));
  Bytes out(buffer, buffer + len);
  // A buffer fetched from libspng belongs to the caller, so it is freed here and not by
  // spng_ctx_free. Its bytes have been copied into out by then.
  std::free(buffer);
  spng_ctx_free(ctx);
  return out;
}

Bytes make_jpeg(const Bytes& pixels, int w, int h, int pixel_format, int subsampling) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With out null and size 0 the library allocates the result itself, which is why tjFree has to
  // release it. The pitch of 0 means rows without padding, and quality 95 keeps flat colours
  // within the few steps the tests allow.
  EXPECT_EQ(tjCompress2(tj, pixels.data(), w, 0, h, pixel_format, &out, &size, subsampling, 95, 0), 0);
  Bytes bytes(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

// Tests fill this by position, so the order of the members is part of how it is used. raw must
// hold width * height * samples samples, because make_tiff indexes it without checking its size.
struct TiffFixture {
  std::uint32_t width, height;
  std::uint16_t photometric, samples, bits;
  Bytes raw;                         // contiguous samples, host order for wider ones; narrower: one a byte
  std::uint16_t extra = 0;           // EXTRASAMPLE_* for the samples after the colours
  std::uint32_t rows_per_strip = 0;  // 0: tiled, 16 x 16
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t sample_format = SAMPLEFORMAT_UINT;
  std::vector<std::uint16_t> colormap = {};  // red, then green, then blue entries
};

// A TIFF file written by libtiff itself, in any of the layouts it writes.
Bytes make_tiff(const TempDir& dir, const TiffFixture& fixture) {
  const fs::path path = dir / "fixture.tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, fixture.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, fixture.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, fixture.samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, fixture.bits);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, fixture.sample_format);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, fixture.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, fixture.planar);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, fixture.orientation);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  const bool ycbcr = fixture.photometric == PHOTOMETRIC_YCBCR;
  // How many samples carry colour decides how many are declared as extra ones: RGB with 4 samples
  // leaves 1 for alpha, and CMYK with 5 samples also leaves 1. Grey and palette pictures have a
  // single colour sample.
  const std::uint16_t colours = fixture.photometric == PHOTOMETRIC_RGB || ycbcr ? 3
                                : fixture.photometric == PHOTOMETRIC_SEPARATED  ? 4
                                                                                : 1;
  if (fixture.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
  // One chroma sample per pixel, so the samples are stored as plainly as RGB.
  if (ycbcr) TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
  if (fixture.samples > colours) {
    const std::vector<std::uint16_t> extra(fixture.samples - colours, fixture.extra);
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(extra.size()), extra.data());
  }
  if (!fixture.colormap.empty()) {
    // The map is three runs of equal length, and libtiff takes a pointer to each: with 768 values
    // they start at 0, 256 and 512. It copies 2^bits values from each run, so a longer map does no
    // harm; a 2-bit picture uses the first four of every run. BITSPERSAMPLE has to be set before
    // this for the same reason.
    const std::size_t n = fixture.colormap.size() / 3;
    TIFFSetField(tif, TIFFTAG_COLORMAP, fixture.colormap.data(), fixture.colormap.data() + n,
                 fixture.colormap.data() + 2 * n);
  }
  // Samples narrower than a byte (one a pixel) are packed, high bits first, into rows of whole bytes.
  const bool packed = fixture.bits < 8;
  const std::size_t sample_bytes = packed ? 1 : fixture.bits / 8;
  const std::size_t pixel_bytes = fixture.samples * sample_bytes;
  const std::size_t row_bytes = pixel_bytes * fixture.width;
  const bool planar = fixture.planar == PLANARCONFIG_SEPARATE;
  const std::uint16_t planes = planar ? fixture.samples : 1;
  const std::size_t stored_bytes = planar ? sample_bytes : pixel_bytes;  // of one pixel in one plane
  // A packed row is rounded up to whole bytes: 37 pixels of 4 bits take (148 + 7) / 8 = 19 bytes,
  // and 37 of 1 bit take 5. Otherwise a row holds whole pixels when contiguous, or one sample of
  // each pixel when the planes are separate.
  auto stored_row = [&](std::uint32_t pixels) {
    return packed ? (pixels * fixture.bits + 7) / 8 : pixels * stored_bytes;
  };
  // Pixel (x, y) of the plane into pixel i of a stored row.
  auto copy_pixel = [&](std::uint8_t* row, std::uint32_t i, std::uint32_t x, std::uint32_t y, std::uint16_t plane) {
    const std::uint8_t* src = &fixture.raw[row_bytes * y + x * pixel_bytes + (planar ? plane * sample_bytes : 0)];
    if (packed) {
      const std::size_t bit = std::size_t{i} * fixture.bits;
      // The first pixel lands in the highest bits. For 2-bit samples, pixel 1 starts at bit 2 and
      // is shifted by 8 - 2 - 2 = 4, so a 3 becomes 0x30. The value is or-ed in, which needs a
      // byte that was zero before; the fills ahead of each row and tile provide that.
      row[bit / 8] = static_cast<std::uint8_t>(row[bit / 8] | *src << (8 - fixture.bits - bit % 8));
    } else {
      std::memcpy(row + i * stored_bytes, src, stored_bytes);
    }
  };
  if (fixture.rows_per_strip != 0) {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, fixture.rows_per_strip);
  } else {
    // TIFF wants tile sides that are multiples of 16, so these are the smallest tiles possible. A
    // 40 x 70 picture takes 3 x 5 of them, with partly filled ones at the right and bottom edges.
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
  }
  for (std::uint16_t plane = 0; plane < planes; ++plane) {
    if (fixture.rows_per_strip != 0) {
      Bytes line(stored_row(fixture.width));
      for (std::uint32_t y = 0; y < fixture.height; ++y) {
        std::fill(line.begin(), line.end(), 0);
        for (std::uint32_t x = 0; x < fixture.width; ++x) copy_pixel(line.data(), x, x, y, plane);
        TIFFWriteScanline(tif, line.data(), y, plane);
      }
    } else {
      const std::size_t tile_row = stored_row(16);
      Bytes tile(16 * tile_row);
      for (std::uint32_t ty = 0; ty < fixture.height; ty += 16) {
        for (std::uint32_t tx = 0; tx < fixture.width; tx += 16) {
          // Pixels of an edge tile outside the picture stay zero: at a width of 37 the tile at tx
          // = 32 has five real columns and eleven of filler. A tile is written whole, so without
          // the fill the remains of the previous one would end up there, and packed samples would
          // be or-ed onto them.
          std::fill(tile.begin(), tile.end(), 0);
          for (std::uint32_t y = ty; y < std::min(ty + 16, fixture.height); ++y) {
            for (std::uint32_t x = tx; x < std::min(tx + 16, fixture.width); ++x) {
              copy_pixel(&tile[(y - ty) * tile_row], x - tx, x, y, plane);
            }
          }
          TIFFWriteTile(tif, tile.data(), tx, ty, 0, plane);
        }
      }
    }
  }
  // Closing writes what is still buffered and the directory with the tags, so the file can be read
  // back only after it. The scratch file is removed again, since some callers share dir with files
  // of their own.
  TIFFClose(tif);
  Bytes bytes = read_file(path);
  fs::remove(path);
  return bytes;
}

// Samples in host byte order, as libtiff and libspng's 16-bit output take them.
template <class T>
Bytes host_samples(std::initializer_list<T> values) {
  Bytes out(values.size() * sizeof(T));
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

Bytes big_endian16(std::initializer_list<std::uint16_t> values) {
  Bytes out;
  for (std::uint16_t v : values) {
    // High byte first on any host, as PNG stores 16-bit samples: 62556 becomes F4 5C.
    out.insert(out.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
  }
  return out;
}

struct BmpFixture {
  std::uint32_t header;  // 12, 40 or 108
  std::int32_t width;
  std::int32_t height;  // negative: top-down
  std::uint16_t bpp;
  std::uint32_t compression;
  Bytes palette;                     // as stored
  std::vector<std::uint32_t> masks;  // after a 40-byte header, or inside a 108-byte one
  Bytes pixels;                      // as stored, rows padded
};

Bytes make_bmp(const BmpFixture& f) {
  // After a 40-byte header the masks are extra bytes that push the palette and the pixels back. A
  // 108-byte header has room for them inside, so there they add nothing to the offset.
  const std::size_t masks_after = f.header == 40 ? f.masks.size() * 4 : 0;
  // The file header takes 14 bytes. A plain 40-byte info header therefore puts the pixels at 54,
  // three masks move them to 66, and a 12-byte header with two three-byte palette entries gives 14
  // + 12 + 6 = 32.
  const std::size_t offset = 14 + f.header + masks_after + f.palette.size();
  Bytes file = {'B', 'M'};
  put_le(file, offset + f.pixels.size(), 4);
  put_le(file, 0, 4);
  put_le(file, offset, 4);
  put_le(file, f.header, 4);
  if (f.header == 12) {
    // The 12-byte header stores 16-bit sides and has no fields for compression, masks or a colour
    // count, so those members of f are not written. Its palette entries are three bytes long
    // instead of four.
    put_le(file, static_cast<std::uint32_t>(f.width), 2);
    put_le(file, static_cast<std::uint32_t>(f.height), 2);
    put_le(file, 1, 2);
    put_le(file, f.bpp, 2);
  } else {
    put_le(file, static_cast<std::uint32_t>(f.width), 4);
    put_le(file, static_cast<std::uint32_t>(f.height), 4);
    put_le(file, 1, 2);
    put_le(file, f.bpp, 2);
    put_le(file, f.compression, 4);
    put_le(file, f.pixels.size(), 4);
    put_le(file, 2835, 4);
    put_le(file, 2835, 4);
    // Number of four-byte palette entries declared, at byte 46 of the file. A 0 means that no
    // count is given, a case which the pixel offset test makes by patching this field.
    put_le(file, f.palette.empty() ? 0 : f.palette.size() / 4, 4);
    put_le(file, 0, 4);
    for (std::uint32_t m : f.masks) put_le(file, m, 4);
    // Brings the header to its declared length. With four masks a 108-byte header has 56 bytes
    // written so far and gets 52 zero bytes more; a 40-byte one is complete already and stays as
    // it is.
    file.resize(14 + f.header + masks_after);
  }
  file.insert(file.end(), f.palette.begin(), f.palette.end());
  file.insert(file.end(), f.pixels.begin(), f.pixels.end());
  return file;
}

// ---------------------------------------------------------------------------------------

TEST(ImageFormatTest, FromPathByExtensionInAnyCase) {
  // The dot in ".png" starts a name and the one in "dir.png/file" belongs to the folder, so
  // neither gives an extension. "x.tiff" is refused here although TIFF files open in other tests,
  // so a refusal by from_path does not mean that a file cannot be read.
  const struct {
    const char* path;
    std::optional<ImageFormat> expected;
  } cases[] = {
      {"a.png", ImageFormat::Png},     {"A.PNG", ImageFormat::Png},    {"x.JPEG", ImageFormat::Jpeg},
      {"x.Jpg", ImageFormat::Jpeg},    {"x.jpeg", ImageFormat::Jpeg},  {"dir.d/x.bMp", ImageFormat::Bmp},
      {"x.tar.png", ImageFormat::Png}, {"x.jpe", std::nullopt},        {"noext", std::nullopt},
      {".png", std::nullopt},          {"x.", std::nullopt},           {"x.tiff", std::nullopt},
      {"x.gif", std::nullopt},         {"dir.png/file", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto format = ImageFormat::from_path(c.path);
    if (c.expected) {
      ASSERT_TRUE(format.has_value());
      EXPECT_EQ(*format, *c.expected);
    } else {
      ASSERT_FALSE(format.has_value());
      EXPECT_EQ(format.error().display(), "unsupported image format");
    }
  }
}

TEST(SaveTest, UnsupportedTargetWritesNothing) {
  TempDir dir;
  auto doc = pattern_document(4, 4);
  // The three names fail for their extension, and the folder has to be empty afterwards: the
  // refusal must come before a target or a temporary file is created. The document stays dirty
  // because nothing was saved.
  for (const char* name : {"x.jpe", "noext", "x.tif"}) {
    auto saved = doc.save(dir / name);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), Kind::UnsupportedFormat);
  }
  EXPECT_TRUE(doc.dirty());
  EXPECT_TRUE(dir.names().empty());
}

TEST(RoundTripTest, EveryWritableFormatThroughFilesAndMemory) {
  TempDir dir;
  const auto original = pattern_document(131, 70);  // more than one tile each way, ragged edges
  const auto smooth = smooth_document(131, 70);
  const struct {
    const char* name;
    ImageFormat format;
    bool exact;
  } cases[] = {
      {"out.png", ImageFormat::Png, true}, {"out.BMP", ImageFormat::Bmp, true}, {"out.jpg", ImageFormat::Jpeg, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each case, since saving clears the dirty flag and the next case has to start from
    // a dirty document again.
    auto doc = c.exact ? original : smooth;
    ASSERT_TRUE(doc.dirty());
    ASSERT_TRUE(doc.save(dir / c.name).has_value());
    EXPECT_FALSE(doc.dirty());

    auto opened = ImageDocument::open(dir / c.name);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_FALSE(opened->dirty());
    auto encoded = doc.encode(c.format);
    ASSERT_TRUE(encoded.has_value());
    // A saved file and encode must give the same bytes. Below, the file is read through open and
    // the bytes through decode, so both readers work on identical data and a difference between
    // them lies in the reading.
    EXPECT_EQ(*encoded, read_file(dir / c.name));
    auto decoded = ImageDocument::decode(*encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_FALSE(decoded->dirty());

    for (const ImageDocument* result : {&*opened, &*decoded}) {
      ASSERT_EQ(result->width(), 131u);
      ASSERT_EQ(result->height(), 70u);
      if (c.exact) {
        EXPECT_EQ(result->to_rgba(), doc.to_rgba());
      } else {
        // JPEG is lossy, so a channel may be off by up to 8. The smooth picture is used for this
        // case because sharp or noisy colours would lose far more.
        EXPECT_LE(max_channel_difference(*result, doc), 8);
      }
    }
  }
}

TEST(JpegTest, SavingDropsAlphaWithoutCompositing) {
  // One colour throughout, with alpha 0 on the left half and 90 on the right. Compositing over
  // black would leave the left half near 0 and darken the right one, so finding 200, 30, 40
  // everywhere shows that the colours were stored as they are.
  auto doc = document_of(32, 16, [](std::uint32_t x, std::uint32_t) {
    return x < 16 ? Rgba{200, 30, 40, 0} : Rgba{200, 30, 40, 90};
  });
  auto decoded = ImageDocument::decode(doc.encode(ImageFormat::Jpeg).value()).value();
  for (const Rgba& p : pixels_of(decoded)) {
    EXPECT_EQ(p.a, 255);
    EXPECT_NEAR(p.r, 200, 3);
    EXPECT_NEAR(p.g, 30, 3);
    EXPECT_NEAR(p.b, 40, 3);
  }
}

TEST(JpegTest, GreyAndCmykFilesOpenAsRgb) {
  const Bytes grey_pixels(8 * 8, 77);
  Bytes cmyk_pixels;
  // With inverted values a channel becomes ink * K / 255. K is 255 here, so the expected colour is
  // simply the first three values: 255, 0 and 128.
  for (int i = 0; i < 64; ++i) cmyk_pixels.insert(cmyk_pixels.end(), {255, 0, 128, 255});
  const struct {
    const char* name;
    Bytes file;
    Rgba expected;
  } cases[] = {
      {"grey", make_jpeg(grey_pixels, 8, 8, TJPF_GRAY, TJSAMP_GRAY), {77, 77, 77, 255}},
      // Stored inverted, as Adobe writes them: full "ink" values are the light ones.
      {"cmyk", make_jpeg(cmyk_pixels, 8, 8, TJPF_CMYK, TJSAMP_444), {255, 0, 128, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ImageDocument::decode(c.file);
    ASSERT_TRUE(doc.has_value()) << doc.error().display();
    for (const Rgba& p : pixels_of(*doc)) {
      EXPECT_NEAR(p.r, c.expected.r, 2);
      EXPECT_NEAR(p.g, c.expected.g, 2);
      EXPECT_NEAR(p.b, c.expected.b, 2);
      EXPECT_EQ(p.a, 255);
    }
  }
}

TEST(PngTest, AnyColourTypeAndDepthOpensAsRgba8) {
  Bytes interlaced_raw;
  std::vector<Rgba> interlaced_expected;
  for (std::uint8_t y = 0; y < 11; ++y) {
    // Adam7 interlacing spreads the pixels over seven passes on an 8 x 8 grid. Sides of 13 and 11
    // are not multiples of 8, so the passes get rows of uneven lengths.
    for (std::uint8_t x = 0; x < 13; ++x) {
      const Rgba c{static_cast<std::uint8_t>(x * 19), static_cast<std::uint8_t>(y * 23),
                   static_cast<std::uint8_t>(x + y), static_cast<std::uint8_t>(255 - x)};
      interlaced_raw.insert(interlaced_raw.end(), {c.r, c.g, c.b, c.a});
      interlaced_expected.push_back(c);
    }
  }
  // 16-bit samples, most of whose high bytes are not the nearest 8-bit value.
  Bytes interlaced16_raw;
  std::vector<Rgba> interlaced16_expected;
  for (std::uint32_t y = 0; y < 11; ++y) {
    for (std::uint32_t x = 0; x < 13; ++x) {
      std::uint8_t nearest[4];
      for (std::uint32_t c = 0; c < 4; ++c) {
        // Sums above 65535 wrap in the cast, for example 12 * 4099 + 10 * 1237 + 3 * 7919, which
        // only spreads the values further. The expected pixel is computed from the wrapped v, so
        // the two stay in step.
        const auto v = static_cast<std::uint16_t>(x * 4099 + y * 1237 + c * 7919);
        const Bytes stored = big_endian16({v});
        interlaced16_raw.insert(interlaced16_raw.end(), stored.begin(), stored.end());
        // One 8-bit step is 257 in 16 bits. At (0, 1) red is 1237, or 4.81 steps, and rounds to 5,
        // where its high byte is 4; a decoder that only dropped the low byte would fail here.
        nearest[c] = static_cast<std::uint8_t>(std::lround(v * 255.0 / 65535.0));
      }
      interlaced16_expected.push_back({nearest[0], nearest[1], nearest[2], nearest[3]});
    }
  }
  // In the 1-bit case the pixels are the top three bits, 1, 0, 1, stretched to 255, 0, 255. The
  // palette case has a single tRNS alpha for two entries, so entry 1 stays opaque. A grey sample
  // that equals the tRNS key becomes transparent but keeps its grey value.
  const struct {
    const char* name;
    PngFixture fixture;
    std::vector<Rgba> expected;
  } cases[] = {
      {"grey 8-bit", {2, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8, false, {0x00, 0x40}}, {{0, 0, 0, 255}, {64, 64, 64, 255}}},
      {"grey 1-bit",
       {3, 1, SPNG_COLOR_TYPE_GRAYSCALE, 1, false, {0b10100000}},
       {{255, 255, 255, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}}},
      {"grey 16-bit",
       {2, 1, SPNG_COLOR_TYPE_GRAYSCALE, 16, false, {0x80, 0x80, 0xFF, 0xFF}},
       {{128, 128, 128, 255}, {255, 255, 255, 255}}},
      {"grey with tRNS",
       {2, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8, false, {7, 9}, {}, {0, 7}},
       {{7, 7, 7, 0}, {9, 9, 9, 255}}},
      {"grey-alpha 8-bit", {1, 1, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, false, {50, 60}}, {{50, 50, 50, 60}}},
      {"RGB 16-bit",
       {1, 1, SPNG_COLOR_TYPE_TRUECOLOR, 16, false, {0xFF, 0xFF, 0x00, 0x00, 0x80, 0x80}},
       {{255, 0, 128, 255}}},
      {"palette with tRNS",
       {3, 1, SPNG_COLOR_TYPE_INDEXED, 8, false, {0, 1, 1}, {{255, 0, 0, 255}, {0, 255, 0, 255}}, {0}},
       {{255, 0, 0, 0}, {0, 255, 0, 255}, {0, 255, 0, 255}}},
      {"interlaced RGBA", {13, 11, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, true, interlaced_raw}, interlaced_expected},
      // Rounded to nearest: the high bytes would give 244 and 11.
      {"RGBA 16-bit",
       {2, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, false, big_endian16({62556, 2979, 0, 65535, 32768, 257, 128, 2979})},
       {{243, 12, 0, 255}, {128, 1, 0, 12}}},
      {"grey-alpha 16-bit",
       {1, 1, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 16, false, big_endian16({62556, 2979})},
       {{243, 243, 243, 12}}},
      {"interlaced RGBA 16-bit",
       {13, 11, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, true, interlaced16_raw},
       interlaced16_expected},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = make_png(c.fixture);
    for (const auto& doc : open_and_decode(dir, "f.png", file)) {
      ASSERT_TRUE(doc.has_value()) << doc.error().display();
      EXPECT_EQ(doc->width(), c.fixture.width);
      // Covers the height too: with the width right, the vectors can be equal only when the number
      // of pixels matches.
      EXPECT_EQ(pixels_of(*doc), c.expected);
    }
  }
}

// The encoded file taken apart: every chunk's CRC checked, the image data inflated through
// zlib's own checksum test. Returns the scanlines, each led by its filter type byte.
Bytes png_scanlines(const Bytes& png, std::uint32_t width, std::uint32_t height) {
  static constexpr std::uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (png.size() < 8 || !std::equal(SIGNATURE, SIGNATURE + 8, png.begin())) {
    ADD_FAILURE() << "no PNG signature";
    return {};
  }
  auto be32 = [&](std::size_t at) {
    return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 | std::uint32_t{png[at + 2]} << 8 |
           png[at + 3];
  };
  std::vector<std::string> types;
  Bytes idat;
  std::size_t pos = 8;
  // Stops once IEND has been read, so bytes behind it are not taken for another chunk; they show
  // up as pos differing from the file size after the loop. A file without IEND ends the loop by
  // size and fails the check on the last type.
  while (pos < png.size() && (types.empty() || types.back() != "IEND")) {
    // A chunk has 12 bytes besides its data: length, type and CRC. The first half of the test
    // makes sure the length itself can be read, the second that data and CRC are there, so the
    // reads below stay inside png. Subtracting from the size avoids adding an arbitrary length to
    // pos.
    if (png.size() - pos < 12 || png.size() - pos - 12 < be32(pos)) {
      ADD_FAILURE() << "chunk cut off at " << pos;
      return {};
    }
    const std::uint32_t length = be32(pos);
    types.emplace_back(reinterpret_cast<const char*>(&png[pos + 4]), 4);
    // The CRC covers the type and the data but not the length field, hence length + 4 bytes from
    // pos + 4. Its stored value follows the data at pos + 8 + length.
    EXPECT_EQ(crc32(&png[pos + 4], length + 4), be32(pos + 8 + length)) << types.back() << " at " << pos;
    if (types.back() == "IHDR") {
      EXPECT_EQ(length, 13u);
      EXPECT_EQ(be32(pos + 8), width);
      EXPECT_EQ(be32(pos + 12), height);
      // Bit depth 8, colour type 6 for RGBA, then 0 for the compression method, the filter method
      // and no interlacing.
      EXPECT_EQ(Bytes(&png[pos + 16], &png[pos + 21]), (Bytes{8, 6, 0, 0, 0}));
    }
    if (types.back() == "IDAT") idat.insert(idat.end(), &png[pos + 8], &png[pos + 8 + length]);
    pos += 12 + length;
  }
  EXPECT_EQ(pos, png.size()) << "bytes after IEND";
  EXPECT_EQ(types.front(), "IHDR");
  EXPECT_EQ(types.back(), "IEND");

  const std::size_t expected = (std::size_t{width} * 4 + 1) * height;
  // One byte more than the rows need. With an exact buffer a stream holding too much would just
  // run out of room; with the spare byte total_out exceeds expected and the count itself is wrong.
  Bytes scanlines(expected + 1);
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  z.next_in = idat.data();
  z.avail_in = static_cast<uInt>(idat.size());
  z.next_out = scanlines.data();
  z.avail_out = static_cast<uInt>(scanlines.size());
  // Z_FINISH asks for the whole stream in one call. Z_STREAM_END comes back only when the final
  // block was reached and the Adler-32 agreed, so a single return code covers both.
  const int rc = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END) << (z.msg ? z.msg : "");
  EXPECT_EQ(z.avail_in, 0u) << "data after the end of the stream";
  EXPECT_EQ(z.total_out, expected);
  scanlines.resize(z.total_out);
  return scanlines;
}

// Decoded by libpng, the reference implementation, which checks CRCs and the stream checksum too.
Bytes decode_with_libpng(const Bytes& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    ADD_FAILURE() << image.message;
    return {};
  }
  // Has to be set after the header has been read and before PNG_IMAGE_SIZE, which multiplies the
  // sides by the bytes per pixel of this format. Asking for RGBA makes libpng convert to the
  // layout that to_rgba returns, so the two can be compared directly.
  image.format = PNG_FORMAT_RGBA;
  Bytes pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    ADD_FAILURE() << image.message;
    png_image_free(&image);
    return {};
  }
  return pixels;
}

std::uint8_t hashed_byte(std::uint32_t x, std::uint32_t y, std::uint32_t channel) {
  // Noise without state: the same coordinates give the same byte in every run. x starts at bit 40,
  // y at bit 8 and channel lies below, so different pixels start from different values as long as
  // x stays under 2^24 and channel under 256. The top byte is returned because multiplication
  // carries the mixing upwards.
  std::uint64_t v = (std::uint64_t{x} << 40) ^ (std::uint64_t{y} << 8) ^ channel;
  v = (v ^ (v >> 31)) * 0x7FB5D329728EA185u;
  v = (v ^ (v >> 27)) * 0x81DADEF4BC2DD44Du;
  return static_cast<std::uint8_t>(v >> 56);
}

// Kinds of picture for the encoder tests: Noise hardly compresses, Flat has long runs, Mixed has
// both in one row, and EveryFilter is built so that each PNG filter type is the best choice for
// some row.
enum class Content { Noise, Flat, Mixed, EveryFilter };

// Rows built so that each of the five filters predicts one of them exactly, after rows of noise.
ImageDocument every_filter_document(std::uint32_t w) {
  const std::size_t n = std::size_t{w} * 4;
  Bytes raw;
  auto noise_row = [&] {
    const auto y = static_cast<std::uint32_t>(raw.size() / n);
    // The channel argument 9 keeps these bytes apart from the noise of content_document, which
    // uses channels 0 to 3. The index i counts bytes, not pixels, so all four channels of a pixel
    // differ.
    for (std::size_t i = 0; i < n; ++i) raw.push_back(hashed_byte(static_cast<std::uint32_t>(i), y, 9));
  };
  auto predicted_row = [&](auto predict) {
    // Appends a row whose bytes equal their own prediction, so the matching filter leaves zeros;
    // for the row of 77s only its first pixel remains, as nothing lies to its left. a, b and c are
    // the bytes to the left, above and above left. A row must already exist above, since b is read
    // n bytes back; the noise row before each call provides it.
    const std::size_t start = raw.size();
    for (std::size_t i = 0; i < n; ++i) {
      const int a = i >= 4 ? raw[start + i - 4] : 0, b = raw[start + i - n], c = i >= 4 ? raw[start + i - n - 4] : 0;
      raw.push_back(static_cast<std::uint8_t>(predict(a, b, c)));
    }
  };
  // The order on ties belongs to the definition: left, then above, then above left. With a = 10, b
  // = 20, c = 12 the estimate p is 18, the distances are 8, 2 and 6, and the result is b.
  auto paeth = [](int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
  };
  noise_row();
  raw.insert(raw.end(), n, 0);  // None
  noise_row();
  predicted_row([](int, int, int) { return 77; });  // Sub: one colour, unlike the row above
  noise_row();
  predicted_row([](int, int b, int) { return b; });  // Up
  noise_row();
  predicted_row([](int a, int b, int) { return (a + b) / 2; });  // Average
  noise_row();
  predicted_row(paeth);  // Paeth
  const auto h = static_cast<std::uint32_t>(raw.size() / n);
  return ImageDocument::from_rgba(w, h, std::move(raw)).value();
}

ImageDocument content_document(Content content, std::uint32_t w, std::uint32_t h) {
  auto flat = [](std::uint32_t x, std::uint32_t y) {
    // Large blocks of one colour, a transparent one among them.
    const std::uint32_t block = (x / 24 + y / 16) % 3;
    // Blocks are 24 x 16 pixels and change colour diagonally: (0, 0) is transparent black, (24, 0)
    // the opaque colour and (24, 16) the one with alpha 140.
    return block == 0 ? Rgba{0, 0, 0, 0} : block == 1 ? Rgba{250, 128, 3, 255} : Rgba{12, 200, 90, 140};
  };
  auto noise = [](std::uint32_t x, std::uint32_t y) {
    return Rgba{hashed_byte(x, y, 0), hashed_byte(x, y, 1), hashed_byte(x, y, 2), hashed_byte(x, y, 3)};
  };
  switch (content) {
    case Content::Noise:
      return document_of(w, h, noise);
    case Content::Flat:
      return document_of(w, h, flat);
    case Content::Mixed:
      // Stripes of noise and flat colour, 20 pixels each, that move one pixel to the left every 8
      // rows. A row therefore has parts that compress well and parts that do not, and the borders
      // differ from band to band.
      return document_of(
          w, h, [&](std::uint32_t x, std::uint32_t y) { return (x + y / 8) % 40 < 20 ? noise(x, y) : flat(x, y); });
    case Content::EveryFilter:
      // The height is ignored here: the rows built there always number ten. The test passes 10 for
      // this reason and otherwise takes the sides from the document.
      return every_filter_document(w);
  }
  return {};
}

TEST(PngEncodeTest, BandedStreamIsOneValidFileThatDecodesExactly) {
  constexpr std::uint32_t T = ImageDocument::TILE_SIZE;
  // The options are the rows per band and then the number of threads. With {16, 2}, 31 rows leave
  // the second band one row short, 32 fill two bands and 33 need a third one with a single row,
  // which covers the places where the parts of the stream are joined.
  const struct {
    const char* name;
    std::uint32_t width, height;
    Content content;
    paint_core::codec::PngEncodeOptions options;
  } cases[] = {
      {"one pixel", 1, 1, Content::Noise, {}},
      {"one pixel, a band of its own on threads", 1, 1, Content::Flat, {1, 3}},
      {"one column, many bands", 1, 300, Content::Noise, {7, 3}},
      {"one row", 300, 1, Content::Mixed, {0, 2}},
      {"band edge one row short", 37, 31, Content::Mixed, {16, 2}},
      {"band edge exactly", 37, 32, Content::Mixed, {16, 2}},
      {"band edge one row over", 37, 33, Content::Mixed, {16, 2}},
      {"tile and band edge one row short", 70, T - 1, Content::Noise, {T, 2}},
      {"tile and band edge one row over", 70, T + 1, Content::Noise, {T, 2}},
      {"bands inside tiles", 130, 129, Content::Flat, {5, 3}},
      {"a band per row", 33, 20, Content::Noise, {1, 2}},
      {"every filter type", 45, 10, Content::EveryFilter, {3, 2}},
      {"the encoder's own choice", 600, 900, Content::Mixed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageDocument doc = content_document(c.content, c.width, c.height);
    Bytes png;
    paint_core::codec::Sink sink(png);
    auto encoded = paint_core::codec::encode_png(doc, sink, c.options);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().display();

    const Bytes scanlines = png_scanlines(png, doc.width(), doc.height());
    ASSERT_FALSE(scanlines.empty());
    std::vector<bool> used(5);
    for (std::size_t row = 0; row < doc.height(); ++row) {
      // Each row takes width * 4 + 1 bytes and begins with its filter type. The assertion that
      // follows also keeps the index into used within its five elements.
      const std::uint8_t filter = scanlines[row * (std::size_t{doc.width()} * 4 + 1)];
      ASSERT_LT(filter, 5);
      used[filter] = true;
    }
    if (c.content == Content::EveryFilter) {
      EXPECT_EQ(used, std::vector<bool>(5, true));
    }

    auto decoded = ImageDocument::decode(png);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(decoded->to_rgba(), doc.to_rgba());
    // A second, independent reader: a mistake that the encoder and the project's own decoder had
    // in common would cancel out in the comparison above, but not in this one.
    EXPECT_EQ(decode_with_libpng(png), doc.to_rgba());

    // The file depends on the bands only, not on how many threads compressed them.
    Bytes single;
    paint_core::codec::Sink single_sink(single);
    ASSERT_TRUE(paint_core::codec::encode_png(doc, single_sink, {c.options.band_rows, 1}).has_value());
    EXPECT_EQ(single, png);
  }
}

// The pieces of a PNG file written by hand, for layouts and damage our encoder never makes.
struct PngParts {
  std::uint32_t width, height;
  std::uint8_t color_type;
  Bytes stream;                // the zlib stream of the filtered rows
  Bytes plte = {}, trns = {};  // chunk data; empty: no chunk
  std::size_t idat_bytes = 0;  // the stream is cut into IDAT chunks of this size; 0: one chunk
  std::vector<std::pair<std::string, Bytes>> after = {};  // chunks between the image data and IEND
  bool iend = true;
};

void append_chunk(Bytes& file, const std::string& type, const Bytes& data) {
  std::uint8_t length[4];
  put_be32(length, static_cast<std::uint32_t>(data.size()));
  file.insert(file.end(), length, length + 4);
  // Taken after the length has been written, because the CRC covers the type and the data only. It
  // is an index rather than a pointer, since the inserts below may move the vector's storage.
  const std::size_t start = file.size();
  file.insert(file.end(), type.begin(), type.end());
  file.insert(file.end(), data.begin(), data.end());
  std::uint8_t crc[4];
  put_be32(crc, crc32(&file[start], file.size() - start));
  file.insert(file.end(), crc, crc + 4);
}

Bytes assemble_png(const PngParts& parts) {
  Bytes file = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr(13);
  put_be32(&ihdr[0], parts.width);
  put_be32(&ihdr[4], parts.height);
  // Depth 8 is the only one these files use. Bytes 10 to 12 stay 0 from the constructor:
  // compression method, filter method and no interlacing.
  ihdr[8] = 8;
  ihdr[9] = parts.color_type;
  append_chunk(file, "IHDR", ihdr);
  if (!parts.plte.empty()) append_chunk(file, "PLTE", parts.plte);
  if (!parts.trns.empty()) append_chunk(file, "tRNS", parts.trns);
  // Without a chunk size the whole stream becomes one piece. An empty stream makes piece 0, but
  // then the loop does not run at all, so the zero step cannot keep it going for ever.
  const std::size_t piece = parts.idat_bytes == 0 ? parts.stream.size() : parts.idat_bytes;
  for (std::size_t at = 0; at < parts.stream.size(); at += piece) {
    const auto begin = parts.stream.begin() + static_cast<std::ptrdiff_t>(at);
    append_chunk(file, "IDAT",
                 Bytes(begin, begin + static_cast<std::ptrdiff_t>(std::min(piece, parts.stream.size() - at))));
  }
  for (const auto& [type, data] : parts.after) append_chunk(file, type, data);
  if (parts.iend) append_chunk(file, "IEND", {});
  return file;
}

// The rows of raw, each filtered with type y % 5 so that every type meets every kind of neighbour.
Bytes filtered_rows(const Bytes& raw, std::uint32_t width, std::size_t pixel_bytes) {
  const std::size_t n = width * pixel_bytes;
  Bytes out;
  const Bytes zeros(n, 0);
  for (std::size_t y = 0; y * n < raw.size(); ++y) {
    const std::uint8_t* cur = &raw[y * n];
    // PNG treats the row above the first one as zeros. Both neighbours are read from raw, not from
    // the filtered output, because a decoder has the restored rows at hand when it undoes a
    // filter.
    const std::uint8_t* prev = y == 0 ? zeros.data() : cur - n;
    const auto filter = static_cast<std::uint8_t>(y % 5);
    out.push_back(filter);
    for (std::size_t i = 0; i < n; ++i) {
      const int a = i >= pixel_bytes ? cur[i - pixel_bytes] : 0, b = prev[i],
                c = i >= pixel_bytes ? prev[i - pixel_bytes] : 0;
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      // Indexed by the filter type as PNG numbers them: None, Sub, Up, Average, Paeth. The average
      // is taken on int, so a + b does not wrap before it is halved.
      const int predicted[5] = {0, a, b, (a + b) / 2, pa <= pb && pa <= pc ? a : pb <= pc ? b : c};
      // The difference wraps modulo 256: a sample of 3 predicted as 250 is stored as 9, and adding
      // 250 gives 259, which is 3 again.
      out.push_back(static_cast<std::uint8_t>(cur[i] - predicted[filter]));
    }
  }
  return out;
}

Bytes zlib_stream(const Bytes& data) {
  // compressBound gives the largest size the result can have. compress2 then replaces size with
  // the length really used, which is why the vector is shortened afterwards.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 6), Z_OK);
  out.resize(size);
  return out;
}

// Samples for a picture of the given kind: hashed noise, with the tRNS key colour and
// palette indices past the palette's end mixed in.
PngParts png_parts(std::uint8_t color_type, std::uint32_t width, std::uint32_t height, bool with_trns) {
  // Bytes per pixel at depth 8, indexed by PNG colour type: grey, RGB, palette index, grey with
  // alpha and RGBA stand at 0, 2, 3, 4 and 6. Types 1 and 5 do not exist and hold 0.
  static constexpr std::size_t PIXEL_BYTES[7] = {1, 0, 3, 1, 2, 0, 4};
  const std::size_t pixel_bytes = PIXEL_BYTES[color_type];
  PngParts parts{width, height, color_type, {}};
  constexpr std::uint8_t PALETTE_ENTRIES = 5;
  if (color_type == SPNG_COLOR_TYPE_INDEXED) {
    for (std::uint8_t i = 0; i < PALETTE_ENTRIES * 3; ++i) parts.plte.push_back(static_cast<std::uint8_t>(i * 37 + 5));
  }
  if (with_trns) {
    // Four alphas for five palette entries, so the last entry is opaque by PNG's default. The
    // other two are keys in 16-bit big-endian form: grey 200, and the colour 10, 20, 30.
    parts.trns = color_type == SPNG_COLOR_TYPE_INDEXED     ? Bytes{0, 128, 255, 7}
                 : color_type == SPNG_COLOR_TYPE_GRAYSCALE ? Bytes{0, 200}
                                                           : Bytes{0, 10, 0, 20, 0, 30};
  }
  Bytes raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::size_t k = 0; k < pixel_bytes; ++k) {
        std::uint8_t v = hashed_byte(x, y, static_cast<std::uint32_t>(k));
        // Indices run from 0 to 6 while the palette ends at entry 4, so 5 and 6 point at nothing.
        // The fast reader and the general decoder have to agree on what such pixels become.
        if (color_type == SPNG_COLOR_TYPE_INDEXED) v %= PALETTE_ENTRIES + 2;
        // Every third pixel is the key colour, when there is one.
        if ((x + y) % 3 == 0 && (color_type == SPNG_COLOR_TYPE_GRAYSCALE || color_type == SPNG_COLOR_TYPE_TRUECOLOR)) {
          // The values equal the keys set above: 200 for grey, and 10, 20, 30 for k = 0, 1, 2.
          // They are written without a tRNS chunk too, and then the same pixels must stay opaque.
          v = static_cast<std::uint8_t>(color_type == SPNG_COLOR_TYPE_GRAYSCALE ? 200 : 10 * (k + 1));
        }
        raw.push_back(v);
      }
    }
  }
  parts.stream = zlib_stream(filtered_rows(raw, width, pixel_bytes));
  return parts;
}

// Holds a file open for a Source to read. The destructor closes the descriptor, so a Source
// obtained here is to be used only while this object lives. Copying is disabled because two
// objects would close the same descriptor. The file name is fixed, so a second object in the same
// folder writes over the first one's file.
class FileSource {
 public:
  FileSource(const TempDir& dir, const Bytes& bytes) {
    write_file(dir / "source.png", bytes);
    fd_ = ::open((dir / "source.png").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() { ::close(fd_); }
  paint_core::codec::Source source(std::uint64_t size) const { return paint_core::codec::Source::from_file(fd_, size); }

 private:
  int fd_;
};

// The fast reader on one thread and on two, from memory and from a file: its picture must be the
// general decoder's, pixel for pixel.
TEST(PngFastReaderTest, EveryKindOfFileReadsAsTheGeneralDecoderReadsIt) {
  using paint_core::codec::PngThreads;
  constexpr std::uint32_t T = ImageDocument::TILE_SIZE;
  auto encoded = [](const ImageDocument& doc) {
    Bytes png;
    paint_core::codec::Sink sink(png);
    EXPECT_TRUE(paint_core::codec::encode_png(doc, sink).has_value());
    return png;
  };
  auto split = [](PngParts parts, std::size_t idat_bytes) {
    parts.idat_bytes = idat_bytes;
    return parts;
  };
  auto with_after = [](PngParts parts) {
    // A lower-case first letter marks a chunk that readers may skip, so neither the text nor the
    // unknown zzZz may stop the fast reader from accepting the file.
    parts.after = {{"tEXt", {'a', 0, 'b'}}, {"zzZz", {1, 2, 3}}};
    return parts;
  };
  // The heights lie around multiples of the tile size, such as T - 1, T + 1 and 3 * T, so the last
  // band of rows comes out short, full or a single row. The chunk sizes of 1 and 1000 bytes cut
  // the compressed stream at places that have nothing to do with its blocks or rows.
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"grey", assemble_png(png_parts(SPNG_COLOR_TYPE_GRAYSCALE, 67, T + 1, false))},
      {"grey with tRNS", assemble_png(png_parts(SPNG_COLOR_TYPE_GRAYSCALE, 13, 2 * T, true))},
      {"RGB", assemble_png(png_parts(SPNG_COLOR_TYPE_TRUECOLOR, 67, 5 * T + 3, false))},
      {"RGB with tRNS", assemble_png(png_parts(SPNG_COLOR_TYPE_TRUECOLOR, 130, T - 1, true))},
      {"palette, indices past its end", assemble_png(png_parts(SPNG_COLOR_TYPE_INDEXED, 67, 70, false))},
      {"palette with tRNS", assemble_png(png_parts(SPNG_COLOR_TYPE_INDEXED, 5, 3 * T + 1, true))},
      {"grey-alpha", assemble_png(png_parts(SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 67, T + 1, false))},
      {"RGBA", assemble_png(png_parts(SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 67, 2 * T + 5, false))},
      {"one pixel", assemble_png(png_parts(SPNG_COLOR_TYPE_TRUECOLOR, 1, 1, false))},
      {"one column, the ring of bands wrapping",
       assemble_png(png_parts(SPNG_COLOR_TYPE_TRUECOLOR, 1, 9 * T + 7, true))},
      {"one-byte IDAT chunks", assemble_png(split(png_parts(SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 9, 7, false), 1))},
      {"odd IDAT chunks, text after them",
       assemble_png(with_after(split(png_parts(SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 45, 3 * T, false), 1000)))},
      {"our encoder, every filter type", encoded(content_document(Content::EveryFilter, 45, 10))},
      // Noise hardly compresses: the file is read in several pieces.
      {"our encoder, many bands", encoded(content_document(Content::Noise, 601, 900))},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto memory = paint_core::codec::Source::from_memory(c.file);
    const auto expected = paint_core::codec::decode_png_general(memory);
    ASSERT_TRUE(expected.has_value()) << expected.error().display();
    const Bytes pixels = expected->to_rgba();
    const FileSource file(dir, c.file);
    for (const auto& source : {memory, file.source(c.file.size())}) {
      for (PngThreads threads : {PngThreads::One, PngThreads::Two}) {
        SCOPED_TRACE(std::string(source.in_memory() ? "memory" : "file") +
                     (threads == PngThreads::One ? ", one thread" : ", two threads"));
        const auto fast = paint_core::codec::read_png_fast(source, threads);
        // For damaged files a refusal is the right answer, and decode_png then has to give what
        // the general decoder gives. For a sound file that would hide a refusal behind a correct
        // picture, so the fast reader is called directly and must accept.
        ASSERT_TRUE(fast.has_value()) << "the fast reader refused a sound file";
        EXPECT_EQ(fast->width(), expected->width());
        EXPECT_EQ(fast->height(), expected->height());
        EXPECT_FALSE(fast->dirty());
        EXPECT_EQ(fast->to_rgba(), pixels);
      }
    }
  }
}

// Damage the fast reader must not let through: it refuses, on one thread and on two, and the
// file reads exactly as the general decoder reads it, picture or error message.
TEST(PngFastReaderTest, DamagedFilesGetTheGeneralDecodersAnswer) {
  using paint_core::codec::PngThreads;
  constexpr std::uint32_t W = 37, H = 600;  // ten bands of rows
  const PngParts sound = png_parts(SPNG_COLOR_TYPE_TRUECOLOR, W, H, false);
  auto assembled = [&](const std::function<void(PngParts&)>& change) {
    PngParts parts = sound;
    parts.idat_bytes = 4096;
    change(parts);
    return assemble_png(parts);
  };
  auto rows_stream = [&](std::uint32_t rows, std::uint8_t first_filter) {
    Bytes raw(std::size_t{W} * 3 * rows);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7);
    Bytes filtered = filtered_rows(raw, W, 3);
    // Row 0 has filter type 0 anyway, so passing 0 changes nothing, while 5 is the first number
    // without a filter. The stream is compressed after this change and its Adler-32 fits, which
    // leaves the row count or the filter type as the only thing wrong.
    filtered[0] = first_filter;
    return zlib_stream(filtered);
  };
  const Bytes good = assembled([](PngParts&) {});
  // IHDR is 13 bytes of data in 12 bytes of framing, 25 in all. The first IDAT therefore has its
  // length at 33, its type at 37 and its data from 41; an RGB file without tRNS has nothing in
  // between.
  const std::size_t first_idat = 8 + 25;  // signature, IHDR
  auto changed_byte = [&](std::size_t at, bool fix_crc) {
    Bytes file = good;
    file[at] ^= 0x55;
    // The chunk's CRC stands behind its length, type and 4096 data bytes and covers the last two.
    // Once it fits again, only the inflater or the Adler-32 at the end of the stream can notice
    // the changed byte.
    if (fix_crc) put_be32(&file[first_idat + 8 + 4096], crc32(&file[first_idat + 4], 4 + 4096));
    return file;
  };
  // Keeps the first size bytes. IEND is 12 bytes long, so good.size() - 12 - 4 ends the file just
  // before the CRC of the last IDAT, and good.size() - 3 ends it inside the CRC of IEND.
  auto cut = [&](std::size_t size) { return Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size)); };
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"a byte of image data changed", changed_byte(first_idat + 8 + 1000, false)},
      {"a byte of image data changed, the CRC made to fit", changed_byte(first_idat + 8 + 1000, true)},
      {"the stream header changed, the CRC made to fit", changed_byte(first_idat + 8 + 1, true)},
      {"a wrong Adler-32", assembled([](PngParts& p) { p.stream.back() ^= 1; })},
      {"no Adler-32", assembled([](PngParts& p) { p.stream.erase(p.stream.end() - 4, p.stream.end()); })},
      {"cut in the first IDAT chunk", cut(first_idat + 100)},
      {"cut in the middle", cut(good.size() / 2)},
      {"cut before the last CRC of the image data", cut(good.size() - 12 - 4)},
      {"cut in IEND", cut(good.size() - 3)},
      {"no IEND", assembled([](PngParts& p) { p.iend = false; })},
      {"a row too few", assembled([&](PngParts& p) { p.stream = rows_stream(H - 1, 0); })},
      {"a row too many", assembled([&](PngParts& p) { p.stream = rows_stream(H + 1, 0); })},
      {"a byte after the stream", assembled([](PngParts& p) { p.stream.push_back(0); })},
      {"an unknown filter type", assembled([&](PngParts& p) { p.stream = rows_stream(H, 5); })},
      {"a small window in the stream header", assembled([](PngParts& p) {
         // Declares a 16 KiB window where compress2 uses 32 KiB. The second byte keeps the header
         // well-formed, as zlib wants the two bytes together to be a multiple of 31: 0x6800 is
         // 26624, which leaves 26, so the byte becomes 5 and 26629 is 31 * 859.
         p.stream[0] = 0x68;
         p.stream[1] = static_cast<std::uint8_t>(31 - (0x68 * 256) % 31);
       })},
      {"an unknown critical chunk after the image", assembled([](PngParts& p) {
         // An upper-case first letter marks a critical chunk: a reader that does not know it may
         // not go on as if it were absent.
         p.after = {{"CRIT", {1}}};
       })},
      {"a broken CRC after the image",
       [&] {
         Bytes file = assembled([](PngParts& p) { p.after = {{"tEXt", {'a', 0, 'b'}}}; });
         // The last 12 bytes are IEND, so this is the last byte of the CRC of the tEXt chunk. The
         // image data before it are intact.
         file[file.size() - 12 - 1] ^= 1;
         return file;
       }()},
      {"IDAT after other chunks", assembled([](PngParts& p) {
         // PNG requires the IDAT chunks to follow one another directly, so one behind a tEXt chunk
         // is misplaced even though it is empty.
         p.after = {{"tEXt", {'a', 0}}, {"IDAT", {}}};
       })},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileSource file(dir, c.file);
    for (const auto& source : {paint_core::codec::Source::from_memory(c.file), file.source(c.file.size())}) {
      SCOPED_TRACE(source.in_memory() ? "memory" : "file");
      for (PngThreads threads : {PngThreads::One, PngThreads::Two}) {
        EXPECT_FALSE(paint_core::codec::read_png_fast(source, threads).has_value()) << "accepted damage";
      }
      const auto expected = paint_core::codec::decode_png_general(source);
      const auto decoded = paint_core::codec::decode_png(source);
      // Not every kind of damage needs to make the general decoder fail, so the test asks for
      // agreement: the same pixels when it delivers a picture, the same message when it does not.
      ASSERT_EQ(decoded.has_value(), expected.has_value());
      if (expected) {
        EXPECT_EQ(decoded->to_rgba(), expected->to_rgba());
      } else {
        EXPECT_EQ(decoded.error().display(), expected.error().display());
      }
    }
  }
}

// Where the CRCs of the file's chunks of the given type are, in file order.
std::vector<std::size_t> crc_offsets(const Bytes& file, const std::string& type) {
  std::vector<std::size_t> offsets;
  // Steps from chunk to chunk by the length fields. The CRC lies 8 bytes plus the data behind the
  // start of a chunk: IHDR begins at 8 with 13 data bytes, so its CRC is at 29. The file must be
  // sound, as a length that points past the end would be returned as an offset outside it.
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t length = std::uint32_t{file[at]} << 24 | std::uint32_t{file[at + 1]} << 16 |
                                 std::uint32_t{file[at + 2]} << 8 | file[at + 3];
    if (std::memcmp(&file[at + 4], type.data(), 4) == 0) offsets.push_back(at + 8 + length);
    at += 12 + std::size_t{length};
  }
  return offsets;
}

// A wrong CRC in IHDR, PLTE or any IDAT chunk (the last one included, whose CRC follows the end
// of the compressed stream) is damage, in small pictures and in ones big enough for the fast
// reader's two threads: the fast reader refuses, and every way in gives the same image error.
TEST(PngTest, ChecksumErrorsInCriticalChunksAreDamage) {
  using paint_core::codec::PngThreads;
  constexpr std::uint32_t BIG = 1024;  // a megapixel
  auto file_of = [](std::uint8_t color_type, std::uint32_t side, std::size_t idat_bytes) {
    PngParts parts = png_parts(color_type, side, side, false);
    parts.idat_bytes = idat_bytes;
    return assemble_png(parts);
  };
  const Bytes small_rgb = file_of(SPNG_COLOR_TYPE_TRUECOLOR, 37, 0);
  const Bytes small_split = file_of(SPNG_COLOR_TYPE_TRUECOLOR, 37, 512);
  const Bytes small_palette = file_of(SPNG_COLOR_TYPE_INDEXED, 37, 0);
  const Bytes big_rgb = file_of(SPNG_COLOR_TYPE_TRUECOLOR, BIG, 0);
  const Bytes big_split = file_of(SPNG_COLOR_TYPE_TRUECOLOR, BIG, 1 << 20);
  const Bytes big_palette = file_of(SPNG_COLOR_TYPE_INDEXED, BIG, 0);
  const std::size_t small_idats = crc_offsets(small_split, "IDAT").size();
  const std::size_t big_idats = crc_offsets(big_split, "IDAT").size();
  // The cases below name a first, a middle and a last chunk, which are different ones only when
  // there are at least three. The compressed size is up to zlib, so the number is checked instead
  // of assumed.
  ASSERT_GE(small_idats, 3u);
  ASSERT_GE(big_idats, 3u);
  const struct {
    const char* name;
    // A reference, so that the cases share the files built above, some of them megabytes long.
    // Those variables outlive the array.
    const Bytes& file;
    std::string type;
    std::size_t index;
  } cases[] = {
      {"IHDR", small_rgb, "IHDR", 0},
      {"PLTE", small_palette, "PLTE", 0},
      {"the only IDAT", small_rgb, "IDAT", 0},
      {"the first of several IDATs", small_split, "IDAT", 0},
      {"the last of several IDATs", small_split, "IDAT", small_idats - 1},
      {"IHDR of a megapixel", big_rgb, "IHDR", 0},
      {"PLTE of a megapixel", big_palette, "PLTE", 0},
      {"the only IDAT of a megapixel", big_rgb, "IDAT", 0},
      {"the palette picture's IDAT, a megapixel", big_palette, "IDAT", 0},
      {"a middle IDAT of a megapixel", big_split, "IDAT", 1},
      {"the last IDAT of a megapixel", big_split, "IDAT", big_idats - 1},
  };
  const std::string expected =
      "image error: PNG decoding error: the file is damaged: a chunk's checksum does not match "
      "its data";
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ImageDocument::decode(c.file).has_value()) << "the sound file must open";
    Bytes damaged = c.file;
    // Flips one bit of the stored CRC and leaves the data alone. A reader that did not compare
    // checksums would return a perfect picture, so only the comparison itself can make this file
    // fail. at() throws when the chunk asked for does not exist.
    damaged[crc_offsets(c.file, c.type).at(c.index)] ^= 0x01;
    const FileSource file(dir, damaged);
    for (const auto& source : {paint_core::codec::Source::from_memory(damaged), file.source(damaged.size())}) {
      SCOPED_TRACE(source.in_memory() ? "memory" : "file");
      for (PngThreads threads : {PngThreads::One, PngThreads::Two}) {
        EXPECT_FALSE(paint_core::codec::read_png_fast(source, threads).has_value()) << "accepted damage";
      }
      const auto general = paint_core::codec::decode_png_general(source);
      ASSERT_FALSE(general.has_value()) << "the general decoder accepted damage";
      EXPECT_EQ(general.error().display(), expected);
    }
    for (const auto& doc : open_and_decode(dir, "damaged.png", damaged)) {
      ASSERT_FALSE(doc.has_value()) << "accepted damage";
      EXPECT_EQ(doc.error().kind(), Kind::Image);
      EXPECT_EQ(doc.error().display(), expected);
    }
  }
}

// Each reader chosen by the extension says so when the file is of another kind, in the words
// libjpeg uses for it; a PNG cut short inside its signature is still a damaged PNG.
TEST(OpenErrorsTest, FileOfAnotherKindIsNamedAsSuch) {
  TempDir dir;
  const auto doc = pattern_document(4, 4);
  const Bytes png = doc.encode(ImageFormat::Png).value();
  const Bytes jpeg = doc.encode(ImageFormat::Jpeg).value();
  const Bytes bmp = doc.encode(ImageFormat::Bmp).value();
  const Bytes text = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'};
  // The message quotes the first two bytes, or the single one there is: "he" shows as 0x68 0x65.
  // An empty file has a wording of its own.
  const struct {
    const char* name;
    Bytes bytes;
    const char* expected;
  } cases[] = {
      {"jpeg.png", jpeg, "image error: PNG decoding error: Not a PNG file: starts with 0xff 0xd8"},
      {"bmp.png", bmp, "image error: PNG decoding error: Not a PNG file: starts with 0x42 0x4d"},
      {"text.png", text, "image error: PNG decoding error: Not a PNG file: starts with 0x68 0x65"},
      {"one-byte.png", {0x47}, "image error: PNG decoding error: Not a PNG file: starts with 0x47"},
      {"empty.png", {}, "image error: PNG decoding error: Not a PNG file: the file is empty"},
      {"cut-short.png", {0x89, 'P', 'N'}, "image error: PNG decoding error: end of stream"},
      {"png.tif", png, "image error: TIFF decoding error: Not a TIFF file: starts with 0x89 0x50"},
      {"text.tiff", text, "image error: TIFF decoding error: Not a TIFF file: starts with 0x68 0x65"},
      {"png.jpg", png, "image error: JPEG decoding error: Not a JPEG file: starts with 0x89 0x50"},
      {"png.bmp", png, "image error: BMP decoding error: not a BMP file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / c.name, c.bytes);
    auto opened = ImageDocument::open(dir / c.name);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), Kind::Image);
    EXPECT_EQ(opened.error().display(), c.expected);
  }
}

// libjpeg takes sides of up to 65500 pixels; a longer one, written or read, is told in our words.
TEST(JpegTest, SidesBeyondTheFormatsLimitAreRefusedClearly) {
  auto beyond = [](const char* what, std::uint32_t w, std::uint32_t h) {
    return std::string("image error: JPEG ") + what + " error: the image is " + std::to_string(w) + " x " +
           std::to_string(h) + " pixels, more than the 65500 pixels a side that JPEG allows";
  };
  // The limit is inclusive, so 65500 still encodes and 65501 is refused, in either direction. The
  // other side is 1 to keep the pictures small.
  const struct {
    std::uint32_t width, height;
    bool encodes;
  } cases[] = {{65500, 1, true}, {65501, 1, false}, {1, 65501, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const auto encoded = ImageDocument::blank(c.width, c.height, Rgba{9, 8, 7, 255}).encode(ImageFormat::Jpeg);
    ASSERT_EQ(encoded.has_value(), c.encodes);
    if (!c.encodes) {
      EXPECT_EQ(encoded.error().display(), beyond("encoding", c.width, c.height));
    }
  }

  // Saving a resized image goes through the same check, and leaves nothing behind.
  TempDir dir;
  ImageDocument wide = ImageDocument::blank(40000, 2, Rgba{9, 8, 7, 255});
  // Widens the document past the limit after it was created, so the check has to use the size at
  // the time of saving. The folder is expected to be empty afterwards, without a target or a
  // temporary file.
  wide.resize(80000, 2);
  const auto saved = wide.save(dir / "wide.jpg");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), beyond("encoding", 80000, 2));
  EXPECT_TRUE(wide.dirty());
  EXPECT_TRUE(dir.names().empty());

  // A file that declares a side the library will not read.
  Bytes jpeg = make_jpeg(Bytes(16 * 16 * 3, 90), 16, 16, TJPF_RGB, TJSAMP_420);
  for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
    // FF C0 is the marker that starts the frame header of a baseline JPEG. Two bytes of length and
    // one of precision follow it, then the height at i + 5 and the width at i + 7, both
    // big-endian. Only the first match is changed.
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 7] = jpeg[i + 8] = 0xFF;  // width 65535, height still 16
      break;
    }
  }
  for (const auto& doc : open_and_decode(dir, "long.jpg", jpeg)) {
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().display(), beyond("decoding", 65535, 16));
  }
}

TEST(JpegTest, StripesEncodedOnThreadsDecodeAsOnePass) {
  const struct {
    const char* name;
    std::uint32_t width, height;
    unsigned threads;
  } cases[] = {
      {"one stripe", 37, 256, 2},
      {"one row past a stripe", 37, 257, 2},
      {"stripe edge one row short", 20, 511, 3},
      {"stripe edge exactly", 20, 512, 3},
      {"ragged sides", 101, 700, 2},
      {"one column", 1, 600, 2},
  };
  auto decode = [](const std::uint8_t* jpeg, std::size_t size, int w, int h) {
    tjhandle tj = tjInitDecompress();
    Bytes pixels(std::size_t(w) * std::size_t(h) * 4);
    // A warning (a restart marker out of sequence, say) fails here too.
    EXPECT_EQ(tjDecompress2(tj, jpeg, size, pixels.data(), w, 0, h, TJPF_RGBA, 0), 0) << tjGetErrorStr2(tj);
    tjDestroy(tj);
    return pixels;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageDocument doc = content_document(Content::Mixed, c.width, c.height);
    Bytes jpeg;
    paint_core::codec::Sink sink(jpeg);
    ASSERT_TRUE(paint_core::codec::encode_jpeg(doc, sink, c.threads).has_value());

    // The same settings in one pass through the library's own encoder.
    const Bytes rgba = doc.to_rgba();
    const int w = static_cast<int>(c.width), h = static_cast<int>(c.height);
    tjhandle tj = tjInitCompress();
    unsigned char* reference = nullptr;
    unsigned long reference_size = 0;
    // The reference has to use the encoder's own settings: 4:2:0 subsampling, quality 75 and the
    // accurate DCT. TJPF_RGBX skips the fourth byte of each pixel, which drops alpha in the same
    // way.
    ASSERT_EQ(tjCompress2(tj, rgba.data(), w, 0, h, TJPF_RGBX, &reference, &reference_size, TJSAMP_420, 75,
                          TJFLAG_ACCURATEDCT),
              0);
    const Bytes expected = decode(reference, reference_size, w, h);
    tjFree(reference);
    tjDestroy(tj);
    // Decoded pixels are compared instead of file bytes, so the two files may differ in how their
    // data are divided, by restart markers for example. With equal pixels, the joints between
    // stripes leave no trace in the picture.
    EXPECT_EQ(decode(jpeg.data(), jpeg.size(), w, h), expected);

    Bytes single;
    paint_core::codec::Sink single_sink(single);
    ASSERT_TRUE(paint_core::codec::encode_jpeg(doc, single_sink, 1).has_value());
    // The number of threads must not show in the file: one thread has to write the same bytes as
    // several.
    EXPECT_EQ(single, jpeg);
  }
}

TEST(EncodeTest, WriteFailureWhileThreadsEncodeFailsCleanly) {
  // Noise compresses badly, so the output passes the sink's buffer long before the last piece.
  const ImageDocument doc = content_document(Content::Noise, 2000, 1500);
  const struct {
    const char* name;
    std::function<std::expected<void, PaintError>(paint_core::codec::Sink&)> encode;
  } cases[] = {
      {"PNG",
       [&](paint_core::codec::Sink& sink) {
         return paint_core::codec::encode_png(doc, sink, {4, 3});
       }},
      {"JPEG", [&](paint_core::codec::Sink& sink) { return paint_core::codec::encode_jpeg(doc, sink, 3); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Linux fails every write to /dev/full with ENOSPC, which gives a full disk without filling
    // one.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    paint_core::codec::Sink sink(full);
    // The error arrives while other threads still have pieces to compress. Returning at all is
    // part of what is tested: workers left waiting for a writer that has given up would hang the
    // test here.
    const auto result = c.encode(sink);
    ::close(full);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().display().find("No space left on device"), std::string::npos) << result.error().display();
  }
}

// Each case's file stores the same 3 x 2 picture in another layout.
TEST(BmpTest, CommonVariantsOpen) {
  const Rgba k{0, 0, 0, 255}, w{255, 255, 255, 255}, r{255, 0, 0, 255}, g{0, 255, 0, 255}, b{0, 0, 255, 255};
  struct Case {
    const char* name;
    std::uint32_t header;  // 12, 40 or 108
    std::int32_t height;   // negative: top-down
    std::uint16_t bpp;
    std::uint32_t compression;
    Bytes palette;                     // as stored
    std::vector<std::uint32_t> masks;  // after a 40-byte header, or inside a 108-byte one
    std::vector<Bytes> rows;           // in file order, unpadded
    std::vector<Rgba> expected;        // top row first
  };
  // Rows are in file order, bottom first unless the height is negative, while expected starts at
  // the top: in the 1 bpp case 0b01000000 is the lower row, black, white, black. In 32-bit BI_RGB
  // files the fourth byte counts as alpha only if some pixel has it non-zero; otherwise the
  // picture is opaque. The V4 masks put alpha in the lowest byte, so the stored bytes 10, 20, 30,
  // 40 read as red 20, green 30, blue 40, alpha 10.
  const std::vector<Case> cases = {
      {"1 bpp", 40, 2, 1, 0, {0, 0, 0, 0, 255, 255, 255, 0}, {}, {{0b01000000}, {0b10100000}}, {w, k, w, k, w, k}},
      {"4 bpp",
       40,
       2,
       4,
       0,
       {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0},
       {},
       {{0x12, 0x00}, {0x01, 0x20}},
       {r, g, b, g, b, r}},
      {"8 bpp top-down", 40, -2, 8, 0, {0, 0, 255, 0, 255, 0, 0, 0}, {}, {{0, 1, 0}, {1, 1, 0}}, {r, b, r, b, b, r}},
      {"8 bpp core header", 12, 2, 8, 0, {0, 0, 255, 0, 255, 0}, {}, {{0, 0, 1}, {1, 0, 0}}, {g, r, r, r, r, g}},
      {"24 bpp",
       40,
       2,
       24,
       0,
       {},
       {},
       {{0, 0, 255, 0, 255, 0, 255, 0, 0}, {255, 255, 255, 0, 0, 0, 0, 0, 255}},
       {w, k, r, r, g, b}},
      {"16 bpp 5-5-5",
       40,
       2,
       16,
       0,
       {},
       {},
       {{0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x00}, {0xFF, 0x7F, 0, 0, 0, 0}},
       {w, k, k, r, g, b}},
      {"16 bpp bit fields 5-6-5",
       40,
       2,
       16,
       3,
       {},
       {0xF800, 0x07E0, 0x001F},
       {{0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00}, {0xFF, 0xFF, 0, 0, 0, 0}},
       {w, k, k, r, g, b}},
      {"32 bpp bit fields, no alpha mask",
       40,
       2,
       32,
       3,
       {},
       {0x00FF0000, 0x0000FF00, 0x000000FF},
       {{0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
       {k, k, k, r, g, b}},
      {"32 bpp BI_RGB, alpha bytes all zero",
       40,
       2,
       32,
       0,
       {},
       {},
       {{0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
       {k, k, k, r, g, b}},
      {"32 bpp BI_RGB with alpha",
       40,
       2,
       32,
       0,
       {},
       {},
       {{0, 0, 255, 128, 0, 255, 0, 0, 255, 0, 0, 255}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
       {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {255, 0, 0, 128}, {0, 255, 0, 0}, {0, 0, 255, 255}}},
      {"32 bpp V4 with alpha mask",
       108,
       2,
       32,
       3,
       {},
       {0x0000FF00, 0x00FF0000, 0xFF000000, 0x000000FF},
       {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {10, 20, 30, 40, 0, 0, 0, 0, 0, 0, 0, 0}},
       {{20, 30, 40, 10}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // BMP pads each row to a multiple of four bytes. Three 24-bit pixels are 72 bits, and (72 +
    // 31) / 32 * 4 gives 12 bytes; at 1 bit per pixel the row still takes 4. The resize below
    // fills up with zeros.
    const std::size_t stride = (3 * c.bpp + 31) / 32 * 4;
    Bytes pixels;
    for (Bytes row : c.rows) {
      row.resize(stride);
      pixels.insert(pixels.end(), row.begin(), row.end());
    }
    const Bytes file = make_bmp({c.header, 3, c.height, c.bpp, c.compression, c.palette, c.masks, pixels});
    auto doc = ImageDocument::decode(file);
    ASSERT_TRUE(doc.has_value()) << doc.error().display();
    EXPECT_EQ(doc->width(), 3u);
    EXPECT_EQ(doc->height(), 2u);
    EXPECT_EQ(pixels_of(*doc), c.expected);
  }
}

// Stored blue, green, red, unused: black, red, green, blue.
const Bytes RLE_PALETTE = {0, 0, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0};

Bytes make_rle_bmp(std::int32_t width, std::int32_t height, std::uint16_t bpp, std::uint32_t compression,
                   const Bytes& stream, const Bytes& palette = RLE_PALETTE) {
  // The stream takes the place of the padded rows, and make_bmp records its length as the image
  // size. Compression 1 is the 8-bit form and 2 the 4-bit form; the tests also pair them with the
  // wrong depth on purpose.
  return make_bmp({40, width, height, bpp, compression, palette, {}, stream});
}

TEST(BmpTest, RunLengthEncodedFilesOpen) {
  const Rgba t{0, 0, 0, 0}, k{0, 0, 0, 255}, r{255, 0, 0, 255}, g{0, 255, 0, 255}, b{0, 0, 255, 255};
  // Taller than a tile: a move skips a whole band of rows, which must still come out transparent.
  std::vector<Rgba> tall(2 * 150, t);
  // Row 149 is the bottom row, where the stream begins. Its end of row climbs by one and the move
  // by 99 more, which leads to row 49. The factor 2 is the width.
  tall[149 * 2] = tall[149 * 2 + 1] = r;
  tall[49 * 2] = tall[49 * 2 + 1] = g;
  // A pair with a non-zero first byte repeats its second byte that often. After a 0, another 0
  // ends the row, 1 ends the picture, 2 moves right and up by the next two bytes, and a larger
  // number counts literal pixels, padded to an even number of bytes. In the first case, one blue
  // pixel and the move 2, 1 lead from x = 1 to x = 3 in the row above, and the pixels skipped stay
  // transparent.
  const struct {
    const char* name;
    std::int32_t width, height;
    std::uint16_t bpp;
    std::uint32_t compression;
    Bytes stream;
    std::vector<Rgba> expected;  // top row first
    Bytes palette = RLE_PALETTE;
  } cases[] = {
      {"RLE8: runs, an odd literal with its padding, a move, end of row and of picture",
       5,
       3,
       8,
       1,
       {2, 1, 0, 3, 2, 3, 1, 0, 0, 0,  // bottom row: two red, then green blue red
        1, 3, 0, 2, 2, 1,              // middle row: one blue, then two right and one up
        2, 2, 0, 1},                   // top row from x = 3: two green
       {t, t, t, g, g, b, t, t, t, t, r, r, g, b, r}},
      {"RLE8: the picture ends early", 2, 2, 8, 1, {2, 1, 0, 1}, {t, t, r, r}},
      {"RLE8: stops after the last row without an end marker", 1, 1, 8, 1, {1, 1, 0, 0}, {r}},
      {"RLE8 stored top-down", 2, -2, 8, 1, {1, 1, 0, 0, 1, 2, 0, 1}, {r, t, g, t}},
      {"RLE8 taller than a tile", 2, 150, 8, 1, {2, 1, 0, 0, 0, 2, 0, 99, 2, 2, 0, 1}, tall},
      {"RLE4: alternating runs, even and odd literals",
       5,
       3,
       4,
       2,
       {5, 0x12, 0,    0,                        // bottom row: red green red green red
        0, 3,    0x31, 0x20, 2,    0x30, 0, 0,   // three literal pixels in one word, then blue black
        0, 5,    0x12, 0x31, 0x20, 0,    0, 1},  // five literal pixels in three bytes and a pad byte
       {r, g, b, r, g, b, r, g, b, k, r, g, r, g, r}},
      // Rows compressed as they would be stored uncompressed, padded to whole 4-byte words: what
      // falls in the padding is dropped.
      {"RLE8: each row one run over its padding, as ImageMagick writes it",
       3,
       2,
       8,
       1,
       {4, 0, 0, 0, 4, 0, 0, 0, 0, 1},
       {r, r, r, r, r, r},
       {0, 0, 255, 0}},
      {"RLE8: the padding a run of its own, and a literal into it",
       5,
       2,
       8,
       1,
       {5, 1, 3, 0, 0, 0,                           // bottom row: five red, three padding
        0, 8, 2, 2, 2, 3, 3, 0, 0, 0, 0, 0, 0, 1},  // top row: eight literal pixels, three of them padding
       {g, g, g, b, b, r, r, r, r, r}},
      {"RLE4: rows padded to eight pixels",
       3,
       2,
       4,
       2,
       {2, 0x11, 6, 0x23, 0, 0,               // bottom row: two red, then green over the rest
        0, 8, 0x31, 0x23, 0x00, 0x00, 0, 1},  // top row: eight literal pixels
       {b, r, g, r, r, g}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = make_rle_bmp(c.width, c.height, c.bpp, c.compression, c.stream, c.palette);
    auto doc = ImageDocument::decode(file);
    ASSERT_TRUE(doc.has_value()) << doc.error().display();
    EXPECT_EQ(doc->width(), static_cast<std::uint32_t>(c.width));
    EXPECT_EQ(doc->height(), static_cast<std::uint32_t>(std::abs(c.height)));
    EXPECT_EQ(pixels_of(*doc), c.expected);
  }
}

// A picture of two rows, 4 pixels wide unless told, whose stream breaks off or leaves the
// image: rows 4 pixels wide have no padding, 3 pixels wide one pixel of it (RLE4: four pixels
// wide have four, three wide five). The sanitisers watch the reads.
TEST(BmpTest, MalformedRunLengthDataFailsCleanly) {
  // The pictures have two rows. In the move past the right edge, the run ends at x = 2 and three
  // more lead to 5 in a row of 4. Three end-of-row codes are one more than there are rows. A
  // stream may stop without an end marker after its last row, as the test above shows, but here
  // {4, 1, 0, 0} leaves the second row without any data.
  const struct {
    const char* name;
    std::uint16_t bpp;
    std::uint32_t compression;
    Bytes stream;
    std::int32_t width = 4;
  } cases[] = {
      {"run past the end of a row", 8, 1, {5, 1}},
      {"second run past the end of a row", 8, 1, {3, 1, 2, 1}},
      {"literal past the end of a row", 8, 1, {0, 5, 1, 1, 1, 1, 1, 0}},
      {"run after the last row", 8, 1, {4, 1, 0, 0, 4, 1, 0, 0, 1, 1}},
      {"end of row after the last row", 8, 1, {0, 0, 0, 0, 0, 0}},
      {"move past the right edge", 8, 1, {2, 1, 0, 2, 3, 0}},
      {"move past the last row", 8, 1, {0, 2, 0, 3}},
      {"no data", 8, 1, {}},
      {"truncated run", 8, 1, {4}},
      {"truncated literal", 8, 1, {0, 4, 1, 1}},
      {"literal without its padding byte", 8, 1, {0, 3, 1, 1, 1}},
      {"truncated move", 8, 1, {0, 2, 1}},
      {"stops before the last row", 8, 1, {4, 1, 0, 0}},
      {"run past the padding", 8, 1, {5, 1}, 3},
      {"a run into the padding, then one past it", 8, 1, {3, 1, 2, 1}, 3},
      {"literal past the padding", 8, 1, {0, 5, 1, 1, 1, 1, 1, 0}, 3},
      {"move from within the padding", 8, 1, {4, 1, 0, 2, 0, 1}, 3},
      {"run into the padding after the last row", 8, 1, {4, 1, 0, 0, 4, 1, 0, 0, 4, 1}, 3},
      {"RLE4 run past the padding", 4, 2, {9, 0x12}},
      {"RLE4 literal past the padding", 4, 2, {0, 9, 0x12, 0x12, 0x12, 0x12, 0x10, 0}},
      {"RLE4 run past the padding of a row three wide", 4, 2, {9, 0x12}, 3},
      {"RLE8 with 4-bit pixels", 4, 1, {4, 1, 0, 1}},
      {"RLE4 with 8-bit pixels", 8, 2, {4, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ImageDocument::decode(make_rle_bmp(c.width, 2, c.bpp, c.compression, c.stream));
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().kind(), Kind::Image);
    EXPECT_NE(doc.error().display().find("image error: BMP decoding error: "), std::string::npos)
        << doc.error().display();
  }
}

// The pixels start after the headers and the palette; an offset inside them would read
// header bytes as pixels, or the first pixels as the palette.
TEST(BmpTest, PixelOffsetInsideTheHeadersOrPaletteIsRefused) {
  // Returns a changed copy with one little-endian 32-bit field replaced, so the calls can be
  // nested to patch two fields of the same file.
  auto with = [](Bytes file, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return file;
  };
  // Byte positions in the file: the pixel offset in the 14-byte file header, and the colour count
  // in the 40-byte info header that follows it.
  constexpr std::size_t OFFSET = 10, COLOURS_USED = 46;
  const Bytes two_colours = {255, 0, 0, 0, 0, 0, 255, 0};
  // Enough pixel bytes to pass for a whole 256-entry palette.
  const Bytes indexed = make_bmp({40, 512, 2, 8, 0, {}, {}, Bytes(1024, 1)});
  const Bytes rgb = make_bmp({40, 2, 1, 24, 0, {}, {}, {0, 0, 255, 255, 0, 0, 0, 0}});
  const Bytes bit_fields = make_bmp({40, 2, 1, 16, 3, {}, {0xF800, 0x07E0, 0x001F}, {0, 0xF8, 0x1F, 0}});
  const Bytes two_entries = make_bmp({40, 2, 1, 8, 0, two_colours, {}, {0, 1, 0, 0}});
  const Bytes core = make_bmp({12, 2, 1, 8, 0, {255, 0, 0, 0, 0, 255}, {}, {0, 1, 0, 0}});
  // The masks of bit_fields span bytes 54 to 66, so an offset of 54 points at them. The palette of
  // two_entries spans 54 to 62, and 58 would cut off its second entry. With a colour count of 0
  // the palette is what fits before the pixels: 57 leaves three bytes, less than one entry, and 62
  // leaves two entries. In the core file the palette starts at 26, so an offset of 26 leaves it
  // empty.
  const struct {
    const char* name;
    Bytes file;
    std::uint32_t offset;  // where the pixels start
    bool opens;
  } cases[] = {
      {"8-bit without a palette", indexed, 54, false},
      {"24-bit, offset 0", with(rgb, OFFSET, 0), 0, false},
      {"24-bit, offset 12", with(rgb, OFFSET, 12), 12, false},
      {"24-bit, offset inside the info header", with(rgb, OFFSET, 40), 40, false},
      {"bit fields, offset before the masks end", with(bit_fields, OFFSET, 54), 54, false},
      {"8-bit, offset inside the two entries it declares", with(two_entries, OFFSET, 58), 58, false},
      {"8-bit with no count, offset inside the first entry", with(with(two_entries, COLOURS_USED, 0), OFFSET, 57), 57,
       false},
      {"core header, no room for an entry", with(core, OFFSET, 26), 26, false},
      {"24-bit right after the header", rgb, 54, true},
      {"8-bit with no count, two entries before the pixels", with(two_entries, COLOURS_USED, 0), 62, true},
      {"core header with two entries", core, 32, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ImageDocument::decode(c.file);
    if (c.opens) {
      ASSERT_TRUE(doc.has_value()) << doc.error().display();
      EXPECT_EQ(doc->width(), 2u);
      continue;
    }
    ASSERT_FALSE(doc.has_value());
    // rfind with position 0 tests for a prefix, so the message may say more after the part that is
    // fixed here.
    EXPECT_EQ(doc.error().display().rfind("image error: BMP decoding error: the pixel data offset " +
                                              std::to_string(c.offset) + " lies inside the headers and palette",
                                          0),
              0u)
        << doc.error().display();
  }
}

TEST(TiffTest, CommonLayoutsOpen) {
  TempDir dir;
  // Samples of a pixel are 40 apart and wrap at 256. With four samples alpha is x * 3 + y * 2 +
  // 120, which gives 256 and thus 0 at (0, 68), where the colours are 136, 176 and 216.
  auto gradient = [](std::uint32_t w, std::uint32_t h, int samples) {
    Bytes raw;
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        for (int s = 0; s < samples; ++s) raw.push_back(static_cast<std::uint8_t>(x * 3 + y * 2 + s * 40));
    return raw;
  };
  Bytes grey16;
  for (std::uint16_t v : {std::uint16_t{0x0000}, std::uint16_t{0x8080}, std::uint16_t{0xFFFF}}) {
    grey16.resize(grey16.size() + 2);
    std::memcpy(&grey16[grey16.size() - 2], &v, 2);
  }
  const struct {
    const char* name;
    TiffFixture fixture;
    int tolerance;
  } cases[] = {
      {"RGB strips of three rows", {40, 70, PHOTOMETRIC_RGB, 3, 8, gradient(40, 70, 3), 0, 3}, 0},
      {"RGB tiles", {40, 70, PHOTOMETRIC_RGB, 3, 8, gradient(40, 70, 3)}, 0},
      {"grey 8-bit", {20, 5, PHOTOMETRIC_MINISBLACK, 1, 8, gradient(20, 5, 1), 0, 8}, 0},
      {"grey 16-bit", {3, 1, PHOTOMETRIC_MINISBLACK, 1, 16, grey16, 0, 1}, 0},
      {"RGBA unassociated", {20, 5, PHOTOMETRIC_RGB, 4, 8, gradient(20, 5, 4), EXTRASAMPLE_UNASSALPHA, 5}, 0},
      {"bottom-up tag ignored", {20, 5, PHOTOMETRIC_RGB, 3, 8, gradient(20, 5, 3), 0, 5, ORIENTATION_BOTLEFT}, 0},
      // Alpha reaches 0 at some pixels of these, whose colours must survive.
      {"RGBA tiles", {40, 70, PHOTOMETRIC_RGB, 4, 8, gradient(40, 70, 4), EXTRASAMPLE_UNASSALPHA}, 0},
      {"RGBA planes in strips of three rows",
       {40, 70, PHOTOMETRIC_RGB, 4, 8, gradient(40, 70, 4), EXTRASAMPLE_UNASSALPHA, 3, ORIENTATION_TOPLEFT,
        PLANARCONFIG_SEPARATE},
       0},
      {"RGBA planes in one strip each",
       {40, 70, PHOTOMETRIC_RGB, 4, 8, gradient(40, 70, 4), EXTRASAMPLE_UNASSALPHA, 70, ORIENTATION_TOPLEFT,
        PLANARCONFIG_SEPARATE},
       0},
      {"RGBA planes in tiles",
       {40, 70, PHOTOMETRIC_RGB, 4, 8, gradient(40, 70, 4), EXTRASAMPLE_UNASSALPHA, 0, ORIENTATION_TOPLEFT,
        PLANARCONFIG_SEPARATE},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = make_tiff(dir, c.fixture);
    for (const auto& doc : open_and_decode(dir, "f.TIFF", file)) {
      ASSERT_TRUE(doc.has_value()) << doc.error().display();
      ASSERT_EQ(doc->width(), c.fixture.width);
      ASSERT_EQ(doc->height(), c.fixture.height);
      const auto pixels = pixels_of(*doc);
      for (std::size_t i = 0; i < pixels.size(); ++i) {
        Rgba want{};
        if (c.fixture.bits == 16) {
          std::uint16_t v;
          std::memcpy(&v, &c.fixture.raw[i * 2], 2);
          // Taking the high byte is exact only because each 16-bit sample used here has two equal
          // bytes: 0x8080 is 128 * 257. Values that need rounding are left to the next test.
          want = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 8),
                  static_cast<std::uint8_t>(v >> 8), 255};
        } else {
          const std::uint8_t* s = &c.fixture.raw[i * c.fixture.samples];
          want = c.fixture.samples == 1 ? Rgba{s[0], s[0], s[0], 255}
                                        : Rgba{s[0], s[1], s[2], c.fixture.samples == 4 ? s[3] : std::uint8_t{255}};
        }
        const Rgba got = pixels[i];
        if (std::abs(got.r - want.r) > c.tolerance || std::abs(got.g - want.g) > c.tolerance ||
            std::abs(got.b - want.b) > c.tolerance || got.a != want.a) {
          ADD_FAILURE() << "pixel " << i << ": got " << int(got.r) << "," << int(got.g) << "," << int(got.b) << ","
                        << int(got.a) << " want " << int(want.r) << "," << int(want.g) << "," << int(want.b) << ","
                        << int(want.a);
          // Only the first wrong pixel is reported, so a picture that is wrong throughout does not
          // print thousands of lines.
          break;
        }
      }
    }
  }
}

// One row of pixels per case, checked exactly: the samples as stored, not as the library's
// premultiplying RGBA interface would hand them over.
TEST(TiffTest, SamplesConvertAsStored) {
  TempDir dir;
  // Colours far above their alpha, which a detour through premultiplied values would destroy: 10,
  // 20, 30 at alpha 0 would become black, and at alpha 1 the values 1 and 2 would round to 0.
  const Bytes rgba8 = {10, 20, 30, 0, 200, 100, 50, 128, 255, 1, 2, 1, 7, 8, 9, 255};
  const std::vector<Rgba> rgba8_pixels = {{10, 20, 30, 0}, {200, 100, 50, 128}, {255, 1, 2, 1}, {7, 8, 9, 255}};
  const Bytes rgba16 = host_samples<std::uint16_t>({62556, 2979, 0, 2979, 2979, 62556, 65535, 65535});
  const std::vector<Rgba> rgba16_pixels = {{243, 12, 0, 12}, {12, 243, 255, 255}};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::uint16_t> colormap(3 * 256);
  colormap[0] = 0xFFFF;            // entry 0 red
  colormap[256 + 1] = 0x8080;      // entry 1 green
  colormap[2 * 256 + 1] = 0xFFFF;  // and blue
  // Entries whose high bytes are not their rounded values: 62556 and 2979 would read as 244 and 11.
  std::vector<std::uint16_t> rounded_colormap(3 * 256);
  // Entry 2 is left at zero, so index 2 reads as black in the 2-bit case. 1799 is exactly 7 * 257
  // and gives 7, while 127 is just under half a step and gives 0.
  for (const auto& [entry, r, g, b] : {std::tuple{0, 62556, 2979, 65535}, {1, 0x8080, 0, 1799}, {3, 2979, 1, 127}}) {
    rounded_colormap[entry] = static_cast<std::uint16_t>(r);
    rounded_colormap[256 + entry] = static_cast<std::uint16_t>(g);
    rounded_colormap[512 + entry] = static_cast<std::uint16_t>(b);
  }
  // Every entry below 256: a writer that stored 8-bit values, taken as they are.
  std::vector<std::uint16_t> eight_bit_colormap(3 * 256);
  // Treated as 16-bit values these would nearly vanish: 255 would round to 1 and 128 to 0. A
  // reader has to look at the whole map before it can tell which scale applies.
  eight_bit_colormap[0] = 255;
  eight_bit_colormap[256] = 128;
  eight_bit_colormap[1] = 1;
  eight_bit_colormap[256 + 1] = 2;
  eight_bit_colormap[512 + 1] = 3;
  const auto strips = [](std::uint16_t photometric, std::uint16_t samples, std::uint16_t bits, Bytes raw,
                         std::uint16_t extra = 0, std::uint16_t sample_format = SAMPLEFORMAT_UINT) {
    // The fixtures are a single row, so the width follows from the number of bytes: 16 bytes of
    // 8-bit RGBA make 4 pixels. Samples narrower than a byte take one byte each in raw, where bits
    // / 8 would be 0, hence the maximum with 1.
    const auto width = static_cast<std::uint32_t>(raw.size() / (samples * std::max(bits / 8, 1)));
    return TiffFixture{
        width,        1, photometric, samples, bits, std::move(raw), extra, 1, ORIENTATION_TOPLEFT, PLANARCONFIG_CONTIG,
        sample_format};
  };
  auto planar = [](TiffFixture fixture, bool tiled) {
    fixture.planar = PLANARCONFIG_SEPARATE;
    // Zero rows per strip is what makes make_tiff write tiles. Left alone, the fixture keeps the
    // one row per strip that strips gave it, with a strip for each plane.
    if (tiled) fixture.rows_per_strip = 0;
    return fixture;
  };
  auto tiled = [](TiffFixture fixture) {
    fixture.rows_per_strip = 0;
    return fixture;
  };
  auto indexed = [&](std::uint16_t bits, Bytes indices, const std::vector<std::uint16_t>& map) {
    TiffFixture fixture = strips(PHOTOMETRIC_PALETTE, 1, bits, std::move(indices));
    fixture.colormap = map;
    return fixture;
  };
  // Rounded to nearest in 64-bit integers: in single precision 2147483647 would read as 128.
  const Bytes rgba32 = host_samples<std::uint32_t>({4099732572u, 195234723u, 0u, 2147483648u});
  // Associated colours are divided by alpha and rounded: 100 at alpha 200 is 127.5 and gives 128.
  // For CMYK a channel is (255 - ink) * (255 - black) / 255, so 100, 50, 200 with black 60 give
  // 119, 157 and 42. In 32 bits one 8-bit step is 16843009, which puts 2147483647 just below 127.5
  // steps and 2147483648 just above, so they read as 127 and 128.
  const struct {
    const char* name;
    TiffFixture fixture;
    // The 16-bit floats are written as bit patterns: 0x3800 is 0.5, 0x3C00 is 1, 0x3400 is 0.25,
    // 0xBC00 is -1 and 0x7E00 is a NaN, which give 128, 255, 64, 0 and 0. For associated 32-bit
    // colour, 3000000000 over 4000000000 is 0.75 and gives 191, while a colour of four times its
    // alpha is clamped to 255.
    std::vector<Rgba> expected;
  } cases[] = {
      {"RGBA 8-bit unassociated", strips(PHOTOMETRIC_RGB, 4, 8, rgba8, EXTRASAMPLE_UNASSALPHA), rgba8_pixels},
      {"RGBA 8-bit, alpha of unspecified kind", strips(PHOTOMETRIC_RGB, 4, 8, rgba8, EXTRASAMPLE_UNSPECIFIED),
       rgba8_pixels},
      {"RGBA 8-bit unassociated, planes in tiles",
       planar(strips(PHOTOMETRIC_RGB, 4, 8, rgba8, EXTRASAMPLE_UNASSALPHA), true), rgba8_pixels},
      {"grey and alpha 8-bit",
       strips(PHOTOMETRIC_MINISBLACK, 2, 8, {90, 0, 90, 77, 3, 255}, EXTRASAMPLE_UNASSALPHA),
       {{90, 90, 90, 0}, {90, 90, 90, 77}, {3, 3, 3, 255}}},
      {"RGBA 8-bit associated",
       strips(PHOTOMETRIC_RGB, 4, 8, {100, 50, 0, 200, 30, 60, 90, 90, 0, 0, 0, 0, 9, 9, 9, 255},
              EXTRASAMPLE_ASSOCALPHA),
       {{128, 64, 0, 200}, {85, 170, 255, 90}, {0, 0, 0, 0}, {9, 9, 9, 255}}},
      // Rounded to nearest: the high bytes would give 244 and 11.
      {"grey 16-bit",
       strips(PHOTOMETRIC_MINISBLACK, 1, 16, host_samples<std::uint16_t>({62556, 2979, 65535, 0})),
       {{243, 243, 243, 255}, {12, 12, 12, 255}, {255, 255, 255, 255}, {0, 0, 0, 255}}},
      {"RGBA 16-bit unassociated", strips(PHOTOMETRIC_RGB, 4, 16, rgba16, EXTRASAMPLE_UNASSALPHA), rgba16_pixels},
      {"RGBA 16-bit unassociated, planes in strips",
       planar(strips(PHOTOMETRIC_RGB, 4, 16, rgba16, EXTRASAMPLE_UNASSALPHA), false), rgba16_pixels},
      {"RGBA 16-bit unassociated, planes in tiles",
       planar(strips(PHOTOMETRIC_RGB, 4, 16, rgba16, EXTRASAMPLE_UNASSALPHA), true), rgba16_pixels},
      {"RGBA 16-bit associated",
       strips(PHOTOMETRIC_RGB, 4, 16, host_samples<std::uint16_t>({30000, 60000, 0, 60000}), EXTRASAMPLE_ASSOCALPHA),
       {{128, 255, 0, 233}}},
      // Clamped to 0..1; NaN reads as 0.
      {"RGB 32-bit float",
       strips(PHOTOMETRIC_RGB, 3, 32, host_samples<float>({0.0f, 0.5f, 1.0f, -1.0f, 2.0f, 0.25f, nan, 0.2f, 0.999f}), 0,
              SAMPLEFORMAT_IEEEFP),
       {{0, 128, 255, 255}, {0, 255, 64, 255}, {0, 51, 255, 255}}},
      {"RGBA 32-bit float, planes in strips",
       planar(strips(PHOTOMETRIC_RGB, 4, 32, host_samples<float>({0.2f, 0.4f, 0.6f, 0.5f}), EXTRASAMPLE_UNASSALPHA,
                     SAMPLEFORMAT_IEEEFP),
              false),
       {{51, 102, 153, 128}}},
      {"grey 16-bit float",
       strips(PHOTOMETRIC_MINISBLACK, 1, 16, host_samples<std::uint16_t>({0x3800, 0x3C00, 0x3400, 0xBC00, 0x7E00}), 0,
              SAMPLEFORMAT_IEEEFP),
       {{128, 128, 128, 255}, {255, 255, 255, 255}, {64, 64, 64, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}}},
      {"grey 64-bit float",
       strips(PHOTOMETRIC_MINISBLACK, 1, 64, host_samples<double>({0.2, 0.6, 1.5}), 0, SAMPLEFORMAT_IEEEFP),
       {{51, 51, 51, 255}, {153, 153, 153, 255}, {255, 255, 255, 255}}},
      // Ink values: 0 is no ink, and black ink darkens every channel.
      {"CMYK 8-bit",
       strips(PHOTOMETRIC_SEPARATED, 4, 8, {0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255, 100, 50, 200, 60}),
       {{255, 255, 255, 255}, {0, 255, 255, 255}, {0, 0, 0, 255}, {119, 157, 42, 255}}},
      {"CMYK and alpha 8-bit",
       strips(PHOTOMETRIC_SEPARATED, 5, 8, {100, 50, 200, 60, 0}, EXTRASAMPLE_UNASSALPHA),
       {{119, 157, 42, 0}}},
      {"palette 8-bit",
       {2,
        1,
        PHOTOMETRIC_PALETTE,
        1,
        8,
        {0, 1},
        0,
        1,
        ORIENTATION_TOPLEFT,
        PLANARCONFIG_CONTIG,
        SAMPLEFORMAT_UINT,
        colormap},
       {{255, 0, 0, 255}, {0, 128, 255, 255}}},
      {"palette 8-bit, 16-bit colour map rounded to nearest",
       indexed(8, {0, 1, 3}, rounded_colormap),
       {{243, 12, 255, 255}, {128, 0, 7, 255}, {12, 0, 0, 255}}},
      {"palette 2-bit in tiles, 16-bit colour map rounded to nearest",
       tiled(indexed(2, {1, 0, 2, 3, 0}, rounded_colormap)),
       {{128, 0, 7, 255}, {243, 12, 255, 255}, {0, 0, 0, 255}, {12, 0, 0, 255}, {243, 12, 255, 255}}},
      {"palette 4-bit, 8-bit colour map taken as stored",
       indexed(4, {1, 0, 1}, eight_bit_colormap),
       {{1, 2, 3, 255}, {255, 128, 0, 255}, {1, 2, 3, 255}}},
      {"grey 32-bit",
       strips(PHOTOMETRIC_MINISBLACK, 1, 32,
              host_samples<std::uint32_t>({0u, 4294967295u, 2147483647u, 2147483648u, 195234723u, 4099732572u})),
       {{0, 0, 0, 255},
        {255, 255, 255, 255},
        {127, 127, 127, 255},
        {128, 128, 128, 255},
        {12, 12, 12, 255},
        {243, 243, 243, 255}}},
      {"RGBA 32-bit unassociated", strips(PHOTOMETRIC_RGB, 4, 32, rgba32, EXTRASAMPLE_UNASSALPHA), {{243, 12, 0, 128}}},
      {"RGBA 32-bit unassociated, planes in tiles",
       planar(strips(PHOTOMETRIC_RGB, 4, 32, rgba32, EXTRASAMPLE_UNASSALPHA), true),
       {{243, 12, 0, 128}}},
      {"RGB 32-bit in tiles",
       tiled(strips(PHOTOMETRIC_RGB, 3, 32, host_samples<std::uint32_t>({1u, 2147483647u, 4294967294u}))),
       {{0, 127, 255, 255}}},
      // The colours over alpha, rounded; one above its alpha is clamped.
      {"RGBA 32-bit associated",
       strips(PHOTOMETRIC_RGB, 4, 32, host_samples<std::uint32_t>({3000000000u, 4000000000u, 0u, 4000000000u}),
              EXTRASAMPLE_ASSOCALPHA),
       {{191, 255, 0, 237}}},
      {"grey and alpha 32-bit associated, colour above alpha",
       strips(PHOTOMETRIC_MINISBLACK, 2, 32, host_samples<std::uint32_t>({4000000000u, 1000000000u}),
              EXTRASAMPLE_ASSOCALPHA),
       {{255, 255, 255, 59}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = make_tiff(dir, c.fixture);
    for (const auto& doc : open_and_decode(dir, "f.tif", file)) {
      ASSERT_TRUE(doc.has_value()) << doc.error().display();
      EXPECT_EQ(pixels_of(*doc), c.expected);
    }
  }
}

// Layouts the library converts itself (YCbCr), and palettes of every index width, are still
// read a row at a time, from strips, tiles and separate planes alike; the pixels are those of
// the library's own whole-image reading (the colour map's entries are multiples of 257, whose
// high bytes are their rounded values). Rows of 37 pixels end inside a byte and inside a tile.
TEST(TiffTest, LibraryConvertedLayoutsAreReadRowByRow) {
  TempDir dir;
  const std::uint32_t w = 37, h = 70;
  Bytes indices, ycbcr;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      indices.push_back(static_cast<std::uint8_t>(x * 3 + y * 5));
      ycbcr.insert(ycbcr.end(), {static_cast<std::uint8_t>(x * 6), static_cast<std::uint8_t>(100 + y),
                                 static_cast<std::uint8_t>(200 - x - y)});
    }
  }
  std::vector<std::uint16_t> colormap(3 * 256);
  for (std::size_t i = 0; i < 256; ++i) {
    // Red rises with the index, green falls and blue jumps by 7, so a wrong index or two exchanged
    // columns of the map would change the pixels.
    colormap[i] = static_cast<std::uint16_t>(i * 257);
    colormap[256 + i] = static_cast<std::uint16_t>((255 - i) * 257);
    colormap[512 + i] = static_cast<std::uint16_t>((i * 7 % 256) * 257);
  }
  auto palette = [&](std::uint16_t bits, std::uint32_t rows_per_strip) {
    Bytes narrow = indices;
    // Keeps the low bits so that each index fits its width: at 4 bits, 37 becomes 5. The map still
    // has 256 values a colour, of which a narrower picture uses only the first 2^bits.
    for (std::uint8_t& index : narrow) index = static_cast<std::uint8_t>(index & ((1u << bits) - 1));
    return TiffFixture{w,
                       h,
                       PHOTOMETRIC_PALETTE,
                       1,
                       bits,
                       narrow,
                       0,
                       rows_per_strip,
                       ORIENTATION_TOPLEFT,
                       PLANARCONFIG_CONTIG,
                       SAMPLEFORMAT_UINT,
                       colormap};
  };
  auto luma_chroma = [&](std::uint32_t rows_per_strip, std::uint16_t planar) {
    return TiffFixture{w, h, PHOTOMETRIC_YCBCR, 3, 8, ycbcr, 0, rows_per_strip, ORIENTATION_TOPLEFT, planar};
  };
  const struct {
    const char* name;
    TiffFixture fixture;
  } cases[] = {
      {"palette in strips of three rows", palette(8, 3)},
      {"palette in one strip", palette(8, h)},
      {"palette in tiles", palette(8, 0)},
      {"4-bit palette in strips of three rows", palette(4, 3)},
      {"4-bit palette in tiles", palette(4, 0)},
      {"2-bit palette in one strip", palette(2, h)},
      {"1-bit palette in tiles", palette(1, 0)},
      {"1-bit palette in strips of seven rows", palette(1, 7)},
      {"YCbCr in one strip", luma_chroma(h, PLANARCONFIG_CONTIG)},
      {"YCbCr planes in strips", luma_chroma(7, PLANARCONFIG_SEPARATE)},
      {"YCbCr planes in tiles", luma_chroma(0, PLANARCONFIG_SEPARATE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = make_tiff(dir, c.fixture);
    write_file(dir / "reference.tif", file);
    TIFF* tif = TIFFOpen((dir / "reference.tif").c_str(), "r");
    ASSERT_NE(tif, nullptr);
    std::vector<std::uint32_t> raster(w * h);
    // The top-left orientation is asked for because libtiff's plain RGBA reading puts the bottom
    // row first, while pixels_of starts at the top. The last argument makes it stop at the first
    // error instead of returning a partly filled raster.
    ASSERT_EQ(TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 1), 1);
    TIFFClose(tif);
    std::vector<Rgba> expected;
    for (std::uint32_t word : raster) {
      expected.push_back({static_cast<std::uint8_t>(TIFFGetR(word)), static_cast<std::uint8_t>(TIFFGetG(word)),
                          static_cast<std::uint8_t>(TIFFGetB(word)), static_cast<std::uint8_t>(TIFFGetA(word))});
    }
    for (const auto& doc : open_and_decode(dir, "f.tif", file)) {
      ASSERT_TRUE(doc.has_value()) << doc.error().display();
      EXPECT_EQ(pixels_of(*doc), expected);
    }
  }
}

TEST(SvgTest, FitsTheBoxAndKeepsTransparency) {
  TempDir dir;
  constexpr auto BOX_WIDTH = static_cast<std::uint32_t>(paint_core::codec::SVG_BOX_WIDTH);
  constexpr auto BOX_HEIGHT = static_cast<std::uint32_t>(paint_core::codec::SVG_BOX_HEIGHT);
  // The drawing is scaled until one side meets the box: 1800 x 520 is halved, which gives a height
  // of 260. The side of 0.5 would shrink to less than a pixel and comes out as 1, so no picture
  // gets a side of 0. Without width and height, the viewBox supplies the proportions.
  const struct {
    const char* size;
    std::uint32_t width, height;
  } cases[] = {
      {R"(width="100" height="100")", BOX_HEIGHT, BOX_HEIGHT},
      {R"(width="1800" height="520")", BOX_WIDTH, 260},
      {R"(width="10" height="1000")", 5, BOX_HEIGHT},
      {R"(width="0.5" height="1000")", 1, BOX_HEIGHT},
      {R"(viewBox="0 0 300 100")", BOX_WIDTH, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    write_file(dir / "d.SVG", std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" )") + c.size + "/>");
    auto doc = ImageDocument::open(dir / "d.SVG");
    ASSERT_TRUE(doc.has_value()) << doc.error().display();
    EXPECT_EQ(doc->width(), c.width);
    EXPECT_EQ(doc->height(), c.height);
    EXPECT_FALSE(doc->dirty());
  }

  write_file(dir / "half.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100">
    <rect x="50" y="0" width="50" height="100" fill="#3366cc" fill-opacity="0.5"/></svg>)");
  auto doc = ImageDocument::open(dir / "half.svg").value();
  // (10, 10) lies left of the rectangle, where nothing is drawn. The pixel at (400, 260) lies
  // under it and has to carry the full colour beside its alpha of 128; premultiplied red would
  // read about 26 instead of 51.
  EXPECT_EQ(doc.pixel(10, 10), (Rgba{0, 0, 0, 0}));
  const Rgba drawn = doc.pixel(400, 260).value();
  EXPECT_NEAR(drawn.r, 0x33, 1);
  EXPECT_NEAR(drawn.g, 0x66, 1);
  EXPECT_NEAR(drawn.b, 0xcc, 1);
  EXPECT_NEAR(drawn.a, 128, 1);
}

TEST(SvgTest, RelativeImageResolvesFromTheFilesFolder) {
  TempDir dir;
  fs::create_directory(dir / "art");
  const Bytes red = {255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0};
  write_file(dir / "art" / "dot.png", make_png({2, 2, SPNG_COLOR_TYPE_TRUECOLOR, 8, false, red}));
  write_file(dir / "art" / "linked.svg", R"(<svg xmlns="http://www.w3.org/2000/svg"
      xmlns:xlink="http://www.w3.org/1999/xlink" width="10" height="10">
      <image x="0" y="0" width="10" height="10" preserveAspectRatio="none" xlink:href="dot.png"/></svg>)");
  // The working folder is elsewhere, so only the file's own folder can find dot.png.
  ASSERT_NE(fs::current_path(), dir.path() / "art");
  auto doc = ImageDocument::open(dir / "art" / "linked.svg");
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  // preserveAspectRatio="none" stretches the red dot over the whole drawing. Had dot.png not been
  // found, nothing would be drawn and this pixel would be transparent.
  EXPECT_EQ(doc->pixel(260, 260), (Rgba{255, 0, 0, 255}));
}

TEST(SvgTest, PremultipliedToStraight) {
  // Each colour is multiplied by 255 and divided by alpha: 64 at 128 is 127.5 and rounds to 128,
  // and 1 at 3 is 85. A colour above its alpha is clamped, so 255 at 128 stays 255. At alpha 0
  // there is nothing to divide by and the result is all zero.
  const struct {
    Rgba in, out;
  } cases[] = {
      {{64, 0, 0, 128}, {128, 0, 0, 128}}, {{10, 20, 30, 0}, {0, 0, 0, 0}},
      {{0, 0, 0, 0}, {0, 0, 0, 0}},        {{200, 100, 0, 255}, {200, 100, 0, 255}},
      {{1, 1, 1, 3}, {85, 85, 85, 3}},     {{255, 128, 1, 128}, {255, 255, 2, 128}},
  };
  for (const auto& c : cases) EXPECT_EQ(paint_core::codec::unpremultiply(c.in), c.out);
}

TEST(OpenErrorsTest, EachFailureHasItsKindAndText) {
  TempDir dir;
  const Bytes png = pattern_document(4, 4).encode(ImageFormat::Png).value();
  for (const char* name : {"png-data.jpg", "x.gif", "x.WEBP", "x.tga", "x.ico", "x.xyz", "noext"}) {
    // Each of these files holds a valid PNG, so only the name can make them fail: .jpg sends the
    // bytes to the JPEG reader, and the other extensions are refused or not recognised.
    write_file(dir / name, png);
  }
  for (const char* name : {"empty.png", "empty.jpg", "empty.bmp", "empty.tif"}) write_file(dir / name, "");
  write_file(dir / "bad.svg", "<svg xmlns='http://www.w3.org/2000/svg'><rect");
  fs::create_directory(dir / "folder.png");
  // The same missing file is an Image error for a raster name and an Io error for an SVG, so the
  // kind is listed for each case along with the text.
  const struct {
    const char* name;
    Kind kind;
    const char* text;  // part of the display text
  } cases[] = {
      {"missing.png", Kind::Image, "image error: No such file or directory (os error 2)"},
      {"folder.png", Kind::Image, "Is a directory"},
      {"png-data.jpg", Kind::Image, "image error: JPEG decoding error"},
      {"x.gif", Kind::Image, "image error: The image format GIF is not supported"},
      {"x.WEBP", Kind::Image, "WebP is not supported"},
      {"x.tga", Kind::Image, "TGA is not supported"},
      {"x.ico", Kind::Image, "ICO is not supported"},
      {"x.xyz", Kind::Image, "extension .xyz was not recognized"},
      {"noext", Kind::Image, "image error: The image format could not be determined"},
      {"empty.png", Kind::Image, "image error: PNG decoding error"},
      {"empty.jpg", Kind::Image, "image error: JPEG decoding error"},
      {"empty.bmp", Kind::Image, "image error: BMP decoding error: not a BMP file"},
      {"empty.tif", Kind::Image, "image error: TIFF decoding error"},
      {"missing.svg", Kind::Io, "io error: No such file or directory (os error 2)"},
      {"bad.svg", Kind::Svg, "svg error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ImageDocument::open(dir / c.name);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().kind(), c.kind);
    EXPECT_NE(doc.error().display().find(c.text), std::string::npos) << doc.error().display();
  }
  // Without a file name there are only the first bytes to go by. Bytes that match no known
  // signature, or no bytes at all, are an unsupported format and not a damaged image.
  auto unknown = ImageDocument::decode(Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), Kind::UnsupportedFormat);
  EXPECT_EQ(ImageDocument::decode(Bytes{}).error().kind(), Kind::UnsupportedFormat);
}

// The half-open range header_begin to header_end is what the broken-header test overwrites. It
// starts behind the signature, so the file is still taken for its own format and that format's
// decoder has to refuse it. For PNG it covers most of IHDR, for BMP the pixel offset up to the bit
// depth, and for TIFF the position of the first directory.
struct ReadableFile {
  const char* name;
  Bytes bytes;
  std::size_t header_begin, header_end;  // header bytes after the signature
};

std::vector<ReadableFile> small_files_of_every_readable_format(const TempDir& dir) {
  const auto doc = pattern_document(24, 20);
  Bytes tiff_raw(24 * 20 * 3);
  for (std::size_t i = 0; i < tiff_raw.size(); ++i) tiff_raw[i] = static_cast<std::uint8_t>(i * 13);
  Bytes wide_raw(24 * 20 * 4 * 2);
  // Used both as 16-bit PNG samples and as 16-bit TIFF samples: 24 * 20 pixels, four channels, two
  // bytes each. The byte order differs between the two, which does not matter here, as any bytes
  // make valid samples.
  for (std::size_t i = 0; i < wide_raw.size(); ++i) wide_raw[i] = static_cast<std::uint8_t>(i * 29);
  Bytes float_raw;
  for (std::size_t i = 0; i < 24 * 20 * 4; ++i) {
    const Bytes sample = host_samples<float>({static_cast<float>(i % 7) / 6.0f});
    float_raw.insert(float_raw.end(), sample.begin(), sample.end());
  }
  // Runs of three pixels, each row closed by an end of row.
  Bytes rle;
  for (std::uint8_t y = 0; y < 20; ++y) {
    // Eight runs of three fill the 24 pixels of a row exactly. The colours stay in 0 to 3, the
    // four entries of RLE_PALETTE.
    for (std::uint8_t x = 0; x < 24; x += 3) rle.insert(rle.end(), {3, static_cast<std::uint8_t>((x / 3 + y) % 4)});
    rle.insert(rle.end(), {0, 0});
  }
  rle.insert(rle.end(), {0, 1});
  return {{"f.png", doc.encode(ImageFormat::Png).value(), 8, 28},
          {"interlaced16.png", make_png({24, 20, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, true, wide_raw}), 8, 28},
          {"f.jpg", doc.encode(ImageFormat::Jpeg).value(), 3, 24},
          {"f.bmp", doc.encode(ImageFormat::Bmp).value(), 10, 30},
          {"rle.bmp", make_rle_bmp(24, 20, 8, 1, rle), 10, 30},
          {"f.tif", make_tiff(dir, {24, 20, PHOTOMETRIC_RGB, 3, 8, tiff_raw, 0, 4}), 4, 8},
          {"planar-tiles.tif",
           make_tiff(dir, {24, 20, PHOTOMETRIC_RGB, 4, 16, wide_raw, EXTRASAMPLE_ASSOCALPHA, 0, ORIENTATION_TOPLEFT,
                           PLANARCONFIG_SEPARATE}),
           4, 8},
          {"planar-strips.tif",
           make_tiff(dir, {24, 20, PHOTOMETRIC_RGB, 4, 32, float_raw, EXTRASAMPLE_UNASSALPHA, 3, ORIENTATION_TOPLEFT,
                           PLANARCONFIG_SEPARATE, SAMPLEFORMAT_IEEEFP}),
           4, 8}};
}

TEST(DamagedFileTest, TruncatedOrBrokenHeadersFailWithImageErrors) {
  TempDir dir;
  for (const auto& f : small_files_of_every_readable_format(dir)) {
    Bytes truncated(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(f.bytes.size() / 2));
    // Twelve bytes reach past the signature of each format but not as far as the picture's size,
    // so the decoder must fail before it knows how large the picture is.
    Bytes header_only(f.bytes.begin(), f.bytes.begin() + 12);
    Bytes broken = f.bytes;
    std::fill(broken.begin() + static_cast<std::ptrdiff_t>(f.header_begin),
              broken.begin() + static_cast<std::ptrdiff_t>(f.header_end), 0xEE);
    for (const auto& [what, bytes] :
         {std::pair{"truncated", truncated}, {"header only", header_only}, {"broken", broken}}) {
      SCOPED_TRACE(std::string(f.name) + " " + what);
      for (const auto& doc : open_and_decode(dir, f.name, bytes)) {
        ASSERT_FALSE(doc.has_value());
        // The kind tells that the format was recognised and its decoder reported the damage.
        // Losing the signature would have given UnsupportedFormat instead.
        EXPECT_EQ(doc.error().kind(), Kind::Image) << doc.error().debug();
      }
    }
  }
}

// Random damage anywhere may decode to something or fail, but must never crash; the
// sanitisers watch every read.
TEST(DamagedFileTest, RandomCorruptionNeverCrashes) {
  TempDir dir;
  // The seed is fixed and the numbers of mt19937 are set by the C++ standard, so a failing round
  // comes up again with the same bytes. Remainders are used in place of the library's
  // distributions, whose results may differ between implementations.
  std::mt19937 rng(7);
  for (const auto& f : small_files_of_every_readable_format(dir)) {
    SCOPED_TRACE(f.name);
    for (int round = 0; round < 150; ++round) {
      Bytes bytes = f.bytes;
      const int flips = 1 + static_cast<int>(rng() % 8);
      for (int i = 0; i < flips; ++i) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
      // Every fifth round also cuts the damaged file to a random length from 0 to one byte less
      // than before, so an empty input can occur.
      if (round % 5 == 0) bytes.resize(rng() % bytes.size());
      auto doc = ImageDocument::decode(bytes);
      if (!doc) {
        // Nothing is read from a file here, so an Io error would mean that bad content was
        // reported as trouble with the file system.
        EXPECT_NE(doc.error().kind(), Kind::Io);
      }
    }
  }
}

// The cap counts what the document will hold: whole 64 x 64 tiles. A one-pixel-high row of
// 2^27 pixels is exactly 512 MiB of pixels but 32 GiB of tiles. Every way of making an image
// of a given size keeps to it.
TEST(DamagedFileTest, TheSizeCapCountsWholeTiles) {
  struct Case {
    std::uint32_t width, height;
    bool fits;
  };
  // A tile takes 64 * 64 * 4 bytes, 16 KiB. 16384 x 8192 fills 32768 of them, exactly 512 MiB, and
  // still fits. 8388621 x 7 is only about 224 MiB of pixels but needs 131073 tiles, over 2 GiB.
  // For the last two cases a product kept in 32 bits would wrap, to 0 for 131072 x 65536, and slip
  // under the cap.
  const Case cases[] = {
      {1, 1, true},          {16384, 8192, true},  // 512 MiB, every tile full
      {134217728, 1, false},                       // 512 MiB of pixels in 2^21 tiles
      {8388621, 7, false},   {64 * 2048, 64 * 1024, false}, {0xFFFFFFFFu, 0xFFFFFFFFu, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    EXPECT_EQ(ImageDocument::fits_memory_cap(c.width, c.height), c.fits);
    const auto checked = paint_core::codec::check_decode_size(c.width, c.height);
    EXPECT_EQ(checked.has_value(), c.fits);
    // Beyond the cap blank makes nothing at all rather than a table of a billion tiles.
    const auto blank = ImageDocument::blank(c.width, c.height, Rgba{1, 2, 3, 4});
    // blank has no error to return, so a size beyond the cap shows as a document that is 0 pixels
    // wide.
    EXPECT_EQ(blank.width(), c.fits ? c.width : 0u);
    if (c.fits) continue;
    EXPECT_FALSE(ImageDocument::with_size(c.width, c.height).has_value());
    EXPECT_EQ(checked.error().display(),
              "image error: Image too large: " + std::to_string(c.width) + " x " + std::to_string(c.height));
    EXPECT_EQ(checked.error().too_large_size(), (std::pair<std::uint64_t, std::uint64_t>{c.width, c.height}));
  }
  EXPECT_FALSE(paint_core::codec::check_decode_size(0, 5).has_value());
  // A side of 0 is refused as well, but not as too large, so the error carries no size.
  EXPECT_FALSE(paint_core::codec::check_decode_size(0, 5).error().too_large_size());

  // Raw pixels of a one-pixel-wide column: 8 MiB of bytes, but 2 GiB of tiles.
  const auto column = ImageDocument::from_rgba(1, 2097153, Bytes(4 * 2097153, 7));
  // 2097153 rows need 32769 tiles, one more than fit under the cap, although the pixel data handed
  // over are small.
  ASSERT_FALSE(column);
  EXPECT_EQ(column.error().display(), "image error: Image too large: 1 x 2097153");

  // The same through a real decoder: a valid 1 x 1 PNG whose header claims 2^27 x 1.
  Bytes png = make_png({1, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, false, {1, 2, 3, 4}});
  // In a PNG the width is at byte 16 and the height at 20, and the CRC at 29 covers the 17 bytes
  // of type and data from 12. Without a new CRC the file would count as damaged, and the declared
  // size would not be what this case tests.
  put_be32(&png[16], 134217728);
  put_be32(&png[20], 1);
  put_be32(&png[29], crc32(&png[12], 17));
  const auto decoded = ImageDocument::decode(png);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().display(), "image error: Image too large: 134217728 x 1");
}

TEST(DamagedFileTest, HugeDeclaredSizesFailBeforeAllocating) {
  TempDir dir;
  // PNG: a valid 1 x 1 file whose header claims 100000 x 100000.
  Bytes png = make_png({1, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, false, {1, 2, 3, 4}});
  // The file still holds the data of one pixel. A reader that allocated by the header alone would
  // ask for 100000 * 100000 * 4 bytes, 40 GB, before it found the data missing.
  put_be32(&png[16], 100000);
  put_be32(&png[20], 100000);
  put_be32(&png[29], crc32(&png[12], 17));

  // JPEG: sizes are 16-bit, so the largest it can declare.
  Bytes jpeg = make_jpeg(Bytes(16 * 16 * 3, 90), 16, 16, TJPF_RGB, TJSAMP_420);
  for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      // Both sides stay below the 65500 that JPEG allows, so the refusal has to come from the
      // memory cap and not from the check on the sides.
      jpeg[i + 5] = jpeg[i + 7] = 0xFD;
      jpeg[i + 6] = jpeg[i + 8] = 0xE8;  // 65000
      break;
    }
  }

  // A file header and the start of an info header by hand: the pixel offset is 54, the sides are
  // 100000 and the depth is 24 bits. The resize fills the remaining fields with zeros, which makes
  // the picture uncompressed, and leaves six bytes where the pixels would be.
  Bytes bmp = {'B', 'M'};
  put_le(bmp, 100, 4);
  put_le(bmp, 0, 4);
  put_le(bmp, 54, 4);
  put_le(bmp, 40, 4);
  put_le(bmp, 100000, 4);
  put_le(bmp, 100000, 4);
  put_le(bmp, 1, 2);
  put_le(bmp, 24, 2);
  bmp.resize(60);

  Bytes tiff = {'I', 'I', 42, 0};
  put_le(tiff, 8, 4);
  // A directory entry is a tag, a type, a count and a value; type 3 is a 16-bit number and type 4
  // a 32-bit one. In a little-endian file a short value sits in the low bytes of its field, so all
  // can be written as 32 bits. The tags rise, as TIFF requires, and the single strip claims
  // 4000000000 bytes at offset 200 of a 260-byte file.
  const std::uint32_t entries[][4] = {{256, 4, 1, 100000}, {257, 4, 1, 100000}, {258, 3, 1, 8},
                                      {259, 3, 1, 1},      {262, 3, 1, 1},      {273, 4, 1, 200},
                                      {277, 3, 1, 1},      {278, 4, 1, 100000}, {279, 4, 1, 4000000000u}};
  put_le(tiff, std::size(entries), 2);
  for (const auto& e : entries) {
    put_le(tiff, e[0], 2);
    put_le(tiff, e[1], 2);
    put_le(tiff, e[2], 4);
    put_le(tiff, e[3], 4);
  }
  put_le(tiff, 0, 4);
  tiff.resize(260);

  for (const auto& [name, bytes, size] : {std::tuple{"huge.png", png, "100000 x 100000"},
                                          {"huge.jpg", jpeg, "65000 x 65000"},
                                          {"huge.bmp", bmp, "100000 x 100000"},
                                          {"huge.tif", tiff, "100000 x 100000"}}) {
    SCOPED_TRACE(name);
    for (const auto& doc : open_and_decode(dir, name, bytes)) {
      ASSERT_FALSE(doc.has_value());
      EXPECT_EQ(doc.error().kind(), Kind::Image);
      EXPECT_EQ(doc.error().display(), std::string("image error: Image too large: ") + size);
    }
  }
}

// A number from /proc/self/status, in KiB; -1 when it is missing.
long status_kib(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The colon makes the whole field name match and not just a beginning. stol skips the blanks
    // in front of the number and stops at the unit behind it.
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

struct DecodePeak {
  bool decoded;
  long growth_kib;
};

// How far the peak of resident memory rose while decoding, measured in a child process so
// that the parent keeps its own memory and peak. A document of the same size is filled and
// dropped first: the decoded document then takes tiles the pool already holds in memory, and
// what remains of the rise is the decoder's own. None when the kernel cannot reset the peak.
std::optional<DecodePeak> peak_of_decoding(const Bytes& bytes, std::uint32_t width, std::uint32_t height) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    {
      // The inner block ends the life of warm before anything is measured, so its tiles are free
      // for the decoded document. The memset matters: memory that was reserved but not written is
      // not resident, and the decoder would appear to cause that growth.
      auto warm = ImageDocument::with_size(width, height).value();
      for (std::uint32_t ty = 0; ty < warm.tiles_y(); ++ty) {
        for (std::uint32_t tx = 0; tx < warm.tiles_x(); ++tx) {
          std::memset(warm.tile_data_mut(tx, ty), 1, ImageDocument::TILE_STRIDE * ImageDocument::TILE_SIZE);
        }
      }
    }
    long result[2] = {-1, 0};
    const int clear = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    // Writing 5 to clear_refs resets the recorded peak, VmHWM, to the memory resident now. The
    // peak read after decoding minus this starting value is therefore the rise caused by decoding
    // alone. If the write fails, result[0] stays -1 and the caller gets no measurement.
    if (clear >= 0 && ::write(clear, "5", 1) == 1) {
      const long before = status_kib("VmRSS");
      const bool decoded = ImageDocument::decode(bytes).has_value();
      result[0] = decoded ? 1 : 0;
      result[1] = status_kib("VmHWM") - before;
    }
    [[maybe_unused]] auto written = ::write(fds[1], result, sizeof result);
    ::_exit(0);
  }
  ::close(fds[1]);
  long result[2] = {-1, 0};
  // The two numbers are small enough for the pipe to pass them in one piece, so a single read is
  // enough. The parent has closed its own writing end by now; if the child dies early, the read
  // meets the end of the pipe and comes up short instead of waiting for ever.
  const bool got = ::read(fds[0], result, sizeof result) == static_cast<ssize_t>(sizeof result);
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  if (!got || result[0] < 0) return std::nullopt;
  return DecodePeak{result[0] == 1, result[1]};
}

// Decoders write straight into the document's tiles, a band of rows at a time: beyond the
// document, decoding needs memory for a band, not for another copy of the whole picture, also
// when the file breaks off and the decoder fails part-way.
TEST(DamagedFileTest, DecodingHoldsTheDocumentAndABandOnly) {
  TempDir dir;
  constexpr std::uint32_t W = 2048, H = 4096;  // 32 MiB of pixels; a band of 64 rows is 512 KiB
  const ImageDocument flat = ImageDocument::blank(W, H, Rgba{90, 120, 200, 255});
  const Bytes jpeg = flat.encode(ImageFormat::Jpeg).value();
  const Bytes jpeg_cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() / 2));
  Bytes rle;
  for (std::uint32_t y = 0; y < H; ++y) {
    // Each step adds 256 pixels, two runs of 128 in different colours, so eight steps fill a row
    // of 2048 exactly.
    for (std::uint32_t x = 0; x + 256 <= W; x += 256) rle.insert(rle.end(), {128, 1, 128, 2});
    rle.insert(rle.end(), {0, 0});
  }
  rle.insert(rle.end(), {0, 1});
  const Bytes bmp_palette = {255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0};
  std::vector<std::uint16_t> colormap(3 * 256, 0x8000);
  // The sizes avoid padding: 2048 is a multiple of 4, so the 8-bit BMP is just width * height
  // bytes. The files themselves are built in the parent before it forks, and so do not count as
  // growth in the child.
  const struct {
    const char* name;
    Bytes file;
    bool decodes;
  } cases[] = {
      {"PNG", flat.encode(ImageFormat::Png).value(), true},
      {"PNG, interlaced grey", make_png({W, H, SPNG_COLOR_TYPE_GRAYSCALE, 8, true, Bytes(std::size_t{W} * H, 77)}),
       true},
      {"JPEG", jpeg, true},
      {"JPEG cut off halfway", jpeg_cut, false},
      {"BMP, 8-bit", make_bmp({40, W, H, 8, 0, bmp_palette, {}, Bytes(std::size_t{W} * H, 1)}), true},
      {"BMP, run-length encoded", make_bmp({40, W, H, 8, 1, bmp_palette, {}, rle}), true},
      {"TIFF palette in one strip",
       make_tiff(dir, {W, H, PHOTOMETRIC_PALETTE, 1, 8, Bytes(std::size_t{W} * H, 3), 0, H, ORIENTATION_TOPLEFT,
                       PLANARCONFIG_CONTIG, SAMPLEFORMAT_UINT, colormap}),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto peak = peak_of_decoding(c.file, W, H);
    // Ends the whole test as skipped, not only this case, since a kernel that cannot reset the
    // peak once cannot do so for the other files either.
    if (!peak) GTEST_SKIP() << "the peak of resident memory cannot be reset here";
    EXPECT_EQ(peak->decoded, c.decodes);
    // 8 MiB leaves room for several bands and the libraries' own buffers, but is only a quarter of
    // the 32 MiB that a second copy of the picture would take.
    EXPECT_LT(peak->growth_kib, 8 * 1024) << "KiB above the document";
  }
}

// Starts each test with a small old picture at target() and a larger dirty document to be saved
// over it. Tests of failure end with expect_untouched, which compares the file with old_bytes.
class AtomicSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_bytes = pattern_document(5, 5).encode(ImageFormat::Png).value();
    write_file(target(), old_bytes);
    ASSERT_TRUE(doc.dirty());
  }
  fs::path target() const { return dir / "picture.png"; }
  // Three things must hold after a failed save: the old bytes are still there, the folder has no
  // other entry such as a temporary file, and the document still counts as unsaved. A test that
  // puts something else into the folder has to remove it before calling this.
  void expect_untouched() {
    EXPECT_EQ(read_file(target()), old_bytes);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"picture.png"});
    EXPECT_TRUE(doc.dirty());
  }

  TempDir dir;
  Bytes old_bytes;
  ImageDocument doc = pattern_document(300, 200);
};

TEST_F(AtomicSaveTest, ReplacesTheFileKeepingItsPermissions) {
  // Owner read and write plus group read is not what a common umask gives a new file, so a
  // replacement that did not take over the old mode would show.
  fs::permissions(target(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(doc.save(target()).has_value());
  EXPECT_FALSE(doc.dirty());
  EXPECT_EQ(read_file(target()), doc.encode(ImageFormat::Png).value());
  EXPECT_EQ(fs::status(target()).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"picture.png"});

  // A new file gets the usual mode for the umask.
  const mode_t old_mask = ::umask(027);
  // With a mask of 027 the usual 0666 becomes 0640, the mode expected below. The mask belongs to
  // the whole process, so only the outcome is noted here and the old mask is put back before an
  // assertion can leave the test.
  const bool saved = doc.save(dir / "new.bmp").has_value();
  ::umask(old_mask);
  ASSERT_TRUE(saved);
  EXPECT_EQ(fs::status(dir / "new.bmp").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(AtomicSaveTest, SavingThroughALinkReplacesTheLinkedFile) {
  fs::create_symlink("picture.png", dir / "link.png");
  ASSERT_TRUE(doc.save(dir / "link.png").has_value());
  // Moving the new file onto the link's own name would turn link.png into an ordinary file and
  // leave picture.png with its old content. The two checks together rule that out.
  EXPECT_TRUE(fs::is_symlink(dir / "link.png"));
  EXPECT_EQ(read_file(target()), doc.encode(ImageFormat::Png).value());
}

TEST_F(AtomicSaveTest, TargetThatIsAFolderIsLeftAlone) {
  fs::create_directory(dir / "folder.png");
  auto saved = doc.save(dir / "folder.png");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), Kind::Image);
  EXPECT_NE(saved.error().display().find("Is a directory"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(dir / "folder.png"));
  // expect_untouched accepts only picture.png in the folder, so the one made for this test has to
  // go first. remove deletes only an empty folder, so it would fail if the save had left something
  // inside.
  fs::remove(dir / "folder.png");
  expect_untouched();
}

TEST_F(AtomicSaveTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
  // The file-size limit makes the write fail part-way, as a full disk would.
  auto save_with_small_file_limit = [&](ImageDocument& document) {
    // A write beyond RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with EFBIG instead, error 27 in the expected text. Limit and
    // signal handling apply to the whole process, so both are put back before the result is
    // returned and checked.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    // Only the soft limit is lowered. A process without privileges could not raise the hard limit
    // again, and later tests would be stuck with 4096 bytes.
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    auto saved = document.save(target());
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, SIG_DFL);
    return saved;
  };
  auto saved = save_with_small_file_limit(doc);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().display(), "image error: File too large (os error 27)");
  expect_untouched();

  // Big enough for the PNG encoder to compress bands on several threads while it writes.
  ImageDocument big = content_document(Content::Noise, 1024, 1100);
  big.set_dirty(true);
  saved = save_with_small_file_limit(big);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().display(), "image error: File too large (os error 27)");
  EXPECT_TRUE(big.dirty());
  expect_untouched();

  // An encoder failure happens after the temporary file exists, too.
  ImageDocument empty;
  empty.set_dirty(true);
  ASSERT_FALSE(empty.save(target()).has_value());
  EXPECT_TRUE(empty.dirty());
  expect_untouched();
}

// Permissions do not bind root, so as root the save runs as an unprivileged user in a child
// process. Returns "saved" or the error's display text.
std::string save_without_privileges(ImageDocument& doc, const fs::path& path) {
  if (::geteuid() != 0) {
    auto saved = doc.save(path);
    return saved ? "saved" : saved.error().display();
  }
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string text = "could not drop privileges";
    // The group has to change first: after setuid the process is no longer root and may not change
    // it. If either call fails, the message set above goes back to the test, which then fails on
    // the text instead of saving as root.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      auto saved = doc.save(path);
      text = saved ? "saved" : saved.error().display();
    }
    [[maybe_unused]] auto written = ::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // Only the text comes back from the child; what save does to its copy of doc, the dirty flag
  // included, does not reach the caller. The loop runs until the end of the pipe, which comes once
  // the child has exited, as the parent closed its own writing end before.
  std::string message;
  char buffer[256];
  ssize_t got = 0;
  while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) message.append(buffer, static_cast<std::size_t>(got));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return message;
}

TEST_F(AtomicSaveTest, UnwritableFolderOrFileLeavesTheOldFile) {
  using fs::perms;
  const perms read_only = perms::owner_read | perms::group_read | perms::others_read;
  const perms everyone_rx = read_only | perms::owner_exec | perms::group_exec | perms::others_exec;
  // In the second case the folder would allow a new file to be moved over the old one, because a
  // rename needs rights to the folder and not to the file. The refusal expected there means that
  // save respects the mode of the target itself.
  const struct {
    const char* name;
    perms folder, file;
  } cases[] = {
      {"folder without write permission", everyone_rx, perms::owner_read | perms::owner_write},
      {"read-only file in a writable folder", perms::all, read_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(target(), c.file);
    fs::permissions(dir.path(), c.folder);
    const std::string message = save_without_privileges(doc, target());
    // Rights are restored before the checks, folder first, because expect_untouched has to list
    // the folder and read the file, and the next case starts from the same state.
    fs::permissions(dir.path(), perms::owner_all);
    fs::permissions(target(), perms::owner_read | perms::owner_write);
    EXPECT_EQ(message, "image error: Permission denied (os error 13)");
    expect_untouched();
  }
}

}  // namespace
