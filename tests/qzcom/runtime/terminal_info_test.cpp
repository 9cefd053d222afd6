// Terminal texts: their formats from given values, and their shapes on the
// machine the tests run on.
#include "qzcom/runtime/terminal_info.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace qzbaselib {
namespace {

using namespace terminal_info;

// Splits module text at each ";\n" separator. The last piece is always kept, so text without a
// separator gives one line.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t pos; (pos = text.find(";\n", start)) != std::string::npos; start = pos + 2) {
        lines.push_back(text.substr(start, pos - start));
    }
    lines.push_back(text.substr(start));
    return lines;
}

// The 48-byte brand is read as three 16-byte pieces joined by '@'. Each piece ends at its first
// zero byte, so the third piece here is "4 @ 2.40GHz". The third argument and then the second
// follow, each as eight uppercase hex digits.
TEST(TerminalInfo, CpuTextSplitsTheBrandInSixteenBytePieces) {
    char brand[48] = {};
    const char* text = "  Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz";
    std::memcpy(brand, text, std::strlen(text));
    EXPECT_EQ(FormatCpuInfo(brand, 0x000406F1, 0xBFEBFBFF),
              "  Intel(R) Xeon(@R) CPU E5-2680 v@4 @ 2.40GHz@BFEBFBFF000406F1");
    // A piece without a zero byte ends after 16 bytes.
    std::memset(brand, 'x', sizeof brand);
    // With no zero byte anywhere, all three pieces are a full 16 bytes. The numbers 1 and 2 show
    // the order: 2 is printed before 1.
    EXPECT_EQ(FormatCpuInfo(brand, 1, 2), std::string(16, 'x') + "@" + std::string(16, 'x') + "@" +
                                              std::string(16, 'x') + "@0000000200000001");
}

TEST(TerminalInfo, OsDiskAndCombinedFormats) {
    // The name comes first, then "@ver", then major.minor; an empty name leaves the text starting
    // with '@'.
    EXPECT_EQ(FormatOsInfo("Linux", 6, 1), "Linux@ver6.1");
    EXPECT_EQ(FormatOsInfo("", 10, 0), "@ver10.0");

    struct Case {
        const char* product;
        bool has_serial;
        const char* serial;
        const char* text;
    } cases[] = {
        {"ST1000DM003", true, "  Z1D5 ABC  ", "ST1000DM003@Z1D5ABC"},
        {"ST1000DM003", true, "    ", "ST1000DM003@"},
        {"", true, "QM 0001", "QM0001"},
        {"ST1000DM003", false, "", "ST1000DM003"},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        // Blanks are removed from the serial. '@' joins product and serial only when the product
        // is not empty, and it appears even when the serial is all blanks; without a serial only
        // the product is left.
        EXPECT_EQ(FormatDiskInfo(c.product, c.has_serial, c.serial), c.text) << c.serial;
    }

    // Inside the cpu and disk fields, each '|', ':' and ';' becomes '-', so the field separators
    // stay unique.
    EXPECT_EQ(FormatTerminalInfo("Linux@ver6.1", "Brand|x:y;z@@@0000000200000001", "m:1@S;N|"),
              "os:Linux@ver6.1|cpu:Brand-x-y-z@@@0000000200000001|disk:m-1@S-N-|");
}

TEST(TerminalInfo, ModuleListEndsWithTheLineThatCrossesTheBound) {
    std::string text;
    const std::string line(1000, 'm');
    int appended = 0;
    while (AppendModuleLine(text, line)) ++appended;
    // Eight lines and seven separators make 8014 characters; the ninth line
    // crosses 8192 and is kept.
    EXPECT_EQ(appended, 8);
    // There are nine lines of 1000 characters and eight two-character separators, 9016 characters
    // in all.
    EXPECT_EQ(text.size(), 9 * 1000u + 8 * 2u);
    // The ninth line, the one that crossed the bound, ends the text and is preceded by a
    // separator.
    EXPECT_EQ(text.substr(text.size() - 1002), ";\n" + line);
    EXPECT_EQ(text.substr(0, 1000), line);
}

