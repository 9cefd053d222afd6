// Exceptions thrown by the thin wrappers of system primitives.
#pragma once

#include <cstdint>
#include <string>

namespace qzbaselib {

// Thrown by value, caught by reference. `where` names the failing operation,
// `what` describes the failure.
class CQzException {
public:
    CQzException(std::string where, std::string what);
    virtual ~CQzException();
    virtual std::string GetWhere() const;
    virtual std::string GetWhat() const;

protected:
    std::string m_where;
    std::string m_what;
};

// A failed system call: carries the system error code (errno) and the
// system's text for it (empty when the system has none).
class CQzExceptionSys : public CQzException {
public:
    CQzExceptionSys(std::string where, uint32_t error_code);
    ~CQzExceptionSys() override;
    uint32_t GetErrorCode() const { return m_code; }

private:
    uint32_t m_code;
};

// The system's message text for an error code (strerror_r); empty when none.
std::string SystemErrorText(int code);

}  // namespace qzbaselib
