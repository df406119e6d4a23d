/*
 * Turns an errno value into a short text through one switch, with the C library's wording as the
 * fallback.
 */
#include "SystemErrorText.h"

#include <cerrno>
#include <cstring>

namespace tessivar::service {

std::string systemErrorText(int error)
{
    switch (error) {
    case ENOENT:
        return "没有这个文件或目录";
    // Both refusals read the same to a user, so they share one text, as the two file limits do
    // below.
    case EACCES:
    case EPERM:
        return "没有权限";
    case EEXIST:
        return "已经存在";
    case ENOTDIR:
        return "不是目录";
    case EISDIR:
        return "是一个目录";
    case ELOOP:
        return "符号链接过多";
    case ENAMETOOLONG:
        return "名称过长";
    case ENOSPC:
        return "磁盘空间不足";
    case EDQUOT:
        return "超出磁盘配额";
    case EFBIG:
        return "文件过大";
    case EROFS:
        return "文件系统只读";
    case EIO:
        return "输入输出错误";
    case EMFILE:
    case ENFILE:
        return "打开的文件过多";
    case ENOMEM:
        return "内存不足";
    case EADDRINUSE:
        return "地址已被占用";
    case EADDRNOTAVAIL:
        return "本机没有这个地址";
    default:
        // The std::string copies the text at once, since strerror's storage may be overwritten by
        // a later call.
        return std::strerror(error);
    }
}

} // namespace tessivar::service
