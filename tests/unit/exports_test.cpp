// The shared library as a host sees it: exactly the interface names, nothing
// of the host linked in, and static records readable before mcn_main runs.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace {

// The module's whole interface, with C linkage.
const std::set<std::string> kExports = {
    "mcn_main", "qavxbams", "vi_mcn", "mcn_pcns", "pcn_QAVXBAMS", "tkvercn1", "himodcn", "yxsok", "yxsnsup",
    "yxsval", "vzatl", "wzstcat", "wzstcom", "wzstlen", "wzstndx", "wzstpos", "wzstrpq", "wztxxlt",
    "vmalcp_handler", "vmalloc_handler", "vmfree_handler", "v_global_gcb_anchor", "v_global_pidb_anchor",
    "Exported_TKHandle", "yxsasgn", "yxsdasg", "yxsexl", "yxsexp", "yxsinfo", "yxsins", "yxsinf", "yxsopn",
    "yxsread", "yxswrit", "yxsclos", "yxsdcls", "yxsdins", "yxsdinf", "yxsdnxt", "yxsdopn", "yxsmcls", "yxsmexp",
    "yxsmopn", "yxspars", "yxsamvc", "yxshbfr",
    // Beside the interface: the message texts, for hosts without a catalogue.
    "qavx_message_text",
    // Beside the information records: an entry's size and time.
    "qavx_dir_entry_attributes", "qavx_file_attributes",
};

std::string run(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  return out;
}

TEST(Exports, ExactlyTheInterface) {
  const std::string out = run(std::string("nm -D --defined-only ") + QAVX_MODULE_PATH);
  ASSERT_FALSE(out.empty());
  std::set<std::string> names;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string addr, type, name;
    f >> addr >> type >> name;
    if (name.empty()) continue;
    name = name.substr(0, name.find('@'));
    names.insert(name);
  }
  EXPECT_EQ(kExports, names);
}

TEST(Exports, NoUndefinedBeyondRuntimes) {
#ifdef QAVX_SANITIZE
  GTEST_SKIP() << "the sanitizer runtime interposes the C library here; the plain build checks this";
#endif
  const std::string out = run(std::string("nm -D --undefined-only ") + QAVX_MODULE_PATH);
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string type, name;
    f >> type >> name;
    if (type == "w" || type == "v") continue;  // weak runtime hooks
    const auto at = name.find('@');
    ASSERT_NE(std::string::npos, at) << "unversioned undefined symbol " << name;
    const std::string ver = name.substr(at + 1);
    const bool runtime = ver.rfind("GLIBC_", 0) == 0 || ver.rfind("GLIBCXX_", 0) == 0 ||
                         ver.rfind("CXXABI_", 0) == 0 || ver.rfind("GCC_", 0) == 0;
    EXPECT_TRUE(runtime) << name;
  }
}

TEST(Exports, StaticRecordsBeforeMain) {
  void* lib = dlopen(QAVX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, lib) << dlerror();
  auto* gcb_anchor = static_cast<void**>(dlsym(lib, "v_global_gcb_anchor"));
  ASSERT_NE(nullptr, gcb_anchor);
  EXPECT_EQ(nullptr, *gcb_anchor);  // mcn_main has not run in this copy
  auto* vi = static_cast<const unsigned char*>(dlsym(lib, "vi_mcn"));
  ASSERT_NE(nullptr, vi);
  EXPECT_EQ(0, std::memcmp(vi, "QAV_Image_Information=", 22));
  void* pcns = dlsym(lib, "mcn_pcns");
  void* pcn = dlsym(lib, "pcn_QAVXBAMS");
  void* factory = dlsym(lib, "qavxbams");
  ASSERT_TRUE(pcns && pcn && factory);
  std::uintptr_t w;
  std::memcpy(&w, vi + 96, 8);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pcns), w);
  std::memcpy(&w, pcns, 8);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pcn), w);
  std::memcpy(&w, static_cast<const char*>(pcn) + 40, 8);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(factory), w);
  dlclose(lib);
}

// Every number host/messages.h names has a text in the library, and the
// text takes exactly the arguments the header says the module passes: a
// %N beyond them prints nothing, an argument without its %N is lost.
TEST(Exports, MessageTextForEveryNumber) {
  void* lib = dlopen(QAVX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, lib) << dlerror();
  using TextFn = const char* (*)(std::int32_t, std::int32_t);
  auto text_of = reinterpret_cast<TextFn>(dlsym(lib, "qavx_message_text"));
  ASSERT_NE(nullptr, text_of);

  std::ifstream header(QAVX_SOURCE_DIR "/host/messages.h");
  ASSERT_TRUE(header);
  const std::regex define(R"(#define QAVX_MSG_(\w+) (\d+)\s*(?:/\* *(.*?) *\*/)?)");
  const std::regex args(R"(^((?:text|number)(?:, (?:text|number))*):)");
  std::set<int> numbers;
  std::string line;
  while (std::getline(header, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, define) || m[1] == "SET" || m[1] == "FIRST_OWN") continue;
    const int number = std::stoi(m[2]);
    numbers.insert(number);
    const char* text = text_of(566, number);
    ASSERT_NE(nullptr, text) << "QAVX_MSG_" << m[1] << " has no text";
    std::smatch a;
    const std::string comment = m[3];
    const auto want = std::regex_search(comment, a, args)
                          ? static_cast<int>(std::count(a[1].first, a[1].second, ',')) + 1
                          : 0;
    int highest = 0;
    for (const char* p = text; *p != '\0'; ++p)
      if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') highest = std::max(highest, p[1] - '0');
    EXPECT_EQ(want, highest) << "QAVX_MSG_" << m[1] << ": " << text;
  }
  EXPECT_GT(numbers.size(), 40u);

  EXPECT_EQ(nullptr, text_of(566, 0));
  EXPECT_EQ(nullptr, text_of(566, 239));
  EXPECT_EQ(nullptr, text_of(1, *numbers.begin()));  // another set, a number of ours
  dlclose(lib);
}

}  // namespace
