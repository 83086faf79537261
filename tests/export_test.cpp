// Reads the built shared library's dynamic symbol table and compares it with
// the project's export list: every listed symbol is there, nothing else is.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A file that cannot be opened gives an empty vector, not an error, so the symbol test asserts on
// emptiness before parsing.
std::vector<char> slurp(const char *path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::set<std::string> listed_symbols() {
  std::ifstream in(BSP_EXPORTS_LIST);
  std::set<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // Cuts from '#' to the end, then takes the first word: "foo  # note" gives foo, while blank
    // and comment-only lines add nothing.
    auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream ss(line);
    std::string sym;
    if (ss >> sym) out.insert(sym);
  }
  return out;
}

// Defined global and weak symbols of the ELF's .dynsym.
std::set<std::string> exported_symbols(const std::vector<char> &f) {
  std::set<std::string> out;
  if (f.size() < sizeof(Elf64_Ehdr)) return out;
  auto eh = reinterpret_cast<const Elf64_Ehdr *>(f.data());
  if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) return out;
  auto sh = reinterpret_cast<const Elf64_Shdr *>(f.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; i++) {
    if (sh[i].sh_type != SHT_DYNSYM) continue;
    // For a symbol table section, sh_link is the index of its string table; st_name below is an
    // offset into that table.
    const Elf64_Shdr &strs = sh[sh[i].sh_link];
    auto syms = reinterpret_cast<const Elf64_Sym *>(f.data() + sh[i].sh_offset);
    size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
    // Entry 0 of an ELF symbol table is the reserved null symbol.
    for (size_t k = 1; k < n; k++) {
      const Elf64_Sym &s = syms[k];
      int bind = ELF64_ST_BIND(s.st_info);
      // Undefined entries are imports from other libraries, and local ones cannot be linked
      // against, so neither counts as an export.
      if (s.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      if (s.st_shndx == SHN_ABS && ELF64_ST_TYPE(s.st_info) == STT_OBJECT && s.st_size == 0)
        continue;  // version definition marker
      out.insert(f.data() + strs.sh_offset + s.st_name);
    }
  }
  return out;
}

TEST(Exports, DynamicSymbolTableMatchesExportList) {
  auto file = slurp(BSP_SHARED_LIB);
  ASSERT_FALSE(file.empty()) << BSP_SHARED_LIB;
  auto listed = listed_symbols();
  auto exported = exported_symbols(file);
  ASSERT_FALSE(listed.empty());
  // Erased before both loops: it is not reported as unlisted, but adding it to the list would fail
  // the first loop.
  exported.erase("LIBBSP_1");
  for (const auto &s : listed) EXPECT_TRUE(exported.count(s)) << "listed but not exported: " << s;
  for (const auto &s : exported) {
    EXPECT_TRUE(listed.count(s)) << "exported but not listed: " << s;
    // _Z starts a mangled C++ name; this check fails even when such a name is in the list.
    EXPECT_NE(s.rfind("_Z", 0), 0u) << "C++ symbol leaks: " << s;
  }
  for (const char *bounded : {"memcpy_s", "memmove_s", "memset_s", "strcpy_s", "strncpy_s",
                              "snprintf_s", "sprintf_s", "vsnprintf_s", "vsprintf_s", "sscanf_s",
                              "fscanf_s"})
    EXPECT_FALSE(exported.count(bounded)) << "bounded string function leaks: " << bounded;
}

TEST(Exports, EveryListedSymbolResolvesAtRunTime) {
  // RTLD_NOW binds function references during loading, so an unresolved one fails here and not at
  // a later call.
  void *h = dlopen(BSP_SHARED_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  for (const auto &s : listed_symbols()) EXPECT_NE(dlsym(h, s.c_str()), nullptr) << s;
  dlclose(h);
}

TEST(Exports, SonameIsLibbspSo1) {
  auto f = slurp(BSP_SHARED_LIB);
  // Built from iterators so that the search covers bytes after embedded NULs; a C string would end
  // at the first.
  std::string blob(f.begin(), f.end());
  EXPECT_NE(blob.find("libbsp.so.1"), std::string::npos);
}

}  // namespace
