// Texts that describe the terminal the client runs on, reported to the
// server at every connection authentication: processor, operating system,
// system disk, the three combined, and the loaded program modules. Each is
// built from the system at the moment of the call; none fails or logs, a part
// that cannot be read gives an empty text. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace qzbaselib {

// "part1@part2@part3@SIGNATURE": the processor brand string in its three
// 16-byte pieces (each up to its first zero byte, blanks kept), then EDX and
// EAX of identification leaf 1 as 16 upper-case hex digits.
std::string GetCpuInfo();
// "<system name>@ver<major>.<minor>", e.g. "Linux@ver6.1".
std::string GetOsInfo();
// "<model>@<serial>" of the first fixed disk (blanks taken out of the
// serial), the model alone when the disk reports no serial, empty when no
// disk can be read.
std::string GetDiskInfo();
// "os:<os>|cpu:<cpu>|disk:<disk>|", with ':', ';' and '|' of each part
// replaced by '-'.
std::string GetTerminalInfo();
// One line per loaded module that is not part of the system's own libraries:
// "1|<directory>/|<file name>|<size>|<Base64 of the file's SHA-256>", lines
// joined by ";\n"; a module whose file reads short gives
// "failed to read file module. filename:%s, ret_len:%i,size:%i.". Stops
// after the line that takes the text past 8192 characters.
std::string GetModuleInfo();

// Building blocks of the texts above, for callers that have the raw values.
namespace terminal_info {

constexpr size_t kModuleTextLimit = 8192;

// brand: the 48 bytes of the brand string leaves; eax1/edx1: leaf 1.
std::string FormatCpuInfo(const char brand[48], uint32_t eax1, uint32_t edx1);
std::string FormatOsInfo(const std::string& name, int major, int minor);
// has_serial false: the disk reports no serial at all.
std::string FormatDiskInfo(const std::string& product, bool has_serial, const std::string& serial);
std::string FormatTerminalInfo(const std::string& os, const std::string& cpu,
                               const std::string& disk);
// The module line of one file; empty when the module is skipped (no file,
// empty file, system library, cannot be opened).
std::string ModuleLine(const std::string& path);
// Appends a line (after ";\n" when the text is not empty); false once the
// text is longer than the limit, which ends the list.
bool AppendModuleLine(std::string& text, const std::string& line);

}  // namespace terminal_info
}  // namespace qzbaselib
