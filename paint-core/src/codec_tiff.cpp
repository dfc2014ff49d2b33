#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "codecs.hpp"

namespace paint_core::codec {
namespace {

// What the library's callbacks work on: the input and a read position in it.
struct Client {
  const Source* source;
  std::uint64_t position = 0;
  std::optional<PaintError> io_error;
  std::string first_error;

  static tmsize_t read(thandle_t handle, void* dst, tmsize_t size) {
    auto* self = static_cast<Client*>(handle);
    if (size < 0) return -1;
    auto got = self->source->read_at(self->position, dst, static_cast<std::size_t>(size));
    if (!got) {
      self->io_error = got.error();
      return -1;
    }
    self->position += *got;
    return static_cast<tmsize_t>(*got);
  }
  static tmsize_t write(thandle_t, void*, tmsize_t) { return -1; }
  static toff_t seek(thandle_t handle, toff_t offset, int whence) {
    auto* self = static_cast<Client*>(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = self->position;
    if (whence == SEEK_END) base = self->source->size();
    self->position = base + offset;
    return self->position;
  }
  static int close(thandle_t) { return 0; }
  static toff_t size(thandle_t handle) { return static_cast<Client*>(handle)->source->size(); }
  // Input already in memory is handed to the library as a mapping, which spares it copies.
  static int map(thandle_t handle, void** base, toff_t* size) {
    auto* self = static_cast<Client*>(handle);
    if (!self->source->in_memory() || self->source->size() == 0) return 0;
    *base = const_cast<std::uint8_t*>(self->source->memory().data());
    *size = self->source->size();
    return 1;
  }
  static void unmap(thandle_t, void*, toff_t) {}

  // Keeps the library's messages off standard error; the first error is the one reported.
  static int on_error(TIFF*, void* user, const char*, const char* format, va_list args) {
    auto* self = static_cast<Client*>(user);
    if (self->first_error.empty()) {
      char text[512];
      std::vsnprintf(text, sizeof text, format, args);
      self->first_error = text;
    }
    return 1;
  }
  static int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }
};

struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct OptionsDeleter {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};
struct RgbaImageEnd {
  void operator()(TIFFRGBAImage* image) const { TIFFRGBAImageEnd(image); }
};

PaintError tiff_error(const Client& client, std::string_view fallback) {
  if (client.io_error) return *client.io_error;
  return PaintError::image("TIFF decoding error: " +
                           (client.first_error.empty() ? std::string(fallback) : client.first_error));
}

// One open decoder of the input, with its own read position and messages.
struct Reader {
  explicit Reader(const Source& source) : client{&source} {}
  Client client;
  std::unique_ptr<TIFF, TiffCloser> tif;
};

std::expected<std::unique_ptr<Reader>, PaintError> open_reader(const Source& source) {
  auto reader = std::make_unique<Reader>(source);
  std::unique_ptr<TIFFOpenOptions, OptionsDeleter> options(TIFFOpenOptionsAlloc());
  if (!options) return std::unexpected(PaintError::image("Not enough memory for the TIFF decoder"));
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(MAX_DECODE_BYTES));
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), Client::on_error, &reader->client);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), Client::on_warning, &reader->client);
  reader->tif.reset(TIFFClientOpenExt("image", "r", &reader->client, Client::read, Client::write, Client::seek,
                                      Client::close, Client::size, Client::map, Client::unmap, options.get()));
  if (!reader->tif) return std::unexpected(tiff_error(reader->client, "not a TIFF file"));
  return reader;
}

// ---------------------------------------------------------------------------------------
// The direct route: the stored samples converted here. The library's RGBA interface
// premultiplies alpha, which loses the colour under transparent pixels and shifts the
// semi-transparent ones, so it only serves the layouts not read here.

enum class SampleType { Uint8, Uint16, Uint32, Float16, Float32, Float64 };

constexpr unsigned MAX_PLANES = 5;  // CMYK and alpha

