/*
 * Holds the table of every configuration key with its type and default, plus the lookups and value
 * checks that loading uses against it. FindConfigKey scans the table for a section and name;
 * ParseSwitch and IsWholeNumber decide whether a value text fits a switch or a number key.
 */
#include "api/config_keys.h"

#include <strings.h>

#include <cctype>

namespace velmor {

// The same name can appear in two sections (LogLevel is in both VelmorMdApi and FixApi), so a key
// is identified only by its section and name together.
const ConfigKey kConfigKeys[] = {
    {"VelmorMdApi", "FuncPub", ConfigType::kNumber, "100088", false},
    {"VelmorMdApi", "AsyncRecvCallback", ConfigType::kSwitch, "true", false},
    {"VelmorMdApi", "QueryRealtimeData", ConfigType::kSwitch, "true", false},
    {"VelmorMdApi", "LogDataStamp", ConfigType::kSwitch, "false", false},
    {"VelmorMdApi", "AsyncCBThr", ConfigType::kNumber, "1", false},
    // Ours: records waiting for "market_data_proc" before conflation (0: unbounded).
    {"VelmorMdApi", "MaxQueuedQuotes", ConfigType::kNumber, "0", false},
    // Ours: how long an idle "market_data_proc" thread looks for the next
    // record before it parks (microseconds, 0..10000).
    {"VelmorMdApi", "DeliverySpinMicros", ConfigType::kNumber, "150", false},
    // Ours: the API log's threshold, file size bound (MiB, 0: one file a day)
    // and files kept (0: all).
    {"VelmorMdApi", "LogLevel", ConfigType::kNumber, "0", false},
    {"VelmorMdApi", "LogMaxFileMB", ConfigType::kNumber, "0", false},
    {"VelmorMdApi", "LogKeepFiles", ConfigType::kNumber, "0", false},
    {"VelmorMdApi", "BindCpuRecvThr", ConfigType::kNumber, "-1", false},
    {"VelmorMdApi", "AppName", ConfigType::kText, "VelmorMdApi", false},
    {"VelmorMdApi", "AppVersion", ConfigType::kText, "5.1.1", false},
    {"VelmorMdApi", "CertFile", ConfigType::kText, "", false},
    {"VelmorMdApi", "CertPwd", ConfigType::kText, "", true},
    {"VelmorMdApi", "SslProtocol", ConfigType::kText, "", false},
    {"VelmorMdApi", "CaFile", ConfigType::kText, "", false},
    {"VelmorMdApi", "VerifyServer", ConfigType::kSwitch, "false", false},
    {"VelmorMdApi", "Teller", ConfigType::kText, "9999999", false},
    {"VelmorMdApi", "WTFS", ConfigType::kText, "32", false},
    {"VelmorMdApi", "FBDM", ConfigType::kText, "0010", false},
    {"VelmorMdApi", "DestFBDM", ConfigType::kText, "0011", false},
    {"FixApi", "LogLevel", ConfigType::kNumber, "0", false},
    {"FixApi", "WriteLog", ConfigType::kSwitch, "true", false},
    // Texts: only "on" has a meaning, and an empty value has one of its own at login.
    {"FixApi", "NoZIP", ConfigType::kText, "on", false},
    {"FixApi", "NoCrypt", ConfigType::kText, "on", false},
    {"FixApi", "CommUser", ConfigType::kText, "", false},
    {"FixApi", "CommPwd", ConfigType::kText, "", true},
};
// The count is taken from the array's own size, so adding or removing a row keeps it right for
// code that sees only the extern declaration.
const size_t kConfigKeyCount = sizeof(kConfigKeys) / sizeof(kConfigKeys[0]);

const ConfigKey* FindConfigKey(const std::string& section, const std::string& name) {
    // This is a linear scan over the table, and the first row whose section and name both match
    // wins.
    for (const ConfigKey& k : kConfigKeys) {
        if (strcasecmp(k.section, section.c_str()) == 0 && strcasecmp(k.name, name.c_str()) == 0)
            return &k;
    }
    return nullptr;
}

// The whole text must equal one of the words, ignoring case, with no trimming: "YES" gives true,
// while " on" or "onn" gives false.
bool ParseSwitch(const std::string& text, bool* value) {
    static const char* const kTrue[] = {"true", "yes", "on", "1"};
    static const char* const kFalse[] = {"false", "no", "off", "0"};
    for (const char* t : kTrue) {
        if (strcasecmp(text.c_str(), t) == 0) {
            *value = true;
            return true;
        }
    }
    for (const char* f : kFalse) {
        if (strcasecmp(text.c_str(), f) == 0) {
            *value = false;
            return true;
        }
    }
    return false;
}

bool IsWholeNumber(const std::string& text) {
    // A leading sign is skipped. For "-" or "" this leaves no digits to check, so the next line
    // rejects them. "+12" passes and "1.5" fails. There is no length bound, so a passing text may
    // not fit an int.
    size_t i = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
    if (i >= text.size()) return false;
    for (; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

}  // namespace velmor
