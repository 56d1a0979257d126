// Image references: data URLs pass, files are read from the permitted folders, fitted to the
// limits and sniffed to be images.
#include "base/image.hpp"

#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <climits>
#include <filesystem>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/strings.hpp"
#include "brelm/tools/vision/vision.hpp"

namespace tovrani::brelm::tools::vision {

namespace fs = std::filesystem;

namespace {

// An empty path stands for the current directory; nullopt means the system could not make the path
// absolute.
std::optional<std::string> absolute(const std::string& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p.empty() ? fs::path(".") : fs::path(p), ec);
  if (ec) return std::nullopt;
  return base::CleanPath(a.string());
}

// Write callback for stb_image_write, which may deliver one JPEG in several chunks; ctx is the
// string that collects them in order.
void appendBytes(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

bool within(const std::string& base, const std::string& path) { return brelm::Within(base, path); }

// The project root is tried first, then each extra root in turn; one that cannot be made absolute
// is passed over.
bool Handler::allowed(const std::string& abs_root, const std::string& path) const {
  if (within(abs_root, path)) return true;
  for (const auto& extra : ExtraRoots) {
    // An empty entry must be skipped: absolute() would turn it into the current directory and so
    // permit everything below it.
    if (base::TrimSpace(extra).empty()) continue;
    auto a = absolute(extra);
    if (a && within(*a, path)) return true;
  }
  return false;
}

// Turns a reference into something Handle can send. A file goes through a fixed order: make the
// path absolute, check it against the permitted folders, read, fit, sniff, encode. Each failing
// step ends in an error that says what went wrong.
base::Result<ImageRef> Handler::imageRef(std::string_view ref) const {
  if (base::HasPrefix(ref, "data:") || base::HasPrefix(ref, "http://") || base::HasPrefix(ref, "https://")) {
    // Path stays empty because no local file is named; describeWithCLI refuses such a reference
    // for that reason.
    return ImageRef{std::string(ref), ""};
  }
  std::string p(ref);
  if (base::HasPrefix(p, "file://")) p = p.substr(7);
  auto root_abs = absolute(root());
  if (!root_abs) return base::Fail("cannot make the project root absolute");
  // A relative path counts from the project root, not from the process's current directory: with
  // root /work, "img/a.png" becomes /work/img/a.png.
  p = p.empty() || p.front() != '/' ? base::CleanPath(*root_abs + "/" + p) : base::CleanPath(p);
  if (!allowed(*root_abs, p)) {
    return base::Fail(
        fmt::format("image path must be inside the project root or a Tovrani attachment folder (got {})", p));
  }
  // The path itself may be a link inside the root to a file inside it; read what it names.
  std::string target = brelm::ResolvePath(p).value_or(p);
  auto bytes = base::ReadRegularFile(target, kMaxFileBytes);
  if (!bytes) return base::Fail("cannot read image: " + bytes.error().Message());
  auto fitted = fitImage(*bytes);
  if (!fitted) {
    return base::Fail(fmt::format(
        "image is {:.1f} MB (cap {} MB, {} px on the longest side) and cannot be auto-downscaled ({}) — resize it and "
        "retry; Tovrani never truncates data silently",
        static_cast<double>(bytes->size()) / 1048576.0, kMaxImageBytes >> 20, kMaxSide, fitted.error().Message()));
  }
  // The type is taken from the fitted bytes, not the original ones, since a shrunk PNG is a JPEG
  // by now. Small files that fitImage passed through without recognising them are also turned away
  // here if they are not images.
  std::string type = base::SniffMIME(fitted->Bytes);
  if (!base::HasPrefix(type, "image/"))
    return base::Fail(fmt::format("file does not look like an image (detected {})", type));
  return ImageRef{"data:" + type + ";base64," + base::Base64Encode(fitted->Bytes), target};
}

// Each output pixel is the average of an n×n box of source pixels. Needs n of at least 1 and Width
// × Height × 4 bytes in src.RGBA. Rounding up keeps the last partial box: width 10 with n = 3
// gives (10 + 2) / 3 = 4 columns.
Pixels shrink(const Pixels& src, int n) {
  Pixels out;
  out.Width = std::max(1, (src.Width + n - 1) / n);
  out.Height = std::max(1, (src.Height + n - 1) / n);
  out.RGBA.assign(static_cast<std::size_t>(out.Width) * out.Height * 4, 0);
  for (int oy = 0; oy < out.Height; ++oy) {
    for (int ox = 0; ox < out.Width; ++ox) {
      uint64_t sum[4] = {0, 0, 0, 0};
      uint64_t count = 0;
      // Boxes at the right and bottom edges are cut off at the image border. With width 10 and n =
      // 3 the fourth box covers column 9 alone, and dividing by count keeps its average right.
      for (int y = oy * n; y < std::min(src.Height, (oy + 1) * n); ++y) {
        for (int x = ox * n; x < std::min(src.Width, (ox + 1) * n); ++x) {
          const unsigned char* px = &src.RGBA[(static_cast<std::size_t>(y) * src.Width + x) * 4];
          // 16-bit values, colour premultiplied by alpha.
          uint64_t a = px[3] * 0x101u;
          // Multiplying by 0x101 spreads 0..255 over 0..65535. Red 255 at alpha 128 gives a =
          // 32896 and a premultiplied red of 32896, which the shift by 8 below turns into 128.
          for (int c = 0; c < 3; ++c) sum[c] += (px[c] * 0x101u) * a / 0xffff;
          sum[3] += a;
          ++count;
        }
      }
      unsigned char* o = &out.RGBA[(static_cast<std::size_t>(oy) * out.Width + ox) * 4];
      for (int c = 0; c < 4; ++c) o[c] = count ? static_cast<unsigned char>((sum[c] / count) >> 8) : 0;
    }
  }
  return out;
}

// Returns the input untouched when it already fits, else decodes it once and tries ever smaller
// JPEGs until one is within the byte limit.
base::Result<Fitted> fitImage(std::string_view bytes) {
  auto head = base::ReadImageHeader(bytes);
  if (!head) {
    // Without a readable header the dimensions are unknown and shrinking is impossible, so only
    // the byte size decides.
    if (bytes.size() > kMaxImageBytes) return base::Fail(head.error());
    return Fitted{std::string(bytes), false};
  }
  const int longer = std::max(head->Width, head->Height);
  if (longer <= kMaxSide && bytes.size() <= kMaxImageBytes) return Fitted{std::string(bytes), false};
  // Finds the smallest divisor that brings the longer side within the limit: 4500 px gives 4500,
  // 2250, then 1500, so first = 3. An image that is only too heavy in bytes keeps first = 1 and is
  // re-encoded at full size before any shrinking.
  int first = 1;
  while (longer / first > kMaxSide) ++first;
  // Past 1/16 nothing can fit, so such an image is not decoded at all.
  if (first > 16) return base::Fail(fmt::format("still over {} MB at 1/16 resolution", kMaxImageBytes >> 20));
  // The product is taken in 64 bits so that large dimensions cannot overflow int. The byte count
  // must fit an int because the decoder takes its length as one.
  if (static_cast<int64_t>(head->Width) * head->Height > kMaxDecodePixels || bytes.size() > INT_MAX) {
    return base::Fail(fmt::format("{}x{} pixels is too large to decode", head->Width, head->Height));
  }
  Pixels src;
  int comp = 0;
  // The final 4 asks for RGBA whatever the file holds; comp only receives the file's own channel
  // count.
  unsigned char* data = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                              static_cast<int>(bytes.size()), &src.Width, &src.Height, &comp, 4);
  if (data == nullptr) {
    const char* why = stbi_failure_reason();
    return base::Fail(fmt::format("{}: {}", head->Format, why ? why : "cannot decode"));
  }
  // The pixels are copied into the vector so that the decoder's buffer can be freed at once,
  // before the returns in the loop below.
  src.RGBA.assign(data, data + static_cast<std::size_t>(src.Width) * src.Height * 4);
  stbi_image_free(data);
  // Every round shrinks the decoded original, not the previous result, so losses do not add up
  // from one round to the next.
  for (int n = first; n <= 16; ++n) {
    Pixels small = shrink(src, n);
    // JPEG has no alpha: the premultiplied colour is what is kept.
    std::vector<unsigned char> rgb(static_cast<std::size_t>(small.Width) * small.Height * 3);
    // Alpha is dropped while copying, four bytes in and three bytes out, so fully transparent
    // pixels come out black.
    for (std::size_t i = 0, j = 0; i < small.RGBA.size(); i += 4, j += 3) {
      rgb[j] = small.RGBA[i];
      rgb[j + 1] = small.RGBA[i + 1];
      rgb[j + 2] = small.RGBA[i + 2];
    }
    // Must start empty in each round, because appendBytes only adds to it.
    std::string out;
    if (stbi_write_jpg_to_func(appendBytes, &out, small.Width, small.Height, 3, rgb.data(), 85) == 0) {
      return base::Fail("jpeg: encoding failed");
    }
    if (out.size() <= kMaxImageBytes) return Fitted{std::move(out), true};
  }
  return base::Fail(fmt::format("still over {} MB at 1/16 resolution", kMaxImageBytes >> 20));
}

// "data:image/png;base64,AAAA" gives ("image/png", "AAAA"); the payload stays in base64. Without
// the ";base64," marker the whole remainder is the payload, under a generic type.
std::pair<std::string, std::string> splitDataURL(std::string_view url) {
  std::string_view rest = url;
  if (base::HasPrefix(rest, "data:")) rest.remove_prefix(5);
  if (auto at = rest.find(";base64,"); at != std::string_view::npos) {
    return {std::string(rest.substr(0, at)), std::string(rest.substr(at + 8))};
  }
  return {"application/octet-stream", std::string(rest)};
}

}  // namespace tovrani::brelm::tools::vision
