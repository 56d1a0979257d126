// The QR image of a device-link address. libqrencode is opened when the first image is drawn:
// only pairing a device needs it, and every other command starts without loading it.
#include <qrencode.h>
#include <stb_image_write.h>

#include <cerrno>
#include <cstring>

#include "base/crypto.hpp"
#include "base/dynlib.hpp"
#include "channels/channels.hpp"

namespace tovrani::channels {

namespace {

constexpr int kSide = 320;
constexpr int kQuiet = 4;  // modules of white border

void Append(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

struct QRLib {
  decltype(&QRcode_encodeString8bit) encode = nullptr;
  decltype(&QRcode_free) free = nullptr;
};

// The library's two functions, or null with the loader's message in why.
const QRLib* LoadQRLib(std::string& why) {
  static std::string error;
  static const QRLib* lib = []() -> const QRLib* {
    void* h = base::dynlib::Open("libqrencode.so.4", error);
    if (h == nullptr) return nullptr;
    auto* l = new QRLib();  // lives as long as the process, as the library does
    if (!base::dynlib::Sym(h, "QRcode_encodeString8bit", l->encode) || !base::dynlib::Sym(h, "QRcode_free", l->free)) {
      error = "libqrencode.so.4 lacks QRcode_encodeString8bit or QRcode_free";
      delete l;
      return nullptr;
    }
    return l;
  }();
  why = error;
  return lib;
}

}  // namespace

base::Result<std::string> QRDataURI(std::string_view text) {
  if (text.empty()) return base::Fail("qr: empty text");
  std::string why;
  const QRLib* lib = LoadQRLib(why);
  if (lib == nullptr) return base::Fail("qr: " + why);
  std::string s(text);
  QRcode* qr = lib->encode(s.c_str(), 0, QR_ECLEVEL_M);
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
  lib->free(qr);
  std::string png;
  if (stbi_write_png_to_func(Append, &png, kSide, kSide, 1, px.data(), kSide) == 0) {
    return base::Fail("qr: the image could not be written");
  }
  return "data:image/png;base64," + base::Base64Encode(png);
}

}  // namespace tovrani::channels
