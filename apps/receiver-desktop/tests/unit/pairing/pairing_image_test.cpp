/*
 * Checks how a pairing link becomes a PNG, terminal text and a JSON record on disk. The PNG tests
 * decode the pixels with libpng and also hand the file to zbarimg, so they cover both the exact
 * layout and what a scanner reads. The terminal tests turn half blocks back into module rows and
 * redraw those as a PGM for the same scanner. The record tests drive a PairingImage through a
 * fixture that supplies its clock and counts its renderings, which makes expiry and reuse exact.
 */
#include "receiver/pairing/pairing_image.hpp"

#include <png.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qrcodegen.hpp>

#include "receiver/base/json.hpp"
#include "support/scratch_files.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Passes one fixed name to ScratchDir, so that tests and the fixture can declare a directory
// without arguments.
struct TempDir : testing::ScratchDir {
  TempDir() : ScratchDir("corvane-pairing-image") {}
};

// Derives the URL form from base64(): the padding is stripped first, then the two characters with
// a meaning in URLs are swapped. The bytes fb ff 00 give "+/8A" and so "-_8A"; the single byte "f"
// gives "Zg==" and so "Zg".
std::string base64url_unpadded(std::string_view bytes) {
  std::string text = base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// Links shaped like real invitations: a short one, a typical one and one with the longest fields.
std::vector<std::string> sample_links() {
  // The pin field is 64 characters in both long links, so they differ only in the address, port,
  // token and expiry.
  const std::string pin(64, 'a');
  const std::string typical = R"({"v":3,"url":"wss://192.168.1.23:8765/controller","pin":")" + pin +
                              R"(","token":"Qm9vdHN0cmFwLXRva2VuLWZvci10ZXN0cy0xMjM0NTY3OA","expires":1767225600})";
  // Every part of the address has three digits, the port has five, the token 86 characters and the
  // expiry eleven digits, which pushes the code to a larger size than the typical link.
  const std::string longest = R"({"v":3,"url":"wss://192.168.255.255:65535/controller","pin":")" + pin +
                              R"(","token":")" + std::string(86, 'Z') + R"(","expires":99999999999})";
  // The order matters to callers: they take the typical link as element 1 and the longest as
  // element 2. The "e30" of the short link is the encoding of an empty JSON object.
  return {"corvane://pair?data=e30", "corvane://pair?data=" + base64url_unpadded(typical),
          "corvane://pair?data=" + base64url_unpadded(longest)};
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, which then fails the caller's comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view data) {
  // The stream is a temporary, so it is flushed and closed when this statement ends and another
  // process can read the whole file straight afterwards.
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// What zbarimg reads from an image file: each code's text followed by a line feed.
std::string zbar(const fs::path& image) {
  // The raw option leaves out the code type that zbarimg would otherwise print before the text, so
  // the output can be compared with the link directly.
  const std::string command = "zbarimg --raw -q '" + image.string() + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run zbarimg");
  std::string out;
  char buffer[4096];
  // Appends by count rather than as a C string, so a NUL in the output would not cut it short. A
  // count of zero ends the loop.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // The exit status is not used: an image in which nothing was found gives empty output, and the
  // caller's comparison with the link fails on that.
  pclose(pipe);
  return out;
}

// A decoded image with one byte per pixel, stored row by row without gaps. at() does no bounds
// check, so callers must keep x below width and y below height.
struct Grey {
  std::size_t width = 0, height = 0;
  std::vector<unsigned char> pixels;
  unsigned char at(std::size_t x, std::size_t y) const { return pixels[y * width + x]; }
};

