// The help-page launcher: opens a document or web address in the user's
// default handler, first through the shell, then through the program the
// registry names for HTML files. It touches no board and sets no library
// error code; everything is told by the result.
#include "qedalib.h"

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr LONG kNoCommand = ERROR_FILE_NOT_FOUND;
constexpr INT_PTR kShellSucceededAbove = 32;
constexpr const char* kHtmlClassKey = ".htm";
constexpr const char* kOpenCommandSuffix = "\\shell\\open\\command";
constexpr std::string_view kQuotedPlaceholder = "\"%1\"";
constexpr std::string_view kPlaceholder = "%1";

// Reads the default value of a key under HKEY_CLASSES_ROOT. The value is
// sized from the registry rather than a fixed buffer, and a failed or
// unterminated read is caught: the text ends at the first NUL or at the
// length the registry reported.
LONG ReadClassDefault(const std::string& keyPath, std::string& text) {
    HKEY key = nullptr;
    const LONG opened = RegOpenKeyExA(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key);
    if (opened != ERROR_SUCCESS) {
        return opened;
    }
    DWORD size = 0;
    LONG read = RegQueryValueExA(key, nullptr, nullptr, nullptr, nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (read == ERROR_SUCCESS) {
        DWORD got = size;
        read = RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer.data()),
                                &got);
        if (got < buffer.size()) {
            buffer[got] = '\0';
        }
    }
    RegCloseKey(key);
    if (read != ERROR_SUCCESS) {
        return read;
    }
    text.assign(buffer.data());
    return ERROR_SUCCESS;
}

}  // namespace

extern "C" QEDA_EXPORT int QEDA_CALL QEDA_GotoURL(const char* address, int32_t maximize) {
    const INT show = maximize != 0 ? SW_SHOWMAXIMIZED : SW_SHOW;
    const std::string target = address != nullptr ? address : "";

    const auto shell = reinterpret_cast<INT_PTR>(
        ShellExecuteA(nullptr, "open", target.c_str(), nullptr, nullptr, show));
    if (shell > kShellSucceededAbove) {
        return static_cast<int>(shell);
    }

    std::string htmlClass;
    if (const LONG rc = ReadClassDefault(kHtmlClassKey, htmlClass); rc != ERROR_SUCCESS) {
        return static_cast<int>(rc);
    }
    std::string command;
    if (const LONG rc = ReadClassDefault(htmlClass + kOpenCommandSuffix, command);
        rc != ERROR_SUCCESS) {
        return static_cast<int>(rc);
    }

    size_t cut = command.find(kQuotedPlaceholder);
    if (cut == std::string::npos) {
        cut = command.find(kPlaceholder);
    }
    if (cut != std::string::npos) {
        command.resize(cut);
    }
    // A class without a program starts nothing.
    if (command.find_first_not_of(" \t") == std::string::npos) {
        return static_cast<int>(kNoCommand);
    }
    // The address goes in unquoted, as the registered command expects it.
    command += ' ';
    command += target;
    return static_cast<int>(WinExec(command.c_str(), static_cast<UINT>(show)));
}
