#include "qz_exception.h"

#include <cstring>
#include <utility>

namespace qzbaselib {

CQzException::CQzException(std::string where, std::string what)
    : m_where(std::move(where)), m_what(std::move(what)) {}

CQzException::~CQzException() = default;

std::string CQzException::GetWhere() const { return m_where; }

std::string CQzException::GetWhat() const { return m_what; }

CQzExceptionSys::CQzExceptionSys(std::string where, uint32_t error_code)
    : CQzException(std::move(where), SystemErrorText(static_cast<int>(error_code))),
      m_code(error_code) {}

CQzExceptionSys::~CQzExceptionSys() = default;

std::string SystemErrorText(int code) {
    // strerrordesc_np answers null for a code the system has no text for,
    // where strerror_r would invent "Unknown error N".
    const char* text = strerrordesc_np(code);
    return text ? std::string(text) : std::string();
}

}  // namespace qzbaselib
