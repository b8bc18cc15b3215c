// multipart/form-data bodies as a browser sends them, for the upload routes' tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kb::app::test_support {

inline constexpr std::string_view kFormBoundary = "kbTestBoundary7";

struct FormField {
  std::string name;
  std::string filename;  // empty: a plain field
  std::string content;
};

inline std::string form_body(const std::vector<FormField>& fields) {
  std::string out;
  for (const auto& f : fields) {
    out += "--" + std::string(kFormBoundary) + "\r\nContent-Disposition: form-data; name=\"" + f.name + "\"";
    if (!f.filename.empty()) out += "; filename=\"" + f.filename + "\"\r\nContent-Type: application/octet-stream";
    out += "\r\n\r\n" + f.content + "\r\n";
  }
  return out + "--" + std::string(kFormBoundary) + "--\r\n";
}

}  // namespace kb::app::test_support
