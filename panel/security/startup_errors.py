"""Start-up and storage failures as one readable line.

The runtime's start (folders, settings file, database) fails for reasons a
seller can act on: a read-only or full data folder, a settings file that is
a folder or not UTF-8 text, a broken database. Each becomes one line naming
the path and the reason, for the supervisor log and the startup page's
error view, never a traceback.
"""

from __future__ import annotations

import errno
import sqlite3

from utils.env_file import EnvFileError

START_FAILED_PREFIX = "Panel 后台启动失败："

_ERRNO_TEXTS = {
    errno.EROFS: "数据目录是只读的",
    errno.ENOSPC: "磁盘空间已满",
    errno.EDQUOT: "磁盘配额已用完",
    errno.EACCES: "没有访问权限",
    errno.EPERM: "没有访问权限",
    errno.EISDIR: "应为文件，却是一个文件夹",
    errno.ENOTDIR: "路径中的某一级不是文件夹",
    errno.EEXIST: "已存在同名的文件",
    errno.ENAMETOOLONG: "路径过长",
}


def describe_storage_error(error: BaseException) -> str:
    """One line for an error of the data folder, the settings file or the database."""
    cause = error.__cause__
    if isinstance(error, EnvFileError):
        where = error.path or ""
        if isinstance(cause, UnicodeDecodeError):
            return f"设置文件不是 UTF-8 文本，请用 UTF-8 编码重新保存：{where}"
        if isinstance(cause, OSError):
            return f"设置文件无法读取，{describe_storage_error(cause)}"
        return f"设置文件有误：{error}"
    if type(error).__name__ == "MigrationError" and isinstance(cause, (sqlite3.Error, OSError)):
        return f"数据库升级失败，{describe_storage_error(cause)}"
    if isinstance(error, OSError):
        reason = _ERRNO_TEXTS.get(error.errno or 0, error.strerror or type(error).__name__)
        path = error.filename
        detail = f"{reason}（{error.strerror}）" if error.strerror and reason != error.strerror else reason
        return f"{detail}：{path}" if path else detail
    if isinstance(error, sqlite3.Error):
        text = str(error)
        lowered = text.lower()
        if "full" in lowered:
            return f"磁盘空间已满，数据库无法写入（{text}）"
        if "readonly" in lowered or "read-only" in lowered:
            return f"数据目录是只读的，数据库无法写入（{text}）"
        return f"数据库错误：{text}"
    if isinstance(error, UnicodeError):
        return f"文本编码错误：{error}"
    return f"{type(error).__name__}: {error}"


def startup_failure_line(error: BaseException) -> str:
    return START_FAILED_PREFIX + " ".join(describe_storage_error(error).split())
