// IniFile: the reader of the configuration file. Rules: lines of at most
// kMaxLine characters (a longer line is refused whole and its number kept
// in RefusedLines); a UTF-8 byte-order mark at the start is skipped; leading
// and trailing white space is removed; lines starting with ';' or '#' are
// comments; "[name]" starts a section; "name = value" or "name : value" sets
// a key; a ';' preceded by white space starts an inline comment; a line that
// starts with white space after a key continues that key's value; a key
// given twice keeps both values joined with a line feed; section and key
// names compare case-insensitively; a malformed line is ignored (its number
// is kept in MalformedLines).
//
// A parser only: Parse takes the text, Load reads a file into it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "api/api_layer.h"

namespace velmor {

class IniFile {
public:
    static constexpr size_t kMaxLine = 1023;

    // Reads and parses path; false when the file cannot be opened (nothing
    // is set then).
    bool Load(const std::string& path);
    // Whether a Load found and read its file.
    bool Loaded() const { return m_loaded; }
    void Parse(const std::string& text);

    // The value of key in section; def when the key is absent.
    std::string Get(const std::string& section, const std::string& key,
                    const std::string& def) const;
    bool Has(const std::string& section, const std::string& key) const;

    // Every key line read, in file order (continuation lines excluded), with
    // its section and name as written and its 1-based line number.
    struct Entry {
        std::string section;
        std::string name;
        int line;
    };
    const std::vector<Entry>& Entries() const { return m_entries; }

    // 1-based numbers of the lines refused for their length.
    const std::vector<int>& RefusedLines() const { return m_refused; }
    const std::vector<int>& MalformedLines() const { return m_malformed; }

private:
    static std::string MakeKey(const std::string& section, const std::string& key);
    void ParseLine(std::string line, int number, std::string& section, std::string& prev_name);
    void Set(const std::string& section, const std::string& name, const std::string& value);

    std::map<std::string, std::string> m_values;
    bool m_loaded = false;
    std::vector<Entry> m_entries;
    std::vector<int> m_refused;
    std::vector<int> m_malformed;
};

}  // namespace velmor