struct SampleLayout {
  SampleType type;
  unsigned colours;  // 1 grey, 3 RGB, 4 CMYK
  bool alpha;        // the first extra sample
  bool associated;   // colours stored premultiplied by alpha
  bool planar;       // each sample in its own plane
  unsigned samples;  // per pixel, as stored
  unsigned bytes;    // per sample

  unsigned planes() const { return planar ? colours + (alpha ? 1 : 0) : 1; }
  // Bytes from one pixel to the next inside a plane.
  std::size_t pixel_bytes() const { return std::size_t{planar ? 1 : samples} * bytes; }
};

using Planes = std::array<const std::uint8_t*, MAX_PLANES>;

// How the samples are stored, as far as choosing a route goes.
struct StoredSamples {
  std::uint16_t bits = 0, format = 0, samples = 0, planar = 0, photometric = 0;
};

// Nothing for files the routes here leave to the library's RGBA interface: those without a
// photometric tag (it reports them) and old-style JPEG streams, whose quirks only it knows.
std::optional<StoredSamples> stored_samples(TIFF* tif) {
  StoredSamples stored;
  std::uint16_t compression = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &stored.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &stored.format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &stored.samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &stored.planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &stored.photometric) || compression == COMPRESSION_OJPEG) {
    return std::nullopt;
  }
  return stored;
}

// The layouts the direct route reads; anything else goes through the library's RGBA interface.
std::optional<SampleLayout> direct_layout(TIFF* tif) {
  const auto stored = stored_samples(tif);
  if (!stored) return std::nullopt;
  const auto [bits, format, samples, planar, photometric] = *stored;

  SampleLayout layout{};
  if (format == SAMPLEFORMAT_UINT && bits == 8) {
    layout.type = SampleType::Uint8;
  } else if (format == SAMPLEFORMAT_UINT && bits == 16) {
    layout.type = SampleType::Uint16;
  } else if (format == SAMPLEFORMAT_UINT && bits == 32) {
    layout.type = SampleType::Uint32;
  } else if (format == SAMPLEFORMAT_IEEEFP && bits == 16) {
    layout.type = SampleType::Float16;
  } else if (format == SAMPLEFORMAT_IEEEFP && bits == 32) {
    layout.type = SampleType::Float32;
  } else if (format == SAMPLEFORMAT_IEEEFP && bits == 64) {
    layout.type = SampleType::Float64;
  } else {
    return std::nullopt;
  }
  layout.bytes = bits / 8u;

  switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
      layout.colours = 1;
      break;
    case PHOTOMETRIC_RGB:
      layout.colours = 3;
      break;
    case PHOTOMETRIC_SEPARATED: {
      std::uint16_t inkset = INKSET_CMYK;
      TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
      if (inkset != INKSET_CMYK) return std::nullopt;
      layout.colours = 4;
      break;
    }
    default:
      return std::nullopt;
  }
  if (samples < layout.colours) return std::nullopt;

  std::uint16_t extra_count = 0;
  std::uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  if (extra_count != 0 && (extra == nullptr || extra_count != samples - layout.colours)) return std::nullopt;
  layout.samples = samples;
  layout.alpha = samples > layout.colours;
  // Unassociated and unspecified alpha are both taken as stored.
  layout.associated = layout.alpha && extra_count != 0 && extra[0] == EXTRASAMPLE_ASSOCALPHA;
  layout.planar = planar == PLANARCONFIG_SEPARATE;
  return layout;
}

