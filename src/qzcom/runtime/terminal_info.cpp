#include "terminal_info.h"

#include <dirent.h>
#include <link.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "codec.h"

namespace qzbaselib {

namespace terminal_info {

namespace {

constexpr size_t kMaxModules = 1024;

// Leading directories of the system's own shared libraries; like the
// operating system's modules elsewhere, they are not reported.
constexpr const char* kSystemDirs[] = {"/lib/",     "/lib32/",     "/lib64/",     "/libx32/",
                                       "/usr/lib/", "/usr/lib32/", "/usr/lib64/", "/usr/libx32/"};

bool IsSystemModule(const std::string& path) {
    for (const char* dir : kSystemDirs) {
        if (path.compare(0, std::strlen(dir), dir) == 0) return true;
    }
    return false;
}

std::string Sanitize(std::string text) {
    for (char& c : text) {
        if (c == ':' || c == ';' || c == '|') c = '-';
    }
    return text;
}

// First line of a small system file; false when it cannot be read.
bool ReadLine(const std::string& path, std::string* text) {
    std::ifstream in(path);
    if (!in) return false;
    std::getline(in, *text);
    return true;
}

std::string TrimRight(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                             text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

std::string FormatCpuInfo(const char brand[48], uint32_t eax1, uint32_t edx1) {
    std::string parts[3];
    for (int i = 0; i < 3; ++i) {
        const char* p = brand + 16 * i;
        parts[i].assign(p, strnlen(p, 16));
    }
    char sig[24];
    std::snprintf(sig, sizeof sig, "%08X%08X", edx1, eax1);
    return parts[0] + "@" + parts[1] + "@" + parts[2] + "@" + sig;
}

std::string FormatOsInfo(const std::string& name, int major, int minor) {
    return name + "@ver" + std::to_string(major) + "." + std::to_string(minor);
}

std::string FormatDiskInfo(const std::string& product, bool has_serial, const std::string& serial) {
    if (!has_serial) return product;
    std::string text = product;
    if (!product.empty()) text += "@";
    for (char c : serial) {
        if (c != ' ') text += c;
    }
    return text;
}

std::string FormatTerminalInfo(const std::string& os, const std::string& cpu,
                               const std::string& disk) {
    return "os:" + Sanitize(os) + "|cpu:" + Sanitize(cpu) + "|disk:" + Sanitize(disk) + "|";
}

std::string ModuleLine(const std::string& path) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        return std::string();
    }
    if (IsSystemModule(path)) return std::string();
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::string();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    bool hashed = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1;
    long long read_len = 0;
    std::vector<unsigned char> chunk(1 << 16);
    for (;;) {
        const size_t n = std::fread(chunk.data(), 1, chunk.size(), file);
        if (n == 0) break;
        read_len += static_cast<long long>(n);
        if (hashed) hashed = EVP_DigestUpdate(md.get(), chunk.data(), n) == 1;
    }
    std::fclose(file);
    const long long size = static_cast<long long>(st.st_size);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (hashed) hashed = EVP_DigestFinal_ex(md.get(), digest, &digest_len) == 1;
    char text[4096 + 128];
    if (read_len != size || !hashed) {
        std::snprintf(text, sizeof text,
                      "failed to read file module. filename:%s, ret_len:%lld,size:%lld.",
                      path.c_str(), read_len, size);
        return text;
    }
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::snprintf(text, sizeof text, "1|%s|%s|%lld|%s", dir.c_str(), name.c_str(), size,
                  Base64Encode(digest, digest_len).c_str());
    return text;
}

bool AppendModuleLine(std::string& text, const std::string& line) {
    if (!text.empty()) text += ";\n";
    text += line;
    return text.size() <= kModuleTextLimit;
}

}  // namespace terminal_info

std::string GetCpuInfo() {
    char brand[48] = {};
    uint32_t eax1 = 0;
    uint32_t edx1 = 0;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    unsigned d = 0;
    if (__get_cpuid(0x80000000u, &a, &b, &c, &d) != 0 && a >= 0x80000004u) {
        for (unsigned leaf = 0; leaf < 3; ++leaf) {
            unsigned regs[4] = {};
            __get_cpuid(0x80000002u + leaf, &regs[0], &regs[1], &regs[2], &regs[3]);
            std::memcpy(brand + 16 * leaf, regs, sizeof regs);
        }
    }
    if (__get_cpuid(1, &a, &b, &c, &d) != 0) {
        eax1 = a;
        edx1 = d;
    }
#endif
    return terminal_info::FormatCpuInfo(brand, eax1, edx1);
}

std::string GetOsInfo() {
    struct utsname u {};
    if (uname(&u) != 0) return terminal_info::FormatOsInfo(std::string(), 0, 0);
    int major = 0;
    int minor = 0;
    std::sscanf(u.release, "%d.%d", &major, &minor);
    return terminal_info::FormatOsInfo(u.sysname, major, minor);
}

std::string GetDiskInfo() {
    // The first fixed disk by name: a block device backed by hardware (it has
    // a device link; loop, RAM and mapper devices have none), not removable.
    std::vector<std::string> names;
    if (DIR* dir = opendir("/sys/block")) {
        while (const dirent* e = readdir(dir)) {
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string base = "/sys/block/" + name;
        struct stat st {};
        if (stat((base + "/device").c_str(), &st) != 0) continue;
        std::string removable;
        if (terminal_info::ReadLine(base + "/removable", &removable) && removable == "1") continue;
        std::string model;
        if (terminal_info::ReadLine(base + "/device/model", &model))
            model = terminal_info::TrimRight(model);
        std::string serial;
        const bool has_serial = terminal_info::ReadLine(base + "/device/serial", &serial) ||
                                terminal_info::ReadLine(base + "/serial", &serial);
        return terminal_info::FormatDiskInfo(model, has_serial, terminal_info::TrimRight(serial));
    }
    return std::string();
}

std::string GetTerminalInfo() {
    return terminal_info::FormatTerminalInfo(GetOsInfo(), GetCpuInfo(), GetDiskInfo());
}

std::string GetModuleInfo() {
    std::vector<std::string> paths;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto* list = static_cast<std::vector<std::string>*>(data);
            if (list->size() >= terminal_info::kMaxModules) return 1;
            list->emplace_back(info->dlpi_name != nullptr ? info->dlpi_name : "");
            return 0;
        },
        &paths);
    std::string text;
    for (std::string& path : paths) {
        if (path.empty()) {
            // The program itself.
            char exe[4096];
            const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
            if (n <= 0) continue;
            path.assign(exe, static_cast<size_t>(n));
        }
        const std::string line = terminal_info::ModuleLine(path);
        if (line.empty()) continue;
        if (!terminal_info::AppendModuleLine(text, line)) break;
    }
    return text;
}

}  // namespace qzbaselib
