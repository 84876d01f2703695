// The user's settings between runs: an INI file in the user's config
// folder, read and written through QSettings.
#include "qt_layer.h"

#include <QSettings>

#include <cstdlib>

// Finds the settings file and reads and writes its keys through QSettings in INI format.
// read_setting and write_settings both ask settings_file_path for the path and open the file anew
// on each call, so nothing is kept in memory between them. An empty path means that no folder is
// known: reading then gives the fallback, and writing fails with a text for the user.
std::string settings_file_path()
{
    // The same folder as the servers file.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        return std::string(xdg) + "/kestrova/kestrova.conf";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.config/kestrova/kestrova.conf";
    return {};
}

std::string read_setting(std::string_view key, std::string_view fallback)
{
    std::string path = settings_file_path();
    if (path.empty())
        return std::string(fallback);
    QSettings s(QString::fromStdString(path), QSettings::IniFormat);
    QString k = QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
    if (!s.contains(k))
        return std::string(fallback);
    return typed(s.value(k).toString(), static_cast<std::size_t>(-1));
}

bool write_settings(const std::vector<std::pair<std::string, std::string>>& values,
                    std::string& error_text)
{
    std::string path = settings_file_path();
    if (path.empty()) {
        error_text = "Can't keep the settings: neither XDG_CONFIG_HOME nor HOME is set";
        return false;
    }
    QSettings s(QString::fromStdString(path), QSettings::IniFormat);
    for (const auto& [key, value] : values)
        s.setValue(QString::fromStdString(key), QString::fromStdString(value));
    // setValue only changes the values in memory; sync writes them out now, so that the status
    // checked next covers the write itself.
    s.sync();
    if (s.status() != QSettings::NoError) {
        error_text = "Can't write " + path + ": the settings are kept for this run only";
        return false;
    }
    return true;
}