template <class Stored>
Stored load(const std::uint8_t* p) {
  Stored v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// IEEE half precision to single.
float half_to_float(std::uint16_t h) {
  const int exponent = (h >> 10) & 0x1F;
  const int mantissa = h & 0x3FF;
  float v = 0;
  if (exponent == 0) {
    v = std::ldexp(static_cast<float>(mantissa), -24);
  } else if (exponent == 31) {
    v = mantissa != 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  } else {
    v = std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
  }
  return (h & 0x8000) != 0 ? -v : v;
}

// Sample types as scaled to 8 bits: load reads one host-order sample (the library has
// swapped the bytes already), to8 scales it, straight un-premultiplies a colour by its alpha.
template <class Stored>
struct IntegerSamples {
  static constexpr std::uint32_t MAX = std::numeric_limits<Stored>::max();
  static std::uint32_t load(const std::uint8_t* p) { return codec::load<Stored>(p); }
  static std::uint8_t to8(std::uint32_t v) {
    if constexpr (MAX == 255) {
      return static_cast<std::uint8_t>(v);
    } else if constexpr (MAX == 65535) {
      return channel_16_to_8(v);
    } else {
      return channel_32_to_8(v);
    }
  }
  static std::uint8_t straight(std::uint32_t c, std::uint32_t a) {
    if (a == 0) return 0;
    return static_cast<std::uint8_t>(std::min<std::uint64_t>((std::uint64_t{c} * 255 + a / 2) / a, 255));
  }
};

// Floating-point samples: 0..1 is the whole range; values outside it, and NaN, are clamped.
template <class Value, Value (*LOAD)(const std::uint8_t*)>
struct FloatSamples {
  static Value load(const std::uint8_t* p) { return LOAD(p); }
  static std::uint8_t to8(Value v) {
    if (!(v > 0)) return 0;
    if (v >= 1) return 255;
    return static_cast<std::uint8_t>(v * 255 + Value(0.5));
  }
  static std::uint8_t straight(Value c, Value a) { return a > 0 ? to8(c / a) : 0; }
};

float load_half(const std::uint8_t* p) { return half_to_float(load<std::uint16_t>(p)); }

// Ink c under black ink k, as the share of white left: (255 - c)(255 - k) / 255, rounded.
std::uint8_t ink_to_light(std::uint8_t c, std::uint8_t k) {
  return static_cast<std::uint8_t>(((255u - c) * (255u - k) + 127) / 255);
}

// Converts count pixels to RGBA; planes[p] points at the first pixel's samples in plane p.
template <class Samples>
void convert_pixels(const SampleLayout& layout, const Planes& planes, std::uint32_t count, std::uint8_t* out) {
  const unsigned used = layout.colours + (layout.alpha ? 1 : 0);
  Planes first{};
  for (unsigned s = 0; s < used; ++s) first[s] = layout.planar ? planes[s] : planes[0] + std::size_t{s} * layout.bytes;
  const std::size_t step = layout.pixel_bytes();
  for (std::uint32_t i = 0; i < count; ++i, out += 4) {
    const std::size_t at = std::size_t{i} * step;
    std::array<std::uint8_t, 4> v{};
    std::uint8_t alpha = 255;
    if (layout.alpha && layout.associated) {
      const auto a = Samples::load(first[layout.colours] + at);
      alpha = Samples::to8(a);
      for (unsigned c = 0; c < layout.colours; ++c) v[c] = Samples::straight(Samples::load(first[c] + at), a);
    } else {
      if (layout.alpha) alpha = Samples::to8(Samples::load(first[layout.colours] + at));
      for (unsigned c = 0; c < layout.colours; ++c) v[c] = Samples::to8(Samples::load(first[c] + at));
    }
    switch (layout.colours) {
      case 1:
        out[0] = out[1] = out[2] = v[0];
        break;
      case 3:
        out[0] = v[0];
        out[1] = v[1];
        out[2] = v[2];
        break;
      default:
        out[0] = ink_to_light(v[0], v[3]);
        out[1] = ink_to_light(v[1], v[3]);
        out[2] = ink_to_light(v[2], v[3]);
        break;
    }
    out[3] = alpha;
  }
}

// The most common layouts, 8-bit RGB and RGBA with straight alpha side by side, without the
// per-sample dispatch of the general loop.
void convert_rgb8(const SampleLayout&, const Planes& planes, std::uint32_t count, std::uint8_t* out) {
  const std::uint8_t* in = planes[0];
  for (std::uint32_t i = 0; i < count; ++i, in += 3, out += 4) {
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
    out[3] = 255;
  }
}
void convert_rgba8(const SampleLayout&, const Planes& planes, std::uint32_t count, std::uint8_t* out) {
  std::memcpy(out, planes[0], std::size_t{count} * 4);
}

using Converter = void (*)(const SampleLayout&, const Planes&, std::uint32_t, std::uint8_t*);

Converter converter_for(const SampleLayout& layout) {
  if (layout.type == SampleType::Uint8 && !layout.planar && layout.colours == 3 && !layout.associated) {
    if (layout.samples == 3) return convert_rgb8;
    if (layout.samples == 4) return convert_rgba8;
  }
  switch (layout.type) {
    case SampleType::Uint8:
      return convert_pixels<IntegerSamples<std::uint8_t>>;
    case SampleType::Uint16:
      return convert_pixels<IntegerSamples<std::uint16_t>>;
    case SampleType::Uint32:
      return convert_pixels<IntegerSamples<std::uint32_t>>;
    case SampleType::Float16:
      return convert_pixels<FloatSamples<float, load_half>>;
    case SampleType::Float32:
      return convert_pixels<FloatSamples<float, load<float>>>;
    case SampleType::Float64:
      break;
  }
  return convert_pixels<FloatSamples<double, load<double>>>;
}

// How one row's stored samples become RGBA: the planes read (one when the samples of a pixel
// are stored side by side), the bits of one pixel within a plane, and the conversion of count
// pixels whose samples in plane p start at planes[p].
struct RowDecoding {
  unsigned planes;
  std::uint64_t plane_pixel_bits;
  std::function<void(const Planes& planes, std::uint32_t count, std::uint8_t* out)> convert;
};

RowDecoding direct_decoding(const SampleLayout& layout) {
  return {layout.planes(), std::uint64_t{layout.pixel_bytes()} * 8,
          [layout, convert = converter_for(layout)](const Planes& planes, std::uint32_t count, std::uint8_t* out) {
            convert(layout, planes, count, out);
          }};
}

// Palette pixels, read here rather than by the library's RGBA interface, which keeps only the
// high byte of the colour map's 16-bit entries: these are rounded like every other 16-bit value.
// The layouts are those that interface reads: indices of 1, 2, 4 or 8 bits, and 8-bit ones may
// be followed by extra samples, which it ignores.
std::optional<RowDecoding> palette_decoding(TIFF* tif) {
  const auto stored = stored_samples(tif);
  if (!stored || stored->photometric != PHOTOMETRIC_PALETTE || stored->format != SAMPLEFORMAT_UINT) return std::nullopt;
  const std::uint16_t bits = stored->bits, samples = stored->samples;
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8) return std::nullopt;
  if (samples == 0 || (samples > 1 && (bits != 8 || stored->planar == PLANARCONFIG_SEPARATE))) return std::nullopt;
  std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue) return std::nullopt;

  // The map holds an entry for every index. Writers that stored 8-bit values in it are known by
  // every entry being below 256, and their values are taken as they are.
  const unsigned entries = 1u << bits;
  bool eight_bit = true;
  for (unsigned i = 0; i < entries; ++i) eight_bit = eight_bit && red[i] < 256 && green[i] < 256 && blue[i] < 256;
  auto to8 = [eight_bit](std::uint16_t v) { return eight_bit ? static_cast<std::uint8_t>(v) : channel_16_to_8(v); };
  std::array<Rgba, 256> colours{};
  for (unsigned i = 0; i < entries; ++i) colours[i] = {to8(red[i]), to8(green[i]), to8(blue[i]), 255};

  return RowDecoding{1, std::uint64_t{bits} * samples,
                     [colours, bits, samples](const Planes& planes, std::uint32_t count, std::uint8_t* out) {
                       const std::uint8_t* in = planes[0];
                       const unsigned mask = (1u << bits) - 1;
                       for (std::uint32_t x = 0; x < count; ++x) {
                         unsigned index = 0;
                         if (bits == 8) {
                           index = in[std::size_t{x} * samples];
                         } else {
                           // High bits first within each byte.
                           const std::size_t bit = std::size_t{x} * bits;
                           index = (in[bit / 8] >> (8 - bits - bit % 8)) & mask;
                         }
                         std::memcpy(out + std::size_t{x} * 4, &colours[index], 4);
                       }
                     }};
}

