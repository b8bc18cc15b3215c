// Printf-style texts with Go's fmt verbs, flags and value forms, so that every event,
// reply and error text comes out byte for byte as the formats in the protocol texts
// mean them.
//
// When to use which: util::sprintf for every text whose format the protocol texts or the
// interface write in Go's verbs (events, replies, error messages, log lines quoted from
// them), so the format stays as written there and a value prints as Go prints it
// (%v of a duration, %q of a text, "<nil>", the "%!" mistakes). fmt::format for texts
// of our own making that no such format governs: addresses and URLs put together, keys
// and names, hexadecimal dumps. Do not translate a Go format into fmt's braces: the
// value forms differ (durations, floats under %v, quoting).
//
// Verbs: %v (a value's ordinary form), %s, %q, %d, %b, %o, %O, %x, %X, %c, %e, %E,
// %f, %F, %g, %G, %t, %T and %%; flags '-', '+', '#', ' ', '0', a width and a
// precision ("%-10s", "%08x", "%+d", "%.1f", "%5.2f"). Not supported: '*' widths and
// explicit argument indexes ("%[2]d"), %U, %p, %x on floating-point values and the
// Go-syntax form %#v (it prints like %v).
//
// Arguments:
//   texts (std::string, std::string_view, const char*, std::filesystem::path),
//   integers of any width (not char: pass a text or cast to an integer), enums (as
//   their numbers), float and double, bool, kb::Error (its message),
//   std::chrono durations (Go's Duration.String under %v and %s, nanoseconds under %d),
//   byte sequences (std::vector<uint8_t>, std::span<const uint8_t>, ...: %x, %s and %q
//   treat them as bytes, %v as a list of numbers), any type with a
//   `to_string()` member (%v, %s, %q, %x print that text), nullptr (<nil>), and
//   vectors, spans and arrays of all these (%v gives "[a b c]", the verb applying to
//   each element).
// Mistakes show in the text as Go shows them: "%!d(string=abc)" for a verb that does
// not fit, "%!d(MISSING)", "%!(EXTRA string=x)", "%!(NOVERB)".
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "internal/util/error.hpp"

namespace kb::util {

// Go's Duration.String: "0s", "1ns", "1.5µs", "300ms", "2.3s", "1m30s", "1h0m0s".
std::string format_duration(std::chrono::nanoseconds d);

namespace detail {

// One argument, described without templates so that the formatting engine compiles once.
// It points into the caller's values, which live until the formatting call returns.
struct FormatArg {
  enum class Kind : std::uint8_t { Nil, Bool, Int, Uint, Float, Text, Bytes, Error, Duration, Stringer, List };
  Kind kind = Kind::Nil;
  bool is_float32 = false;
  const char* type = "";  // the type name shown in "%!verb(type=value)"
  std::int64_t i = 0;     // Int, Duration (nanoseconds)
  std::uint64_t u = 0;    // Uint, Bool
  double f = 0;
  std::string_view text;  // Text, Bytes
  const kb::Error* error = nullptr;
  const void* object = nullptr;  // Stringer, List
  std::size_t size = 0;          // List
  std::string (*to_text)(const void*) = nullptr;
  FormatArg (*element)(const void*, std::size_t) = nullptr;
};

std::string format_args(std::string_view format, std::span<const FormatArg> args);
kb::Error errorf_args(std::string_view format, std::span<const FormatArg> args);
std::string demangled_type_name(const std::type_info& type);

template <class>
inline constexpr bool kUnsupported = false;

template <class T>
struct IsDuration : std::false_type {};
template <class Rep, class Period>
struct IsDuration<std::chrono::duration<Rep, Period>> : std::true_type {};

template <class T>
concept CharType = std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
                   std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view> || std::is_same_v<T, std::filesystem::path>;

template <class T>
concept ByteRange = std::ranges::contiguous_range<const T> && std::ranges::sized_range<const T> &&
                    (std::is_same_v<std::ranges::range_value_t<const T>, std::uint8_t> ||
                     std::is_same_v<std::ranges::range_value_t<const T>, std::byte>);

template <class T>
concept HasToString = requires(const T& v) {
  { v.to_string() } -> std::convertible_to<std::string>;
};

// Elements must be referenced in place (or be plain bools, as in std::vector<bool>).
template <class T>
concept ListRange = std::ranges::random_access_range<const T> && std::ranges::sized_range<const T> &&
                    (std::is_lvalue_reference_v<std::ranges::range_reference_t<const T>> ||
                     std::is_same_v<std::ranges::range_value_t<const T>, bool>);

template <class T>
const char* type_name() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, signed char>)
    return "int8";
  else if constexpr (std::is_same_v<T, short>)
    return "int16";
  else if constexpr (std::is_same_v<T, int>)
    return "int";
  else if constexpr (std::is_same_v<T, long> || std::is_same_v<T, long long>)
    return "int64";
  else if constexpr (std::is_same_v<T, unsigned char>)
    return "uint8";
  else if constexpr (std::is_same_v<T, unsigned short>)
    return "uint16";
  else if constexpr (std::is_same_v<T, unsigned>)
    return "uint";
  else if constexpr (std::is_same_v<T, unsigned long> || std::is_same_v<T, unsigned long long>)
    return "uint64";
  else if constexpr (std::is_same_v<T, float>)
    return "float32";
  else if constexpr (std::is_floating_point_v<T>)
    return "float64";
  else if constexpr (std::is_base_of_v<kb::Error, T>)
    return "kb.Error";
  else if constexpr (IsDuration<T>::value)
    return "time.Duration";
  else if constexpr (TextLike<T> && !HasToString<T>)
    return "string";
  else if constexpr (ByteRange<T> && !HasToString<T>)
    return "[]uint8";
  else if constexpr (ListRange<T> && !HasToString<T>) {
    static const std::string name = "[]" + std::string(type_name<std::ranges::range_value_t<const T>>());
    return name.c_str();
  } else {
    static const std::string name = demangled_type_name(typeid(T));
    return name.c_str();
  }
}

