// Writes the fuzz targets' starting files, one folder per target: small pictures of every
// readable layout, a manifest, an update archive and a hand-over message. Made here rather
// than kept as files, so every seed is known to be what its name says.

#include <archive.h>
#include <archive_entry.h>
#include <spng.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "desktop/decode_message.hpp"
#include "fuzz_support.hpp"
#include "paint_core/document.hpp"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using paint_core::ImageDocument;
using paint_core::ImageFormat;

namespace {

// Keeps NUL bytes inside the view. A bare literal ends at its first NUL, so callers that need one
// inside pass a std::string built with an explicit length.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Ends the process on a failed encoding, so no seed is left out silently. The parameter is taken
// by value so that the buffer can be moved out.
Bytes must(std::expected<Bytes, paint_core::PaintError> bytes) {
  if (!bytes) fuzz::broken("cannot encode a seed: " + bytes.error().debug());
  return std::move(*bytes);
}

// Every third pixel, from the first, has alpha 0 and the others 200. Channels wrap at 256: pixel 7
// gets red 280 - 256 = 24, green 115, blue 49 and alpha 200.
ImageDocument pattern(std::uint32_t w, std::uint32_t h) {
  Bytes rgba;
  for (std::uint32_t i = 0; i < w * h; ++i) {
    rgba.insert(rgba.end(), {static_cast<std::uint8_t>(i * 40), static_cast<std::uint8_t>(255 - i * 20),
                             static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(i % 3 == 0 ? 0 : 200)});
  }
  return ImageDocument::from_rgba(w, h, rgba).value();
}

// Lowest byte first: 0xF800 in four bytes becomes 00 F8 00 00. Higher bytes that do not fit the
// count are dropped, and the count must not exceed 8, the width of the shifted value.
void put_le(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A BMP with a 40-byte (or 12-byte core) header; masks follow the 40-byte header.
Bytes bmp(std::uint32_t header, std::int32_t w, std::int32_t h, std::uint16_t bpp, std::uint32_t compression,
          const Bytes& palette, const std::vector<std::uint32_t>& masks, const Bytes& pixels) {
  // Where the pixels start, counted from the start of the file: 14 + 40 + 0 + 16 = 70 for the
  // run-length picture with four palette entries, 14 + 40 + 12 = 66 for the one with three masks.
  const std::size_t offset = 14 + header + masks.size() * 4 + palette.size();
  Bytes file = {'B', 'M'};
  put_le(file, offset + pixels.size(), 4);
  put_le(file, 0, 4);
  put_le(file, offset, 4);
  put_le(file, header, 4);
  // The short header has 16-bit sizes and no place for compression, a palette count or masks.
  // Masks must be empty with it, because the offset above counts them while only the other branch
  // writes them.
  if (header == 12) {
    put_le(file, static_cast<std::uint32_t>(w), 2);
    put_le(file, static_cast<std::uint32_t>(h), 2);
    put_le(file, 1, 2);
    put_le(file, bpp, 2);
  } else {
    put_le(file, static_cast<std::uint32_t>(w), 4);
    // A negative height, meaning rows stored from the top down, survives the cast: -2 is written
    // as FE FF FF FF.
    put_le(file, static_cast<std::uint32_t>(h), 4);
    put_le(file, 1, 2);
    put_le(file, bpp, 2);
    put_le(file, compression, 4);
    put_le(file, pixels.size(), 4);
    put_le(file, 2835, 4);
    put_le(file, 2835, 4);
    // An entry takes four bytes, so the 16-byte palette gives 4 and an empty one 0.
    put_le(file, palette.size() / 4, 4);
    put_le(file, 0, 4);
    for (std::uint32_t m : masks) put_le(file, m, 4);
  }
  file.insert(file.end(), palette.begin(), palette.end());
  // Pixels are copied as given, so the caller pads each row to four bytes: two 24-bit pixels are 6
  // bytes and need 2 more.
  file.insert(file.end(), pixels.begin(), pixels.end());
  return file;
}

// Compresses a 16 x 8 picture of made-up samples. The pixel format sets the bytes per pixel, so
// the buffer is 128 bytes for grey, 384 for RGB and 512 for CMYK.
Bytes jpeg(int pixel_format, int subsampling, int flags) {
  const int w = 16, h = 8, channels = tjPixelSize[pixel_format];
  Bytes pixels(static_cast<std::size_t>(w * h * channels));
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 37);
  tjhandle handle = tjInitCompress();
  // A null pointer and a zero size make TurboJPEG allocate the output itself. That memory has to
  // go back through tjFree, after the copy into file.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // The 0 after the width is the row pitch and stands for rows without padding, which is how
  // pixels was filled.
  if (tjCompress2(handle, pixels.data(), w, 0, h, pixel_format, &out, &size, subsampling, 80, flags) != 0) {
    fuzz::broken(std::string("cannot write a JPEG seed: ") + tjGetErrorStr2(handle));
  }
  Bytes file(out, out + size);
  tjFree(out);
  tjDestroy(handle);
  return file;
}

// The picture's start-of-frame made to declare a width of 65 535, beyond what JPEG allows.
Bytes jpeg_too_wide(Bytes file) {
  // Starts behind the two-byte start marker. The bound keeps the furthest byte written, i + 8,
  // inside the file.
  for (std::size_t i = 2; i + 9 < file.size(); ++i) {
    if (file[i] == 0xFF && file[i + 1] == 0xC0) {
      // From the marker on come two bytes each of marker and length, one of precision, two of
      // height and two of width, hence 7 and 8. Height and compressed data stay as they were, so
      // only the declared width is false.
      file[i + 7] = file[i + 8] = 0xFF;
      return file;
    }
  }
  // Reached also for a progressive picture, whose frame header has another marker. The call does
  // not return, so no value is needed after it.
  fuzz::broken("the JPEG written by libjpeg-turbo has no baseline frame header");
}

// A progressive picture whose last scan is repeated until there are more scans than the
// decoder will read.
Bytes jpeg_many_scans(const Bytes& file) {
  // Zero can mean "none found" because the search begins at 2.
  std::size_t last_scan = 0;
  for (std::size_t i = 2; i + 1 < file.size(); ++i) {
    // Later matches replace earlier ones, which leaves the last scan. Compressed data cannot
    // imitate the marker, since JPEG puts a zero byte after an FF there.
    if (file[i] == 0xFF && file[i + 1] == 0xDA) last_scan = i;
  }
  if (last_scan == 0 || file.size() < last_scan + 2)
    fuzz::broken("the progressive JPEG written by libjpeg-turbo has no scan");
  // From the scan's marker up to the two-byte end marker, which must not be repeated with it.
  const Bytes scan(file.begin() + static_cast<std::ptrdiff_t>(last_scan), file.end() - 2);
  // The original scans stay in place and only the end marker is taken off; the 520 copies follow,
  // and the end marker is put back last. A copy left behind that marker would not count as part of
  // the picture.
  Bytes out(file.begin(), file.end() - 2);
  for (int i = 0; i < 520; ++i) out.insert(out.end(), scan.begin(), scan.end());
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

// The same PNG with its chunks rearranged: the image data cut into chunks of a few bytes, and
// a text chunk between the image data and the end.
struct PngChunk {
  // Four letters. Length and checksum are not kept, because png_file works both out again from
  // type and data.
  std::string type;
  Bytes data;
};

// Splits a complete, well-formed PNG, such as the encoders here produce: the stored length is used
// as it stands and the checksum is skipped without being compared.
std::vector<PngChunk> png_chunks(const Bytes& file) {
  std::vector<PngChunk> chunks;
  // Begins behind the 8-byte signature. A chunk without data takes 12 bytes, so the empty end
  // chunk still passes the test and the loop then stops at the end of the file.
  for (std::size_t at = 8; at + 12 <= file.size();) {
    // The length is stored highest byte first. The top byte is widened before its shift, as 0x80
    // or more shifted by 24 would not fit an int.
    const std::size_t n =
        std::size_t{file[at]} << 24 | std::size_t{file[at + 1]} << 16 | file[at + 2] << 8 | file[at + 3];
    chunks.push_back({std::string(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                  file.begin() + static_cast<std::ptrdiff_t>(at + 8)),
                      Bytes(file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                            file.begin() + static_cast<std::ptrdiff_t>(at + 8 + n))});
    // Length, type and checksum take 12 bytes around the data: a header chunk with 13 data bytes
    // at offset 8 puts the next chunk at 33.
    at += 12 + n;
  }
  return chunks;
}

// The reverse of png_chunks. Chunks are written in the order given, so callers keep the header
// first and the end chunk last.
Bytes png_file(const std::vector<PngChunk>& chunks) {
  Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const PngChunk& chunk : chunks) {
    const auto n = static_cast<std::uint32_t>(chunk.data.size());
    file.insert(file.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    // The checksum covers type and data but not the length, so the position behind the length is
    // noted. It is an index rather than a pointer because the inserts below may move the buffer.
    const std::size_t typed = file.size();
    file.insert(file.end(), chunk.type.begin(), chunk.type.end());
    file.insert(file.end(), chunk.data.begin(), chunk.data.end());
    const auto crc = static_cast<std::uint32_t>(crc32(0, file.data() + typed, static_cast<uInt>(4 + n)));
    file.insert(file.end(), {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                             static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
  }
  return file;
}

// Readers join the data of successive IDAT chunks into one compressed stream, so cutting it
// anywhere leaves the picture the same. Other chunks are copied in their order, which keeps the
// pieces next to each other.
Bytes png_in_small_data_chunks(const Bytes& file) {
  std::vector<PngChunk> out;
  for (const PngChunk& chunk : png_chunks(file)) {
    if (chunk.type != "IDAT") {
      out.push_back(chunk);
      continue;
    }
    for (std::size_t at = 0; at < chunk.data.size(); at += 5) {
      // The last piece is shorter when the length is no multiple of 5: 12 bytes become 5, 5 and 2.
      const auto end = std::min(chunk.data.size(), at + 5);
      out.push_back({"IDAT", Bytes(chunk.data.begin() + static_cast<std::ptrdiff_t>(at),
                                   chunk.data.begin() + static_cast<std::ptrdiff_t>(end))});
    }
  }
  return png_file(out);
}

Bytes png_with_text_after_data(const Bytes& file) {
  auto chunks = png_chunks(file);
  // The position before the last chunk lies between the image data and the end chunk. The explicit
  // string length keeps the NUL that separates keyword and text.
  chunks.insert(chunks.end() - 1, {"tEXt", text(std::string("Comment\0after the pixels", 25))});
  return png_file(chunks);
}

// From a million pixels up PNG rows are inflated and stored on two threads: a gradient of
// that size in several image data chunks, and a plain grey one.
Bytes big_rgba_png() {
  // 1024 x 1024 is 1,048,576 pixels, just over the million from which two threads are used.
  constexpr std::uint32_t SIDE = 1024;
  Bytes rgba(std::size_t{SIDE} * SIDE * 4);
  for (std::uint32_t y = 0; y < SIDE; ++y) {
    for (std::uint32_t x = 0; x < SIDE; ++x) {
      std::uint8_t* p = &rgba[(std::size_t{y} * SIDE + x) * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      // At most 127 + 127 = 254, so blue does not wrap, while red and green start again every 256
      // pixels.
      p[2] = static_cast<std::uint8_t>(x / 8 + y / 8);
      // Alpha falls from 255 in the first row to 0 in the last four, where y / 4 is 255.
      p[3] = static_cast<std::uint8_t>(255 - y / 4);
    }
  }
  return must(ImageDocument::from_rgba(SIDE, SIDE, rgba).value().encode(ImageFormat::Png));
}

// With a palette, its first entry is transparent; keyed grey and RGB pictures get a transparent
// colour of value 1 (the first sample of raw is 1 too).
Bytes png(std::uint8_t color_type, std::uint8_t depth, bool interlaced, const Bytes& raw, const Bytes& plte = {},
          bool keyed = false, std::uint32_t width = 4, std::uint32_t height = 2) {
  // The raw bytes are rows as PNG packs them, without filter bytes: 4 x 2 takes 8 bytes at 8-bit
  // grey, 24 at 8-bit RGB and 2 at two bits per pixel.
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  // The two zeros are the compression and filter methods, for which PNG defines no other value.
  spng_ihdr ihdr{width, height, depth, color_type, 0, 0, static_cast<std::uint8_t>(interlaced ? 1 : 0)};
  spng_set_ihdr(ctx, &ihdr);
  if (!plte.empty()) {
    spng_plte palette{};
    // Three bytes per colour, so 12 bytes give 4 entries; the format allows at most 256.
    palette.n_entries = static_cast<std::uint32_t>(plte.size() / 3);
    for (std::size_t i = 0; i < palette.n_entries; ++i) {
      palette.entries[i] = {plte[i * 3], plte[i * 3 + 1], plte[i * 3 + 2], 0};
    }
    spng_set_plte(ctx, &palette);
    spng_trns trns{};
    // One alpha value for a longer palette is valid: entries without a value count as opaque. The
    // palette is set first because the transparency refers to it.
    trns.n_type3_entries = 1;
    trns.type3_alpha[0] = 0;
    spng_set_trns(ctx, &trns);
  }
  if (keyed) {
    spng_trns trns{};
    // Grey and RGB fields are all filled so that one branch serves both colour types. In the keyed
    // grey seed 1, 2, 3, 1, 5, 1, 7, 8 the pixels 0, 3 and 5 become transparent; for RGB all three
    // samples must be 1.
    trns.gray = trns.red = trns.green = trns.blue = 1;
    spng_set_trns(ctx, &trns);
  }
  // SPNG_FMT_PNG says that raw is already in the layout the header declares, so nothing is
  // converted. Finalizing writes the end of the file, without which the buffer would be
  // incomplete.
  if (spng_encode_image(ctx, raw.data(), raw.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0) {
    fuzz::broken("cannot write a PNG seed");
  }
  std::size_t size = 0;
  int error = 0;
  // The buffer now belongs to the caller and is not released with the context, hence the copy and
  // the free.
  auto* out = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &size, &error));
  Bytes file(out, out + size);
  std::free(out);
  spng_ctx_free(ctx);
  return file;
}

// Reads byte by byte until the end. The character is kept in an int so that a 0xFF byte is not
// mistaken for EOF.
Bytes read_back(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  Bytes bytes;
  for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<std::uint8_t>(c));
  std::fclose(f);
  return bytes;
}

// A TIFF written by libtiff as described; the sample bytes are given as stored (one strip, or
// one tile, per plane), so layouts libtiff cannot convert itself are possible too.
struct TiffLayout {
  // The defaults describe a 4 x 3 picture of 8-bit RGB, 36 bytes in one strip. Seeds name only
  // what differs, in the order of declaration, as designated initializers require.
  std::uint32_t width = 4, height = 3;
  std::uint16_t samples = 3, bits = 8, format = SAMPLEFORMAT_UINT, photometric = PHOTOMETRIC_RGB;
  std::uint16_t planar = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE;
  // The extra sample must also be counted in samples. Zero writes no tag.
  std::uint16_t extra = 0;  // the kind of the one extra sample, if any
  bool tiled = false;
  std::uint16_t subsampling = 1;  // YCbCr chroma subsampling, both ways
};

// Every call writes the same scratch file and returns its contents, so a later call may overwrite
// it. The samples must fill all planes equally.
Bytes tiff_file(const fs::path& scratch, const TiffLayout& layout, const Bytes& samples) {
  const fs::path path = scratch / "seed.tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, layout.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, layout.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, layout.bits);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, layout.format);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, layout.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, layout.planar);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, layout.compression);
  // This tag takes a count and a pointer to that many values, unlike the single numbers above.
  if (layout.extra != 0) TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &layout.extra);
  if (layout.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
  if (layout.subsampling != 1) TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, layout.subsampling, layout.subsampling);
  const std::uint32_t planes = layout.planar == PLANARCONFIG_SEPARATE ? layout.samples : 1;
  // Planes lie one after another in samples: the 288 bytes of the double picture are three planes
  // of 96, which is 4 x 3 values of 8 bytes.
  const std::size_t plane_bytes = samples.size() / planes;
  if (layout.tiled) {
    // TIFF wants tile sides in multiples of 16. The sample bytes must fill a whole tile even when
    // the picture is only 4 x 3.
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
  } else {
    // As many rows per strip as the picture has makes one strip per plane, so the number p below
    // names both strip and plane.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, layout.height);
  }
  for (std::uint32_t p = 0; p < planes; ++p) {
    void* data = const_cast<std::uint8_t*>(samples.data() + p * plane_bytes);
    if (layout.tiled) {
      TIFFWriteEncodedTile(tif, p, data, static_cast<tmsize_t>(plane_bytes));
    } else {
      TIFFWriteEncodedStrip(tif, p, data, static_cast<tmsize_t>(plane_bytes));
    }
  }
  // Closing writes the directory that describes the picture, so the file can be read back only
  // after it.
  TIFFClose(tif);
  return read_back(path);
}

// Copies the values in the machine's own byte order, which is also the order libtiff gives a new
// file opened with plain "w".
template <class Sample>
Bytes samples_of(const std::vector<Sample>& values) {
  Bytes bytes(values.size() * sizeof(Sample));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Values wrap at 256. An odd step passes through all 256 before repeating; 20 repeats after 64,
// more than the 36 bytes it is used for.
Bytes counting(std::size_t n, unsigned step) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * step);
  return bytes;
}

// The many layouts the TIFF reader handles on its own route and on libtiff's.
std::map<std::string, Bytes> tiff_seeds(const fs::path& scratch) {
  std::map<std::string, Bytes> files;
  files["rgb-lzw-strips.tif"] = tiff_file(scratch, {.compression = COMPRESSION_LZW}, counting(4 * 3 * 3, 20));
  files["rgba16-tiles.tif"] = tiff_file(scratch,
                                        {.samples = 4,
                                         .bits = 16,
                                         .compression = COMPRESSION_ADOBE_DEFLATE,
                                         .extra = EXTRASAMPLE_UNASSALPHA,
                                         .tiled = true},
                                        counting(16 * 16 * 4 * 2, 11));
  // Halves: zero, a subnormal, one half, one, more than one, infinity, not a number, minus one.
  const std::vector<std::uint16_t> halves = {0x0000, 0x0001, 0x3800, 0x3C00, 0x4000, 0x7C00, 0x7E00, 0xBC00};
  // Runs from -0.1 to about 1.07, so the samples include some below black and some above white.
  std::vector<float> floats;
  for (std::size_t i = 0; i < 4 * 3 * 3; ++i) floats.push_back(static_cast<float>(i) / 30.0f - 0.1f);
  files["rgb-float.tif"] =
      tiff_file(scratch, {.bits = 32, .format = SAMPLEFORMAT_IEEEFP, .compression = COMPRESSION_ADOBE_DEFLATE},
                samples_of(floats));
  std::vector<double> doubles;
  // From 0 to exactly 1, the last of the 36 values being 35 / 35.
  for (std::size_t i = 0; i < 4 * 3 * 3; ++i) doubles.push_back(static_cast<double>(i) / 35.0);
  files["rgb-double-planes.tif"] = tiff_file(
      scratch, {.bits = 64, .format = SAMPLEFORMAT_IEEEFP, .planar = PLANARCONFIG_SEPARATE}, samples_of(doubles));
  // Signed samples are left to libtiff's conversion, here from separate planes.
  files["rgb-signed-planes.tif"] =
      tiff_file(scratch, {.format = SAMPLEFORMAT_INT, .planar = PLANARCONFIG_SEPARATE}, counting(4 * 3 * 3, 17));
  // 4 x 2 in two 2 x 2 blocks, each four luma samples then Cb and Cr.
  files["ycbcr-subsampled.tif"] = tiff_file(scratch, {.height = 2, .photometric = PHOTOMETRIC_YCBCR, .subsampling = 2},
                                            {16, 80, 160, 235, 100, 150, 200, 60, 30, 90, 128, 128});
  // 4 x 64 in 2 x 2 blocks: bands of whole strips, then in 16 x 16 tiles.
  Bytes blocks;
  // Two blocks across and 32 down, 64 in all at 6 bytes each. Cb climbs from 0 to 252 while Cr
  // stays at 128.
  for (int i = 0; i < 2 * 32; ++i)
    blocks.insert(blocks.end(), {16, 60, 120, 235, static_cast<std::uint8_t>(i * 4), 128});
  files["ycbcr-subsampled-64-rows.tif"] =
      tiff_file(scratch, {.height = 64, .photometric = PHOTOMETRIC_YCBCR, .subsampling = 2}, blocks);
  // One 16 x 16 tile holds 8 x 8 blocks of 6 bytes, 384 bytes, of which the 4 x 3 picture shows
  // only a corner.
  files["ycbcr-subsampled-tiles.tif"] =
      tiff_file(scratch, {.photometric = PHOTOMETRIC_YCBCR, .tiled = true, .subsampling = 2}, Bytes(8 * 8 * 6, 100));

  // Every kind of sample the reader converts itself, with each colour model, kind of alpha and
  // arrangement: each combination is code of its own.
  struct Kind {
    const char* name;
    std::uint16_t bits, format;
  };
  struct Model {
    const char* name;
    // Colour samples without alpha, which is added to the count when the layout is built.
    std::uint16_t photometric, colours;
  };
  // Five kinds, three models, three choices of alpha and two arrangements make 90 files.
  for (const Kind kind :
       {Kind{"u8", 8, SAMPLEFORMAT_UINT}, Kind{"u16", 16, SAMPLEFORMAT_UINT}, Kind{"f16", 16, SAMPLEFORMAT_IEEEFP},
        Kind{"f32", 32, SAMPLEFORMAT_IEEEFP}, Kind{"f64", 64, SAMPLEFORMAT_IEEEFP}}) {
    for (const Model model : {Model{"grey", PHOTOMETRIC_MINISBLACK, 1}, Model{"rgb", PHOTOMETRIC_RGB, 3},
                              Model{"cmyk", PHOTOMETRIC_SEPARATED, 4}}) {
      for (const std::uint16_t extra :
           {std::uint16_t{0}, std::uint16_t{EXTRASAMPLE_UNASSALPHA}, std::uint16_t{EXTRASAMPLE_ASSOCALPHA}}) {
        for (const bool planar : {false, true}) {
          // CMYK with alpha comes to five samples. Arrangement and storage are tied together:
          // separate planes go into tiles, interleaved samples into a strip.
          TiffLayout layout{.samples = static_cast<std::uint16_t>(model.colours + (extra != 0 ? 1 : 0)),
                            .bits = kind.bits,
                            .format = kind.format,
                            .photometric = model.photometric,
                            .planar = static_cast<std::uint16_t>(planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG),
                            .extra = extra,
                            .tiled = planar};
          // Tiles need data for all 256 pixels, the strip only for the picture's own 12. This
          // count must agree with what tiff_file writes per plane.
          const std::size_t pixels = planar ? 16 * 16 : layout.width * layout.height;
          const std::size_t values = pixels * layout.samples;
          Bytes data;
          if (kind.format == SAMPLEFORMAT_UINT) {
            // Bits to bytes: interleaved 16-bit RGB has 12 x 3 = 36 values, so 72 bytes.
            data = counting(values * kind.bits / 8, 29);
          } else if (kind.bits == 16) {
            std::vector<std::uint16_t> v;
            // Even the smallest picture has 12 values, so all eight halves occur in each file.
            for (std::size_t i = 0; i < values; ++i) v.push_back(halves[i % halves.size()]);
            data = samples_of(v);
          } else if (kind.bits == 32) {
            std::vector<float> v;
            // Reaches 12 / 11, a little over one; the doubles below go up to 6 / 5.
            for (std::size_t i = 0; i < values; ++i) v.push_back(static_cast<float>(i % 13) / 11.0f);
            data = samples_of(v);
          } else {
            std::vector<double> v;
            for (std::size_t i = 0; i < values; ++i) v.push_back(static_cast<double>(i % 7) / 5.0);
            data = samples_of(v);
          }
          const char* alpha = extra == 0 ? "" : extra == EXTRASAMPLE_ASSOCALPHA ? "-premultiplied" : "-alpha";
          // The name is the map's key, so each choice has to show in it, or one picture would
          // replace another. An example is u16-rgb-premultiplied-planes.tif.
          files[std::string(kind.name) + "-" + model.name + alpha + (planar ? "-planes" : "") + ".tif"] =
              tiff_file(scratch, layout, data);
        }
      }
    }
  }
  return files;
}

struct ZipEntry {
  std::string name;
  std::string text;  // file contents, or a link's target
  // One of libarchive's AE_IF constants. It decides how text is used; for a folder it is ignored.
  mode_t type;
};

// Like tiff_file, writes one scratch file that each call replaces, and returns its bytes.
Bytes zip(const fs::path& scratch, const std::vector<ZipEntry>& entries, bool compressed) {
  const fs::path path = scratch / "seed.zip";
  archive* out = archive_write_new();
  archive_write_set_format_zip(out);
  archive_write_set_options(out, compressed ? "zip:compression=deflate" : "zip:compression=store");
  archive_write_open_filename(out, path.c_str());
  for (const ZipEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : 0644);
    // A link's target is part of the entry's description, so no data is written for it below.
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.text.c_str());
    // Set before the header is written, because the header carries the size of the data that
    // follows.
    if (e.type == AE_IFREG) archive_entry_set_size(entry, static_cast<la_int64_t>(e.text.size()));
    archive_write_header(out, entry);
    if (e.type == AE_IFREG) archive_write_data(out, e.text.data(), e.text.size());
    archive_entry_free(entry);
  }
  // Closing writes the zip's central directory, which has to be in the file before it is read
  // back.
  archive_write_close(out);
  archive_write_free(out);
  return read_back(path);
}