// Strips are read a row at a time, so a file stored as one huge strip needs no more than a
// row of samples. Separate planes each get their own reader, so that every plane is still
// decoded front to back once rather than restarted for every row.
std::expected<void, PaintError> read_strips(Reader& main, const Source& source, const RowDecoding& decoding,
                                            ImageDocument& doc) {
  const std::uint32_t width = doc.width(), height = doc.height();
  const std::uint64_t line = TIFFScanlineSize64(main.tif.get());
  if (line < (std::uint64_t{width} * decoding.plane_pixel_bits + 7) / 8 || line * decoding.planes > MAX_DECODE_BYTES) {
    return std::unexpected(tiff_error(main.client, "invalid row size"));
  }

  std::array<Reader*, MAX_PLANES> readers{&main};
  std::vector<std::unique_ptr<Reader>> plane_readers;
  for (unsigned p = 1; p < decoding.planes; ++p) {
    auto reader = open_reader(source);
    if (!reader) return std::unexpected(reader.error());
    readers[p] = reader->get();
    plane_readers.push_back(std::move(*reader));
  }

  std::vector<std::uint8_t> lines(static_cast<std::size_t>(line) * decoding.planes);
  Planes planes{};
  for (unsigned p = 0; p < decoding.planes; ++p) planes[p] = lines.data() + static_cast<std::size_t>(line) * p;

  // Rows are gathered into bands one tile high and stored tile by tile.
  const std::size_t row_bytes = std::size_t{width} * 4;
  const std::uint32_t band_rows = std::min(ImageDocument::TILE_SIZE, height);
  std::vector<std::uint8_t> band(row_bytes * band_rows);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (unsigned p = 0; p < decoding.planes; ++p) {
      if (TIFFReadScanline(readers[p]->tif.get(), lines.data() + static_cast<std::size_t>(line) * p, y,
                           static_cast<std::uint16_t>(p)) < 0) {
        return std::unexpected(tiff_error(readers[p]->client, "damaged data"));
      }
    }
    const std::uint32_t in_band = y % band_rows;
    decoding.convert(planes, width, band.data() + row_bytes * in_band);
    if (in_band + 1 == band_rows || y + 1 == height) write_rows(doc, y - in_band, in_band + 1, band.data(), row_bytes);
  }
  return {};
}

