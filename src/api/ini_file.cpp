/*
 * Parses configuration text line by line into a map keyed by the lower-cased section and key,
 * joined with '='. Load reads the whole file and hands it to Parse, which splits lines, strips CR
 * and the byte-order mark, and refuses overlong lines. ParseLine then classifies each line. The
 * current section and the last key name are carried from line to line, so a continuation line is
 * appended to the key before it. Set joins repeated values with a line feed.
 */
#include "api/ini_file.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace velmor {

namespace {

// The cast to unsigned char keeps bytes above 127 from reaching isspace as negative values, which
// it does not accept.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string Trim(const std::string& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && IsSpace(s[b])) ++b;
    while (e > b && IsSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Position of the first character of chars, or of a ';' that follows white
// space (an inline comment); npos when neither occurs.
size_t FindCharsOrComment(const std::string& s, size_t from, const char* chars) {
    bool was_space = false;
    for (size_t i = from; i < s.size(); ++i) {
        const char c = s[i];
        if (chars != nullptr && std::string(chars).find(c) != std::string::npos) return i;
        // A ';' counts only right after white space, so "a;b" stays whole, while in "x ; c" the
        // scan stops at index 2.
        if (was_space && c == ';') return i;
        was_space = IsSpace(c);
    }
    return std::string::npos;
}

}  // namespace

bool IniFile::Load(const std::string& path) {
    // Binary mode keeps CR bytes unchanged; Parse strips one trailing CR from each line itself.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    Parse(text.str());
    m_loaded = true;
    return true;
}

void IniFile::Parse(const std::string& text) {
    std::string section;
    std::string prev_name;
    size_t pos = 0;
    int number = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        // The last line needs no line feed. A text ending in "\n" yields no extra empty line,
        // because pos then equals the size.
        pos = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        // A refused line leaves section and prev_name unchanged, so an indented line that follows
        // still continues the key before it.
        if (line.size() > kMaxLine) {
            m_refused.push_back(number);
            continue;
        }
        ParseLine(std::move(line), number, section, prev_name);
    }
}

void IniFile::ParseLine(std::string line, int number, std::string& section,
                        std::string& prev_name) {
    // Indentation is tested before trimming, because Trim removes exactly the white space that
    // marks a continuation.
    const bool indented = !line.empty() && IsSpace(line[0]);
    const std::string start = Trim(line);
    if (start.empty() || start[0] == ';' || start[0] == '#') return;
    // A section header clears prev_name, so an indented line straight after a header is parsed as
    // a new key, not as a continuation.
    if (indented && !prev_name.empty()) {
        // Continuation of the previous key's value.
        std::string value = start;
        const size_t cut = FindCharsOrComment(value, 0, nullptr);
        if (cut != std::string::npos) value = Trim(value.substr(0, cut));
        Set(section, prev_name, value);
        return;
    }
    if (start[0] == '[') {
        // Text after ']' is ignored. If a white-space ';' comes before any ']', as in "[a ;x]",
        // the returned position holds ';' and the line counts as malformed.
        const size_t close = FindCharsOrComment(start, 1, "]");
        if (close != std::string::npos && start[close] == ']') {
            section = start.substr(1, close - 1);
            prev_name.clear();
        } else {
            m_malformed.push_back(number);
        }
        return;
    }
    // The first '=' or ':' wins: "a:b=c" gives name "a" and value "b=c". An empty name such as
    // "=x" is accepted.
    const size_t sep = FindCharsOrComment(start, 0, "=:");
    if (sep == std::string::npos || (start[sep] != '=' && start[sep] != ':')) {
        m_malformed.push_back(number);
        return;
    }
    const std::string name = Trim(start.substr(0, sep));
    std::string value = start.substr(sep + 1);
    const size_t cut = FindCharsOrComment(value, 0, nullptr);
    if (cut != std::string::npos) value = value.substr(0, cut);
    value = Trim(value);
    // prev_name is set even when the value is empty, so continuation lines can still add to that
    // key.
    prev_name = name;
    m_entries.push_back({section, name, number});
    Set(section, name, value);
}

std::string IniFile::MakeKey(const std::string& section, const std::string& key) {
    return Lower(section) + "=" + Lower(key);
}

void IniFile::Set(const std::string& section, const std::string& name, const std::string& value) {
    const std::string key = MakeKey(section, name);
    auto it = m_values.find(key);
    if (it == m_values.end()) {
        m_values.emplace(key, value);
    } else {
        // A repeated key, or a continuation line, is appended: "a=1" followed by "a=2" gives
        // "1\n2".
        it->second += "\n" + value;
    }
}

std::string IniFile::Get(const std::string& section, const std::string& key,
                         const std::string& def) const {
    auto it = m_values.find(MakeKey(section, key));
    // def is returned only when the key is missing; a key written with an empty value returns "".
    return it == m_values.end() ? def : it->second;
}

bool IniFile::Has(const std::string& section, const std::string& key) const {
    return m_values.count(MakeKey(section, key)) != 0;
}

}  // namespace velmor
