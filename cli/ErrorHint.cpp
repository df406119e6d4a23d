/*
 * Picks a second line of advice from the error's dynamic type and code, but only for searches that
 * use the built-in address. An empty string means there is no advice; printing is left to the
 * caller.
 */
#include "ErrorHint.h"

#include "Errors.h"
#include "LocalService.h"
#include "SocketErrors.h"

namespace tessivar::cli {

namespace {

std::string builtInAddress()
{
    return std::string(LocalServiceHost) + ":" + std::to_string(LocalServicePort);
}

} // namespace

std::string errorHint(const SearchError& error, const ServiceSituation& situation)
{
    if (!situation.builtInAddress) {
        return {};
    }
    const std::string program = LocalServiceProgramName;
    // The cast gives null for other error types, so status is tested before its code is read. A
    // 500 falls through to the empty return.
    if (const auto* status = dynamic_cast<const EIdHTTPProtocolException*>(&error);
        status && status->errorCode() == 404) {
        return builtInAddress() + " 上回答的不是 " + program +
               "，而是另一个程序：让服务监听别的端口（" + program +
               " --listen 127.0.0.1:8643），再用 --proxy-list-address 指向它";
    }
    if (const auto* socket = dynamic_cast<const EIdSocketError*>(&error);
        socket && socket->lastError() == wsa::ConnectionRefused) {
        if (!situation.programFound) {
            return "找不到 " + program + "：它应在 tessivar-search 所在的目录或 PATH 中";
        }
        return program + " 没有在 " + builtInAddress() + " 上应答：直接运行 " + program +
               " 可以看到它的错误";
    }
    return {};
}

} // namespace tessivar::cli
