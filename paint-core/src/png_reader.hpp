#pragma once

// The fast reader for the PNG files people mostly open: 8 bits a sample, not interlaced, any
// colour type. It inflates with ISA-L and restores the rows with our own filters, on two
// threads for big pictures. Whatever it is not sure of goes to the general decoder.

#include <spng.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "codecs.hpp"

namespace paint_core::codec {

// No legitimate ancillary chunk (profile, metadata, text) comes near these; they stop
// compressed text chunks from inflating without bound.
inline constexpr std::size_t PNG_CHUNK_SIZE_LIMIT = std::size_t{16} << 20;
inline constexpr std::size_t PNG_CHUNK_CACHE_LIMIT = std::size_t{64} << 20;

// The limits and checksum handling every PNG decoder context gets, so that both readers refuse
// the same files.
void limit_png_decoder(spng_ctx* ctx);

// Auto pipelines pictures from a megapixel up; tests choose.
enum class PngThreads : std::uint8_t { Auto, One, Two };

// The picture, or nothing when the file is not one the fast reader handles or anything in it
// is damaged (a checksum, the compressed stream, the chunk order, a read, memory): the general
// decoder then reads the file from the start and reports what is wrong. Never returns an image
// the general decoder would not give, pixel for pixel.
std::optional<ImageDocument> read_png_fast(const Source& source, PngThreads threads = PngThreads::Auto);

}  // namespace paint_core::codec
