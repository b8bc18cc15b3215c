// The one translation unit that compiles Asio's TLS layer (separate compilation mode).
#include <boost/asio/ssl/impl/src.hpp>
