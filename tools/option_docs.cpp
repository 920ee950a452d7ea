// Makes the manual page's option entries, the README's option table and the
// fuzz dictionary from the one option table, and says whether the committed
// files are what it makes.
//   qavx_option_docs --check SOURCE_DIR   exit 1, naming each file that differs
//   qavx_option_docs --write SOURCE_DIR   rewrite them
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "util/option_table.h"

namespace {

using qavx::kOptionRows;
using qavx::OptionMerge;
using qavx::OptionRow;

constexpr char kRegenerate[] = "cmake --build " QAVX_BINARY_DIR " --target option-docs";
constexpr std::size_t kManualLine = 78;

// One entry of the manual and one row of the README: a row of the table and
// the rows after it told with it.
struct Entry {
  std::vector<const OptionRow*> rows;
};

std::vector<Entry> entries() {
  std::vector<Entry> out;
  for (const OptionRow& o : kOptionRows) {
    if (o.doc != nullptr || out.empty()) out.push_back({});
    out.back().rows.push_back(&o);
  }
  return out;
}

// The note an entry gets for a merge other than the statement's general rule.
const char* merge_note(OptionMerge m) {
  switch (m) {
    case OptionMerge::AssignOnly:
      return "only the `ASSIGN`'s counts, not an open's";
    case OptionMerge::Either:
      return "given at `ASSIGN` or at the open, it holds";
    case OptionMerge::OpenOnly:
      return "at an open only";
    default:
      return nullptr;
  }
}

std::string sentence(std::string text) {
  if (!text.empty() && std::islower(static_cast<unsigned char>(text[0]))) {
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  }
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

// --- the manual page ------------------------------------------------------

std::string troff_text(std::string_view s, bool literal) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-' && (literal || i == 0 || s[i - 1] == ' ')) {
      out += "\\-";
    } else if (c == '\'' && literal) {
      out += "\\(aq";
    } else {
      out += c;
    }
  }
  return out;
}

// `x` spans in bold and never hyphenated, the rest as it is.
std::string troff_marked(std::string_view s) {
  std::string out;
  bool literal = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != '`') continue;
    const std::string piece = troff_text(s.substr(start, i - start), literal);
    out += literal ? "\\fB\\%" + piece + "\\fP" : piece;  // \% keeps a literal whole
    literal = !literal;
    start = i + 1;
  }
  return out;
}

// Filled text in lines of at most kManualLine where a blank allows; no line
// may begin with a control character.
void troff_fill(std::string& out, const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.size();
    if (end - start > kManualLine) {
      end = text.rfind(' ', start + kManualLine);
      if (end == std::string::npos || end <= start) end = text.find(' ', start + kManualLine);
      if (end == std::string::npos) end = text.size();
    }
    const std::string line = text.substr(start, end - start);
    if (!line.empty() && (line[0] == '.' || line[0] == '\'')) out += "\\&";
    out += line + "\n";
    start = end + 1;
  }
}

std::string manual_entries() {
  std::string out;
  for (const Entry& e : entries()) {
    const OptionRow& first = *e.rows.front();
    std::string tag;
    for (const OptionRow* o : e.rows) {
      if (!tag.empty()) tag += ", ";
      tag += std::string("\\fB") + o->keyword + (*o->value != '\0' ? "=" : "") + "\\fP";
      if (*o->value != '\0') tag += "\\fI" + troff_text(o->value, true) + "\\fP";
    }
    std::string text = sentence(troff_marked(first.doc));
    if (const char* note = merge_note(first.merge)) text += " " + sentence(troff_marked(note));
    if (*first.allowed != '\0') text += " Value: " + troff_text(first.allowed, false) + ".";
    out += ".TP\n" + tag + "\n";
    troff_fill(out, text);
  }
  return out;
}

// --- the README -----------------------------------------------------------

std::string cell(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::string readme_table() {
  std::string out = "| option | value | meaning |\n|---|---|---|\n";
  for (const Entry& e : entries()) {
    const OptionRow& first = *e.rows.front();
    std::string names;
    for (const OptionRow* o : e.rows) {
      if (!names.empty()) names += " / ";
      names += std::string("`") + o->keyword + (*o->value != '\0' ? "=" : "") + "`";
    }
    std::string meaning = first.doc;
    if (const char* note = merge_note(first.merge)) meaning += std::string("; ") + note;
    out += "| " + names + " | " + cell(first.allowed) + " | " + cell(meaning) + " |\n";
  }
  return out + "\n";  // the table ends before the closing comment
}

// --- the fuzz dictionary --------------------------------------------------

std::string dictionary() {
  std::string out =
      "# Keywords and values of the option language, for the option parser's fuzzer.\n"
      "# Made from util/option_table.h: cmake --build build --target option-docs\n";
  for (const OptionRow& o : kOptionRows) out += std::string("\"") + o.keyword + "\"\n";
  for (const char* v : {"=", "'", "\\\"", "''", ";", " -b ", "utf-8", "-80", "N"}) out += std::string("\"") + v + "\"\n";
  return out;
}

// --- the files ------------------------------------------------------------

struct Target {
  const char* path;
  const char* begin;  // the line after which the made text stands; null: the whole file
  const char* end;
  std::string (*make)();
};

const Target kTargets[] = {
    {"docs/qavx.1", ".\\\" Made from util/option_table.h: cmake --build build --target option-docs\n",
     ".\\\" End of what util/option_table.h makes.\n", manual_entries},
    {"README.md", "<!-- Made from util/option_table.h: cmake --build build --target option-docs -->\n",
     "<!-- End of what util/option_table.h makes. -->\n", readme_table},
    {"fuzz/options.dict", nullptr, nullptr, dictionary},
};

bool read_file(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The file as it should be, or "" with *error set.
std::string made(const Target& t, const std::string& now, std::string* error) {
  if (t.begin == nullptr) return t.make();
  const std::size_t b = now.find(t.begin);
  const std::size_t e = b == std::string::npos ? b : now.find(t.end, b);
  if (e == std::string::npos) {
    *error = std::string(t.path) + " has lost the lines that frame what util/option_table.h makes: " + t.begin +
             "  ... " + t.end;
    return {};
  }
  const std::size_t after = b + std::string_view(t.begin).size();
  return now.substr(0, after) + t.make() + now.substr(e);
}

std::size_t first_difference_line(const std::string& a, const std::string& b) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < a.size() && i < b.size() && a[i] == b[i]; ++i) line += a[i] == '\n';
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "--check" && mode != "--write") {
    std::fprintf(stderr, "usage: qavx_option_docs --check|--write SOURCE_DIR\n");
    return 2;
  }
  const std::string root = argv[2];
  int rc = 0;
  for (const Target& t : kTargets) {
    const std::string path = root + "/" + t.path;
    std::string now;
    if (!read_file(path, &now)) {
      std::fprintf(stderr, "qavx_option_docs: cannot read %s\n", path.c_str());
      return 2;
    }
    std::string error;
    const std::string want = made(t, now, &error);
    if (!error.empty()) {
      std::fprintf(stderr, "qavx_option_docs: %s\n", error.c_str());
      return 2;
    }
    if (want == now) continue;
    if (mode == "--write") {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << want;
      if (!out.flush()) {
        std::fprintf(stderr, "qavx_option_docs: cannot write %s\n", path.c_str());
        return 2;
      }
      std::printf("qavx_option_docs: wrote %s\n", t.path);
    } else {
      std::fprintf(stderr, "%s is not what util/option_table.h makes of it (from line %zu); regenerate with: %s\n",
                   t.path, first_difference_line(now, want), kRegenerate);
      rc = 1;
    }
  }
  return rc;
}