// Uses libpng's simplified API in its required order: set the version, begin, which fills in the
// size from the header, choose the output format, then finish into a buffer of matching size.
// Either step failing throws with libpng's own message.
Grey decode_png(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    throw std::runtime_error(std::string("not a PNG: ") + image.message);
  }
  // Must come before PNG_IMAGE_SIZE, which works out the buffer size from this format as well as
  // from the width and height.
  image.format = PNG_FORMAT_GRAY;
  Grey grey;
  grey.width = image.width;
  grey.height = image.height;
  grey.pixels.resize(PNG_IMAGE_SIZE(image));
  // The row stride of 0 asks for rows packed without gaps, which is the layout Grey::at() relies
  // on.
  if (!png_image_finish_read(&image, nullptr, grey.pixels.data(), 0, nullptr)) {
    throw std::runtime_error(std::string("bad PNG: ") + image.message);
  }
  return grey;
}

// The error-correction level written in a code's format information (next to the top-left finder),
// read from a module lookup: 0 is M, 1 L, 2 H, 3 Q.
int format_level(const std::function<bool(int x, int y)>& dark) {
  int bits = 0;
  // Bits 0 to 5 run down column 8 from the top edge.
  for (int i = 0; i <= 5; ++i) bits |= dark(8, i) << i;
  // Row 6 is skipped because it belongs to the timing pattern; for the same reason bit 8 is read
  // at column 7 and bit 9 at column 5.
  bits |= dark(8, 7) << 6;
  bits |= dark(8, 8) << 7;
  bits |= dark(7, 8) << 8;
  for (int i = 9; i < 15; ++i) bits |= dark(14 - i, 8) << i;
  // The 15 bits are stored XORed with a fixed mask, and the level is the top two. For level M with
  // mask pattern 0 the stored bits equal 0x5412 itself, so the XOR leaves 0 and the shift gives 0.
  return (bits ^ 0x5412) >> 13;
}

TEST(PairingPng, DecodesToTheLinkAtTheSmallestVersionOfLevelM) {
  TempDir dir;
  for (const std::string& link : sample_links()) {
    SCOPED_TRACE(link);
    const std::string png = pairing_png(link);
    write_file(dir.path() / "code.png", png);
    EXPECT_EQ(zbar(dir.path() / "code.png"), link + "\n");

    const Grey image = decode_png(png);
    ASSERT_EQ(image.width, image.height);
    // A module is 6 pixels wide, so any other remainder would make the division below drop part of
    // the image.
    ASSERT_EQ(image.width % 6, 0u);
    // Takes off the quiet zone of 4 modules on each side. An image 174 pixels wide has 29 modules,
    // leaves 21 for the code, and (21 - 17) / 4 makes that version 1.
    const int modules = static_cast<int>(image.width / 6) - 8;
    ASSERT_EQ((modules - 17) % 4, 0);
    const int version = (modules - 17) / 4;
    // No smaller version holds the link at level M.
    if (version > 1) {
      // The search is limited to the versions below the one found, so it has to run out of room.
      // Version 1 is left out by the condition above, as the range 1 to 0 would be invalid. Level
      // boosting is off.
      EXPECT_THROW(qrcodegen::QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(link.c_str()),
                                                     qrcodegen::QrCode::Ecc::MEDIUM, 1, version - 1, -1, false),
                   qrcodegen::data_too_long);
    }
    // Samples near the middle of a module, after skipping the quiet zone: module 0 is read at
    // pixel 4 * 6 + 3 = 27.
    const auto dark = [&](int x, int y) { return image.at((x + 4) * 6 + 3, (y + 4) * 6 + 3) < 128; };
    // 0 stands for M, so a code whose level was raised to fill spare room would fail here.
    EXPECT_EQ(format_level(dark), 0);

    // Every module is a uniform 6 x 6 block of pure black or white.
    for (std::size_t y = 0; y < image.height; ++y) {
      for (std::size_t x = 0; x < image.width; ++x) {
        const unsigned char pixel = image.at(x, y);
        ASSERT_TRUE(pixel == 0 || pixel == 255);
        // Integer division finds the top-left pixel of the block: x = 29 gives 29 / 6 * 6 = 24.
        ASSERT_EQ(pixel, image.at(x / 6 * 6, y / 6 * 6)) << x << "," << y;
      }
    }
    // The outermost 24 pixels on every side are background.
    for (std::size_t a = 0; a < image.width; ++a) {
      // 24 pixels are the 4 quiet modules of 6 pixels each. Because the image is square, one index
      // can run along all four sides.
      for (std::size_t b = 0; b < 24; ++b) {
        ASSERT_EQ(image.at(a, b), 255);
        ASSERT_EQ(image.at(b, a), 255);
        ASSERT_EQ(image.at(a, image.height - 1 - b), 255);
        ASSERT_EQ(image.at(image.width - 1 - b, a), 255);
      }
    }
    // ... and the code itself starts right inside: the top-left finder's corner is dark.
    EXPECT_EQ(image.at(24, 24), 0);
  }
}

