// Makes the MAC vendor table from the IEEE registry files (CSV: Registry, Assignment,
// Organization Name, Organization Address): one line per assignment, the hexadecimal
// prefix, a tab and the organisation's name without its legal form ("Apple, Inc." gives
// "Apple"), compressed as a gzip member "oui.tsv" and written as a C++ source.
//   kb_oui_table_gen <out.cpp> [<registry.csv>...]
// Later files replace earlier rows of the same prefix; private assignments are left out.
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The fields of one CSV record; a quoted field may hold commas and doubled quotes.
std::vector<std::string> csv_fields(const std::string& line) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        out.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        out.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string squeeze_blanks(const std::string& s) {
  std::string out;
  for (const char c : s) {
    const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (blank) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool legal_form(std::string word) {
  while (!word.empty() && (word.back() == '.' || word.back() == ',')) word.pop_back();
  static const std::vector<std::string> forms = {
      "inc",   "corp", "corporation", "co",  "ltd",   "limited", "llc",     "gmbh",         "ag",     "sa",
      "s.a",   "bv",   "b.v",         "oy",  "ab",    "as",      "a/s",     "srl",          "s.r.l",  "spa",
      "s.p.a", "kg",   "plc",         "pty", "pte",   "lp",      "nv",      "n.v",          "kk",     "k.k",
      "sas",   "sarl", "s.l",         "sl",  "s.a.s", "co.ltd",  "co.,ltd", "incorporated", "company"};
  return std::find(forms.begin(), forms.end(), lower(word)) != forms.end();
}

std::string short_name(const std::string& org) {
  std::string s = squeeze_blanks(org);
  if (const auto comma = s.find(','); comma != std::string::npos && comma > 0) s = s.substr(0, comma);
  for (;;) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '.' || s.back() == '-')) s.pop_back();
    const auto blank = s.rfind(' ');
    if (blank == std::string::npos || !legal_form(s.substr(blank + 1))) break;
    s.resize(blank);
  }
  return s;
}

bool hex_prefix(const std::string& s) {
  return (s.size() == 6 || s.size() == 7 || s.size() == 9) &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string gzip_member(const std::string& data, const char* member) {
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  gz_header header{};
  header.name = reinterpret_cast<Bytef*>(const_cast<char*>(member));
  header.os = 3;
  deflateSetHeader(&zs, &header);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string{};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: kb_oui_table_gen <out.cpp> [<registry.csv>...]\n";
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> rows;  // in file order
  std::map<std::string, std::size_t> at;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i]);
    if (!in) {
      std::cerr << "kb_oui_table_gen: cannot read " << argv[i] << "\n";
      return 1;
    }
    std::string line, pending;
    bool header = true;
    while (std::getline(in, line)) {
      pending += line;
      if (std::count(pending.begin(), pending.end(), '"') % 2 != 0) {  // a quoted line break
        pending += ' ';
        continue;
      }
      const auto f = csv_fields(pending);
      pending.clear();
      if (header) {
        header = false;
        continue;
      }
      if (f.size() < 3) continue;
      std::string prefix = f[1];
      for (auto& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const std::string name = short_name(f[2]);
      if (!hex_prefix(prefix) || name.empty() || lower(name) == "private") continue;
      if (const auto it = at.find(prefix); it != at.end()) {
        rows[it->second].second = name;
      } else {
        at[prefix] = rows.size();
        rows.emplace_back(prefix, name);
      }
    }
  }
  std::string tsv;
  for (const auto& [prefix, name] : rows) tsv += prefix + "\t" + name + "\n";
  const std::string gz = tsv.empty() ? std::string{} : gzip_member(tsv, "oui.tsv");
  if (!tsv.empty() && gz.empty()) {
    std::cerr << "kb_oui_table_gen: compression failed\n";
    return 1;
  }

  std::ostringstream src;
  src << "// Generated at build time from the IEEE registry files; do not edit.\n"
      << "// " << rows.size() << " rows, " << tsv.size() << " bytes of text, " << gz.size() << " compressed.\n"
      << "#include \"internal/lan/detail/oui_table.hpp\"\n\nnamespace kb::lan::detail {\n\nnamespace {\n\n"
      << "const unsigned char oui_gz_bytes[] = {\n";
  char buf[8];
  for (std::size_t i = 0; i < gz.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%u,", static_cast<unsigned char>(gz[i]));
    src << buf << ((i % 24 == 23) ? "\n" : "");
  }
  src << "0};\n\n}  // namespace\n\nstd::span<const unsigned char> oui_table_gz() { return {oui_gz_bytes, " << gz.size()
      << "}; }\n\n}  // namespace kb::lan::detail\n";
  const std::string text = src.str();

  std::ifstream old(argv[1], std::ios::binary);
  const std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  if (previous == text) return 0;  // unchanged: the library is not rebuilt
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  return out ? 0 : 1;
}