template <class T>
FormatArg make_format_arg(const T& v) {
  using Kind = FormatArg::Kind;
  using U = std::remove_cvref_t<T>;
  FormatArg a;
  a.type = type_name<U>();
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    a.type = "";
  } else if constexpr (std::is_same_v<U, bool>) {
    a.kind = Kind::Bool;
    a.u = v;
  } else if constexpr (CharType<U>) {
    static_assert(kUnsupported<U>, "format a character as a text, or cast it to an integer");
  } else if constexpr (std::is_enum_v<U>) {
    return make_format_arg(std::to_underlying(v));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = Kind::Int;
    a.i = v;
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = Kind::Uint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = Kind::Float;
    a.f = static_cast<double>(v);
    a.is_float32 = std::is_same_v<U, float>;
  } else if constexpr (std::is_base_of_v<kb::Error, U>) {
    a.kind = Kind::Error;
    a.error = &v;
  } else if constexpr (IsDuration<U>::value) {
    a.kind = Kind::Duration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
  } else if constexpr (HasToString<U>) {
    a.kind = Kind::Stringer;
    a.object = &v;
    a.to_text = [](const void* p) { return std::string(static_cast<const U*>(p)->to_string()); };
  } else if constexpr (std::is_same_v<U, std::filesystem::path>) {
    a.kind = Kind::Text;
    a.text = v.native();
  } else if constexpr (TextLike<U>) {
    if constexpr (std::is_pointer_v<U>) {
      if (v == nullptr) return FormatArg{};
    }
    a.kind = Kind::Text;
    a.text = std::string_view(v);
  } else if constexpr (ByteRange<U>) {
    a.kind = Kind::Bytes;
    a.text = std::string_view(reinterpret_cast<const char*>(std::ranges::data(v)), std::ranges::size(v));
  } else if constexpr (ListRange<U>) {
    a.kind = Kind::List;
    a.object = &v;
    a.size = std::ranges::size(v);
    a.element = [](const void* p, std::size_t i) {
      using E = std::ranges::range_value_t<const U>;
      return make_format_arg(static_cast<const E&>(std::ranges::begin(*static_cast<const U*>(p))[i]));
    };
  } else {
    static_assert(kUnsupported<U>, "this type cannot be formatted");
  }
  return a;
}

}  // namespace detail

// Go's fmt.Sprintf.
template <class... Args>
std::string sprintf(std::string_view format, const Args&... args) {
  const std::array<detail::FormatArg, sizeof...(Args)> list{detail::make_format_arg(args)...};
  return detail::format_args(format, list);
}

// Go's fmt.Errorf: the text of sprintf, where a kb::Error under %w prints like %v and
// becomes the cause of the new error (so is() and code() see through it). Only the
// first %w is kept as the cause; a later one prints like %v. %w with anything but an
// error prints "%!w(type=value)".
template <class... Args>
kb::Error errorf(std::string_view format, const Args&... args) {
  const std::array<detail::FormatArg, sizeof...(Args)> list{detail::make_format_arg(args)...};
  return detail::errorf_args(format, list);
}

}  // namespace kb::util
