// One reader per picture format, behind codec.hpp. The header readers fill the format's
// fields only; codec.cpp checks sizes and limits for all of them.
#pragma once

#include "internal/node/thumbs/codec.hpp"

namespace kb::node::thumbs::detail {

Result<Header> jpeg_header(Bytes data);
// Decodes at the smallest of the decoder's scales that is at least `cover` both ways.
Result<Image> jpeg_decode(Bytes data, const Header& header, Size cover);

Result<Header> png_header(Bytes data);
Result<Image> png_decode(Bytes data, const Header& header);

Result<Header> gif_header(Bytes data);
Result<Image> gif_decode(Bytes data, const Header& header);

}  // namespace kb::node::thumbs::detail
