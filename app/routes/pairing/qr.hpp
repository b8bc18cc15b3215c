// The pairing link as a QR image, and its route.
#pragma once

#include <string>
#include <string_view>

#include "app/server/api.hpp"
#include "internal/util/error.hpp"

namespace kb::app {

inline constexpr int kQrPixels = 360;

// `text` as a QR code with error correction M, drawn dark on white with a quiet zone
// of at least four modules, in a square PNG of `pixels` by `pixels`.
Result<std::string> qr_png(std::string_view text, int pixels = kQrPixels);

class App;

// "/api/pairing/qr.png": the pairing link as a PNG image.
Handler pairing_qr_route(App& a);

}  // namespace kb::app