TEST(PairingPng, DifferentLinksGiveDifferentImages) {
  const auto links = sample_links();
  // Rendering has to be repeatable byte for byte; the record test below also depends on it when it
  // renders the link a second time for its expected text.
  EXPECT_EQ(pairing_png(links[1]), pairing_png(links[1]));
  EXPECT_NE(pairing_png(links[1]), pairing_png(links[1] + "A"));
}

TEST(Base64, StandardAlphabetWithPadding) {
  // The inputs cover all three remainders of a length divided by three, giving two, one or no
  // padding characters. The last one reaches both special characters, and its length is given
  // explicitly because a NUL would otherwise end the string.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\x00", 3), "+/8A"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base64(bytes), text);
  // Long input stays on one line.
  EXPECT_EQ(base64(std::string(300, 'x')).find('\n'), std::string::npos);
}

// ---- Terminal code -------------------------------------------------------------------------------

// Turns terminal text back into module rows (true: light, as drawn on a dark terminal).
std::vector<std::vector<bool>> terminal_pixels(const std::string& text) {
  std::vector<std::vector<bool>> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<bool> top, bottom;
    // The index counts bytes, not characters: a space takes one byte and each block character
    // three in UTF-8, so each branch advances by its own width.
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        top.push_back(false), bottom.push_back(false), i += 1;
      } else if (line.compare(i, 3, "\u2588") == 0) {
        top.push_back(true), bottom.push_back(true), i += 3;
      } else if (line.compare(i, 3, "\u2580") == 0) {
        top.push_back(true), bottom.push_back(false), i += 3;
      } else if (line.compare(i, 3, "\u2584") == 0) {
        top.push_back(false), bottom.push_back(true), i += 3;
      } else {
        throw std::runtime_error("unexpected character in line: " + line);
      }
    }
    // Each text line yields two module rows, upper half first, so the result always has an even
    // number of rows.
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

// A greyscale PGM: light modules white, dark modules and the terminal around the code black.
void write_pgm(const fs::path& path, const std::vector<std::vector<bool>>& rows, int scale, int margin) {
  // The margin is counted in modules and scaled along with them: 25 modules with a margin of 6 and
  // a scale of 4 give (25 + 12) * 4 = 148 pixels. There must be at least one row, since the width
  // comes from the first.
  const std::size_t width = (rows.front().size() + 2 * margin) * scale;
  const std::size_t height = (rows.size() + 2 * margin) * scale;
  std::string data = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      // The casts come before the subtraction so that the margin gives negative coordinates
      // instead of wrapping around: with scale 4 and margin 6, x = 0 gives -6 and x = 24 gives 0.
      const long my = static_cast<long>(y / scale) - margin, mx = static_cast<long>(x / scale) - margin;
      const bool inside = my >= 0 && mx >= 0 && my < static_cast<long>(rows.size()) &&
                          mx < static_cast<long>(rows.front().size());
      // The inside test comes first and guards the lookup, so rows is never indexed with a margin
      // coordinate.
      data += inside && rows[my][mx] ? '\xff' : '\0';
    }
  }
  write_file(path, data);
}

