#pragma once

#include <exception>
#include <string>

namespace velta::portal {

// The one error of the transfer protocol. Its Spanish description also travels to the phone,
// so the texts are part of the protocol.
class PortalError : public std::exception {
public:
    enum class Code { rejected, malformed, frameTooLarge, closed, integrity, unpaired, noMac };

    explicit PortalError(Code code);

    static PortalError rejected(std::string message);
    // The computer turned the connection away for now: too many at once. A rejection, so
    // it is retried; `isBusy` tells it from other rejections to retry it sooner.
    static PortalError busy();
    bool isBusy() const;
    // Whether `error` holds a busy PortalError.
    static bool isBusy(const std::exception_ptr& error);
    static PortalError malformed() { return PortalError(Code::malformed); }
    static PortalError frameTooLarge() { return PortalError(Code::frameTooLarge); }
    static PortalError closed() { return PortalError(Code::closed); }
    static PortalError integrity() { return PortalError(Code::integrity); }
    static PortalError unpaired() { return PortalError(Code::unpaired); }
    static PortalError noMac() { return PortalError(Code::noMac); }

    Code code() const { return m_code; }
    // For `rejected` the carried text, for every other case its fixed sentence.
    const std::string& errorDescription() const { return m_description; }
    const char* what() const noexcept override { return m_description.c_str(); }

    bool operator==(const PortalError& other) const {
        return m_code == other.m_code && m_description == other.m_description;
    }

private:
    PortalError(Code code, std::string description);

    Code m_code;
    std::string m_description;
};

} // namespace velta::portal
