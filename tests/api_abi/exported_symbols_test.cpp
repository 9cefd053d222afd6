// The shared library exports exactly the public API: the API class (factory, special members,
// vtable and type information) and the copy assignment of every record of the family.
// Everything else (the messaging client, the base library, the standard library instances
// linked in) stays hidden.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "api_abi/record_family.h"

#ifndef VELMOR_MD_API_SO
#error "VELMOR_MD_API_SO must name the built shared library"
#endif

namespace {

// Runs `nm -D --defined-only -S` on the library: symbol name -> size (empty when nm prints none).
std::map<std::string, std::string> DefinedDynamicSymbols() {
    std::map<std::string, std::string> out;
    const std::string cmd = std::string("nm -D --defined-only -S '") + VELMOR_MD_API_SO + "'";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return out;
    char line[4096];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        // "<value> [<size>] <type> <name>"
        std::istringstream in(line);
        std::string a, b, c, d;
        in >> a >> b >> c;
        if (in >> d) {
            out[d] = b;
        } else {
            out[c] = "";
        }
    }
    pclose(pipe);
    return out;
}

std::string Mangled(const std::string& record, const char* tail) {
    return "_ZN" + std::to_string(record.size()) + record + tail;
}

TEST(ExportedSymbols, OnlyThePublicApiIsExported) {
    const std::map<std::string, std::string> symbols = DefinedDynamicSymbols();
    ASSERT_FALSE(symbols.empty()) << "nm found no symbols in " << VELMOR_MD_API_SO;

    std::set<std::string> expected = {
        "_ZN13MERIQSECMdApi16CreateMERIQMdApiEPKc",  // the factory
        "_ZN13MERIQSECMdApiC1Ev",
        "_ZN13MERIQSECMdApiC2Ev",  // default constructor
        "_ZN13MERIQSECMdApiC1ERKS_",
        "_ZN13MERIQSECMdApiC2ERKS_",  // copy constructor
        "_ZN13MERIQSECMdApiaSERKS_",  // copy assignment
        "_ZN13MERIQSECMdApiD0Ev",
        "_ZN13MERIQSECMdApiD1Ev",
        "_ZN13MERIQSECMdApiD2Ev",  // destructor
        "_ZTV13MERIQSECMdApi",
        "_ZTI13MERIQSECMdApi",
        "_ZTS13MERIQSECMdApi",  // vtable, type info
        "VelmorMdErrorText",
        "VelmorMdApiVersion",
        "VelmorMdGetStats",  // the library's own C functions
    };
#define EXPECT_ASSIGN(T, n) expected.insert(Mangled(#T, "aSERKS_"));
    RECORD_FAMILY(EXPECT_ASSIGN)
#undef EXPECT_ASSIGN
    ASSERT_EQ(expected.size(), 15u + 214u);

    std::set<std::string> exported;
    for (const auto& s : symbols) exported.insert(s.first);
    for (const std::string& name : expected) {
        EXPECT_TRUE(exported.count(name)) << "not exported: " << name;
    }
    for (const std::string& name : exported) {
        EXPECT_TRUE(expected.count(name)) << "exported but not public API: " << name;
    }
}

// The vtable of MERIQSECMdApi holds the offset to top, the type information and 23 entries:
// the 21 operations and the two destructor entries of the virtual destructor (slot 21).
TEST(ExportedSymbols, ApiVtableHasTwentyThreeEntries) {
    const std::map<std::string, std::string> symbols = DefinedDynamicSymbols();
    auto it = symbols.find("_ZTV13MERIQSECMdApi");
    ASSERT_NE(it, symbols.end());
    ASSERT_FALSE(it->second.empty());
    EXPECT_EQ(std::stoul(it->second, nullptr, 16), (2u + 23u) * sizeof(void*));
}

}  // namespace