TEST(TerminalQr, HalfBlocksOfAnInvertedCodeWithAQuietZoneOfTwo) {
  TempDir dir;
  for (const std::string& link : sample_links()) {
    SCOPED_TRACE(link);
    const std::string text = terminal_qr(link);
    ASSERT_EQ(text.back(), '\n');
    auto rows = terminal_pixels(text);
    // The grid holds the bare code, true for dark; the 4 added below are the two quiet modules on
    // each side.
    const auto grid = qr_modules(link, 0);
    const std::size_t size = grid.size() + 4;
    // Two module rows per line: an odd size leaves the last line's lower half empty.
    ASSERT_EQ(rows.size(), (size + 1) / 2 * 2);
    for (const auto& row : rows) ASSERT_EQ(row.size(), size);
    if (size % 2 == 1) {
      EXPECT_EQ(rows.back(), std::vector<bool>(size, false));
      // Drops the filler row, so that rows is exactly size by size for the comparison and for the
      // redrawn image.
      rows.pop_back();
    }
    // Light quiet zone of exactly two modules, then the code with its dark modules left blank.
    for (std::size_t y = 0; y < size; ++y) {
      for (std::size_t x = 0; x < size; ++x) {
        const bool quiet = x < 2 || y < 2 || x >= size - 2 || y >= size - 2;
        // The quiet check short-circuits, which keeps y - 2 and x - 2 from wrapping below zero.
        ASSERT_EQ(rows[y][x], quiet || !grid[y - 2][x - 2]) << x << "," << y;
      }
    }
    // The black margin stands for the dark terminal, so the scan has to succeed with only the two
    // light modules as quiet zone.
    write_pgm(dir.path() / "terminal.pgm", rows, 4, 6);
    EXPECT_EQ(zbar(dir.path() / "terminal.pgm"), link + "\n");
  }
}

// Records the text present at every flush.
class FlushLog : public std::stringbuf {
 public:
  // Each entry is the whole text so far and not just the part added since the last flush, because
  // str() returns the full buffer.
  std::vector<std::string> flushed;

 protected:
  // An ostream calls this when it is flushed; returning anything but success would put the stream
  // into a bad state.
  int sync() override {
    flushed.push_back(str());
    return 0;
  }
};

TEST(DisplayInvitation, PrintsPromptCodeAndReminderLineByLine) {
  const std::string link = sample_links()[1];
  FlushLog log;
  std::ostream out(&log);
  display_invitation(link, out);
  // The text begins with a line feed, so the first complete line is an empty one, and it needs its
  // own flush too.
  const std::string expected = "\nScan in Corvane on the same Wi-Fi (expires in two minutes):\n" + terminal_qr(link) +
                               "Pairing credentials are private. Keep this terminal off shared logs.\n";
  EXPECT_EQ(log.str(), expected);
  // Every line was flushed as soon as it was complete.
  for (std::size_t end = expected.find('\n'); end != std::string::npos; end = expected.find('\n', end + 1)) {
    EXPECT_THAT(log.flushed, ::testing::Contains(expected.substr(0, end + 1))) << "line ending at " << end;
  }
}

// ---- pairing-code.json ---------------------------------------------------------------------------

class PairingImageTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The fraction is 12.5 milliseconds, which the record is expected to show as 12.
  double now = 1'700'000'000.0125;
  int renders = 0;
  // Declared after dir, now and renders because it is built from the directory and its callbacks
  // use the other two through this. The clock callback reads now at each call, so a test moves
  // time by assigning to it.
  PairingImage image{dir.path(), [this] { return now; }, [this](std::string_view link) {
                       ++renders;
                       return pairing_png(link);
                     }};
  const fs::path file = dir.path() / "pairing-code.json";
  const std::vector<std::string> links = sample_links();
};