Bytes with_first(std::uint8_t first, const Bytes& rest) {
  Bytes out{first};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace

// All seeds are first gathered in memory and written at the very end, so a failed encoding stops
// the program before it touches the output folder.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT-FOLDER\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  // Holds the files that libtiff and libarchive write. It is removed when main returns, but stays
  // behind if a check aborts the process.
  fuzz::Folder scratch;

  // Four entries of blue, green, red and an unused byte, as BMP stores them: black, blue, green
  // and red for the indices 0 to 3.
  const Bytes palette = {0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0};
  // 4 x 2: three literal pixels (padded to a word) and a run, the end of the row; a run, a
  // move two pixels on, a run; the end of the picture.
  const Bytes rle8 = {0, 3, 2, 3, 1, 0, 1, 0, 0, 0, 1, 2, 0, 2, 2, 0, 1, 3, 0, 1};
  // File name to contents; the extension matters, as it is looked up again below. In palette.png a
  // row is one byte of four 2-bit indices: 0x1B is 0, 1, 2, 3 and 0xE4 is 3, 2, 1, 0.
  std::map<std::string, Bytes> pictures = {
      {"rgba.png", must(pattern(4, 3).encode(ImageFormat::Png))},
      {"palette.png", png(SPNG_COLOR_TYPE_INDEXED, 2, false, {0x1B, 0xE4}, {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255})},
      {"grey16-interlaced.png", png(SPNG_COLOR_TYPE_GRAYSCALE, 16, true, Bytes(16, 0x5A))},
      // The kinds the fast PNG reader takes: 8 bits, not interlaced, every colour type.
      {"grey8-keyed.png", png(SPNG_COLOR_TYPE_GRAYSCALE, 8, false, {1, 2, 3, 1, 5, 1, 7, 8}, {}, true)},
      {"rgb8.png", png(SPNG_COLOR_TYPE_TRUECOLOR, 8, false, Bytes(24, 0x33))},
      {"rgb8-keyed.png", png(SPNG_COLOR_TYPE_TRUECOLOR, 8, false,
                             {1, 1, 1, 9, 8, 7, 1, 1, 1, 0, 0, 0, 4, 5, 6, 1, 1, 1, 1, 2, 3, 1, 1, 1}, {}, true)},
      {"palette8.png",
       png(SPNG_COLOR_TYPE_INDEXED, 8, false, {0, 1, 2, 0, 1, 2, 2, 1}, {0, 0, 0, 255, 0, 0, 0, 255, 0})},
      {"grey-alpha8.png",
       png(SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, false, {9, 0, 9, 90, 9, 180, 9, 255, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"rgb.jpg", must(pattern(4, 3).encode(ImageFormat::Jpeg))},
      {"grey.jpg", jpeg(TJPF_GRAY, TJSAMP_GRAY, 0)},
      {"progressive.jpg", jpeg(TJPF_RGB, TJSAMP_422, TJFLAG_PROGRESSIVE)},
      {"too-wide.jpg", jpeg_too_wide(jpeg(TJPF_RGB, TJSAMP_420, 0))},
      {"many-scans.jpg", jpeg_many_scans(jpeg(TJPF_RGB, TJSAMP_420, TJFLAG_PROGRESSIVE))},
      {"rgba8-1024.png", big_rgba_png()},
      {"rgba-small-data-chunks.png", png_in_small_data_chunks(must(pattern(4, 3).encode(ImageFormat::Png)))},
      {"rgb8-text-after-data.png", png_with_text_after_data(png(SPNG_COLOR_TYPE_TRUECOLOR, 8, false, Bytes(24, 0x33)))},
      {"grey8-1024.png",
       png(SPNG_COLOR_TYPE_GRAYSCALE, 8, false, Bytes(std::size_t{1024} * 1024, 0x80), {}, false, 1024, 1024)},
      {"cmyk.jpg", jpeg(TJPF_CMYK, TJSAMP_444, 0)},
      {"v4-bitfields.bmp", must(pattern(4, 3).encode(ImageFormat::Bmp))},
      {"palette8.bmp", bmp(40, 4, -2, 8, 0, palette, {}, {0, 1, 2, 3, 3, 2, 1, 0})},
      {"rle8.bmp", bmp(40, 4, 2, 8, 1, palette, {}, rle8)},
      {"rgb565.bmp", bmp(40, 2, 2, 16, 3, {}, {0xF800, 0x07E0, 0x001F}, {0, 0xF8, 0xE0, 0x07, 0x1F, 0, 0xFF, 0xFF})},
      {"core24.bmp", bmp(12, 2, 1, 24, 0, {}, {}, {255, 0, 0, 0, 0, 255, 0, 0})},
  };
  // Merging does not replace a name that is already there, so new pictures need names of their
  // own.
  pictures.merge(tiff_seeds(scratch.path()));
  const Bytes svg = text(
      "<svg xmlns='http://www.w3.org/2000/svg' width='8' height='4' viewBox='0 0 8 4'>"
      "<defs><linearGradient id='g'><stop offset='0' stop-color='red'/><stop offset='1' stop-color='blue'/>"
      "</linearGradient></defs><rect width='8' height='4' fill='url(#g)' opacity='0.5'/>"
      "<circle cx='2' cy='2' r='1.5' fill='green'/></svg>");

  // The outer key is the target and becomes its folder's name, the inner one the file's name.
  std::map<std::string, std::map<std::string, Bytes>> seeds;
  // A picture with another extension needs an entry here, since the lookup with at() throws for an
  // unknown one.
  const std::map<std::string, std::uint8_t> extension_byte = {{"png", 0}, {"jpg", 1}, {"bmp", 2}, {"tif", 3}};
  for (const auto& [name, bytes] : pictures) {
    seeds["decode"][name] = bytes;
    seeds["round_trip"][name] = bytes;
    // Only this target gets a leading byte for the file type. The extension comes with its dot,
    // which substr(1) drops: ".png" becomes "png" and then 0.
    seeds["open"][name] = with_first(extension_byte.at(fs::path(name).extension().string().substr(1)), bytes);
  }
  seeds["open"]["drawing.svg"] = with_first(4, svg);
  // A width in each unit beside a relative height, which makes the size be worked out by us
  // rather than by librsvg (em needs a font and is taken as unknown).
  for (const char* unit : {"in", "cm", "mm", "pt", "pc", "em"}) {
    seeds["open"][std::string("width-") + unit + ".svg"] =
        with_first(4, text(std::string("<svg xmlns='http://www.w3.org/2000/svg' width='0.5") + unit +
                           "' height='50%' viewBox='0 0 8 4'><rect width='8' height='4' fill='teal'/></svg>"));
  }

  // The doubled backslash leaves a JSON escape in the file, so the parser has to decode the last
  // letter of the notes.
  seeds["update_manifest"]["manifest.json"] = text(
      "{\n  \"version\": \"1.4.2\",\n  \"url\": \"downloads/Zorvel-1.4.2.zip\",\n"
      "  \"sha256\": \"9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08\",\n"
      "  \"notes\": \"Faster fill \\u00e9\"\n}\n");
  seeds["update_manifest"]["version.txt"] = text(" 2.10-beta+7 ");
  // One absolute and one relative address, on separate lines.
  seeds["update_manifest"]["addresses.txt"] = text("https://host.invalid/downloads/latest.json\ndownloads/a.zip");

  // The inner folders have no entries of their own and follow only from the files' paths. The
  // link's target is relative to the folder it lies in.
  const std::vector<ZipEntry> bundle = {{"Zorvel.app/", "", AE_IFDIR},
                                        {"Zorvel.app/Contents/MacOS/zorvel", "#!/bin/sh\necho zorvel\n", AE_IFREG},
                                        {"Zorvel.app/Contents/Info.plist", "<plist/>", AE_IFREG},
                                        {"Zorvel.app/Current", "Contents", AE_IFLNK}};
  seeds["unzip"]["deflated.zip"] = zip(scratch.path(), bundle, true);
  seeds["unzip"]["stored.zip"] = zip(scratch.path(), bundle, false);

  // The length is given because the text holds NULs: 19 bytes for the first line, 13 and 12 for
  // the paths, one NUL after each path and one more at the end make 47.
  seeds["hand_over"]["two-files.msg"] = text(std::string("ZORVEL-HAND-OVER-2\n/home/a/b.png\0/tmp/c d.jpg\0\0", 47));

  using namespace zorvel::desktop;
  // A file request carries a name and a bytes request an empty one, the pairing the fuzz target
  // insists on.
  seeds["decode_helper_message"]["file.msg"] =
      helper_request_message({HelperRequest::Source::File, "/home/a/photo 1.png", 123456});
  seeds["decode_helper_message"]["bytes.msg"] = helper_request_message({HelperRequest::Source::Bytes, "", 42});
  HelperReply reply;
  reply.kind = HelperReply::Kind::Decoded;
  // Kept for the next seed as well, where only the kind changes; the target wants a size above
  // zero in every answer that is not a failure.
  reply.width = 6000;
  reply.height = 4000;
  seeds["decode_helper_message"]["decoded.msg"] = helper_reply_message(reply);
  reply.kind = HelperReply::Kind::Expect;
  seeds["decode_helper_message"]["expect.msg"] = helper_reply_message(reply);
  // Starts afresh so that the size set above does not carry over into the error answer.
  reply = HelperReply{};
  reply.error_kind = 2;
  reply.message = "Image too large: 134217728 x 1";
  // The same two numbers as in the message text, here as values.
  reply.too_large.emplace(134217728, 1);
  seeds["decode_helper_message"]["too-large.msg"] = helper_reply_message(reply);

  for (const auto& [target, files] : seeds) {
    // Folders that already exist are accepted. Files of the same name are overwritten, while
    // others in the folder stay.
    fs::create_directories(root / target);
    for (const auto& [name, bytes] : files) fuzz::write_file(root / target / name, bytes);
  }
  return 0;
}
