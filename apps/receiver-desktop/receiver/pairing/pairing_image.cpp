#include "receiver/pairing/pairing_image.hpp"

#include <png.h>

#include <cmath>
#include <csetjmp>
#include <iostream>
#include <system_error>

#include <qrcodegen.hpp>

#include "receiver/base/errors.hpp"
#include "receiver/base/json.hpp"
#include "receiver/base/private_files.hpp"
#include "receiver/pairing/terminal_qr.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr int kPixelsPerModule = 6;
constexpr int kImageBorder = 4;
constexpr int kTerminalBorder = 2;

qrcodegen::QrCode encode(std::string_view link) {
  // makeSegments takes a NUL-terminated string, which a string_view does not promise, hence the
  // copy.
  const std::string text(link);
  // Level M exactly (no boosting), the smallest version from 1 to 40, the encoder's own mask choice.
  return qrcodegen::QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(text.c_str()),
                                           qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
}

void append_png(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void flush_png(png_structp) {}

// 1-bit greyscale (1 = light). Kept free of objects with destructors: libpng reports errors by
// longjmp back into this frame.
bool write_png(const std::vector<png_bytep>& rows, png_uint_32 size, std::string* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // A libpng error in the calls below returns here a second time with a non-zero value, and both
  // structs are then freed. Failures before this point show up as null pointers instead.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, append_png, flush_png);
  png_set_IHDR(png, info, size, size, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::vector<std::vector<bool>> qr_modules(std::string_view link, int border) {
  const qrcodegen::QrCode qr = encode(link);
  // The border counts on both sides: a version 1 code of 21 modules with border 4 gives a grid of
  // 29.
  const int size = qr.getSize() + 2 * border;
  std::vector<std::vector<bool>> grid(size, std::vector<bool>(size, false));
  for (int y = 0; y < qr.getSize(); ++y) {
    for (int x = 0; x < qr.getSize(); ++x) grid[y + border][x + border] = qr.getModule(x, y);
  }
  return grid;
}

std::string pairing_png(std::string_view link) {
  const auto grid = qr_modules(link, kImageBorder);
  const std::size_t modules = grid.size();
  const std::size_t pixels = modules * kPixelsPerModule;
  // Rounded up to whole bytes: 29 modules make 174 pixels and 22 bytes, the last 2 bits being
  // padding.
  const std::size_t row_bytes = (pixels + 7) / 8;
  std::vector<std::vector<png_byte>> image(pixels, std::vector<png_byte>(row_bytes, 0));
  for (std::size_t y = 0; y < pixels; ++y) {
    for (std::size_t x = 0; x < pixels; ++x) {
      const bool dark = grid[y / kPixelsPerModule][x / kPixelsPerModule];
      // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1. Dark pixels keep the
      // initial 0.
      if (!dark) image[y][x / 8] |= static_cast<png_byte>(0x80u >> (x % 8));
    }
  }
  // These pointers lead into `image`, which must stay alive and unresized until write_png returns.
  std::vector<png_bytep> rows;
  rows.reserve(pixels);
  for (auto& row : image) rows.push_back(row.data());
  std::string out;
  if (!write_png(rows, static_cast<png_uint_32>(pixels), &out)) {
    throw RuntimeFailure("The pairing image could not be rendered.");
  }
  return out;
}

std::string terminal_qr(std::string_view link) {
  const auto grid = qr_modules(link, kTerminalBorder);
  const std::size_t size = grid.size();
  // Beyond the quiet zone lies the terminal's own (dark) background.
  const auto light = [&](std::size_t y, std::size_t x) { return y < size && !grid[y][x]; };
  std::string text;
  // QR sizes are odd and the border adds an even number, so the last pass has no lower row and
  // `light` answers false for it. A grid of 25 gives 13 lines.
  for (std::size_t y = 0; y < size; y += 2) {
    for (std::size_t x = 0; x < size; ++x) {
      const bool top = light(y, x), bottom = light(y + 1, x);
      text += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    text += '\n';
  }
  return text;
}

void display_invitation(std::string_view link) { display_invitation(link, std::cout); }

void display_invitation(std::string_view link, std::ostream& out) {
  TerminalInvitations(out, std::nullopt, {}).show(std::string(link));
}

PairingImage::PairingImage(const fs::path& directory, Clock wall, Renderer render)
    : path_(directory / "pairing-code.json"), wall_(std::move(wall)), render_(std::move(render)) {}

void PairingImage::publish(const std::string& link, std::int64_t expires) {
  const double now = wall_();
  if (link.empty() || now >= static_cast<double>(expires)) {
    clear();
    return;
  }
  // The cache changes only after rendering and encoding succeed, so a renderer that throws leaves
  // the old link with its own image.
  if (link != cached_link_) {
    std::string png = base64(render_(link));
    cached_link_ = link;
    cached_png_ = std::move(png);
  }
  // Both times are in milliseconds: an `expires` of 120 becomes 120000.
  const json::Object record{
      {"version", 1},
      {"updatedAt", static_cast<long long>(std::floor(now * 1000.0))},
      {"expiresAt", static_cast<long long>(expires) * 1000},
      {"png", cached_png_},
  };
  private_json(path_, record);
}

void PairingImage::clear() {
  // The cache goes first, so the next publish renders again even if the removal fails.
  cached_link_.clear();
  cached_png_.clear();
  std::error_code error;
  fs::remove(path_, error);
  if (error) throw std::system_error(error, "The pairing code file could not be removed");
}

}  // namespace corvane