// Tiles are converted one at a time, straight into the document's rows.
std::expected<void, PaintError> read_tiles(Reader& reader, const RowDecoding& decoding, ImageDocument& doc) {
  TIFF* tif = reader.tif.get();
  std::uint32_t tile_width = 0, tile_length = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_length);
  const std::uint64_t tile_bytes = TIFFTileSize64(tif);
  const std::uint64_t tile_row = TIFFTileRowSize64(tif);
  if (tile_width == 0 || tile_length == 0 ||
      tile_row < (std::uint64_t{tile_width} * decoding.plane_pixel_bits + 7) / 8 ||
      tile_bytes / tile_length < tile_row || tile_bytes * decoding.planes > MAX_DECODE_BYTES) {
    return std::unexpected(tiff_error(reader.client, "invalid tile size"));
  }

  std::vector<std::uint8_t> tiles(static_cast<std::size_t>(tile_bytes) * decoding.planes);
  std::vector<std::uint8_t> row(std::size_t{tile_width} * 4);
  const std::uint32_t width = doc.width(), height = doc.height();
  for (std::uint64_t y0 = 0; y0 < height; y0 += tile_length) {
    const auto rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(tile_length, height - y0));
    for (std::uint64_t x0 = 0; x0 < width; x0 += tile_width) {
      const auto cols = static_cast<std::uint32_t>(std::min<std::uint64_t>(tile_width, width - x0));
      for (unsigned p = 0; p < decoding.planes; ++p) {
        if (TIFFReadTile(tif, tiles.data() + static_cast<std::size_t>(tile_bytes) * p, static_cast<std::uint32_t>(x0),
                         static_cast<std::uint32_t>(y0), 0, static_cast<std::uint16_t>(p)) < 0) {
          return std::unexpected(tiff_error(reader.client, "damaged data"));
        }
      }
      for (std::uint32_t r = 0; r < rows; ++r) {
        Planes planes{};
        for (unsigned p = 0; p < decoding.planes; ++p) {
          planes[p] = tiles.data() + static_cast<std::size_t>(tile_bytes) * p + static_cast<std::size_t>(tile_row) * r;
        }
        decoding.convert(planes, cols, row.data());
        doc.write_row(static_cast<std::uint32_t>(y0) + r, static_cast<std::uint32_t>(x0), cols, row.data());
      }
    }
  }
  return {};
}