TEST(TerminalInfo, ModuleLineHashesTheFile) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("terminal_info_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "libmod.so", std::ios::binary) << "abc";
    std::ofstream(dir / "empty.so", std::ios::binary);
    // The line holds "1", the directory with a trailing slash, the file name, the size in bytes
    // (3) and a 44-character hash text of the contents.
    EXPECT_EQ(ModuleLine((dir / "libmod.so").string()),
              "1|" + dir.string() + "/|libmod.so|3|ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
    // An empty file, a missing file, a directory and an empty path all give an empty line.
    EXPECT_EQ(ModuleLine((dir / "empty.so").string()), "");
    EXPECT_EQ(ModuleLine((dir / "missing.so").string()), "");
    EXPECT_EQ(ModuleLine(dir.string()), "");
    EXPECT_EQ(ModuleLine(""), "");
    std::filesystem::remove_all(dir);
    // The system's own libraries are not reported.
    if (std::filesystem::exists("/usr/lib/os-release")) {
        // Files under /usr/lib are left out.
        EXPECT_EQ(ModuleLine("/usr/lib/os-release"), "");
    }
}

TEST(TerminalInfo, TextsOfThisMachine) {
    const std::string cpu = GetCpuInfo();
    // The text must end in 16 uppercase hex digits after '@'.
    ASSERT_TRUE(std::regex_match(cpu, std::regex(".*@[0-9A-F]{16}"))) << cpu;
    // The brand pieces hold the processor's model name (the kernel trims its
    // blanks, so compare without blanks and separators).
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::string model;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            // Keeps the text after the first ':', leading blank included; squeeze removes it
            // later.
            model = line.substr(line.find(':') + 1);
            break;
        }
    }
    auto squeeze = [](std::string s) {
        // Dropping blanks and '@' takes away both the separators inserted every 16 bytes and the
        // blanks the kernel trims, so only the model name itself is compared.
        std::erase_if(s, [](char c) { return c == ' ' || c == '@'; });
        return s;
    };
    // Some machines list no "model name" line, and then the comparison is skipped.
    if (!model.empty()) {
        EXPECT_EQ(squeeze(cpu.substr(0, cpu.size() - 16)), squeeze(model)) << cpu;
    }

    struct utsname u {};
    ASSERT_EQ(uname(&u), 0);
    const std::string os = GetOsInfo();
    std::smatch m;
    // The name must be uname's sysname exactly, followed by numeric major and minor parts.
    ASSERT_TRUE(std::regex_match(os, m, std::regex(std::string(u.sysname) + R"(@ver(\d+)\.(\d+))")))
        << os;
    // The kernel release must begin with that same major.minor.
    EXPECT_EQ(std::string(u.release).rfind(m[1].str() + "." + m[2].str(), 0), 0u) << u.release;

    const std::string disk = GetDiskInfo();
    const size_t at = disk.find('@');
    if (at != std::string::npos) {
        // Serial blanks are removed, so no blank may follow the '@'.
        EXPECT_EQ(disk.find(' ', at), std::string::npos) << disk;
    }

    const std::string all = GetTerminalInfo();
    // The combined text must be exactly the formatter applied to the three separate texts.
    EXPECT_EQ(all, FormatTerminalInfo(os, cpu, disk));
    // After the character replacement, no field contains '|', ':' or ';'.
    EXPECT_TRUE(std::regex_match(all, std::regex(R"(os:[^|:;]*\|cpu:[^|:;]*\|disk:[^|:;]*\|)")))
        << all;
}

TEST(TerminalInfo, ModuleTextOfThisProcess) {
    const std::string text = GetModuleInfo();
    ASSERT_FALSE(text.empty());
    const std::vector<std::string> lines = SplitLines(text);
    // The test program itself comes first; the system's libraries are left out.
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    // The running executable is located through /proc/self/exe, so its line can be rebuilt and
    // compared with the first one.
    EXPECT_EQ(lines.front(), ModuleLine(exe));
    // The directory is absolute and ends in '/'. The name has no slash, the size is positive, and
    // the hash text is 43 characters from the encoding set followed by '='.
    const std::regex shape(R"(1\|/([^|]*/)?\|[^|/]+\|[1-9][0-9]*\|[A-Za-z0-9+/]{43}=)");
    for (const std::string& l : lines) {
        EXPECT_TRUE(std::regex_match(l, shape)) << l;
        EXPECT_EQ(l.find("|/usr/lib/"), std::string::npos) << l;
        EXPECT_EQ(l.find("|/lib/"), std::string::npos) << l;
    }
    // Only the final line may take the text past kModuleTextLimit; everything before it must stay
    // within the limit.
    EXPECT_LE(text.size() - lines.back().size(), kModuleTextLimit);
}

}  // namespace
}  // namespace qzbaselib
