// The QR image of a device-link address.
#include <qrencode.h>
#include <stb_image_write.h>

#include <cerrno>
#include <cstring>

#include "base/crypto.hpp"
#include "channels/channels.hpp"

namespace tovrani::channels {

namespace {

constexpr int kSide = 320;
constexpr int kQuiet = 4;  // modules of white border

void Append(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

base::Result<std::string> QRDataURI(std::string_view text) {
  if (text.empty()) return base::Fail("qr: empty text");
  std::string s(text);
  QRcode* qr = QRcode_encodeString8bit(s.c_str(), 0, QR_ECLEVEL_M);
  if (qr == nullptr) return base::Failf("qr: {}", std::strerror(errno));
  const int modules = qr->width + 2 * kQuiet;
  std::vector<unsigned char> px(static_cast<std::size_t>(kSide) * kSide, 255);
  for (int y = 0; y < kSide; ++y) {
    const int my = y * modules / kSide - kQuiet;
    for (int x = 0; x < kSide; ++x) {
      const int mx = x * modules / kSide - kQuiet;
      if (mx < 0 || my < 0 || mx >= qr->width || my >= qr->width) continue;
      if (qr->data[my * qr->width + mx] & 1) px[static_cast<std::size_t>(y) * kSide + x] = 0;
    }
  }
  QRcode_free(qr);
  std::string png;
  if (stbi_write_png_to_func(Append, &png, kSide, kSide, 1, px.data(), kSide) == 0) {
    return base::Fail("qr: the image could not be written");
  }
  return "data:image/png;base64," + base::Base64Encode(png);
}

}  // namespace tovrani::channels