std::expected<void, PaintError> read_rows(Reader& reader, const Source& source, const RowDecoding& decoding,
                                          ImageDocument& doc) {
  // Rows are taken as stored; the orientation tag is not applied.
  return TIFFIsTiled(reader.tif.get()) ? read_tiles(reader, decoding, doc) : read_strips(reader, source, decoding, doc);
}

// ---------------------------------------------------------------------------------------
// The general route: odd bit depths, YCbCr, CIE L*a*b* and the like, through the
// library's RGBA conversion, whose premultiplied alpha is taken back out.

Rgba straight_pixel(std::uint32_t word, bool premultiplied) {
  const Rgba px{static_cast<std::uint8_t>(TIFFGetR(word)), static_cast<std::uint8_t>(TIFFGetG(word)),
                static_cast<std::uint8_t>(TIFFGetB(word)), static_cast<std::uint8_t>(TIFFGetA(word))};
  return premultiplied ? unpremultiply(px) : px;
}

// Subsampled YCbCr comes in blocks of rows that the library hands over only as whole strips or
// tiles, so these are converted in bands of them.
std::expected<void, PaintError> read_subsampled(TIFFRGBAImage& image, Reader& reader, ImageDocument& doc) {
  TIFF* tif = reader.tif.get();
  const std::uint32_t width = doc.width(), height = doc.height();
  std::uint32_t unit = 0;
  if (TIFFIsTiled(tif)) {
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &unit);
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &unit);
  }
  unit = std::max<std::uint32_t>(unit, 1);
  std::uint64_t band = unit >= 64 ? unit : std::uint64_t{unit} * ((64 + unit - 1) / unit);
  band = std::min<std::uint64_t>(band, height);

  auto pixels = ScratchBuffer::allocate(static_cast<std::size_t>(band * width * 4));
  if (!pixels) return std::unexpected(pixels.error());
  auto* raster = reinterpret_cast<std::uint32_t*>(pixels->data());
  const bool premultiplied = image.alpha != 0;  // the library premultiplies either kind of alpha
  for (std::uint32_t first = 0; first < height; first += static_cast<std::uint32_t>(band)) {
    const auto rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(band, height - first));
    image.row_offset = static_cast<int>(first);
    image.col_offset = 0;
    if (!TIFFRGBAImageGet(&image, raster, width, rows))
      return std::unexpected(tiff_error(reader.client, "damaged data"));
    // Packed words to RGBA bytes, in place.
    std::uint8_t* bytes = pixels->data();
    for (std::size_t i = 0; i < std::size_t{rows} * width; ++i) {
      const Rgba px = straight_pixel(raster[i], premultiplied);
      std::memcpy(bytes + i * 4, &px, 4);
    }
    write_rows(doc, first, rows, bytes, std::size_t{width} * 4);
  }
  return {};
}

