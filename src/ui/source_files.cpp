#include "ui/source_files.h"

#include <cstdio>

#include <QFileInfo>
#include <QSettings>
#include <QStringList>

#include "platform/working_folder.h"
#include "tiles/source_entry.h"
#include "ui/framework.h"

namespace {

// A list value ("a,b,c") arrives split at its commas; the sources file means the text.
std::string ValueText(const QVariant& value)
{
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(',')).toStdString();
    return value.toString().toStdString();
}

// The groups of one file; a group holding groups ("[a/b]") names no plain folder.
std::vector<SourceEntry> ReadEntries(const std::string& path, std::vector<std::string>& problems)
{
    std::vector<SourceEntry> entries;
    QSettings file(QString::fromStdString(path), QSettings::IniFormat);
    if (file.status() != QSettings::NoError) {
        problems.push_back(path + ": the file cannot be read as INI groups; no source of it is used");
        return entries;
    }
    for (const QString& group : file.childGroups()) {
        file.beginGroup(group);
        const QStringList inner = file.childGroups();
        for (const QString& name : inner)
            entries.push_back({(group + QLatin1Char('/') + name).toStdString(), {}});
        SourceEntry entry;
        entry.group = group.toStdString();
        for (const QString& key : file.childKeys())
            entry.fields.emplace_back(key.toStdString(), ValueText(file.value(key)));
        file.endGroup();
        if (!entry.fields.empty() || inner.isEmpty())
            entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace

std::vector<std::string> SourceFilePaths()
{
    const std::string inSettings = SettingsFolder() + "/sources.ini";
    const std::string beside = WorkingFolderOf(ExecutablePath()) + "sources.ini";
    // A program kept in the settings folder has one sources file, read once.
    const QString canonical = QFileInfo(QString::fromStdString(beside)).canonicalFilePath();
    if (!canonical.isEmpty() && canonical == QFileInfo(QString::fromStdString(inSettings)).canonicalFilePath())
        return {inSettings};
    return {inSettings, beside};
}

std::vector<TileSource> ReadTileSources(std::vector<std::string>& problems)
{
    std::vector<TileSource> sources = {TileSource{}};
    for (const std::string& path : SourceFilePaths()) {
        if (!QFileInfo::exists(QString::fromStdString(path)))
            continue;
        AddSources(path, ReadEntries(path, problems), sources, problems);
    }
    if (sources.size() > kMaxTileSources) {
        problems.push_back("only the first " + std::to_string(kMaxTileSources - 1) +
                           " configured sources are offered; the others are left out");
        sources.resize(kMaxTileSources);
    }
    return sources;
}

void PrintSourceProblems(const std::vector<std::string>& problems)
{
    for (const std::string& problem : problems)
        std::fprintf(stderr, "tilestash: %s\n", problem.c_str());
}

void ReportSourceProblems(const std::vector<std::string>& problems)
{
    if (problems.empty())
        return;
    PrintSourceProblems(problems);
    std::string text;
    for (const std::string& problem : problems)
        text += problem + "\n";
    ShowMessageBox(text, MbOk, MbIconExclamation);
}

size_t FindTileSource(const std::vector<TileSource>& sources, const std::string& group)
{
    for (size_t i = 0; i < sources.size(); ++i)
        if (sources[i].group == group)
            return i;
    return sources.size();
}