TEST_F(PairingImageTest, WritesThePrivateCompactRecord) {
  image.publish(links[1], 1'700'000'120);
  EXPECT_EQ(image.path(), file);
  // The whole text is compared, which fixes the key order and the absence of spaces. Both times
  // are in milliseconds, although publish() takes its expiry in seconds.
  const std::string expected = R"({"version":1,"updatedAt":1700000000012,"expiresAt":1700000120000,"png":")" +
                               base64(pairing_png(links[1])) + R"("})";
  EXPECT_EQ(read_file(file), expected);
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  // The mask drops the file type bits, leaving read and write for the owner and nothing for
  // others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(PairingImageTest, TheSameLinkIsRenderedOnce) {
  image.publish(links[1], 1'700'000'120);
  const json::Value first = json::parse_json(read_file(file));
  // Moves the clock on so that the second record can be told from the first: its updatedAt changes
  // while the image is reused.
  now += 1.0;
  image.publish(links[1], 1'700'000'120);
  const json::Value second = json::parse_json(read_file(file));
  EXPECT_EQ(renders, 1);
  EXPECT_GE(second.find("updatedAt")->as_int(), first.find("updatedAt")->as_int());
  EXPECT_EQ(second.find("updatedAt")->as_int(), 1'700'000'001'012);
  EXPECT_EQ(second.find("png")->as_string(), first.find("png")->as_string());

  // A renewed link is rendered anew.
  image.publish(links[2], 1'700'000'200);
  EXPECT_EQ(renders, 2);
  const json::Value third = json::parse_json(read_file(file));
  EXPECT_NE(third.find("png")->as_string(), first.find("png")->as_string());
  EXPECT_EQ(third.find("expiresAt")->as_int(), 1'700'000'200'000);
}

TEST_F(PairingImageTest, EmptyOrExpiredLinksRemoveTheFile) {
  // The clock stands 12.5 milliseconds into this second, so an expiry equal to it has passed,
  // while one at second + 1 still lies ahead.
  const std::int64_t second = 1'700'000'000;  // the current wall-clock second
  struct Case {
    std::string link;
    std::int64_t expires;
    bool present;
  };
  // The cases run in order on one image. The three that leave a file present use the same link,
  // but a removal lies between them, so each renders again. The last two find no file to remove
  // and must still succeed.
  const Case cases[] = {
      {links[1], second + 1, true},   {"", second + 120, false},     {links[1], second + 1, true},
      {links[1], second, false},      {links[1], second + 1, true},  {links[1], second - 60, false},
      {links[1], 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link.substr(0, 8) + " " + std::to_string(c.expires));
    image.publish(c.link, c.expires);
    EXPECT_EQ(fs::exists(file), c.present);
  }
  // Clearing on expiry forgot the rendering too.
  EXPECT_EQ(renders, 3);
  // The expiry second itself has been reached the moment it starts.
  now = static_cast<double>(second + 1);
  image.publish(links[1], second + 1);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(PairingImageTest, ClearForgetsAndRemoves) {
  image.clear();  // no file: fine
  image.publish(links[1], 1'700'000'120);
  image.clear();
  EXPECT_FALSE(fs::exists(file));
  image.clear();
  image.publish(links[1], 1'700'000'120);
  // The link is the same both times, so the second rendering shows that clear() dropped the
  // remembered one.
  EXPECT_EQ(renders, 2);
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(PairingImageTest, FileSystemFailuresPropagate) {
  // The profile directory is a regular file: the write cannot happen.
  write_file(dir.path() / "plain", "x");
  PairingImage blocked(dir.path() / "plain");
  // The expiry comes from wall() because this image is built without the fixture's clock. It has
  // to lie ahead, or the call would take the removal path instead of trying to write.
  EXPECT_THROW(blocked.publish(links[1], static_cast<std::int64_t>(wall()) + 120), std::system_error);
  // Something that cannot be removed stands where the file belongs.
  fs::create_directories(file / "inside");
  // The directory standing there is not empty, so removing it as a single file fails. Publishing
  // an empty link ends in the same removal and must report the same error.
  EXPECT_THROW(image.clear(), std::system_error);
  EXPECT_THROW(image.publish("", 0), std::system_error);
}

}  // namespace
}  // namespace corvane