std::expected<ImageDocument, PaintError> decode_through_rgba(Reader& reader, const Source& source, std::uint32_t width,
                                                             std::uint32_t height) {
  TIFF* tif = reader.tif.get();
  char message[1024] = {};
  if (!TIFFRGBAImageOK(tif, message)) return std::unexpected(tiff_error(reader.client, message));
  TIFFRGBAImage image{};
  if (!TIFFRGBAImageBegin(&image, tif, 1, message)) return std::unexpected(tiff_error(reader.client, message));
  std::unique_ptr<TIFFRGBAImage, RgbaImageEnd> image_guard(&image);
  // Rows are taken as stored; the orientation tag is not applied.
  image.req_orientation = ORIENTATION_TOPLEFT;
  image.orientation = ORIENTATION_TOPLEFT;

  auto doc = allocate_document(width, height);
  if (!doc) return std::unexpected(doc.error());

  std::uint16_t subsampling[2] = {1, 1};
  if (image.photometric == PHOTOMETRIC_YCBCR) {
    TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &subsampling[0], &subsampling[1]);
  }
  if (subsampling[0] != 1 || subsampling[1] != 1) {
    if (auto read = read_subsampled(image, reader, *doc); !read) return std::unexpected(read.error());
    return doc;
  }

  // Otherwise the library's own conversion of a run of pixels (its "put" routine) is applied
  // to each row as it is read. Separate planes are the colours, then alpha, as it counts them.
  const bool grey = image.photometric == PHOTOMETRIC_MINISWHITE || image.photometric == PHOTOMETRIC_MINISBLACK ||
                    image.photometric == PHOTOMETRIC_PALETTE;
  const unsigned colours = grey ? 1 : 3;
  const bool premultiplied = image.alpha != 0;
  std::vector<std::uint32_t> words(width);
  const RowDecoding decoding{image.isContig ? 1u : colours + (image.alpha != 0 ? 1u : 0u),
                             std::uint64_t{image.bitspersample} * (image.isContig ? image.samplesperpixel : 1u),
                             [&](const Planes& planes, std::uint32_t count, std::uint8_t* out) {
                               auto plane = [&](unsigned p) { return const_cast<unsigned char*>(planes[p]); };
                               if (image.isContig) {
                                 image.put.contig(&image, words.data(), 0, 0, count, 1, 0, 0, plane(0));
                               } else {
                                 image.put.separate(&image, words.data(), 0, 0, count, 1, 0, 0, plane(0),
                                                    plane(grey ? 0 : 1), plane(grey ? 0 : 2),
                                                    image.alpha != 0 ? plane(colours) : nullptr);
                               }
                               for (std::uint32_t i = 0; i < count; ++i) {
                                 const Rgba px = straight_pixel(words[i], premultiplied);
                                 std::memcpy(out + std::size_t{i} * 4, &px, 4);
                               }
                             }};
  if (auto read = read_rows(reader, source, decoding, *doc); !read) return std::unexpected(read.error());
  return doc;
}

}  // namespace

std::expected<ImageDocument, PaintError> decode_tiff(const Source& source) {
  // The library names a file of another kind by its first two bytes as a little-endian number,
  // and mentions a format nobody asked about; this says what the file starts with.
  std::uint8_t leading[2];
  auto got = source.read_at(0, leading, sizeof leading);
  if (!got) return std::unexpected(got.error());
  if (*got == sizeof leading && !(leading[0] == 'I' && leading[1] == 'I') &&
      !(leading[0] == 'M' && leading[1] == 'M')) {
    return std::unexpected(PaintError::image("TIFF decoding error: " + not_a_file_of("TIFF", leading)));
  }
  auto reader = open_reader(source);
  if (!reader) return std::unexpected(reader.error());
  TIFF* tif = (*reader)->tif.get();

  std::uint32_t width = 0, height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  if (auto fits = check_decode_size(width, height); !fits) return std::unexpected(fits.error());

  const std::optional<SampleLayout> layout = direct_layout(tif);
  const std::optional<RowDecoding> decoding = layout ? direct_decoding(*layout) : palette_decoding(tif);
  if (!decoding) return decode_through_rgba(**reader, source, width, height);

  auto doc = allocate_document(width, height);
  if (!doc) return std::unexpected(doc.error());
  if (auto read = read_rows(**reader, source, *decoding, *doc); !read) {
    return std::unexpected(read.error());
  }
  return doc;
}

}  // namespace paint_core::codec
