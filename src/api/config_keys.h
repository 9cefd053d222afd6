// The configuration keys as one table: section, name, type, default, and
// whether the value is a secret. Loading checks the file against it (an
// unknown key, or a value that is not of its key's type, is logged at WARN
// with file, line and key), the effective-values line is written from it, and
// the tests hold the example configuration to it.
#pragma once

#include <cstddef>
#include <string>

namespace velmor {

enum class ConfigType { kText, kSwitch, kNumber };

struct ConfigKey {
    const char* section;
    const char* name;
    ConfigType type;
    const char* def;  // as the file would write it; "" for none
    bool secret;      // never written to a log
};

extern const ConfigKey kConfigKeys[];
extern const size_t kConfigKeyCount;

// The key of that section and name (both compared without case); null when
// there is none.
const ConfigKey* FindConfigKey(const std::string& section, const std::string& name);

// A switch's value: true/yes/on/1 and false/no/off/0 in any case. False when
// the text is none of these (*value untouched).
bool ParseSwitch(const std::string& text, bool* value);
// An optionally signed decimal whole number, nothing else.
bool IsWholeNumber(const std::string& text);

}  // namespace velmor
